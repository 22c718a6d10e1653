/*
 * Asks the user for files or a folder and returns the chosen paths, or an empty list after a
 * cancel. The three pick methods differ only in file mode and filter and share run(). current()
 * prefers an installed picker over the Qt one, so callers need not know which is in use, and
 * pickedPaths() drops empty entries from an answer.
 */
#include "ui/screens/file_picker.h"

#include <qcoro/qcorosignal.h>

#include <QFileDialog>
#include <QPointer>

namespace varnholt::ui {
namespace {

// Qt's file dialog, shown window-modal with open() and awaited through its finished signal,
// so no nested event loop runs.
class QtFilePicker final : public FilePicker {
  public:
    QCoro::Task<QStringList> pickFiles(QWidget* context, QString title) override {
        return run(context, std::move(title), QFileDialog::ExistingFiles, {});
    }
    QCoro::Task<QStringList> pickFile(QWidget* context, QString title,
                                      QStringList extensions) override {
        QStringList patterns;
        // Extensions are given without a dot: "csv" and "txt" become the filter "(*.csv *.txt)".
        for (const QString& extension : extensions) patterns << QStringLiteral("*.") + extension;
        return run(context, std::move(title), QFileDialog::ExistingFile,
                   QStringLiteral("(%1)").arg(patterns.join(u' ')));
    }
    QCoro::Task<QStringList> pickFolder(QWidget* context, QString title) override {
        return run(context, std::move(title), QFileDialog::Directory, {});
    }

  private:
    static QCoro::Task<QStringList> run(QWidget* context, QString title, QFileDialog::FileMode mode,
                                        QString filter) {
        QPointer<QFileDialog> dialog =
            new QFileDialog(context ? context->window() : nullptr, title);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(mode);
        if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
        if (!filter.isEmpty()) dialog->setNameFilter(filter);
        dialog->open();
        const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
        // The dialog belongs to the context's window and can be destroyed along with it, so the
        // pointer is tested before it is read; a vanished dialog counts as cancelled.
        if (!dialog || result != QDialog::Accepted) co_return QStringList{};
        co_return dialog->selectedFiles();
    }
};

std::shared_ptr<FilePicker>& installed() {
    static std::shared_ptr<FilePicker> picker;
    return picker;
}

}  // namespace

FilePicker& FilePicker::current() {
    // Built on the first call and kept for the program's lifetime, so the returned reference to it
    // stays valid.
    static QtFilePicker qtPicker;
    const std::shared_ptr<FilePicker>& picker = installed();
    return picker ? *picker : static_cast<FilePicker&>(qtPicker);
}

void FilePicker::install(std::shared_ptr<FilePicker> picker) { installed() = std::move(picker); }

QStringList pickedPaths(const QStringList& answer) {
    QStringList paths;
    for (const QString& entry : answer) {
        if (!entry.isEmpty()) paths << entry;
    }
    return paths;
}

}  // namespace varnholt::ui

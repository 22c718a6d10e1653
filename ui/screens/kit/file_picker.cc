#include "ui/screens/kit/file_picker.h"

#include <QApplication>
#include <QFileDialog>
#include <QMetaObject>
#include <QPointer>

#include <coroutine>

namespace varnholt::ui {
namespace {

// Awaits the answer of a file dialog that the picker owns. The answer is read inside the
// dialog's finished signal, while the dialog surely exists, and the coroutine resumes through
// the application object: a resume queued in the dialog's own context would be dropped when
// the dialog goes first. A dialog destroyed unanswered (its window went) answers nothing.
class DialogAnswer {
  public:
    explicit DialogAnswer(QFileDialog* dialog) : dialog_(dialog) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        waiting_ = waiting;
        finished_ = QObject::connect(dialog_, &QFileDialog::finished, dialog_, [this](int result) {
            if (result == QDialog::Accepted) answer_ = dialog_->selectedFiles();
            resume();
        });
        destroyed_ = QObject::connect(dialog_, &QObject::destroyed, qApp, [this] { resume(); });
    }
    QStringList await_resume() { return std::move(answer_); }

  private:
    void resume() {
        if (resumed_) return;
        resumed_ = true;
        QObject::disconnect(finished_);
        QObject::disconnect(destroyed_);
        QMetaObject::invokeMethod(
            qApp, [waiting = waiting_] { waiting.resume(); }, Qt::QueuedConnection);
    }
    QFileDialog* dialog_;
    std::coroutine_handle<> waiting_;
    QMetaObject::Connection finished_;
    QMetaObject::Connection destroyed_;
    QStringList answer_;
    bool resumed_ = false;
};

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
        // Owned here, not deleted on close: the answer is read before anything frees it. Its
        // window still owns it too, so a window that goes takes the dialog along.
        QPointer<QFileDialog> dialog =
            new QFileDialog(context ? context->window() : nullptr, title);
        dialog->setFileMode(mode);
        if (mode == QFileDialog::Directory) dialog->setOption(QFileDialog::ShowDirsOnly);
        if (!filter.isEmpty()) dialog->setNameFilter(filter);
        dialog->open();
        QStringList answer = co_await DialogAnswer(dialog.data());
        if (dialog) dialog->deleteLater();
        co_return answer;
    }
};

std::shared_ptr<FilePicker>& installed() {
    static std::shared_ptr<FilePicker> picker;
    return picker;
}

}  // namespace

FilePicker& FilePicker::current() {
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

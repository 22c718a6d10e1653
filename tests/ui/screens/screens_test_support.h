// Shared pieces of the screen tests: screenshots under the build tree, finding the open
// dialog of a window and answering Qt's own file dialog.
#pragma once

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTest>
#include <QWidget>

namespace varnholt::test {

inline void saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = QStringLiteral(VARNHOLT_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    QVERIFY2(widget->grab().save(folder + u'/' + name + QStringLiteral(".png")), qPrintable(name));
}

inline QList<QWidget*> openOverlays(QWidget* root) {
    QList<QWidget*> shown;
    for (QWidget* overlay : root->findChildren<QWidget*>(QStringLiteral("dialog_overlay"))) {
        if (overlay->isVisible()) shown.append(overlay);
    }
    return shown;
}

// The visible file dialog of a window, or null.
inline QFileDialog* shownFileDialog(QWidget* window) {
    for (QFileDialog* dialog : window->findChildren<QFileDialog*>()) {
        if (dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Answers Qt's own (non-native) file dialog as a user would: a folder by entering it, files by
// typing their names, then the accept button's path; no paths rejects. The dialog's model
// loads asynchronously, so nothing here waits for its view.
inline void answerFileDialog(QFileDialog* dialog, const QStringList& paths) {
    if (paths.isEmpty()) {
        dialog->reject();
        return;
    }
    if (dialog->fileMode() == QFileDialog::Directory) {
        dialog->setDirectory(paths.first());
    } else {
        dialog->setDirectory(QFileInfo(paths.first()).path());
        QStringList quoted;
        for (const QString& path : paths) quoted << u'"' + QFileInfo(path).fileName() + u'"';
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
            ->setText(paths.size() == 1 ? QFileInfo(paths.first()).fileName() : quoted.join(u' '));
    }
    // What the accept button runs (protected in QFileDialog).
    QMetaObject::invokeMethod(dialog, "accept");
}

}  // namespace varnholt::test

// The file and folder pickers of the dialogs, told by kind: several files, one file of given
// extensions, one folder, each with its title. Screens ask FilePicker::current(); production
// uses Qt's file dialog (opened without a nested event loop), tests install a scripted one.
//
// An answer may hold entries without a path (the empty text); screens keep only the paths
// (pickedPaths) and treat an answer without any as "nothing picked".
//
// Thread-safety: UI thread only; install() is for start-up and test set-up.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace varnholt::ui {

class FilePicker {
  public:
    virtual ~FilePicker() = default;
    // Several existing files; an empty list when cancelled.
    virtual QCoro::Task<QStringList> pickFiles(QWidget* context, QString title) = 0;
    // One existing file whose name ends in "." and one of `extensions` (without dots); an
    // empty list when cancelled.
    virtual QCoro::Task<QStringList> pickFile(QWidget* context, QString title,
                                              QStringList extensions) = 0;
    // One existing folder; an empty list when cancelled.
    virtual QCoro::Task<QStringList> pickFolder(QWidget* context, QString title) = 0;

    static FilePicker& current();
    // Replaces the process's picker; null restores Qt's file dialog.
    static void install(std::shared_ptr<FilePicker> picker);
};

// The non-empty entries of an answer, in order.
QStringList pickedPaths(const QStringList& answer);

}  // namespace varnholt::ui

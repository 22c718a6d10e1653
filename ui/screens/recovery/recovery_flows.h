// The flows of new recovery, task edit and table structure that the main shell reaches
// through ShellFlows, each over the shell's handle; and the structure dialog.
//
// Thread-safety: UI thread only. Every flow checks the shell is still shown after each wait.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QWidget>

#include "ui/screens/shell/shell_flows.h"

namespace varnholt::ui {

// Toolbar "New Recovery": the dialog, then the progress dialog of the new task (no percent
// bars), then afterTaskDialog.
QCoro::Task<> onNewRecovery(ShellHandlePtr shell);
// The new-recovery page's button: as above, then the preview of a pair task's only table, or
// else (a cancelled dialog included) the home route.
QCoro::Task<> onNewRecoveryPage(ShellHandlePtr shell);
// The task list's "Edit": the progress dialog at the scope selection over every table, the
// task kept when dismissed; then afterTaskDialog.
QCoro::Task<> onEditTask(ShellHandlePtr shell, QString taskId);
// After a task's progress dialog: the task's entry and the list reloaded; a pair task with
// exactly one table opens that table's preview.
QCoro::Task<> afterTaskDialog(ShellHandlePtr shell, QString taskId);
// The table's structure text in its dialog, or "Failed to get table structure" when there is
// none (an empty text included); a failing fetch shows nothing more.
QCoro::Task<> showTableStructure(ShellHandlePtr shell, QString uiTableId, QString tableName);

// "View Table Structure": the display name, the text (monospace, selectable) and "Copy".
QCoro::Task<> showTableStructureDialog(QWidget* context, bool isChinese, QString ddl,
                                       QString displayName);

}  // namespace varnholt::ui

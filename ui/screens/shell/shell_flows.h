// The one interface through which the main shell reaches the screens that later flows own:
// new recovery and scan, table structure, export, past tasks, and the preview and settings
// pages. The shell is given one ShellFlows and calls nothing else of those screens; each flow
// gets a handle of the shell, which it may keep across awaits (it answers "not shown" once
// the shell is gone, and every other call is then a no-op or an empty answer).
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "ui/service/recovery_service.h"

namespace varnholt::ui {

class RecoveryApi;

class ShellHandle {
  public:
    virtual ~ShellHandle() = default;

    // The shell's service facade; valid while shown().
    virtual RecoveryApi& api() = 0;
    virtual bool chinese() const = 0;
    // False once the shell was closed or destroyed.
    virtual bool shown() const = 0;
    // The widget dialogs open over (the window); null once not shown.
    virtual QWidget* dialogHost() const = 0;

    // The task's full entry (or none), put into the list; a failure reaches the caller.
    virtual QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString taskId) = 0;
    // Reloads the task list and starts or stops the poll.
    virtual QCoro::Task<> refreshTasks() = 0;
    // Navigates to the preview of a table, given its UI table id.
    virtual void openPreview(const QString& uiTableId) = 0;
    // Navigates to the home route "/"; a handle without pages ignores it.
    virtual void goHome() {}
};

using ShellHandlePtr = std::shared_ptr<ShellHandle>;

class ShellFlows {
  public:
    virtual ~ShellFlows() = default;

    // Toolbar "New Recovery" and the new-recovery page's button.
    virtual QCoro::Task<> onNewRecovery(ShellHandlePtr shell) = 0;
    virtual QCoro::Task<> onNewRecoveryPage(ShellHandlePtr shell) = 0;
    // The task list's edit action.
    virtual QCoro::Task<> onEditTask(ShellHandlePtr shell, QString taskId) = 0;
    // Fetch, message and dialog of a table's structure (raw table name).
    virtual QCoro::Task<> showTableStructure(ShellHandlePtr shell, QString uiTableId,
                                             QString tableName) = 0;
    // Toolbar "New Scan".
    virtual QCoro::Task<> onNewScan(ShellHandlePtr shell) = 0;
    // Export of the given UI table ids (display names beside them, in the same order).
    virtual QCoro::Task<> onTaskListExport(ShellHandlePtr shell, QStringList uiTableIds,
                                           QStringList tableNames) = 0;
    // The History dialog; `openTaskDbPaths` are the task.db paths the list shows;
    // `afterOpen` runs after a task was opened from it.
    virtual QCoro::Task<> openHistory(ShellHandlePtr shell, QStringList openTaskDbPaths,
                                      std::function<void()> afterOpen) = 0;
    // The pages of "/preview/:tableId" (decoded once by the router) and "/settings".
    virtual QWidget* makePreviewPage(ShellHandlePtr shell, const QString& tableId,
                                     QWidget* parent) = 0;
    virtual QWidget* makeSettingsPage(ShellHandlePtr shell, QWidget* parent) = 0;
};

}  // namespace varnholt::ui

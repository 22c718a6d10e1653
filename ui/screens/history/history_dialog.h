// The History dialog over the work root's past tasks, and what follows opening them.
#pragma once

#include <qcoro/qcorotask.h>

#include <QStringList>

#include <functional>

#include "ui/screens/shell/shell_flows.h"

namespace varnholt::ui {

// `openTaskDbPaths` are the task.db paths the task list shows; `afterOpen` runs after a task
// was opened from the dialog.
QCoro::Task<> openHistory(ShellHandlePtr shell, QStringList openTaskDbPaths,
                          std::function<void()> afterOpen);

}  // namespace varnholt::ui

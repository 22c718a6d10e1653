// Export of ticked tables: the export dialog, then the export's progress dialog.
#pragma once

#include <qcoro/qcorotask.h>

#include <QStringList>

#include "ui/screens/shell/shell_flows.h"

namespace varnholt::ui {

// `tableNames` are the display names of `uiTableIds`, in the same order.
QCoro::Task<> onTaskListExport(ShellHandlePtr shell, QStringList uiTableIds,
                               QStringList tableNames);

}  // namespace varnholt::ui

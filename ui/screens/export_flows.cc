/*
 * Completes at once without touching the shell or either list.
 */
#include "ui/screens/export_flows.h"

namespace varnholt::ui {

QCoro::Task<> onTaskListExport(ShellHandlePtr, QStringList, QStringList) { co_return; }

}  // namespace varnholt::ui

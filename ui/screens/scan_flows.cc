/*
 * Defines onNewScan as a coroutine that completes at once, ignoring its shell.
 */
#include "ui/screens/scan_flows.h"

namespace varnholt::ui {

QCoro::Task<> onNewScan(ShellHandlePtr) { co_return; }

}  // namespace varnholt::ui

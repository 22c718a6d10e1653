// Toolbar "New Scan": the new scan dialog and the progress of the scan task it creates.
#pragma once

#include <qcoro/qcorotask.h>

#include "ui/screens/shell/shell_flows.h"

namespace varnholt::ui {

QCoro::Task<> onNewScan(ShellHandlePtr shell);

}  // namespace varnholt::ui

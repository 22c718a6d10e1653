// The flows the application's main shell is given: each ShellFlows method handed to the
// screen that owns it (new recovery, scan, structure, export, past tasks, preview, settings).
#pragma once

#include "ui/screens/shell/shell_flows.h"

#include <memory>

namespace varnholt::ui {

std::unique_ptr<ShellFlows> makeAppFlows();

}  // namespace varnholt::ui

// The flows the shell is given until the screens that own them exist: the preview and
// settings pages are plain captioned pages, every other flow does nothing.
#pragma once

#include "ui/screens/shell/shell_flows.h"

#include <memory>

namespace varnholt::ui {

std::unique_ptr<ShellFlows> makePlaceholderFlows();

}  // namespace varnholt::ui

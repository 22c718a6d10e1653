// The page of "/settings": the work directory and the default save path.
#pragma once

#include <QWidget>

#include "ui/screens/shell_flows.h"

namespace varnholt::ui {

QWidget* makeSettingsPage(ShellHandlePtr shell, QWidget* parent);

}  // namespace varnholt::ui

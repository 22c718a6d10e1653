// The page of "/preview/:tableId": the table's preview pane and data grid.
#pragma once

#include <QString>
#include <QWidget>

#include "ui/screens/shell_flows.h"

namespace varnholt::ui {

// `tableId` is the route's parameter, decoded once by the router.
QWidget* makePreviewPage(ShellHandlePtr shell, const QString& tableId, QWidget* parent);

}  // namespace varnholt::ui

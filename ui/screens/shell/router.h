// The router: a path matcher over the pages of the main shell. Routes are "/", "/new-recovery",
// "/settings" and "/preview/:tableId"; a path parameter is percent-decoded exactly once, after
// the path is split into segments, so an encoded "/" stays inside its parameter.
//
// UI thread only.
#pragma once

#include <QHash>
#include <QString>

#include <optional>

namespace varnholt::ui {

enum class Route { Home, NewRecovery, Settings, Preview };

struct RouteMatch {
    Route route;
    QHash<QString, QString> parameters;
};

// The route of a location, or none for a path no route has.
std::optional<RouteMatch> matchRoute(const QString& location);

}  // namespace varnholt::ui

// The shell the router builds for these routes.
#include "ui/screens/shell/main_shell.h"

/*
 * Turns a location string into a route by cutting off the query, splitting the path at "/" and
 * comparing whole segments.
 */
#include "ui/screens/shell/router.h"

#include <QUrl>

namespace varnholt::ui {

std::optional<RouteMatch> matchRoute(const QString& location) {
    QString path = location;
    if (const qsizetype query = path.indexOf(u'?'); query >= 0) path.truncate(query);
    if (path.isEmpty() || path == QLatin1String("/")) return RouteMatch{Route::Home, {}};
    if (!path.startsWith(u'/')) return std::nullopt;
    QStringList segments = path.mid(1).split(u'/');
    // One trailing slash is forgiven: "/settings/" matches like "/settings", and "/preview/"
    // becomes a preview with an empty tableId.
    if (segments.size() > 1 && segments.last().isEmpty()) segments.removeLast();
    if (segments.size() == 1 && segments[0] == QLatin1String("new-recovery")) {
        return RouteMatch{Route::NewRecovery, {}};
    }
    if (segments.size() == 1 && segments[0] == QLatin1String("settings")) {
        return RouteMatch{Route::Settings, {}};
    }
    if (segments[0] == QLatin1String("preview") && segments.size() <= 2) {
        // Decoding after the split turns "/preview/a%2Fb" into the single id "a/b".
        const QString id =
            segments.size() == 2 ? QUrl::fromPercentEncoding(segments[1].toUtf8()) : QString();
        return RouteMatch{Route::Preview, {{QStringLiteral("tableId"), id}}};
    }
    return std::nullopt;
}

}  // namespace varnholt::ui

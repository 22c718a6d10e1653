/*
 * Turns a location string into a page and shows it in a stack. go matches the path, builds a new
 * page, swaps it for the old one and fades it in; the constructor opens "/" the same way. A
 * language change goes through go again with the stored location, so a page is replaced rather
 * than updated and keeps no state of its own across the switch.
 */
#include "ui/screens/router.h"

#include "ui/screens/app_scope.h"
#include "ui/screens/texts.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QUrl>
#include <QVBoxLayout>

namespace varnholt::ui {

std::optional<RouteMatch> matchRoute(const QString& location) {
    QString path = location;
    if (const qsizetype query = path.indexOf(u'?'); query >= 0) path.truncate(query);
    if (path.isEmpty() || path == QLatin1String("/")) return RouteMatch{Route::Home, {}};
    if (!path.startsWith(u'/')) return std::nullopt;
    QStringList segments = path.mid(1).split(u'/');
    // One trailing slash is forgiven: "/settings/" splits into "settings" and an empty segment,
    // which is dropped. "/preview/" likewise becomes "preview" alone and matches with an empty
    // tableId.
    if (segments.size() > 1 && segments.last().isEmpty()) segments.removeLast();
    if (segments.size() == 1 && segments[0] == QLatin1String("new-recovery")) {
        return RouteMatch{Route::NewRecovery, {}};
    }
    if (segments.size() == 1 && segments[0] == QLatin1String("settings")) {
        return RouteMatch{Route::Settings, {}};
    }
    if (segments[0] == QLatin1String("preview") && segments.size() <= 2) {
        // Decoding follows the split, so "/preview/a%2Fb" has two segments and gives the id "a/b".
        const QString id =
            segments.size() == 2 ? QUrl::fromPercentEncoding(segments[1].toUtf8()) : QString();
        return RouteMatch{Route::Preview, {{QStringLiteral("tableId"), id}}};
    }
    return std::nullopt;
}

MainShell::MainShell(QWidget* parent) : QWidget(parent), stack_(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("main_shell"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);
    if (AppScope* scope = AppScope::current()) {
        connect(scope, &AppScope::languageChanged, this, &MainShell::retranslate);
    }
    go(QStringLiteral("/"));
}

bool MainShell::go(const QString& location) {
    const std::optional<RouteMatch> match = matchRoute(location);
    if (!match) return false;
    QWidget* page = buildPage(*match);
    QWidget* old = stack_->currentWidget();
    stack_->addWidget(page);
    stack_->setCurrentWidget(page);
    // Deferred, so a handler of the old page that called go can still return into a live object.
    if (old) old->deleteLater();
    location_ = location;

    auto* effect = new QGraphicsOpacityEffect(page);
    page->setGraphicsEffect(effect);
    // The page owns both effect and animation, so replacing it in mid-fade destroys them with it.
    auto* fade = new QPropertyAnimation(effect, "opacity", page);
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.0, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    fade->setEasingCurve(curve);
    fade->setDuration(kFadeMs);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    // Once opaque, the page drops the effect and paints directly again.
    connect(fade, &QPropertyAnimation::finished, page,
            [page] { page->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
    emit locationChanged(location_);
    return true;
}

QWidget* MainShell::buildPage(const RouteMatch& match) {
    auto* page = new QLabel();
    page->setAlignment(Qt::AlignCenter);
    // Indexed by the value of Route, as is kTitles below; both must follow the enum's order.
    static constexpr const char* kNames[] = {"page_home", "page_new_recovery", "page_settings",
                                             "page_preview"};
    page->setObjectName(QString::fromLatin1(kNames[static_cast<int>(match.route)]));
    page->setProperty("route", static_cast<int>(match.route));
    if (match.route == Route::Preview) {
        page->setProperty("tableId", match.parameters.value(QStringLiteral("tableId")));
    }
    page->setProperty("placeholder", true);
    const bool chinese = AppScope::current() ? AppScope::current()->isChinese() : true;
    static constexpr Text kTitles[] = {Text::PageHome, Text::PageNewRecovery, Text::PageSettings,
                                       Text::PagePreview};
    page->setText(text(kTitles[static_cast<int>(match.route)], chinese));
    return page;
}

void MainShell::retranslate() {
    // A copy, because go takes its argument by reference and assigns location_.
    const QString current = location_;
    go(current);
}

}  // namespace varnholt::ui

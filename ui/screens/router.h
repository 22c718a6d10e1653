// The router: a path matcher over the pages of the main shell. Routes are "/", "/new-recovery",
// "/settings" and "/preview/:tableId"; a path parameter is percent-decoded exactly once, after
// the path is split into segments, so an encoded "/" stays inside its parameter.
//
// UI thread only.
#pragma once

#include <QHash>
#include <QPointer>
#include <QStackedWidget>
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

// The shell (objectName "main_shell") with its page stack. Pages are placeholders until their
// screens exist; each page fades in over kFadeMs on an ease-out curve.
class MainShell : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kFadeMs = 80;
    explicit MainShell(QWidget* parent = nullptr);
    // Shows the page of the location; false (and nothing changes) for an unknown path.
    bool go(const QString& location);
    const QString& location() const { return location_; }
    QWidget* currentPage() const { return stack_->currentWidget(); }

  signals:
    void locationChanged(const QString& location);

  private:
    QWidget* buildPage(const RouteMatch& match);
    void retranslate();
    QStackedWidget* stack_;
    QString location_;
};

}  // namespace varnholt::ui

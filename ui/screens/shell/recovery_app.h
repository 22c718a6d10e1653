// The root of the UI: the scope, the theme, the bootstrap gate around the main shell, the
// close handler and the window's start-up requests. It lives in the host's window for the
// whole run.
//
// UI thread only.
#pragma once

#include "ui/screens/kit/app_scope.h"

#include <QSize>
#include <QWidget>

#include <memory>
#include <optional>

namespace varnholt::host {
struct HostContext;
}

namespace varnholt::ui {

class BootstrapScreen;
class MainShell;
class RecoveryApi;
class RecoveryService;
class SystemAppearance;
class WindowCloseHandler;

// The window size of a display: 75 % of its logical size (1280 x 800 without one), each
// side raised to the minimum 1024 x 700.
QSize initialWindowSize(std::optional<QSize> logicalDisplaySize);
inline constexpr QSize kMinimumWindowSize{1024, 700};

class RecoveryApp : public QWidget {
    Q_OBJECT
  public:
    RecoveryApp(host::HostContext& host, std::optional<QString> defaultSavePath,
                RecoveryService& service, std::unique_ptr<SystemAppearance> appearance,
                QWidget* parent = nullptr);
    ~RecoveryApp() override;

    AppScope& scope() { return *scope_; }
    BootstrapScreen* bootstrap() const { return bootstrap_; }
    // The shell once the bootstrap is ready, else null.
    MainShell* shell() const { return shell_; }
    WindowCloseHandler& closeHandler() { return *closeHandler_; }
    bool isDarkShown() const { return darkShown_; }

  private:
    void applyCurrentTheme();
    QWidget* buildMainApp();

    host::HostContext& host_;
    AppScope* scope_;
    std::unique_ptr<RecoveryApi> api_;
    std::unique_ptr<SystemAppearance> appearance_;
    BootstrapScreen* bootstrap_ = nullptr;
    MainShell* shell_ = nullptr;
    WindowCloseHandler* closeHandler_ = nullptr;
    bool darkShown_ = false;
};

}  // namespace varnholt::ui

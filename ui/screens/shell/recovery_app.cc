/*
 * Builds the root widget and ties the run together: the bootstrap screen comes first and calls
 * back into buildMainApp for the shell, while theme, window and close handling are wired around
 * it. Every input of the theme leads to applyCurrentTheme, which recomputes it from the current
 * state. The constructor connects everything before it starts the core, and the destructor takes
 * its close callback back from the host's window.
 */
#include "ui/screens/shell/recovery_app.h"

#include "host/host_contract.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/shell/app_flows.h"
#include "ui/screens/shell/bootstrap_screen.h"
#include "ui/screens/shell/router.h"
#include "ui/screens/shell/window_close_handler.h"
#include "ui/service/recovery_api.h"

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QVBoxLayout>

namespace varnholt::ui {

// A missing or empty display size keeps 1280 x 800. Fractions are cut off before the minimum
// applies: 1366 x 768 gives 1024 x 576, which is raised to 1024 x 700.
QSize initialWindowSize(std::optional<QSize> display) {
    QSize size(1280, 800);
    if (display && display->width() > 0 && display->height() > 0) {
        size = QSize(static_cast<int>(display->width() * 0.75),
                     static_cast<int>(display->height() * 0.75));
    }
    return size.expandedTo(kMinimumWindowSize);
}

RecoveryApp::RecoveryApp(host::HostContext& host, std::optional<QString> defaultSavePath,
                         RecoveryService& service, std::unique_ptr<SystemAppearance> appearance,
                         QWidget* parent)
    : QWidget(parent),
      host_(host),
      scope_(new AppScope(std::move(defaultSavePath), this)),
      api_(std::make_unique<RecoveryApi>(service)),
      appearance_(std::move(appearance)) {
    setObjectName(QStringLiteral("app_root"));
    // bootstrap_ is still null here, so this first call applies the light theme.
    applyCurrentTheme();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    bootstrap_ = new BootstrapScreen(
        service, [this] { return buildMainApp(); }, this);
    layout->addWidget(bootstrap_);

    connect(scope_, &AppScope::themeModeChanged, this, &RecoveryApp::applyCurrentTheme);
    if (appearance_) {
        connect(appearance_.get(), &SystemAppearance::changed, this,
                &RecoveryApp::applyCurrentTheme);
    }
    connect(bootstrap_, &BootstrapScreen::readyChanged, this, &RecoveryApp::applyCurrentTheme);

    // The end of the run ("detached"): the service's run-once shutdown, not awaited.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        // The catch-all keeps a failed shutdown from escaping a task whose result nobody reads.
        startScreenTask(this, [api = api_.get()]() -> QCoro::Task<> {
            try {
                co_await api->shutdown();
            } catch (...) {
            }
        });
    });

    host::WindowServices& window = *host_.window;
    // Language and shell are passed as callbacks because both can change later; shell_ is still
    // null at this point.
    closeHandler_ = new WindowCloseHandler(
        *api_, [this] { return scope_->isChinese(); }, host_.exit, window,
        [this]() -> QWidget* { return shell_; }, this);
    window.setPreventClose(true);
    // The window holds this callback, so it guards the handler with a QPointer instead of relying
    // on its lifetime.
    window.onCloseRequest = [handler = QPointer<WindowCloseHandler>(closeHandler_)] {
        if (handler) handler->onWindowCloseRequest();
    };

    window.setSize(initialWindowSize(host_.displaySize ? host_.displaySize() : std::nullopt));
    window.center();
    window.setMinimumSize(kMinimumWindowSize);
    window.setTitle(QString::fromUtf16(kAppTitle));
    // Started last, so that readyChanged and close requests already have their receivers.
    bootstrap_->startCore();
}

RecoveryApp::~RecoveryApp() {
    if (host_.window) host_.window->onCloseRequest = nullptr;
}

// The shell gets its own RecoveryApi over the same service; api_ stays with the close handler and
// the shutdown.
QWidget* RecoveryApp::buildMainApp() {
    shell_ = new MainShell(std::make_shared<RecoveryApi>(api_->service), makeAppFlows());
    return shell_;
}

// Until the bootstrap is ready the theme is light whatever the chosen mode. In System mode a
// missing appearance source also means light.
void RecoveryApp::applyCurrentTheme() {
    bool dark = false;
    if (bootstrap_ && bootstrap_->ready()) {
        switch (scope_->themeMode()) {
            case ThemeMode::Light:
                dark = false;
                break;
            case ThemeMode::Dark:
                dark = true;
                break;
            case ThemeMode::System:
                dark = appearance_ && appearance_->prefersDark();
                break;
        }
    }
    darkShown_ = dark;
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        applyTheme(*application, dark);
    }
}

}  // namespace varnholt::ui

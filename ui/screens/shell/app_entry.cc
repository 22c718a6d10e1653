// The app library's one export: builds the root into the host's window and asks for the
// window to be shown once the first page is built.
#include "host/host_contract.h"
#include "ui/bridge/settings_store.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/shell/recovery_app.h"
#include "ui/service/recovery_service.h"

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

using varnholt::host::HostContext;

extern "C" __attribute__((visibility("default"))) int varnholt_app_start(HostContext* host) {
    using namespace varnholt::ui;
    if (!host || !host->window) return 1;
    try {
        std::optional<QString> savedFolder;
        try {
            savedFolder = SettingsStore::open().defaultSavePath();
        } catch (...) {
            // An unreadable preference file leaves the folder unset; saving reports it later.
        }
        QMainWindow* window = host->window->window();
        auto* root = new RecoveryApp(*host, savedFolder, RecoveryService::instance(),
                                     makePortalAppearance(), window);
        window->setCentralWidget(root);
        QPointer<RecoveryApp> guard(root);
        host->onUnhandledError = [guard] {
            if (guard) showGenericErrorNotice(guard);
        };
        // The first page is built: the window may show.
        host->window->show();
        return 0;
    } catch (...) {
        return 1;
    }
}

#include "ui/screens/scan/scan_flows.h"

#include "ui/bridge/timing.h"
#include "ui/screens/recovery/recovery_flows.h"
#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/screens/scan/new_scan_dialog.h"
#include "ui/service/recovery_api.h"

namespace varnholt::ui {

// The dialog, then the progress dialog of the new task with its default options (the scan's
// percent bars shown), then afterTaskDialog; each step only while the shell is shown.
QCoro::Task<> onNewScan(ShellHandlePtr shell) {
    RecoveryApi& api = shell->api();
    const bool chinese = shell->chinese();
    ScanCreateCallback create = [&api](ScanCreateRequest request) {
        return createFromScanDialog(api, std::move(request));
    };
    QCoro::Task<std::optional<QString>> asking =
        showNewScanDialog(shell->dialogHost(), api, chinese, create);
    const std::optional<QString> id = co_await std::move(asking);
    if (!id || !shell->shown()) co_return;
    QCoro::Task<> turn = Timing::current().yieldOnce();
    co_await std::move(turn);
    if (!shell->shown()) co_return;
    QCoro::Task<> following =
        showRecoveryProgressDialog(shell->dialogHost(), shell->api(), chinese, *id);
    co_await std::move(following);
    if (!shell->shown()) co_return;
    QCoro::Task<> after = afterTaskDialog(shell, *id);
    co_await std::move(after);
}

}  // namespace varnholt::ui

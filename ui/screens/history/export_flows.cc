/*
 * Chains two dialogs: the export dialog is given a callback, and when that callback is called with
 * a folder and an export type, it shows the progress dialog for the same table ids and waits for
 * it.
 */
#include "ui/screens/history/export_flows.h"

#include "ui/screens/history/export_dialogs.h"
#include "ui/service/recovery_api.h"

namespace varnholt::ui {

QCoro::Task<> onTaskListExport(ShellHandlePtr shell, QStringList uiTableIds,
                               QStringList tableNames) {
    if (uiTableIds.isEmpty() || !shell->shown()) co_return;
    ExportStart start = [shell, uiTableIds](QString saveFolder,
                                            QString exportType) -> QCoro::Task<> {
        // The shell may have gone while the export dialog was open, so it is checked again.
        if (!shell->shown()) co_return;
        QCoro::Task<> progress =
            showExportProgressDialog(shell->dialogHost(), shell->api(), std::move(exportType),
                                     shell->chinese(), std::move(saveFolder), uiTableIds);
        co_await std::move(progress);
    };
    QCoro::Task<> asking = showExportDialog(shell->dialogHost(), exportDefaultSavePath(),
                                            shell->chinese(), std::move(start), tableNames);
    co_await std::move(asking);
}

}  // namespace varnholt::ui

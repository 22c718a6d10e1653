/*
 * Forwards each shell flow to the free function of the same name in the screens' headers. The
 * object holds no state: the shell handle passed with each call is all a flow gets to reach the
 * shell, so one instance serves the shell for its whole life.
 */
#include "ui/screens/shell/app_flows.h"

#include "ui/screens/history/export_flows.h"
#include "ui/screens/history/history_dialog.h"
#include "ui/screens/preview/preview_page.h"
#include "ui/screens/recovery/recovery_flows.h"
#include "ui/screens/scan/scan_flows.h"
#include "ui/screens/settings/settings_page.h"

namespace varnholt::ui {
namespace {

// The free functions share the interface's names, so every call is qualified.
class AppFlows : public ShellFlows {
  public:
    QCoro::Task<> onNewRecovery(ShellHandlePtr shell) override {
        // Without the qualifier the name would find this method first and call itself without end.
        // The free function's task is returned as it is, so no second coroutine stands between the
        // caller and the flow.
        return ui::onNewRecovery(std::move(shell));
    }
    QCoro::Task<> onNewRecoveryPage(ShellHandlePtr shell) override {
        return ui::onNewRecoveryPage(std::move(shell));
    }
    QCoro::Task<> onEditTask(ShellHandlePtr shell, QString taskId) override {
        return ui::onEditTask(std::move(shell), std::move(taskId));
    }
    QCoro::Task<> showTableStructure(ShellHandlePtr shell, QString uiTableId,
                                     QString tableName) override {
        return ui::showTableStructure(std::move(shell), std::move(uiTableId), std::move(tableName));
    }
    QCoro::Task<> onNewScan(ShellHandlePtr shell) override { return ui::onNewScan(std::move(shell)); }
    QCoro::Task<> onTaskListExport(ShellHandlePtr shell, QStringList uiTableIds,
                                   QStringList tableNames) override {
        return ui::onTaskListExport(std::move(shell), std::move(uiTableIds), std::move(tableNames));
    }
    QCoro::Task<> openHistory(ShellHandlePtr shell, QStringList openTaskDbPaths,
                              std::function<void()> afterOpen) override {
        return ui::openHistory(std::move(shell), std::move(openTaskDbPaths), std::move(afterOpen));
    }
    // A plain call, not a task: the shell puts the returned widget into its page stack at once.
    QWidget* makePreviewPage(ShellHandlePtr shell, const QString& tableId,
                             QWidget* parent) override {
        return ui::makePreviewPage(std::move(shell), tableId, parent);
    }
    QWidget* makeSettingsPage(ShellHandlePtr shell, QWidget* parent) override {
        return ui::makeSettingsPage(std::move(shell), parent);
    }
};

}  // namespace

// The class stays private to this file; callers hold it through the interface alone.
std::unique_ptr<ShellFlows> makeAppFlows() { return std::make_unique<AppFlows>(); }

}  // namespace varnholt::ui

/*
 * Opens the History dialog with a callback that holds the shell weakly, so that the callback alone
 * does not keep it alive, and that calls `afterOpen` only while the shell is shown.
 */
#include "ui/screens/history/history_dialog.h"

#include "ui/screens/history/history_tasks_dialog.h"

namespace varnholt::ui {

QCoro::Task<> openHistory(ShellHandlePtr shell, QStringList openTaskDbPaths,
                          std::function<void()> afterOpen) {
    std::weak_ptr<ShellHandle> weak = shell;
    std::function<void()> changed = [weak, afterOpen] {
        ShellHandlePtr held = weak.lock();
        if (held && held->shown() && afterOpen) afterOpen();
    };
    QCoro::Task<> showing =
        showHistoryDialog(shell, std::move(openTaskDbPaths), std::move(changed));
    co_await std::move(showing);
}

}  // namespace varnholt::ui

/*
 * Opens nothing by itself: the coroutine ignores its arguments and finishes at once.
 */
#include "ui/screens/history_dialog.h"

namespace varnholt::ui {

QCoro::Task<> openHistory(ShellHandlePtr, QStringList, std::function<void()>) { co_return; }

}  // namespace varnholt::ui

/*
 * Runs the main window's close request as one coroutine chain. The request marks itself pending
 * and starts the sequence, which awaits the dialog, then the service shutdown, and ends by calling
 * the exit callback. The steps share one state struct: its pending flag keeps a second sequence
 * from starting, and its failure flag carries over from one request to the next.
 */
#include "ui/screens/shell/window_close_handler.h"

#include "host/host_contract.h"
#include "ui/bridge/timing.h"
#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/texts.h"
#include "ui/service/recovery_api.h"

namespace varnholt::ui {

WindowCloseHandler::WindowCloseHandler(RecoveryApi& api, std::function<bool()> isChinese,
                                       std::function<void(int)> exit, host::WindowServices& window,
                                       std::function<QWidget*()> dialogContext, QObject* parent)
    : QObject(parent),
      api_(api),
      isChinese_(std::move(isChinese)),
      exit_(std::move(exit)),
      window_(window),
      dialogContext_(std::move(dialogContext)) {}

void WindowCloseHandler::onWindowCloseRequest() {
    if (state_.pending) return;  // the running sequence is the answer
    state_.pending = true;
    QCoro::Task<> running = closeSequence();  // runs on after this handle is dropped
}

QCoro::Task<bool> WindowCloseHandler::askToClose() {
    QWidget* context = dialogContext_();
    // Without a widget there is nothing to hang a dialog on, so the request counts as confirmed.
    if (!context) co_return true;
    const bool chinese = isChinese_();
    co_return co_await confirmAction(context, chinese, text(Text::ExitTitle, chinese),
                                     text(Text::ExitMessage, chinese),
                                     text(Text::ExitCaption, chinese));
}

QCoro::Task<> WindowCloseHandler::closeSequence() {
    // The handler may be destroyed while the coroutine is suspended. This pointer then turns null,
    // so it is tested after an await before any member is touched.
    QPointer<WindowCloseHandler> self(this);
    bool yes = false;
    try {
        yes = co_await askToClose();
    } catch (...) {
        yes = false;
    }
    if (!self) co_return;
    if (!yes) {
        state_.pending = false;
        co_return;
    }
    state_.confirmed = true;
    appClosing() = true;
    // Read before the await, so it tells of an earlier request. On a first failure it is false and
    // the catch resets and returns; on a second it is true and control falls through to the exit.
    const bool mustExit = state_.shutdownFailedOnce;
    try {
        co_await api_.shutdown();
    } catch (...) {
        if (!self) co_return;
        if (!mustExit) {
            // Closing stays prevented and the window shown; the next close asks again.
            state_.shutdownFailedOnce = true;
            state_.pending = false;
            state_.confirmed = false;
            co_return;
        }
    }
    if (!self) co_return;
    window_.setPreventClose(false);
    window_.hide();
    co_await Timing::current().yieldOnce();
    co_await Timing::current().pause(20);
    if (!self) co_return;
    if (!state_.exitStarted) {
        state_.exitStarted = true;
        exit_(0);
    }
}

}  // namespace varnholt::ui

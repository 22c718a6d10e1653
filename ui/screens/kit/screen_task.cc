/*
 * Runs a screen's work so that an exception leaving it ends as text in a notice bar. Coroutines go
 * through startScreenTask() and plain handlers through runGuarded(); both pass errors to the same
 * notice functions, which choose the language and reuse the host's bar.
 */
#include "ui/screens/kit/screen_task.h"

#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/service/error_texts.h"

#include <QPointer>

#include <stdexcept>

namespace varnholt::ui {
namespace {

bool chinese() {
    AppScope* scope = AppScope::current();
    return scope ? scope->isChinese() : true;
}

// Both parameters are held by value in the coroutine frame: a lambda coroutine reads its captures
// from `work` after each suspension, and `context` may be deleted meanwhile, which the QPointer
// shows.
QCoro::Task<> guarded(QPointer<QWidget> context, std::function<QCoro::Task<>()> work) {
    try {
        co_await work();
    } catch (const std::exception& error) {
        if (context) showErrorNotice(context, error);
    } catch (...) {
        if (context) showGenericErrorNotice(context);
    }
}

}  // namespace

void showNotice(QWidget* context, const QString& text) {
    QWidget* host = overlayHost(context);
    auto* bar =
        host->findChild<NoticeBar*>(QStringLiteral("notice_bar"), Qt::FindDirectChildrenOnly);
    if (!bar) bar = new NoticeBar(host);
    bar->showNotice(text);
}

void showErrorNotice(QWidget* context, const std::exception& error) {
    showNotice(context, errorTextForDisplay(error, chinese()));
}

void showGenericErrorNotice(QWidget* context) {
    showErrorNotice(context, std::runtime_error("unexpected error"));
}

void startScreenTask(QWidget* context, std::function<QCoro::Task<>()> work) {
    QCoro::Task<> running = guarded(QPointer<QWidget>(context), std::move(work));
    // Dropping the handle leaves the coroutine running to its end.
}

// The handler runs to its end before this returns, and `context` must still exist if it throws.
void runGuarded(QWidget* context, const std::function<void()>& handler) {
    try {
        handler();
    } catch (const std::exception& error) {
        showErrorNotice(context, error);
    } catch (...) {
        showGenericErrorNotice(context);
    }
}

}  // namespace varnholt::ui

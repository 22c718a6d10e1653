// The one way screens start their coroutines: the work runs on without being awaited, and
// every error that leaves it is caught here and shown in the window's notice bar with
// errorTextForDisplay, so no error ever leaves a slot, an event handler or a timer.
//
// UI thread only.
#pragma once

#include <qcoro/qcorotask.h>
#include <QWidget>

#include <exception>
#include <functional>

namespace varnholt::ui {

// The notice bar of the window that holds `context` (made on first use).
void showNotice(QWidget* context, const QString& text);
// Shows errorTextForDisplay of the error in the current language.
void showErrorNotice(QWidget* context, const std::exception& error);
// The generic error text, for what is not a std::exception.
void showGenericErrorNotice(QWidget* context);

// Starts work() now; it may be suspended when this returns. Errors become notices on
// context's window (dropped when the window is gone).
void startScreenTask(QWidget* context, std::function<QCoro::Task<>()> work);

// Runs a plain handler under the same guard (for slots that are not coroutines).
void runGuarded(QWidget* context, const std::function<void()>& handler);

}  // namespace varnholt::ui

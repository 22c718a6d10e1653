// The close button of the main window: asks for confirmation (one dialog however often it is
// pressed), then shuts the task service down, stops preventing the close, hides the window,
// waits one turn and 20 ms, and ends the run with 0.
//
// A failed shutdown is swallowed: the sequence stops with the window shown and closing still
// prevented, and the request state is cleared so the window is never stuck. The next close
// asks again; its yes ends with 0 whatever the (run-once) shutdown answers then.
//
// UI thread only.
#pragma once

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace varnholt::host {
class WindowServices;
}

namespace varnholt::ui {

class RecoveryApi;

struct CloseRequestState {
    bool pending = false;
    bool confirmed = false;
    bool exitStarted = false;
    bool shutdownFailedOnce = false;
};

class WindowCloseHandler : public QObject {
    Q_OBJECT
  public:
    WindowCloseHandler(RecoveryApi& api, std::function<bool()> isChinese,
                       std::function<void(int)> exit, host::WindowServices& window,
                       std::function<QWidget*()> dialogContext, QObject* parent = nullptr);

    void onWindowCloseRequest();
    const CloseRequestState& state() const { return state_; }

  private:
    QCoro::Task<> closeSequence();
    QCoro::Task<bool> askToClose();

    RecoveryApi& api_;
    std::function<bool()> isChinese_;
    std::function<void(int)> exit_;
    host::WindowServices& window_;
    // The main app's widget, or null while the bootstrap page is shown (then no dialog).
    std::function<QWidget*()> dialogContext_;
    CloseRequestState state_;
};

}  // namespace varnholt::ui

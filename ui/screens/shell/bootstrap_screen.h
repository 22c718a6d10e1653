// The gate before the main app: awaits RecoveryService::initialize and shows the main app
// once it succeeded, or the failure view (no control, no retry) with the loader's text.
// Its texts are Chinese only; it is always drawn in the light theme.
//
// UI thread only.
#pragma once

#include <qcoro/qcorotask.h>
#include <QStackedWidget>
#include <QString>

#include <functional>
#include <optional>

namespace varnholt::ui {

class RecoveryService;

class BootstrapScreen : public QStackedWidget {
    Q_OBJECT
  public:
    // makeChild builds the main app once the service is ready.
    BootstrapScreen(RecoveryService& service, std::function<QWidget*()> makeChild,
                    QWidget* parent = nullptr);
    void startCore();
    bool ready() const { return ready_; }
    const std::optional<QString>& errorText() const { return errorText_; }
    QWidget* child() const { return child_; }

  signals:
    void readyChanged();
    void failed();

  private:
    QCoro::Task<> runStartCore();
    void showFailure();

    RecoveryService& service_;
    std::function<QWidget*()> makeChild_;
    QWidget* loadingPage_ = nullptr;
    QWidget* child_ = nullptr;
    bool ready_ = false;
    std::optional<QString> errorText_;
};

}  // namespace varnholt::ui

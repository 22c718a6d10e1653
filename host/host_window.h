// The desktop host's one top-level window and its window services. The window is made
// hidden; the app asks for it to be shown once its first page is built.
//
// UI thread only.
#pragma once

#include "host/host_contract.h"

#include <QMainWindow>

namespace varnholt::host {

class HostWindow : public QMainWindow {
    Q_OBJECT
  public:
    static constexpr char kTitle[] = "varnholt_desktop";
    // Hidden, at logical (40, 40), 1920 x 1080, with the icon of iconPath when it decodes.
    explicit HostWindow(const QString& iconPath);

    bool preventClose = false;
    std::function<void()> closeRequested;
    int closeRequestCount() const { return closeRequests_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    int closeRequests_ = 0;
};

class HostWindowServices final : public WindowServices {
  public:
    explicit HostWindowServices(HostWindow& window);
    QMainWindow* window() override { return &window_; }
    void setSize(QSize size) override;
    void center() override;
    void setMinimumSize(QSize size) override;
    void setTitle(const QString& title) override;
    void show() override;
    void hide() override;
    void setPreventClose(bool prevent) override;
    bool isPreventingClose() const override { return window_.preventClose; }

  private:
    HostWindow& window_;
};

}  // namespace varnholt::host

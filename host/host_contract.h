// What the desktop host gives the app library and the one entry the library exports.
//
// The host makes the QApplication and the hidden main window, loads "<program folder>/data/
// app.so" and calls the entry once, on the UI thread, before its event loop runs. The app
// builds its content into the window (owned by the window from then on) and asks for the
// window to be shown when its first page is built. The app ends the run with exit(code),
// which makes the host's event loop return that code.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QMainWindow;

namespace varnholt::host {

// The window requests of the app. UI thread only.
class WindowServices {
  public:
    virtual ~WindowServices() = default;
    virtual QMainWindow* window() = 0;
    virtual void setSize(QSize size) = 0;
    // Centres the window on its screen's available area.
    virtual void center() = 0;
    virtual void setMinimumSize(QSize size) = 0;
    virtual void setTitle(const QString& title) = 0;
    // Shows, raises and activates the window and gives it the keyboard focus.
    virtual void show() = 0;
    virtual void hide() = 0;
    // While preventing, the close button only reports a close request (listener below).
    virtual void setPreventClose(bool prevent) = 0;
    virtual bool isPreventingClose() const = 0;
    // Called, after the event that asked, for every close request while closing is prevented.
    std::function<void()> onCloseRequest;
};

struct HostContext {
    WindowServices* window = nullptr;
    // The logical size of the display that shows the window; none without a screen.
    std::function<std::optional<QSize>()> displaySize;
    // Opens a web address in the default browser; answers whether it could.
    std::function<bool(const QUrl&)> openUrl;
    // Ends the event loop with the code (never std::exit: Qt objects are still alive).
    std::function<void(int)> exit;
    // The arguments after the program name (the app does not use them).
    QStringList arguments;
    // The folder of the program (its data/ folder holds the assets).
    QString programFolder;
    // Set by the app: shows an error that escaped an event handler (the host's last guard).
    std::function<void()> onUnhandledError;
};

// The entry: 0 when the app started, anything else ends the host with 1.
using AppEntry = int (*)(HostContext* context);
inline constexpr char kAppEntryName[] = "varnholt_app_start";

}  // namespace varnholt::host

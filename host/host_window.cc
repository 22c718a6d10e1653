/*
 * Turns the app's window requests into calls on the top-level window. A prevented close goes from
 * closeEvent through closeRequested to onCloseRequest, and a listener that is not set is skipped.
 * The services refer to the window and leave a callback to themselves in it, so the window must
 * outlive them and handle no prevented close after they are gone.
 */
#include "host/host_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QTimer>

namespace varnholt::host {

HostWindow::HostWindow(const QString& iconPath) {
    setObjectName(QStringLiteral("host_window"));
    setWindowTitle(QString::fromLatin1(kTitle));
    setGeometry(40, 40, 1920, 1080);
    const QIcon icon(iconPath);
    // An icon made from a file name is not null even when the file is missing, so the sizes tell
    // whether it decoded.
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) setWindowIcon(icon);
}

void HostWindow::closeEvent(QCloseEvent* event) {
    if (!preventClose) {
        event->accept();
        return;
    }
    event->ignore();
    ++closeRequests_;
    // Reported after the event, so the listener may open dialogs and await freely.
    QTimer::singleShot(0, this, [this] {
        if (closeRequested) closeRequested();
    });
}

HostWindowServices::HostWindowServices(HostWindow& window) : window_(window) {
    window_.closeRequested = [this] {
        if (onCloseRequest) onCloseRequest();
    };
}

void HostWindowServices::setSize(QSize size) { window_.resize(size); }

void HostWindowServices::center() {
    QScreen* screen = window_.screen() ? window_.screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    // The frame includes title bar and borders, and move() places the frame's corner.
    QRect frame = window_.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_.move(frame.topLeft());
}

void HostWindowServices::setMinimumSize(QSize size) { window_.setMinimumSize(size); }

void HostWindowServices::setTitle(const QString& title) { window_.setWindowTitle(title); }

void HostWindowServices::show() {
    window_.show();
    window_.raise();
    window_.activateWindow();
    window_.setFocus();
}

void HostWindowServices::hide() { window_.hide(); }

void HostWindowServices::setPreventClose(bool prevent) { window_.preventClose = prevent; }

}  // namespace varnholt::host

// Keyboard focus of the open dialogs: while an overlay is shown, the topmost one alone takes
// focus and keys. Tab and Shift+Tab cycle through its frame, widgets behind it neither take
// focus nor see keys, and when it closes focus goes back to where it was before it opened.
//
// Thread-safety: UI thread only.
#pragma once

#include <QWidget>

namespace varnholt::ui {

class ModalFocus {
  public:
    // `overlay` becomes the topmost; `frame` is where its Tab chain runs.
    static void push(QWidget* overlay, QWidget* frame);
    // `overlay` leaves the stack (topmost or not); focus returns when it was the topmost.
    static void remove(QWidget* overlay);
    // The topmost overlay, or null.
    static QWidget* topmost();
};

}  // namespace varnholt::ui

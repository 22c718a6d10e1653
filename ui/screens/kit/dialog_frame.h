// The frame of every dialog, shown as an overlay inside the main window: a barrier over the
// window's content and the frame centred on it. Being part of the window (not a top-level
// dialog), a click beside the frame reaches the barrier, and the window keeps the dialog.
//
// Thread-safety: UI thread only.
#pragma once

#include <qcoro/qcorotask.h>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>

class QPushButton;

namespace varnholt::ui {

struct DialogFrameLayout {
    int width = 0;
    int height = 0;
    QString title;
    QWidget* body = nullptr;        // taken over
    QList<QWidget*> actions;        // empty: no divider and no action row
    std::function<void()> onClose;  // none: no close button in the title row
    QList<QWidget*> headerWidgets;  // before the close button
};

class DialogFrame : public QFrame {
    Q_OBJECT
  public:
    explicit DialogFrame(DialogFrameLayout frame, QWidget* parent = nullptr);
    QWidget* body() const { return body_; }

  private:
    QWidget* body_;
};

// The barrier and its frame. finish(answer) closes it once; later calls do nothing.
class DialogOverlay : public QWidget {
    Q_OBJECT
  public:
    struct Options {
        bool closeOnBarrier = true;  // a click beside the frame answers false
        bool closeOnEscape = true;   // Escape answers false
    };
    // Covers the content of context's window.
    DialogOverlay(QWidget* context, Options options);
    ~DialogOverlay() override;
    void setFrame(DialogFrame* frame);
    DialogFrame* frame() const { return frame_; }
    void finish(bool answer);
    // Shows the overlay and resumes with the answer; the overlay deletes itself afterwards.
    QCoro::Task<bool> exec();

  signals:
    void finished(bool answer);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();
    Options options_;
    DialogFrame* frame_ = nullptr;
    bool done_ = false;
    bool answer_ = false;
};

// The widget dialogs cover: the main window's central widget, or the window itself.
QWidget* overlayHost(QWidget* context);

}  // namespace varnholt::ui

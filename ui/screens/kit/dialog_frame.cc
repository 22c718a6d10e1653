/*
 * Builds the fixed-size panel of a dialog and runs it on a dimming overlay that fills the window's
 * content area. A caller hands the overlay its frame with setFrame() and then awaits exec(), which
 * places and shows both and suspends. The title row's close button runs the caller's callback,
 * while a click beside the frame and Escape call finish() directly. finish() stores the answer,
 * hides the overlay and emits the signal on which exec() resumes, returns the answer and schedules
 * the overlay's deletion.
 */
#include "ui/screens/kit/dialog_frame.h"

#include "ui/screens/kit/modal_focus.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"

#include <qcoro/qcorosignal.h>
#include <QFontInfo>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: palette(mid);"));
    return line;
}

}  // namespace

DialogFrame::DialogFrame(DialogFrameLayout frame, QWidget* parent)
    : QFrame(parent), body_(frame.body) {
    setObjectName(QStringLiteral("dialog_frame"));
    setFixedSize(frame.width, frame.height);
    setAutoFillBackground(true);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 4);
    shadow->setColor(QColor(0, 0, 0, 60));
    setGraphicsEffect(shadow);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 12, 12, 16);
    column->setSpacing(8);
    auto* titleRow = new QHBoxLayout();
    auto* title = new QLabel(frame.title, this);
    title->setObjectName(QStringLiteral("dialog_title"));
    // Size and weight only: a copy of the label's font would pin the theme's family. The light
    // size derives from the light application font, so a frame made in dark returns to it.
    QFont titleFont;
    titleFont.setPointSizeF(QFontInfo(lightApplicationFont()).pointSizeF() + 2);
    titleFont.setWeight(QFont::DemiBold);
    QFont darkTitle = darkTextFont(TextStyle::TitleLarge);
    darkTitle.setWeight(QFont::DemiBold);
    setOwnFont(title, titleFont, darkTitle);
    titleRow->addWidget(title, 1);
    for (QWidget* widget : frame.headerWidgets) titleRow->addWidget(widget);
    if (frame.onClose) {
        auto* close = new QToolButton(this);
        close->setObjectName(QStringLiteral("dialog_close"));
        close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
        close->setToolTip(QString::fromUtf16(kCloseTooltip));
        close->setAutoRaise(true);
        // The callback is copied into the lambda because the layout parameter is gone once the
        // constructor returns.
        connect(close, &QToolButton::clicked, this, [onClose = frame.onClose] { onClose(); });
        titleRow->addWidget(close);
    }
    column->addLayout(titleRow);
    column->addWidget(divider(this));
    // A null body becomes an empty widget, so body() has something to return and the stretch still
    // keeps the action row at the bottom.
    if (!body_) body_ = new QWidget(this);
    body_->setParent(this);
    column->addWidget(body_, 1);
    if (!frame.actions.isEmpty()) {
        column->addWidget(divider(this));
        auto* row = new QHBoxLayout();
        row->setSpacing(0);
        row->addStretch(1);
        for (QWidget* action : frame.actions) row->addWidget(action);
        column->addLayout(row);
    }
}

QWidget* overlayHost(QWidget* context) {
    QWidget* window = context->window();
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget()) {
        return main->centralWidget();
    }
    return window;
}

DialogOverlay::DialogOverlay(QWidget* context, Options options)
    : QWidget(overlayHost(context)), options_(options) {
    setObjectName(QStringLiteral("dialog_overlay"));
    setFocusPolicy(Qt::StrongFocus);
    // No layout manages the overlay, so it follows its parent's size through this filter.
    parentWidget()->installEventFilter(this);
    // Hidden explicitly, or showing the window later would show the overlay before exec().
    hide();
}

// Call this before exec(): as a child the frame appears together with the overlay, and exec()
// passes this pointer to the focus guard.
void DialogOverlay::setFrame(DialogFrame* frame) {
    frame_ = frame;
    frame_->setParent(this);
}

// Covers an overlay destroyed without finish(), for example along with its window. After finish()
// this second removal finds no entry and changes nothing.
DialogOverlay::~DialogOverlay() { ModalFocus::remove(this); }

void DialogOverlay::finish(bool answer) {
    if (done_) return;
    done_ = true;
    answer_ = answer;
    // Before hiding: hiding moves focus on, and the focus guard must no longer hold it here.
    ModalFocus::remove(this);
    hide();
    emit finished(answer);
}

QCoro::Task<bool> DialogOverlay::exec() {
    QPointer<DialogOverlay> self(this);
    place();
    show();
    raise();
    // Keyboard input belongs to the dialog while it is open; keys its buttons do not use
    // (Escape) reach the overlay, and Tab stays inside its frame.
    ModalFocus::push(this, frame_);
    setFocus();
    // finish() may already have run, and its signal would not come a second time.
    if (!done_) co_await qCoro(this, &DialogOverlay::finished);
    if (!self) co_return false;
    const bool answer = answer_;
    // Deferred, since this may be running inside the emit in finish(), which still has to return
    // through the object.
    self->deleteLater();
    co_return answer;
}

void DialogOverlay::mousePressEvent(QMouseEvent* event) {
    if (frame_ && !frame_->geometry().contains(event->position().toPoint()) &&
        options_.closeOnBarrier) {
        finish(false);
    }
    // Accepted wherever it lands, so the press does not travel on to the widgets behind.
    event->accept();
}

void DialogOverlay::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        if (options_.closeOnEscape) finish(false);
        // Taken even when Escape may not close the dialog, so it does not reach the parent
        // widgets.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DialogOverlay::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 0x8A));
}

bool DialogOverlay::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void DialogOverlay::place() {
    setGeometry(parentWidget()->rect());
    if (frame_) {
        // A host 1000 wide puts a 480 wide frame at x = 260. A host 400 wide gives -40, so the
        // frame is cut off equally on both sides.
        frame_->move((width() - frame_->width()) / 2, (height() - frame_->height()) / 2);
    }
}

}  // namespace varnholt::ui

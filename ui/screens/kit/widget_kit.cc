/*
 * Builds small shared controls: buttons tagged for the style sheet, icons at an exact size, a busy
 * bar and a notice that hides itself. The notice lies over its parent: showNotice() fills and
 * places it, a timer hides it, and an event filter on the parent keeps it in position while it is
 * visible.
 */
#include "ui/screens/kit/widget_kit.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>
#include <QProgressBar>

namespace varnholt::ui {

QPushButton* makeButton(const QString& caption, ButtonRole role, QWidget* parent) {
    auto* button = new QPushButton(caption, parent);
    // The order must match ButtonRole, whose value is the index: Destructive is 3 and gives
    // "destructive".
    static constexpr const char* kRoles[] = {"filled", "text", "outlined", "destructive"};
    button->setProperty("role", QString::fromLatin1(kRoles[static_cast<int>(role)]));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QPixmap squarePixmap(const QIcon& icon, int edge, const std::optional<QColor>& ink) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const QPixmap source = icon.pixmap(QSize(edge, edge), ratio);
    // The buffer is sized in device pixels while the painting below uses logical ones: an edge of
    // 24 at ratio 1.5 gives 36 x 36 pixels.
    QPixmap square(QSize(edge, edge) * ratio);
    square.setDevicePixelRatio(ratio);
    square.fill(Qt::transparent);
    QPainter painter(&square);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(0, 0, edge, edge), source);
    if (ink) {
        // SourceIn keeps the alpha already painted and replaces the colour, so transparent parts
        // stay transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(QRect(0, 0, edge, edge), *ink);
    }
    painter.end();
    return square;
}

NoticeBar::NoticeBar(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("notice_bar"));
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    setAutoFillBackground(true);
    setStyleSheet(
        QStringLiteral("QLabel#notice_bar { background: #323232; color: #FFFFFF;"
                       " padding: 10px 16px; border-radius: 4px; }"));
    hide();
    hideTimer_.setSingleShot(true);
    hideTimer_.setInterval(kShowMs);
    connect(&hideTimer_, &QTimer::timeout, this, &QWidget::hide);
    parent->installEventFilter(this);
}

void NoticeBar::showNotice(const QString& text) {
    setText(text);
    place();
    show();
    raise();
    hideTimer_.start();
}

bool NoticeBar::eventFilter(QObject* watched, QEvent* event) {
    // A hidden bar is not moved here, because showNotice() places it anew before showing it.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) place();
    return QLabel::eventFilter(watched, event);
}

void NoticeBar::place() {
    // The sheet's padding counts only once the bar is polished; the first notice of a run
    // would otherwise be measured without it and cut.
    ensurePolished();
    const QWidget* host = parentWidget();
    // Leaves 16 pixels on each side up to a width of 720: a host 500 wide gives 468 at x 16, one
    // 1000 wide gives 720 at x 140.
    const int width = qMin(host->width() - 32, 720);
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((host->width() - width) / 2, host->height() - height - 16, width, height);
}

QWidget* makeBusyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("busy_indicator"));
    // Minimum and maximum both at 0 is QProgressBar's endless mode.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(160, 6);
    return bar;
}

}  // namespace varnholt::ui

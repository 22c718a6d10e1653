/*
 * Paints and lays out the progress card, whose child widgets are built once and then shown or
 * hidden. setContent lets the pure function progressCardView decide what is visible, then copies
 * texts and values into the children. In a PercentBar the figure, the bar length and the active
 * colour all come from one clamped number. Figure text is measured and painted by the same
 * per-character rule, which keeps the size hint and the drawing in step.
 */
#include "ui/screens/recovery/progress_card.h"

#include "ui/screens/kit/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QRegularExpression>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace varnholt::ui {
namespace {

int widestDigitAdvance(const QFontMetrics& metrics) {
    int widest = 0;
    for (char16_t digit = u'0'; digit <= u'9'; ++digit) {
        widest = std::max(widest, metrics.horizontalAdvance(QChar(digit)));
    }
    return widest;
}

// Digits count as one cell each, other characters as their own advance. With a cell of 8, a point
// of 3 and a percent sign of 11, "11.1%" and "88.8%" both come to 8+8+3+8+11 = 38.
int figuresWidth(const QFontMetrics& metrics, const QString& text) {
    const int cell = widestDigitAdvance(metrics);
    int width = 0;
    for (const QChar c : text) width += c.isDigit() ? cell : metrics.horizontalAdvance(c);
    return width;
}

class Spinner : public QWidget {
  public:
    Spinner(int size, QWidget* parent) : QWidget(parent) {
        setFixedSize(size, size);
        animation_.setStartValue(0);
        animation_.setEndValue(360);
        animation_.setDuration(1000);
        animation_.setLoopCount(-1);
        connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            angle_ = value.toInt();
            update();
        });
        animation_.start();
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int pen = std::max(2, width() / 9);
        painter.setPen(
            QPen(palette().color(QPalette::Highlight), pen, Qt::SolidLine, Qt::RoundCap));
        const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
        // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. Starting
        // at 90 minus the angle begins at the top and turns clockwise as the angle grows (angle 90
        // starts at three o'clock); the span of 270 leaves a quarter open.
        painter.drawArc(box, (90 - angle_) * 16, 270 * 16);
    }

  private:
    QVariantAnimation animation_;
    int angle_ = 0;
};

}  // namespace

QString stripTrailingPercent(const QString& detail) {
    static const QRegularExpression trailing(QStringLiteral("\\s*\\d+(\\.\\d+)?%\\s*$"));
    QString text = detail;
    // The pattern is anchored to the end, so numbers earlier in the text stay: "Step 2 of 3 12.5%"
    // becomes "Step 2 of 3", and a text of only "45%" becomes empty.
    text.remove(trailing);
    return text.trimmed();
}

QString percentFigure(double percent) {
    // NaN is tested first because every comparison with it is false, and std::clamp would hand it
    // back unchanged.
    const double clamped = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
    return QString::number(clamped, 'f', 1) + u'%';
}

ProgressCardView progressCardView(const ProgressCardContent& content) {
    ProgressCardView view;
    // The title stands in for an empty detail, and a line equal to the title is dropped below, so
    // neither an empty detail nor "Scanning 45%" under the title "Scanning" repeats the heading.
    const QString line =
        content.detail.isEmpty() ? content.title : stripTrailingPercent(content.detail);
    if (!line.isEmpty() && line != content.title) view.detailLine = line;
    view.firstBar = content.showFirstBar && content.firstPercent.has_value();
    // A visible first bar holds the second back until it reaches 100: 60 and 10 show the first
    // only, 100 and 10 show both. Without a first bar the second shows as soon as it has a value.
    // The dereference is reached only when firstBar is true, which implies a value.
    view.secondBar =
        content.secondPercent.has_value() && (!view.firstBar || *content.firstPercent >= 100.0);
    return view;
}

EqualFiguresLabel::EqualFiguresLabel(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void EqualFiguresLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

int EqualFiguresLabel::textWidth() const { return figuresWidth(fontMetrics(), text_); }

QSize EqualFiguresLabel::sizeHint() const { return {textWidth(), fontMetrics().height()}; }

void EqualFiguresLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QFontMetrics metrics = fontMetrics();
    const int cell = widestDigitAdvance(metrics);
    // Right-aligned, as figures in a column are.
    int x = width() - textWidth();
    const int baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    for (const QChar c : text_) {
        if (c.isDigit()) {
            const int advance = metrics.horizontalAdvance(c);
            // The digit is centred in its cell (cell 8, advance 6: 1 pixel in), then x moves on by
            // the whole cell, as in figuresWidth; moving by the digit's own advance would leave a
            // gap at the right edge.
            painter.drawText(x + (cell - advance) / 2, baseline, QString(c));
            x += cell;
        } else {
            painter.drawText(x, baseline, QString(c));
            x += metrics.horizontalAdvance(c);
        }
    }
}

PercentBar::PercentBar(QWidget* parent)
    : QWidget(parent),
      label_(new QLabel(this)),
      figure_(new EqualFiguresLabel(this)),
      bar_(new QProgressBar(this)) {
    label_->setObjectName(QStringLiteral("percent_bar_label"));
    figure_->setObjectName(QStringLiteral("percent_bar_figure"));
    bar_->setObjectName(QStringLiteral("percent_bar_fill"));
    // Tenths of a percent, so the bar is as fine as the one-decimal figure: 37.5 becomes 375.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(4);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->addWidget(label_, 1);
    row->addWidget(figure_);
    column->addLayout(row);
    column->addWidget(bar_);
}

void PercentBar::setValue(const QString& label, double percent) {
    const double clamped = std::isnan(percent) ? 0.0 : std::clamp(percent, 0.0, 100.0);
    active_ = clamped < 100.0;
    label_->setText(label);
    figure_->setText(percentFigure(clamped));
    bar_->setValue(static_cast<int>(std::lround(clamped * 10)));
    // Read from the application palette because the children's own palettes carry the colours set
    // by the previous call, which may be the muted ones.
    const QPalette app = QApplication::palette();
    const QColor primary = app.color(QPalette::Highlight);
    const QColor text = app.color(QPalette::WindowText);
    const QColor muted = app.color(QPalette::PlaceholderText);
    QPalette labelPalette = label_->palette();
    labelPalette.setColor(QPalette::WindowText, active_ ? text : muted);
    label_->setPalette(labelPalette);
    QPalette figurePalette = figure_->palette();
    figurePalette.setColor(QPalette::WindowText, active_ ? primary : muted);
    figure_->setPalette(figurePalette);
    QPalette barPalette = bar_->palette();
    barPalette.setColor(QPalette::Highlight, active_ ? primary : muted);
    bar_->setPalette(barPalette);
    setProperty("active", active_);
}

ProgressCard::ProgressCard(QWidget* parent)
    : QFrame(parent),
      title_(new QLabel(this)),
      detail_(new QLabel(this)),
      first_(new PercentBar(this)),
      second_(new PercentBar(this)) {
    setObjectName(QStringLiteral("progress_card"));
    setAutoFillBackground(true);
    QPalette tinted = palette();
    QColor tint = QApplication::palette().color(QPalette::Highlight);
    tint.setAlpha(20);
    tinted.setColor(QPalette::Window, tint);
    setPalette(tinted);
    // The tint's alpha of 20 out of 255 must reach the style sheet, hence the HexArgb name; the
    // plain form would paint a solid colour. The id selector has to match the object name set
    // above and keeps the rule off the child widgets.
    setStyleSheet(QStringLiteral("#progress_card { border-radius: 10px; background: %1; }")
                      .arg(tint.name(QColor::HexArgb)));
    title_->setObjectName(QStringLiteral("progress_card_title"));
    detail_->setObjectName(QStringLiteral("progress_card_detail"));
    detail_->setWordWrap(true);
    first_->setObjectName(QStringLiteral("progress_card_first_bar"));
    second_->setObjectName(QStringLiteral("progress_card_second_bar"));
    QFont bold;
    bold.setWeight(QFont::DemiBold);
    setOwnFont(title_, bold);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);
    auto* head = new QHBoxLayout;
    head->setSpacing(12);
    auto* spinner = makeSpinner(28, this);
    spinner->setObjectName(QStringLiteral("progress_card_spinner"));
    head->addWidget(spinner);
    head->addWidget(title_, 1);
    column->addLayout(head);
    column->addWidget(detail_);
    column->addWidget(first_);
    column->addWidget(second_);
    first_->hide();
    second_->hide();
}

void ProgressCard::setContent(const ProgressCardContent& content) {
    const ProgressCardView view = progressCardView(content);
    title_->setText(content.title);
    detail_->setText(view.detailLine);
    detail_->setVisible(!view.detailLine.isEmpty());
    if (view.firstBar) first_->setValue(content.firstLabel, *content.firstPercent);
    first_->setVisible(view.firstBar);
    if (view.secondBar) second_->setValue(content.secondLabel, *content.secondPercent);
    second_->setVisible(view.secondBar);
}

QWidget* makeSpinner(int size, QWidget* parent) { return new Spinner(size, parent); }

}  // namespace varnholt::ui

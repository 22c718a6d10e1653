/*
 * Builds and paints the two controls and turns their clicks into signals. Data comes in through
 * showSource() and setTicked(), which set texts, weights and colours. A click goes out only as a
 * request, and the shown value changes when the owner calls back with the new one. The chip cuts
 * its label from the full text again after each change of weight or width.
 */
#include "ui/screens/recovery/scope_controls.h"

#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTextLayout>

namespace varnholt::ui {
namespace {

// The choice is shown by weight and palette colours, so it follows the app's palette. The "chosen"
// property carries the same value for code that reads it from outside.
void styleOption(QPushButton* option, bool chosen) {
    QFont font;
    font.setWeight(chosen ? QFont::DemiBold : QFont::Normal);
    setOwnFont(option, font);
    option->setProperty("chosen", chosen);
    option->setStyleSheet(chosen ? QStringLiteral("QPushButton { border: none; padding: 3px 10px;"
                                                  " background: palette(alternate-base);"
                                                  " color: palette(window-text); }")
                                 : QStringLiteral("QPushButton { border: none; padding: 3px 10px;"
                                                  " background: transparent;"
                                                  " color: palette(placeholder-text); }"));
}

// The label cut to two lines of `width`, the second ending in an ellipsis when cut.
QString twoLines(const QString& text, const QFontMetrics& metrics, int width) {
    // A width of 0 or less, as before the first layout, leaves the text whole, and so does a text
    // that fits on one line.
    if (width <= 0 || metrics.horizontalAdvance(text) <= width) return text;
    QTextLayout layout(text);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    if (!first.isValid()) return text;
    first.setLineWidth(width);
    // Only the first line is laid out; the rest is elided as one piece. If "order_items archive
    // 2024" breaks after its first space, firstEnd is 12 and the rest is "archive 2024".
    const int firstEnd = first.textStart() + first.textLength();
    layout.endLayout();
    const QString rest = text.mid(firstEnd);
    return text.left(firstEnd) + u'\n' + metrics.elidedText(rest, Qt::ElideRight, width);
}

}  // namespace

StructureSourceSelector::StructureSourceSelector(QWidget* parent)
    : QFrame(parent),
      system_(new QPushButton(this)),
      custom_(new QPushButton(this)),
      pick_(makeButton(QString(), ButtonRole::Outlined, this)) {
    setObjectName(QStringLiteral("structure_source_selector"));
    system_->setObjectName(QStringLiteral("structure_system"));
    custom_->setObjectName(QStringLiteral("structure_custom"));
    pick_->setObjectName(QStringLiteral("structure_pick"));
    pick_->setIcon(style()->standardIcon(QStyle::SP_FileIcon));
    auto* options = new QFrame(this);
    options->setObjectName(QStringLiteral("structure_options"));
    options->setStyleSheet(QStringLiteral(
        "#structure_options { border: 1px solid palette(mid); border-radius: 6px; }"));
    auto* optionRow = new QHBoxLayout(options);
    optionRow->setContentsMargins(1, 1, 1, 1);
    optionRow->setSpacing(0);
    auto* divider = new QFrame(options);
    divider->setFrameShape(QFrame::VLine);
    divider->setStyleSheet(QStringLiteral("color: palette(mid);"));
    system_->setParent(options);
    custom_->setParent(options);
    optionRow->addWidget(system_);
    optionRow->addWidget(divider);
    optionRow->addWidget(custom_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(options);
    row->addWidget(pick_);
    connect(system_, &QPushButton::clicked, this, [this] {
        // The two option buttons are never disabled as widgets. This flag swallows their clicks
        // instead, while the pick button is really disabled in showSource().
        if (enabled_) emit systemChosen();
    });
    connect(custom_, &QPushButton::clicked, this, [this] {
        if (enabled_) emit customChosen();
    });
    connect(pick_, &QPushButton::clicked, this, &StructureSourceSelector::pickRequested);
    // Gives the buttons their texts and styles before the owner's first call, which replaces these
    // values.
    showSource(true, QStringLiteral("system"), true, false);
}

void StructureSourceSelector::showSource(bool isChinese, const QString& structureSource,
                                         bool enabled, bool pickOffered) {
    const bool custom = structureSource == QLatin1String("custom");
    enabled_ = enabled;
    system_->setText(text(Text::StructureRecovered, isChinese));
    custom_->setText(text(Text::StructureCustom, isChinese));
    pick_->setText(text(Text::StructurePickDdl, isChinese));
    styleOption(system_, !custom);
    styleOption(custom_, custom);
    pick_->setVisible(custom && pickOffered);
    pick_->setEnabled(enabled);
}

ScopeCheckChip::ScopeCheckChip(const QString& label, bool ticked, QWidget* parent)
    : QFrame(parent), box_(new QCheckBox(this)), label_(new QLabel(this)), fullLabel_(label) {
    setObjectName(QStringLiteral("scope_chip"));
    setCursor(Qt::PointingHandCursor);
    box_->setObjectName(QStringLiteral("scope_chip_box"));
    // With no focus and no mouse events the box cannot be toggled on its own, so it cannot drift
    // from ticked_.
    box_->setFocusPolicy(Qt::NoFocus);
    label_->setObjectName(QStringLiteral("scope_chip_label"));
    label_->setToolTip(label);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(4);
    row->addWidget(box_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 1);
    // The box shows the value; the click reaches the chip, which asks its owner.
    box_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Starts from the opposite value so that setTicked() does not return early. For ticked =
    // false, ticked_ becomes true and the call then sets the box, the font and the label text.
    ticked_ = !ticked;
    setTicked(ticked);
}

void ScopeCheckChip::setTicked(bool ticked) {
    if (ticked == ticked_) return;
    ticked_ = ticked;
    box_->setChecked(ticked);
    QFont font;
    font.setWeight(ticked ? QFont::DemiBold : QFont::Normal);
    setOwnFont(label_, font);
    update();
    // The heavier font is wider, so the cut has to be worked out again after the weight changes.
    elide();
}

void ScopeCheckChip::mouseReleaseEvent(QMouseEvent* event) {
    // A press that is dragged off the chip and released outside asks for nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        emit tickRequested(!ticked_);
    }
    event->accept();
}

void ScopeCheckChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    const qreal pen = ticked_ ? 2.0 : 1.0;
    painter.setPen(
        QPen(ticked_ ? colors.color(QPalette::Highlight) : colors.color(QPalette::Mid), pen));
    QColor fill = colors.color(QPalette::Highlight);
    fill.setAlpha(ticked_ ? 28 : 0);
    painter.setBrush(fill);
    // The outline is drawn centred on the rectangle's edge, so the rectangle shrinks by half the
    // pen on each side to keep the stroke inside. A ticked chip of 100 x 40 draws its frame from
    // (1, 1) at 98 x 38.
    painter.drawRoundedRect(QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2), 6, 6);
}

void ScopeCheckChip::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    elide();
}

void ScopeCheckChip::elide() {
    // Starts from the full label, never from the cut one, so a chip that grows gets its words
    // back.
    label_->setText(twoLines(fullLabel_, label_->fontMetrics(), label_->width()));
}

}  // namespace varnholt::ui

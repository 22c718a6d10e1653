/*
 * Draws the steps of a recovery as numbered circles over labels, joined by lines. The bar keeps a
 * language flag and the current step; each setter stores its value and calls refresh, which works
 * out every chip's state with workflowChipState and passes it on with the label. A chip keeps its
 * own copy and paints from that, while the lines are plain widgets coloured through their palette.
 * The widgets are made once in the constructor, so refresh may run only after its loop has filled
 * both arrays.
 */
#include "ui/screens/recovery/workflow_step_bar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

constexpr int kCircle = 24;

struct StepLabel {
    const char16_t* english;
    const char16_t* chinese;
};
// Indexed by chip number, so the order must be that of RecoveryWorkflowStep. QString::fromUtf16 is
// given no length and relies on the terminating zero of these literals.
constexpr std::array<StepLabel, 4> kLabels = {{
    {u"Scan", u"扫描"},
    {u"Tables", u"选表"},
    {u"Recover", u"恢复"},
    {u"Preview", u"预览"},
}};

QColor greyed() { return QApplication::palette().color(QPalette::PlaceholderText); }

}  // namespace

QString workflowStepName(RecoveryWorkflowStep step) {
    // The enum value is the index, so a member added or moved in the enum needs the same change
    // here.
    static constexpr std::array<const char*, 4> names = {"scan", "select", "recover", "preview"};
    return QStringLiteral("RecoveryWorkflowStep.") +
           QLatin1String(names[static_cast<size_t>(step)]);
}

WorkflowChipState workflowChipState(int chip, RecoveryWorkflowStep current) {
    // With recover current, c is 2: chips 0 and 1 are reached, chip 2 is reached and current, chip
    // 3 is neither.
    const int c = static_cast<int>(current);
    return {chip <= c, chip == c};
}

WorkflowStepChip::WorkflowStepChip(int number, QWidget* parent) : QWidget(parent), number_(number) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void WorkflowStepChip::setState(const QString& label, WorkflowChipState state) {
    label_ = label;
    state_ = state;
    setProperty("reached", state.reached);
    setProperty("current", state.current);
    // The size policy is fixed, so a longer label gets its room only when the layout asks sizeHint
    // again.
    updateGeometry();
    update();
}

QSize WorkflowStepChip::sizeHint() const {
    // Measured in bold even for a label drawn in regular weight, so a chip keeps its width when it
    // becomes current and the row does not shift.
    QFont bold = font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    return {std::max(kCircle + 8, metrics.horizontalAdvance(label_) + 8),
            kCircle + 4 + metrics.height()};
}

void WorkflowStepChip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette app = QApplication::palette();
    const QColor primary = app.color(QPalette::Highlight);
    const QRectF circle((width() - kCircle) / 2.0, 0.5, kCircle - 1, kCircle - 1);
    QColor fill;
    QColor border;
    QColor figure;
    // Tested before reached, because the current chip is reached as well and would otherwise get
    // the light tint.
    if (state_.current) {
        fill = primary;
        border = primary;
        figure = app.color(QPalette::HighlightedText);
    } else if (state_.reached) {
        fill = primary;
        fill.setAlpha(36);
        border = primary;
        figure = primary;
    } else {
        fill = greyed();
        fill.setAlpha(40);
        border = greyed();
        figure = greyed();
    }
    painter.setPen(QPen(border, 1.5));
    painter.setBrush(fill);
    painter.drawEllipse(circle);
    painter.setPen(figure);
    painter.drawText(circle, Qt::AlignCenter, QString::number(number_));
    QFont labelFont = font();
    labelFont.setBold(state_.current);
    painter.setFont(labelFont);
    painter.setPen(state_.reached ? app.color(QPalette::WindowText) : greyed());
    painter.drawText(QRect(0, kCircle + 4, width(), height() - kCircle - 4),
                     Qt::AlignHCenter | Qt::AlignTop, label_);
}

WorkflowStepBar::WorkflowStepBar(bool isChinese, RecoveryWorkflowStep current, QWidget* parent)
    : QWidget(parent), isChinese_(isChinese), current_(current) {
    setObjectName(QStringLiteral("workflow_step_bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (int j = 0; j < 4; ++j) {
        if (j > 0) {
            // The line runs level with the circles' centres.
            auto* holder = new QWidget(this);
            auto* column = new QVBoxLayout(holder);
            // 24 / 2 - 1 leaves 11 above the line, whose height of 2 then straddles the middle of
            // the circle at 12.
            column->setContentsMargins(0, kCircle / 2 - 1, 0, 0);
            auto* line = new QWidget(holder);
            line->setObjectName(QStringLiteral("workflow_line_%1").arg(j));
            line->setFixedHeight(2);
            // Without this the Window colour that refresh puts in the palette would not be
            // painted.
            line->setAutoFillBackground(true);
            column->addWidget(line);
            column->addStretch(1);
            row->addWidget(holder, 1);
            lines_[j] = line;
        }
        chips_[j] = new WorkflowStepChip(j + 1, this);
        chips_[j]->setObjectName(QStringLiteral("workflow_chip_%1").arg(j));
        row->addWidget(chips_[j], 0, Qt::AlignTop);
    }
    refresh();
}

void WorkflowStepBar::setChinese(bool isChinese) {
    isChinese_ = isChinese;
    refresh();
}

void WorkflowStepBar::setStep(RecoveryWorkflowStep current) {
    current_ = current;
    refresh();
}

bool WorkflowStepBar::lineActive(int index) const {
    return index >= 1 && index <= 3 && workflowChipState(index, current_).reached;
}

void WorkflowStepBar::refresh() {
    const QColor primary = QApplication::palette().color(QPalette::Highlight);
    for (int j = 0; j < 4; ++j) {
        chips_[j]->setState(isChinese_ ? QString::fromUtf16(kLabels[j].chinese)
                                       : QString::fromUtf16(kLabels[j].english),
                            workflowChipState(j, current_));
        // No line precedes the first chip, so lines_[0] stays null and must not be touched.
        if (j == 0) continue;
        QPalette linePalette = lines_[j]->palette();
        linePalette.setColor(QPalette::Window, lineActive(j) ? primary : greyed());
        lines_[j]->setPalette(linePalette);
    }
}

}  // namespace varnholt::ui

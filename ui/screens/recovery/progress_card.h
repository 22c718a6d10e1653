// The body of the recovery progress dialog while a task scans or recovers: a spinner beside
// the step's title, the progress message as a detail line, and up to two labelled percentage
// bars (reading the data source, then preparing the results).
//
// Thread-safety: UI thread only.
#pragma once

#include <QFrame>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;

namespace varnholt::ui {

// The detail without a percent written at its very end ("… 45%", "… 45.5 %" keeps its ending:
// the digits must stand right before the sign), trimmed.
QString stripTrailingPercent(const QString& detail);

// A percent as the bars show it: clamped to 0..100, one decimal and "%" ("37.5%").
QString percentFigure(double percent);

struct ProgressCardContent {
    QString title;
    QString detail;  // may be empty
    std::optional<double> firstPercent;
    std::optional<double> secondPercent;
    bool showFirstBar = false;
    QString firstLabel;
    QString secondLabel;
};

// What the card shows of its content: the line under the title (empty: none) and which bars.
struct ProgressCardView {
    QString detailLine;
    bool firstBar = false;
    bool secondBar = false;
};
ProgressCardView progressCardView(const ProgressCardContent& content);

// A text whose digits are drawn in cells of the widest digit's advance, so that figures of
// the same length take the same width ("11.1%" and "88.8%").
class EqualFiguresLabel : public QWidget {
    Q_OBJECT

  public:
    explicit EqualFiguresLabel(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    // The width the text takes in the widget's font.
    int textWidth() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

// One labelled bar: label on the left, the figure on the right, a thin bar below. Active
// (primary colours) while its percent is below 100, muted once complete.
class PercentBar : public QWidget {
    Q_OBJECT

  public:
    explicit PercentBar(QWidget* parent = nullptr);
    void setValue(const QString& label, double percent);
    bool active() const { return active_; }
    EqualFiguresLabel* figure() const { return figure_; }

  private:
    QLabel* label_;
    EqualFiguresLabel* figure_;
    QProgressBar* bar_;
    bool active_ = true;
};

class ProgressCard : public QFrame {
    Q_OBJECT

  public:
    explicit ProgressCard(QWidget* parent = nullptr);
    void setContent(const ProgressCardContent& content);

  private:
    QLabel* title_;
    QLabel* detail_;
    PercentBar* first_;
    PercentBar* second_;
};

// A circular busy spinner of the given logical size.
QWidget* makeSpinner(int size, QWidget* parent = nullptr);

}  // namespace varnholt::ui

// The four steps of a recovery (scan, tables, recover, preview) as a row of numbered chips
// joined by lines; the recovery progress dialog decides the current step.
//
// Thread-safety: UI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <array>

namespace varnholt::ui {

enum class RecoveryWorkflowStep { scan, select, recover, preview };

// "RecoveryWorkflowStep." followed by the member name.
QString workflowStepName(RecoveryWorkflowStep step);

// Chip j (0 to 3) against the current step: reached when j is at or before it, current when
// it is the step; the line before chip j is drawn active when j is reached.
struct WorkflowChipState {
    bool reached = false;
    bool current = false;
};
WorkflowChipState workflowChipState(int chip, RecoveryWorkflowStep current);

// A small circle with its number, above its label. Current: filled with the primary colour,
// bold label; reached: lightly tinted with a primary border; later: greyed.
class WorkflowStepChip : public QWidget {
    Q_OBJECT

  public:
    WorkflowStepChip(int number, QWidget* parent = nullptr);
    void setState(const QString& label, WorkflowChipState state);
    WorkflowChipState state() const { return state_; }
    QString label() const { return label_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int number_;
    QString label_;
    WorkflowChipState state_;
};

class WorkflowStepBar : public QWidget {
    Q_OBJECT

  public:
    WorkflowStepBar(bool isChinese, RecoveryWorkflowStep current, QWidget* parent = nullptr);
    void setChinese(bool isChinese);
    void setStep(RecoveryWorkflowStep current);
    RecoveryWorkflowStep step() const { return current_; }
    WorkflowStepChip* chip(int index) const { return chips_[index]; }
    // Whether the line before chip `index` (1 to 3) is drawn in the primary colour.
    bool lineActive(int index) const;

  private:
    void refresh();

    bool isChinese_;
    RecoveryWorkflowStep current_;
    std::array<WorkflowStepChip*, 4> chips_{};
    std::array<QWidget*, 4> lines_{};
};

}  // namespace varnholt::ui

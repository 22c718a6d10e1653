// The two controls of the table scope dialog: the structure source selector of a database
// (recovered structure or the user's own CREATE TABLE file) and the check chip of a table.
// Neither keeps state of its own: the dialog sets what they show and acts on their signals.
//
// Thread-safety: UI thread only.
#pragma once

#include <QFrame>
#include <QString>

class QCheckBox;
class QLabel;
class QPushButton;

namespace varnholt::ui {

class StructureSourceSelector : public QFrame {
    Q_OBJECT

  public:
    explicit StructureSourceSelector(QWidget* parent = nullptr);
    // `structureSource` "custom" (exactly) chooses the second option; anything else the
    // first. The pick button shows only with "custom" and `pickOffered`.
    void showSource(bool isChinese, const QString& structureSource, bool enabled, bool pickOffered);

  signals:
    void systemChosen();
    void customChosen();
    void pickRequested();

  private:
    QPushButton* system_;
    QPushButton* custom_;
    QPushButton* pick_;
    bool enabled_ = true;
};

// A framed chip: a compact check box and a label of at most two lines. A click anywhere on
// it asks for the opposite of the shown value.
class ScopeCheckChip : public QFrame {
    Q_OBJECT

  public:
    ScopeCheckChip(const QString& label, bool ticked, QWidget* parent = nullptr);
    void setTicked(bool ticked);
    bool ticked() const { return ticked_; }
    QString label() const { return fullLabel_; }

  signals:
    void tickRequested(bool ticked);

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void elide();

    QCheckBox* box_;
    QLabel* label_;
    QString fullLabel_;
    bool ticked_ = false;
};

}  // namespace varnholt::ui

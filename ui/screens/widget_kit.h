// Small controls every screen shares: buttons by role, the 4-second notice bar at the bottom
// of the window, the busy indicator.
//
// Thread-safety: UI thread only.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace varnholt::ui {

// How a button looks; the theme's style sheet keys on the "role" property.
enum class ButtonRole { Filled, Text, Outlined, Destructive };

QPushButton* makeButton(const QString& caption, ButtonRole role, QWidget* parent = nullptr);

// One line at the bottom of its parent, shown for kShowMs after each show(); a later show
// replaces the text and restarts the time.
class NoticeBar : public QLabel {
    Q_OBJECT
  public:
    static constexpr int kShowMs = 4000;
    explicit NoticeBar(QWidget* parent);
    void showNotice(const QString& text);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void place();
    QTimer hideTimer_;
};

// An endless busy indicator.
QWidget* makeBusyIndicator(QWidget* parent = nullptr);

}  // namespace varnholt::ui

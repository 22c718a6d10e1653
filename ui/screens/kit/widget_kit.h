// Small controls every screen shares: buttons by role, the 4-second notice bar at the bottom
// of the window, the busy indicator, icons at an exact size.
//
// Thread-safety: UI thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <QTimer>
#include <QWidget>
#include <optional>

namespace varnholt::ui {

// How a button looks; the theme's style sheet keys on the "role" property.
enum class ButtonRole { Filled, Text, Outlined, Destructive };

QPushButton* makeButton(const QString& caption, ButtonRole role, QWidget* parent = nullptr);

// `icon` drawn onto a square of exactly `edge` logical pixels (standard icons come in fixed
// sizes and are not scaled up). With `ink`, a glyph keeps its shape and takes that colour: an
// arrow or outline drawn in black stays visible on the dark page.
QPixmap squarePixmap(const QIcon& icon, int edge, const std::optional<QColor>& ink = std::nullopt);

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

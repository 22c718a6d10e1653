// The two fixed themes and the theme mode that chooses between them. A theme is the Fusion
// style with one palette and one style sheet; everything neither sets keeps Qt's defaults.
//
// Thread-safety: UI thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPalette>
#include <QString>

#include <memory>

class QApplication;

namespace varnholt::ui {

enum class ThemeMode { Light, Dark, System };

struct ThemeColors {
    QColor primary;
    QColor onPrimary;
    QColor background;
    QColor text;
    QColor card;
    QColor dialog;
    QColor border;
    QColor tableHeading;
    QColor tableRow;
    QColor error;
};

const ThemeColors& lightColors();
const ThemeColors& darkColors();
const ThemeColors& colorsOf(bool dark);

QPalette themePalette(bool dark);
QString themeStyleSheet(bool dark);
// Sets the style, palette and style sheet of the whole application.
void applyTheme(QApplication& application, bool dark);

// The desktop's light or dark preference, followed live.
class SystemAppearance : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual bool prefersDark() const = 0;
  signals:
    void changed();
};

// The desktop portal's org.freedesktop.appearance color-scheme on the session bus (1 is
// dark); light while no portal answers. Reads and follows without blocking the event loop.
std::unique_ptr<SystemAppearance> makePortalAppearance(QObject* parent = nullptr);

}  // namespace varnholt::ui

// The two fixed themes and the theme mode that chooses between them. A theme is the Fusion
// style with one palette and one style sheet; everything neither sets keeps Qt's defaults.
//
// Thread-safety: UI thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QStringList>

#include <memory>

class QApplication;
class QWidget;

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
// The families of the dark theme, the generic monospace last.
QStringList darkFontFamilies();
// The application font of a theme: the platform's, with the dark families when dark.
QFont themeFont(const QFont& platform, bool dark);
// A widget's own font, kept across theme switches (a new application style sheet drops every
// font a widget set for itself; applyTheme sets these again). Widgets set only a size and a
// weight on a fresh QFont: the family stays inherited from the application font, so a theme
// switch still reaches it. (A font copied from widget->font() carries its family and would
// pin it.)
void setOwnFont(QWidget* widget, const QFont& font);
// Sets the style, application font, palette and style sheet of the whole application.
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

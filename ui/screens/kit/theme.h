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

// The text styles a theme sizes. The light theme keeps the platform's sizes (each screen keeps
// its own choices); the dark theme gives each style one size and weight:
//   TitleLarge 16 px bold, TitleMedium 15 px semi-bold, TitleSmall 14 px semi-bold,
//   BodyLarge 14 px (text fields), BodyMedium 14 px (the default text: labels, lists, table
//   cells), BodySmall 13 px, LabelLarge 14 px (button captions).
// Texts whose own size a screen fixes (status bar, toolbar tiles, the preview grid, the
// width-stepped page texts) keep it in both themes.
enum class TextStyle {
    TitleLarge,
    TitleMedium,
    TitleSmall,
    BodyLarge,
    BodyMedium,
    BodySmall,
    LabelLarge
};
// The dark theme's size and weight of a style, on a font without a family (the application
// font's stays). A caller that needs another weight sets it on the copy.
QFont darkTextFont(TextStyle style);

// The application font of a theme: the platform's, or in dark the dark families at the
// medium body size.
QFont themeFont(const QFont& platform, bool dark);
// The light theme's application font (the platform's), whichever theme is shown: what light
// sizes derive from, so a widget made in dark still returns to its light size.
QFont lightApplicationFont();
// Whether applyTheme last applied the dark theme.
bool darkThemeApplied();
// A widget's own font, kept across theme switches (a new application style sheet drops every
// font a widget set for itself; applyTheme sets these again). Widgets set only a size and a
// weight on a fresh QFont: the family stays inherited from the application font, so a theme
// switch still reaches it. (A font copied from widget->font() carries its family and would
// pin it.) The first form holds in both themes; the second takes `light` in the light theme
// and `dark` (a darkTextFont) in the dark one. A default QFont sets nothing: the widget
// inherits its parent's font in that theme.
void setOwnFont(QWidget* widget, const QFont& font);
void setOwnFont(QWidget* widget, const QFont& light, const QFont& dark);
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

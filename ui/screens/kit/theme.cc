/*
 * Builds the light and dark looks, puts them on the running application, and follows the desktop's
 * own dark preference over D-Bus. applyTheme derives font, palette and style sheet from one flag,
 * then goes through the existing widgets to bring back the fonts that setOwnFont recorded on them.
 * What has been applied is remembered in dynamic properties of the application object and the
 * widgets, so before the first applyTheme the light answers hold. PortalAppearance stands apart
 * from this: it reports a preference and emits changed, and applying a theme is left to its
 * listener.
 */
#include "ui/screens/kit/theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QHeaderView>
#include <QStyle>
#include <QStyleFactory>

namespace varnholt::ui {

// The colours are matched to ThemeColors by position, so a new or moved member there needs the
// same change here and in darkColors. QColor ignores the alpha byte of a QRgb, so these six-digit
// values come out opaque.
const ThemeColors& lightColors() {
    static const ThemeColors colors{QColor(QRgb(0x2B579A)), QColor(QRgb(0xFFFFFF)),
                                    QColor(QRgb(0xFFFFFF)), QColor(QRgb(0x333333)),
                                    QColor(QRgb(0xF5F5F5)), QColor(QRgb(0xF5F5F5)),
                                    QColor(QRgb(0xE0E0E0)), QColor(QRgb(0xF5F5F5)),
                                    QColor(QRgb(0xFFFFFF)), QColor(QRgb(0xB00020))};
    return colors;
}

// themeStyleSheet repeats two of these values, #B0B5BC and #000000, as literals in its dark rules;
// a change here has to be made there as well.
const ThemeColors& darkColors() {
    static const ThemeColors colors{QColor(QRgb(0x5E6268)), QColor(QRgb(0x000000)),
                                    QColor(QRgb(0x1A1D24)), QColor(QRgb(0xB0B5BC)),
                                    QColor(QRgb(0x2C3038)), QColor(QRgb(0x1A1D24)),
                                    QColor(QRgb(0x3A3F48)), QColor(QRgb(0x2C3038)),
                                    QColor(QRgb(0x1A1D24)), QColor(QRgb(0xCF6679))};
    return colors;
}

const ThemeColors& colorsOf(bool dark) { return dark ? darkColors() : lightColors(); }

// Starts from Fusion's own palette, so roles not set below keep a usable colour. The style object
// exists only to be asked for that palette, which is returned by value and outlives it.
QPalette themePalette(bool dark) {
    const ThemeColors& c = colorsOf(dark);
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = fusion->standardPalette();
    palette.setColor(QPalette::Window, c.background);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, c.tableRow);
    palette.setColor(QPalette::AlternateBase, c.card);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.card);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::Highlight, c.primary);
    palette.setColor(QPalette::HighlightedText, c.onPrimary);
    palette.setColor(QPalette::Link, c.primary);
    palette.setColor(QPalette::ToolTipBase, c.card);
    palette.setColor(QPalette::ToolTipText, c.text);
    // Moves the hint text towards the background in both themes: a factor below 100 makes lighter
    // darken, so 70 dims the light text of the dark theme, while 160 brightens the dark text of
    // the light one.
    palette.setColor(QPalette::PlaceholderText, c.text.lighter(dark ? 70 : 160));
    return palette;
}

// Builds the sheet in layers: the common rules, the disabled buttons, then what one theme adds.
// Between rules of equal weight the later one wins, so the order of the layers matters. The button
// rules match the dynamic property role, which Qt evaluates when a widget is polished; a role
// changed afterwards shows only once the widget is polished again.
QString themeStyleSheet(bool dark) {
    const ThemeColors& c = colorsOf(dark);
    // All seven markers are filled by a single arg call, so its arguments must stay in the order
    // of the numbers, however often a marker is used. %3, the colour of text and outlined buttons,
    // is the only one chosen by theme.
    QString sheet =
        QStringLiteral(
            "QPushButton[role=\"filled\"] { background: %1; color: %2; border: none;"
            " border-radius: 6px; padding: 6px 16px; }\n"
            "QPushButton[role=\"text\"] { background: transparent; color: %3;"
            " border: none; padding: 6px 12px; }\n"
            "QPushButton[role=\"outlined\"] { background: transparent; color: %3;"
            " border: 1px solid %4; border-radius: 6px; padding: 6px 12px; }\n"
            "QPushButton[role=\"destructive\"] { background: #D32F2F; color: #FFFFFF;"
            " border: none; border-radius: 6px; padding: 6px 16px; }\n"
            "QPushButton[role=\"destructive\"]:hover { background: #DB4D4D; }\n"
            "QPushButton[role=\"destructive\"]:pressed { background: #D74444; }\n"
            "QFrame#dialog_frame { background: %5; border-radius: 12px; }\n"
            "QFrame#task_card { background: %7; border-radius: 6px; }\n"
            "QFrame#settings_save_card, QFrame#settings_work_card { background: %7;"
            " border: 1px solid %4; border-radius: 8px; }\n"
            "QHeaderView::section { background: %6; }\n"
            "QLineEdit { border: 1px solid %4; border-radius: 6px; padding: 4px; }\n"
            "QScrollBar:vertical { width: 8px; background: transparent; }\n"
            "QScrollBar::handle:vertical { border-radius: 4px; background: %4; }\n")
            .arg(c.primary.name(), c.onPrimary.name(), (dark ? c.text : c.primary).name(),
                 c.border.name(), c.dialog.name(), c.tableHeading.name(), c.card.name());
    // Disabled buttons of every role: faded to 38 % of their colours, so that they read as
    // unavailable against both backgrounds.
    const auto faded = [](const QColor& colour) {
        return QStringLiteral("rgba(%1, %2, %3, 97)")
            .arg(colour.red())
            .arg(colour.green())
            .arg(colour.blue());
    };
    // Must be the same choice as %3 above, or a disabled text button would fade from a different
    // colour than it has when enabled.
    const QColor buttonText = dark ? c.text : c.primary;
    // The :disabled state makes these rules more specific than the plain role rules, so they also
    // win over the dark button colours appended after them.
    sheet += QStringLiteral(
                 "QPushButton[role=\"filled\"]:disabled { background: %1; color: %2; }\n"
                 "QPushButton[role=\"text\"]:disabled { color: %3; }\n"
                 "QPushButton[role=\"outlined\"]:disabled { color: %3; border-color: %4; }\n"
                 "QPushButton[role=\"destructive\"]:disabled { background: %5; color: %6; }\n")
                 .arg(faded(c.primary), faded(c.onPrimary), faded(buttonText), faded(c.border),
                      faded(QColor(0xD3, 0x2F, 0x2F)), faded(QColor(Qt::white)));
    if (dark) {
        // The universal rule is the weakest kind and gives way to any rule by type or role. The
        // filled and destructive rules weigh the same as their first versions above and replace
        // their text colour by coming later.
        sheet += QStringLiteral(
            "* { color: #B0B5BC; }\n"
            "QPushButton { min-height: 40px; }\n"
            "QPushButton[role=\"filled\"] { color: #000000; }\n"
            "QPushButton[role=\"destructive\"] { color: #FFFFFF; }\n"
            "QHeaderView::section { min-height: 48px; }\n");
    } else {
        sheet += QStringLiteral("QLineEdit { background: #FFFFFF; }\n");
    }
    return sheet;
}

QStringList darkFontFamilies() {
    // The generic family last: where none of the named ones is installed, fontconfig's alias
    // for them may be a proportional face, and the console look needs a fixed-width one.
    return {QStringLiteral("Consolas"), QStringLiteral("Monaco"), QStringLiteral("Courier New"),
            QStringLiteral("monospace")};
}

// Sets size and weight only. The family stays unset, so that a widget given this font takes it
// from the application font. Sizes are in pixels, not points.
QFont darkTextFont(TextStyle style) {
    struct Size {
        int pixels;
        QFont::Weight weight;
    };
    const Size size = [style]() -> Size {
        // Has no default case, so a compiler that checks switches can point out a style added to
        // TextStyle and not handled here. The three styles that break share the 14 pixel normal
        // font below.
        switch (style) {
            case TextStyle::TitleLarge:
                return {16, QFont::Bold};
            case TextStyle::TitleMedium:
                return {15, QFont::DemiBold};
            case TextStyle::TitleSmall:
                return {14, QFont::DemiBold};
            case TextStyle::BodySmall:
                return {13, QFont::Normal};
            case TextStyle::BodyLarge:
            case TextStyle::BodyMedium:
            case TextStyle::LabelLarge:
                break;
        }
        return {14, QFont::Normal};
    }();
    QFont font;
    font.setPixelSize(size.pixels);
    font.setWeight(size.weight);
    return font;
}

// Gives the platform font back untouched for the light theme. For the dark one it replaces family,
// size and weight and keeps the font's other attributes.
QFont themeFont(const QFont& platform, bool dark) {
    QFont font = platform;
    if (dark) {
        font.setFamilies(darkFontFamilies());
        font.setStyleHint(QFont::Monospace);
        // Every text without a size of its own (labels, fields, buttons, table cells) is
        // medium body text; field and button styles have the same size.
        const QFont body = darkTextFont(TextStyle::BodyMedium);
        // pixelSize can be relied on because darkTextFont sets the size in pixels; for a font
        // sized in points it would be -1.
        font.setPixelSize(body.pixelSize());
        font.setWeight(body.weight());
    }
    return font;
}

namespace {
// Names of dynamic properties. The first two are set on widgets by setOwnFont, the last two on the
// application object by applyTheme.
constexpr char kOwnFont[] = "varnholt_own_font";
constexpr char kOwnDarkFont[] = "varnholt_own_dark_font";
constexpr char kPlatformFont[] = "varnholt_platform_font";
constexpr char kDarkApplied[] = "varnholt_dark";
}  // namespace

// The font from before any theme. Until applyTheme has stored it, the current application font is
// still that font and is returned instead.
QFont lightApplicationFont() {
    const QVariant platform = qApp ? qApp->property(kPlatformFont) : QVariant();
    return platform.isValid() ? platform.value<QFont>() : QApplication::font();
}

// False also without an application object or before the first applyTheme, since an unset property
// converts to false.
bool darkThemeApplied() { return qApp && qApp->property(kDarkApplied).toBool(); }

void setOwnFont(QWidget* widget, const QFont& font) { setOwnFont(widget, font, font); }

// Records a font for each theme and shows the fitting one at once. applyTheme reads the records on
// every switch, so a font given by a plain setFont afterwards lasts only until the next one. The
// widget must not be null.
void setOwnFont(QWidget* widget, const QFont& light, const QFont& dark) {
    widget->setProperty(kOwnFont, light);
    widget->setProperty(kOwnDarkFont, dark);
    widget->setFont(darkThemeApplied() ? dark : light);
}

// May be called again for every switch. The order matters: the platform font is saved before
// setFont replaces it, and the widgets' own fonts follow the style sheet, which resets them.
void applyTheme(QApplication& application, bool dark) {
    // Once per application object: with a style sheet, style() answers the sheet's proxy. The
    // platform's font is kept as it was before any theme, for the light theme to return to.
    if (!application.property("varnholt_fusion").toBool()) {
        application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        application.setProperty("varnholt_fusion", true);
        application.setProperty(kPlatformFont, QApplication::font());
    }
    // Set before any font changes, so that a setOwnFont call made in the course of the switch
    // already picks the font of the new theme.
    application.setProperty(kDarkApplied, dark);
    const QFont platform = application.property(kPlatformFont).value<QFont>();
    // The family lives on the application font, not in the sheet: a sheet's font rule would
    // override the size and weight every title sets for itself.
    QApplication::setFont(themeFont(platform, dark));
    application.setPalette(themePalette(dark));
    application.setStyleSheet(themeStyleSheet(dark));
    // The new sheet gave every widget the application font: the widgets' own sizes and
    // weights again, over the new family. Then views, delegates and headers, which cache
    // their fonts and sizes, measure again.
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget* widget : widgets) {
        const QVariant own = widget->property(dark ? kOwnDarkFont : kOwnFont);
        // Widgets that never went through setOwnFont have no record and keep the application font.
        if (own.isValid()) widget->setFont(own.value<QFont>());
    }
    // A second pass, so that views are laid out only after every recorded font is back in place.
    for (QWidget* widget : widgets) {
        if (auto* view = qobject_cast<QAbstractItemView*>(widget)) {
            view->doItemsLayout();
            view->viewport()->update();
        } else if (auto* header = qobject_cast<QHeaderView*>(widget)) {
            header->viewport()->update();
        }
    }
}

namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";

// A D-Bus variant may arrive wrapped once or twice (Read answers a variant of a variant).
uint schemeOf(QVariant value) {
    // Unwraps until something other than a D-Bus variant is left: a 1 wrapped twice takes two
    // rounds. A value that is no number ends as 0, which the callers do not count as dark.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = value.value<QDBusVariant>().variant();
    }
    return value.toUInt();
}

// Holds the last known preference, which starts as not dark. It is updated by the answer to one
// Read call and by each later change signal, both through set.
class PortalAppearance final : public SystemAppearance {
    Q_OBJECT
  public:
    explicit PortalAppearance(QObject* parent) : SystemAppearance(parent) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Without a session bus the preference stays at not dark and changed is never emitted.
        if (!bus.isConnected()) return;
        // The slot's argument type must be known before the connection looks the slot up.
        qRegisterMetaType<QDBusVariant>();
        // Subscribed before the value is read, so a change made between the two steps is not
        // missed.
        bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                    QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
                    SLOT(onSettingChanged(QString, QString, QDBusVariant)));
        QDBusMessage read = QDBusMessage::createMethodCall(
            QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
            QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
        read << QString::fromLatin1(kAppearance) << QString::fromLatin1(kColorScheme);
        // The call does not block the constructor. The watcher is a child of this object, so an
        // answer still pending when the object dies is dropped with it.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this](QDBusPendingCallWatcher* call) {
                    QDBusPendingReply<QVariant> reply = *call;
                    call->deleteLater();
                    // With no portal, or one that refuses the setting, the preference known so far
                    // stays.
                    if (reply.isError()) return;
                    set(schemeOf(reply.value()) == 1);
                });
    }
    bool prefersDark() const override { return dark_; }

  private slots:
    void onSettingChanged(const QString& space, const QString& key, const QDBusVariant& value) {
        // The signal reports changes of other settings too, so both the namespace and the key have
        // to match.
        if (space != QLatin1String(kAppearance) || key != QLatin1String(kColorScheme)) return;
        set(schemeOf(value.variant()) == 1);
    }

  private:
    // Emits changed only for a real change, and after storing the value, so a listener that calls
    // prefersDark gets the new one.
    void set(bool dark) {
        if (dark == dark_) return;
        dark_ = dark;
        emit changed();
    }
    bool dark_ = false;
};

}  // namespace

// Returns before the desktop has answered, so prefersDark is false at first. A caller that
// connects to changed before going back to the event loop does not miss the first answer.
std::unique_ptr<SystemAppearance> makePortalAppearance(QObject* parent) {
    return std::make_unique<PortalAppearance>(parent);
}

}  // namespace varnholt::ui

#include "theme.moc"

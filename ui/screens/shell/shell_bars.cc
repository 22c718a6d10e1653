/*
 * Builds the shell's toolbar and status bar and keeps their icons, labels and sizes in step with
 * theme, language and window width. Clicks and menu choices leave the toolbar as signals; it
 * changes neither theme nor language itself. The eight tiles are driven by parallel arrays whose
 * index is the ToolbarAction value. Icons are redrawn on palette and style changes, while texts
 * change only when the owner calls retranslate, setSelectionEmpty or setTexts.
 */
#include "ui/screens/shell/shell_bars.h"

#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/common_dialogs.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QStyle>

#include <optional>

namespace varnholt::ui {

ToolbarButton::ToolbarButton(const QIcon& icon, QWidget* parent) : QToolButton(parent) {
    setIcon(icon);
    setIconSize(QSize(kIconSize, kIconSize));
    setFixedSize(kSize, kSize);
    setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    setAutoRaise(true);
    QFont small;
    small.setPixelSize(10);
    setOwnFont(this, small);
}

// The full label is kept for label(), while the shown text is cut to 56 pixels, the tile's 60 less
// 4. The width is measured with the button's current font, so the constructor sets the small font
// first.
void ToolbarButton::setLabel(const QString& label) {
    label_ = label;
    setText(fontMetrics().elidedText(label, Qt::ElideRight, kSize - 4));
}

namespace {

// Indexed by ToolbarAction, like kTileGlyphs, kTiles and kLabels. A new or moved action must
// change all four at the same position, or a tile shows one action and triggers another.
constexpr QStyle::StandardPixmap kTileIcons[] = {
    QStyle::SP_FileDialogNewFolder,
    QStyle::SP_DriveHDIcon,
    QStyle::SP_DialogSaveButton,
    QStyle::SP_BrowserReload,
    QStyle::SP_ToolBarVerticalExtensionButton,
    QStyle::SP_ToolBarHorizontalExtensionButton,
    QStyle::SP_FileDialogContentsView,
    QStyle::SP_DialogHelpButton,
};
// Expand and Collapse: arrows drawn in black.
constexpr bool kTileGlyphs[] = {false, false, false, false, true, true, false, false};

}  // namespace

MainToolbar::MainToolbar(const QString& logoPath, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("main_toolbar"));
    setFixedHeight(kHeight);
    setAttribute(Qt::WA_StyledBackground, true);
    // The id selector keeps the border on the bar itself; a bare declaration would be inherited by
    // the child widgets too.
    setStyleSheet(QStringLiteral("#main_toolbar { border-bottom: 1px solid palette(mid); }"));
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(6);
    shadow->setOffset(0, 1);
    shadow->setColor(QColor(0, 0, 0, 30));
    setGraphicsEffect(shadow);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(0);
    auto* logo = new AppLogo(60, logoPath, this);
    logo->setObjectName(QStringLiteral("toolbar_logo"));
    row->addWidget(logo);
    row->addSpacing(16);

    static constexpr const char* kTiles[] = {
        "tool_new_recovery", "tool_new_scan", "tool_export",  "tool_refresh",
        "tool_expand",       "tool_collapse", "tool_history", "tool_help",
    };
    // The loop index becomes the action: tile 2 is "tool_export" and emits ToolbarAction::Export.
    // tile() relies on the same order when it looks into tiles_.
    for (int i = 0; i < int(std::size(kTiles)); ++i) {
        if (i > 0) row->addSpacing(8);
        auto* tile = new ToolbarButton(QIcon(), this);
        tile->setObjectName(QString::fromLatin1(kTiles[i]));
        connect(tile, &QToolButton::clicked, this,
                [this, i] { emit triggered(static_cast<ToolbarAction>(i)); });
        row->addWidget(tile);
        tiles_.append(tile);
    }
    row->addStretch(1);

    // Adds one small button to the right end of the row; the stretch before it pushes these
    // controls away from the tiles.
    auto control = [this, row](const char* name, QStyle::StandardPixmap icon) {
        auto* button = new QToolButton(this);
        button->setObjectName(QString::fromLatin1(name));
        button->setIcon(style()->standardIcon(icon));
        button->setIconSize(QSize(22, 22));
        button->setAutoRaise(true);
        row->addWidget(button);
        row->addSpacing(4);
        return button;
    };
    theme_ = control("settings_theme", QStyle::SP_DesktopIcon);
    language_ = control("settings_language", QStyle::SP_MessageBoxInformation);
    settings_ = control("settings_page", QStyle::SP_FileDialogListView);
    about_ = control("settings_about", QStyle::SP_TitleBarContextHelpButton);
    connect(theme_, &QToolButton::clicked, this, &MainToolbar::openThemeMenu);
    connect(language_, &QToolButton::clicked, this, &MainToolbar::openLanguageMenu);
    connect(settings_, &QToolButton::clicked, this, &MainToolbar::settingsRequested);
    connect(about_, &QToolButton::clicked, this, &MainToolbar::aboutRequested);
    if (AppScope* scope = AppScope::current()) {
        // The icon follows the chosen mode, not the colours shown: System counts as not dark even
        // when the system itself is dark.
        connect(scope, &AppScope::themeModeChanged, this, [this](ThemeMode mode) {
            theme_->setIcon(style()->standardIcon(
                mode == ThemeMode::Dark ? QStyle::SP_DesktopIcon : QStyle::SP_DirHomeIcon));
            theme_->setProperty("darkIcon", mode == ThemeMode::Dark);
        });
        // The signal reports only later changes, so the current mode is applied once by hand.
        theme_->setProperty("darkIcon", scope->themeMode() == ThemeMode::Dark);
        theme_->setIcon(style()->standardIcon(scope->themeMode() == ThemeMode::Dark
                                                  ? QStyle::SP_DesktopIcon
                                                  : QStyle::SP_DirHomeIcon));
    }
    // Must come after the controls are built, since refreshIcons returns early while about_ is
    // null.
    refreshIcons();
    retranslate(AppScope::current() ? AppScope::current()->isChinese() : true);
}

// The icons are painted into pixmaps with a fixed ink colour, so a new palette or style does not
// reach them until they are drawn again.
void MainToolbar::changeEvent(QEvent* event) {
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        refreshIcons();
    }
}

void MainToolbar::refreshIcons() {
    // about_ is the last control to be assigned, so once it is set the tiles exist as well.
    if (!about_) return;  // a style change while the constructor still runs
    const QColor ink = palette().color(QPalette::ButtonText);
    for (int i = 0; i < tiles_.size(); ++i) {
        tiles_[i]->setIcon(
            QIcon(squarePixmap(style()->standardIcon(kTileIcons[i]), ToolbarButton::kIconSize,
                               kTileGlyphs[i] ? std::optional<QColor>(ink) : std::nullopt)));
    }
    // The About control's question mark is a black outline too.
    about_->setIcon(QIcon(squarePixmap(style()->standardIcon(QStyle::SP_TitleBarContextHelpButton),
                                       about_->iconSize().width(), ink)));
}

// The language is remembered for the theme menu, which is built anew at each opening. The export
// tile's tooltip is not touched here; after a language change the owner sets it again through
// setSelectionEmpty.
void MainToolbar::retranslate(bool isChinese) {
    chinese_ = isChinese;
    static constexpr Text kLabels[] = {Text::ToolNewRecovery, Text::ToolNewScan, Text::ToolExport,
                                       Text::ToolRefresh,     Text::ToolExpand,  Text::ToolCollapse,
                                       Text::ToolHistory,     Text::ToolHelp};
    for (int i = 0; i < tiles_.size(); ++i) tiles_[i]->setLabel(text(kLabels[i], isChinese));
    theme_->setToolTip(text(Text::ThemeTooltip, isChinese));
    language_->setToolTip(text(Text::LanguageTooltip, isChinese));
    settings_->setToolTip(text(Text::SettingsTooltip, isChinese));
    about_->setToolTip(text(Text::AboutTooltip, isChinese));
}

// An empty string removes the tooltip, so the hint shows only while nothing is ticked.
void MainToolbar::setSelectionEmpty(bool empty, bool isChinese) {
    tile(ToolbarAction::Export)
        ->setToolTip(empty ? text(Text::SelectTablesToExport, isChinese) : QString());
}

void MainToolbar::openThemeMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("theme_menu"));
    // Each opening creates a new menu, so it deletes itself on closing; otherwise old menus would
    // pile up as children of the toolbar.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const std::pair<Text, ThemeMode> items[] = {{Text::ThemeLight, ThemeMode::Light},
                                                {Text::ThemeDark, ThemeMode::Dark},
                                                {Text::ThemeSystem, ThemeMode::System}};
    for (const auto& [label, mode] : items) {
        QAction* action = menu->addAction(text(label, chinese_));
        connect(action, &QAction::triggered, this, [this, mode] { emit themeChosen(mode); });
    }
    // popup() returns at once, and the choice arrives later through the action's signal. The point
    // is the button's lower left corner in screen coordinates.
    menu->popup(theme_->mapToGlobal(QPoint(0, theme_->height())));
}

void MainToolbar::openLanguageMenu() {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("language_menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Both names are written in their own language and not translated, so a user can find theirs
    // whatever is shown now.
    connect(menu->addAction(QStringLiteral("English")), &QAction::triggered, this,
            [this] { emit languageChosen(false); });
    connect(menu->addAction(QStringLiteral("中文")), &QAction::triggered, this,
            [this] { emit languageChosen(true); });
    menu->popup(language_->mapToGlobal(QPoint(0, language_->height())));
}

ShellStatusBar::ShellStatusBar(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("status_bar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#status_bar { border-top: 1px solid palette(mid); }"));
    auto* row = new QHBoxLayout(this);
    row->setSpacing(8);
    ready_ = new QLabel(this);
    ready_->setObjectName(QStringLiteral("status_ready"));
    selection_ = new QLabel(this);
    selection_->setObjectName(QStringLiteral("status_selection"));
    for (QLabel* label : {ready_, selection_}) {
        QFont font;
        font.setPixelSize(12);
        setOwnFont(label, font);
    }
    row->addWidget(ready_);
    row->addStretch(1);
    row->addWidget(selection_);
    // Gives the bar its smallest size, 28 high with margins of 16, until the real width is known.
    setWindowWidth(0);
}

// Height and margin have different steps: at 2560 the margin grows to 20 but the height stays 28,
// and at 3840 they become 24 and 32. It needs the row layout, so the constructor calls it only
// after creating that.
void ShellStatusBar::setWindowWidth(int logicalWidth) {
    setFixedHeight(logicalWidth >= 3840 ? 32 : 28);
    const int margin = logicalWidth >= 3840 ? 24 : logicalWidth >= 2560 ? 20 : 16;
    layout()->setContentsMargins(margin, 0, margin, 0);
}

void ShellStatusBar::setTexts(const QString& ready, const QString& selection) {
    ready_->setText(ready);
    selection_->setText(selection);
}

}  // namespace varnholt::ui

// The screens' visible texts: one {english, chinese} table keyed by Text and read with the
// language flag; texts composed of parts are small functions beside it; texts that exist in
// Chinese only are single constants, shown unchanged in both languages.
#pragma once

#include <QString>

namespace varnholt::ui {

enum class Text {
    Cancel,
    Continue,
    ExitTitle,
    ExitMessage,
    ExitCaption,
    HelpTitle,
    HelpOk,
    HelpUsage,
    SupportHeading,
    AboutTitle,
    AboutClose,
    PageHome,
    PageNewRecovery,
    PageSettings,
    PagePreview,
    ToolNewRecovery,
    ToolNewScan,
    ToolExport,
    ToolRefresh,
    ToolExpand,
    ToolCollapse,
    ToolHistory,
    ToolHelp,
    SelectTablesToExport,
    ThemeTooltip,
    ThemeLight,
    ThemeDark,
    ThemeSystem,
    LanguageTooltip,
    SettingsTooltip,
    AboutTooltip,
    StatusReady,
    NoTableSelected,
    TableStructureFailed,
    DeleteFailed,
    CancelFailed,
    CrumbHome,
    CrumbNewRecovery,
    CrumbSettings,
    CrumbPreview,
    NewRecoveryHint,
    HomeHint,
    TaskListTitle,
    SelectAll,
    Invert,
    NoTasks,
    KindRecovery,
    KindScan,
    Recovering,
    Scanning,
    MenuExportSql,
    MenuTableStructure,
    MenuExportAllSql,
    MenuExportSelectedSql,
    MenuCancelScan,
    MenuEdit,
    MenuDeleteTask,
    ConfirmCancelTitle,
    ConfirmCancelMessage,
    ConfirmCancelButtonMessage,
    CancelScanCaption,
    ConfirmDeleteTitle,
    DeleteCaption,
    kCount,
};

QString text(Text id, bool isChinese);

// The window's and the main app's title.
inline constexpr char16_t kAppTitle[] = u"Varnholt V1.7.5";
// The close button's tooltip of every dialog frame, the same in both languages.
inline constexpr char16_t kCloseTooltip[] = u"Close";

// The bootstrap page's texts (Chinese only).
inline constexpr char16_t kBootstrapLoading[] = u"正在初始化...";
inline constexpr char16_t kBootstrapLoadingCore[] = u"正在加载 varnholt_core…";
// The bootstrap failure: the loader's text between these two.
QString bootstrapFailureText(const QString& errorText);

// The support contact sentence of the Help dialog, ending where the link follows.
// The confirmation text of deleting a task.
QString deleteTaskConfirmText(bool isChinese, const QString& taskName);
// The status bar's selection text for a count of ticked tables.
QString selectionCountText(qsizetype count, bool isChinese);

QString supportContactSentence(const QString& name, const QString& telephone, bool isChinese);

}  // namespace varnholt::ui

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
    // The table scope dialog and the recovery progress dialog.
    ScopeTitle,
    ScopeMaximize,
    ScopeRestore,
    ScopeStart,
    ScopeHint,
    ScopeSelectAll,
    ScopeInvert,
    ScopeSelectNone,
    ScopeExpandAll,
    ScopeCollapseAll,
    ScopeNoTables,
    ScopeSelectAtLeastOne,
    ScopeSqlPickerTitle,
    ScopeDiscardTitle,
    ScopeDiscardMessage,
    ScopeDiscardCaption,
    StructureRecovered,
    StructureCustom,
    StructurePickDdl,
    ProgressScanning,
    ProgressRecovering,
    ProgressScanComplete,
    ProgressRecoveryComplete,
    ProgressFailed,
    ProgressScanSource,
    ProgressPrepareResults,
    ProgressConfirmScope,
    ProgressUnavailable,
    ProgressTaskCancelled,
    ProgressTimedOut,
    ProgressLoadFailed,
    ProgressRecoveringSelected,
    ProgressDoneSteps,
    ProgressScanReady,
    ProgressPairReview,
    GenericError,
    // The new recovery dialog, the input dialogs' pieces and the structure dialog.
    NewRecoveryTaskName,
    NewRecoveryVersion,
    NewRecoveryDialogHint,
    NewRecoveryAddFolder,
    NewRecoveryAddFiles,
    NewRecoveryInputs,
    NewRecoveryNoInput,
    NewRecoveryRemove,
    NewRecoveryNeedsSql,
    NewRecoverySqlLabel,
    NewRecoverySelectSql,
    NewRecoveryPickPath,
    NewRecoveryUseScan,
    NewRecoverySqlMissing,
    NewRecoveryFilesTitle,
    NewRecoveryFolderTitle,
    NewRecoverySqlTitle,
    DialogOk,
    RecoveryTaskWord,
    ScanTaskWord,
    StructureTitle,
    StructureCopy,
    StructureCopied,
    StructureFailed,
    // The new scan dialog and the disk selection dialog.
    NewScanTitle,
    NewScanHint,
    NewScanPathLabel,
    NewScanPathHint,
    NewScanDisk,
    NewScanFile,
    NewScanSelectDisk,
    NewScanFilesTitle,
    DiskTitle,
    DiskAvailable,
    DiskStart,
    DiskEnd,
    DiskMax,
    DiskSizeUnknown,
    DiskEndBeforeStart,
    // The export dialog and the export's progress dialog.
    ExportTitle,
    ExportSelectedTables,
    ExportSavePath,
    ExportBrowse,
    ExportNeedsPath,
    ExportPickerTitle,
    ExportTypeHeading,
    ExportDataOnly,
    ExportStructureOnly,
    ExportStructureAndData,
    ExportRunningTitle,
    ExportPhase,
    ExportDoneTitle,
    ExportDoneMessage,
    ExportFailedTitle,
    // The History dialog.
    HistoryTitle,
    HistorySelectAll,
    HistoryInvert,
    HistorySelectNone,
    HistoryOpenInTree,
    HistoryCannotLoad,
    HistoryOpen,
    HistoryDeleteSelected,
    HistoryLoadSelected,
    HistoryEmpty,
    HistorySelectFirst,
    HistoryAllOpen,
    HistoryConfirmTitle,
    HistoryDeleteConfirm,
    HistoryDeleted,
    HistoryDeleteFailed,
    PreviewFilter,
    PreviewSort,
    PreviewBack,
    PreviewEmptyRows,
    PreviewColumn,
    PreviewCondition,
    PreviewValueLabel,
    PreviewApply,
    PreviewSortBy,
    PreviewAscending,
    PreviewDescending,
    SettingsTitle,
    SavePathHeading,
    SavePathDescription,
    SavePathHint,
    SettingsBrowse,
    SettingsClear,
    WorkDirHeading,
    WorkDirDescription,
    WorkDirDefaultHint,
    SavePathPickerTitle,
    DefaultPathSaved,
    DefaultPathCleared,
    WorkDirSaved,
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

// The scope dialog's counter ("3 / 10 selected", "已选 3 / 10"), a section's table count tag
// ("4 tbl", "4 表") and the count of tables a matched SQL file found.
QString scopeCounterText(qsizetype selected, qsizetype total, bool isChinese);
QString tableCountTag(qsizetype count, bool isChinese);
QString recoverableFoundText(qsizetype count, bool isChinese);
// The counts of a pair task's result.
QString pairCountsText(qint64 decoded, qint64 skipped, bool isChinese);
// The scan path field for several picked files: their count and the first file's name.
QString scanFilesText(qsizetype count, const QString& firstName, bool isChinese);

// The History dialog's tick count ("2 / 5 selected", "已选 2 / 5"), its delete confirmation
// (two lines) and the notice after deleting with `skipped` ticked tasks left out.
QString historyCountText(qsizetype ticked, qsizetype listed, bool isChinese);
QString historyDeleteMessage(qsizetype count, bool isChinese);
QString historyDeletedText(qsizetype skipped, bool isChinese);

}  // namespace varnholt::ui

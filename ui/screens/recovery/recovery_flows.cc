/*
 * Strings the dialogs of the main shell together as coroutines: each flow awaits a dialog or an
 * API call, then decides what comes next. Both new-recovery entries run createAndFollow and get a
 * task id back only if the shell is still on screen. The toolbar entry and the edit flow end in
 * afterTaskDialog, which reloads the list; the page entry chooses between preview and home itself.
 * The structure flow stands apart: it fetches a text, then shows it.
 */
#include "ui/screens/recovery/recovery_flows.h"

#include "ui/bridge/task_logger.h"
#include "ui/bridge/timing.h"
#include "ui/bridge/work_root.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/new_recovery_dialog.h"
#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/service/recovery_api.h"

#include <QApplication>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

// A missing report and one without a "mode" both answer false, as an absent key reads as an empty
// string.
bool isPairReport(const std::optional<QJsonObject>& report) {
    return report &&
           report->value(QStringLiteral("mode")).toString() == QLatin1String("explicit_heap_pair");
}

// The only table of an entry, or none.
std::optional<QString> onlyTable(const TaskListEntry& entry) {
    std::optional<QString> only;
    int count = 0;
    for (const DatabaseNode& database : entry.databases) {
        for (const TableNode& table : database.tables) {
            // Counting goes on past the first table, so the total is known at the end: one table
            // in each of two databases gives 2 and no result.
            if (++count == 1) only = table.uiTableId;
        }
    }
    return count == 1 ? only : std::nullopt;
}

// The dialog, then the progress dialog of the new task. Answers the task id when one was made
// and the shell is still shown.
QCoro::Task<std::optional<QString>> createAndFollow(ShellHandlePtr shell, RecoveryApi& api) {
    const bool chinese = shell->chinese();
    RecoveryCreateCallback create = [&api](RecoveryCreateRequest request) {
        return createFromRecoveryDialog(api, std::move(request));
    };
    QCoro::Task<std::optional<QString>> asking =
        showNewRecoveryDialog(shell->dialogHost(), api, chinese, create);
    const std::optional<QString> id = co_await std::move(asking);
    // An empty result stands for a cancelled dialog and for a shell that is gone alike; a caller
    // that must tell them apart asks shown() again.
    if (!id || !shell->shown()) co_return std::nullopt;
    QCoro::Task<> turn = Timing::current().yieldOnce();
    co_await std::move(turn);
    if (!shell->shown()) co_return std::nullopt;
    RecoveryProgressOptions options;
    // The progress body then leaves both percentages unset, and the card shows no bar without a
    // value.
    options.showPercentages = false;
    QCoro::Task<> following =
        showRecoveryProgressDialog(shell->dialogHost(), api, chinese, *id, options);
    co_await std::move(following);
    // The id comes back however the progress dialog ended, failure and cancellation included, so
    // callers look at the task itself.
    co_return shell->shown() ? id : std::nullopt;
}

}  // namespace

QCoro::Task<> onNewRecovery(ShellHandlePtr shell) {
    QCoro::Task<std::optional<QString>> flow = createAndFollow(shell, shell->api());
    const std::optional<QString> id = co_await std::move(flow);
    if (!id) co_return;
    QCoro::Task<> after = afterTaskDialog(shell, *id);
    co_await std::move(after);
}

QCoro::Task<> onNewRecoveryPage(ShellHandlePtr shell) {
    QCoro::Task<QString> resolving = resolveWorkRoot();
    const QString root = co_await std::move(resolving);
    if (!shell->shown()) co_return;
    (void)TaskLogger::forFile(root).info(QStringLiteral("ui.newRecovery"),
                                         QStringLiteral("open dialog"));
    // The facade holds no state of its own: the shell's serves this run as a new one would.
    RecoveryApi* api = &shell->api();
    QCoro::Task<std::optional<QString>> flow = createAndFollow(shell, *api);
    const std::optional<QString> id = co_await std::move(flow);
    if (id) {
        QCoro::Task<std::optional<QJsonObject>> fetching = api->getPairReport(*id);
        const std::optional<QJsonObject> report = co_await std::move(fetching);
        if (!shell->shown()) co_return;
        if (isPairReport(report)) {
            QCoro::Task<std::optional<TaskListEntry>> loading = api->getTask(*id);
            const std::optional<TaskListEntry> entry = co_await std::move(loading);
            if (!shell->shown()) co_return;
            // A task that could not be loaded counts as having no single table and falls through
            // to home. The return after the preview matters: goHome below would otherwise run
            // right after it.
            if (const std::optional<QString> table = entry ? onlyTable(*entry) : std::nullopt) {
                shell->openPreview(*table);
                co_return;
            }
        }
    }
    // A cancelled dialog, a standard task or a pair of several tables leave the page for home.
    if (shell->shown()) shell->goHome();
}

QCoro::Task<> onEditTask(ShellHandlePtr shell, QString taskId) {
    RecoveryProgressOptions options;
    // The body opens at the scope choice instead of polling, and with discardOnCancel off a
    // dismissed choice closes the dialog without calling cancelTask.
    options.startAtScopeSelection = true;
    options.discardOnCancel = false;
    QCoro::Task<> following = showRecoveryProgressDialog(shell->dialogHost(), shell->api(),
                                                         shell->chinese(), taskId, options);
    co_await std::move(following);
    if (!shell->shown()) co_return;
    QCoro::Task<> after = afterTaskDialog(shell, taskId);
    co_await std::move(after);
}

// Takes its parameters by value: the coroutine's frame then holds them across the waits, while a
// reference could outlive the caller's string.
QCoro::Task<> afterTaskDialog(ShellHandlePtr shell, QString taskId) {
    if (!shell->shown()) co_return;
    QCoro::Task<std::optional<TaskListEntry>> loading = shell->loadTaskEntry(taskId);
    const std::optional<TaskListEntry> entry = co_await std::move(loading);
    if (!shell->shown()) co_return;
    QCoro::Task<> refreshing = shell->refreshTasks();
    co_await std::move(refreshing);
    if (!shell->shown()) co_return;
    QCoro::Task<std::optional<QJsonObject>> fetching = shell->api().getPairReport(taskId);
    const std::optional<QJsonObject> report = co_await std::move(fetching);
    // The entry is tested only now, after the refresh, so the list is reloaded even when the entry
    // could not be loaded.
    if (!shell->shown() || !isPairReport(report) || !entry) co_return;
    if (const std::optional<QString> table = onlyTable(*entry)) shell->openPreview(*table);
}

QCoro::Task<> showTableStructure(ShellHandlePtr shell, QString uiTableId, QString tableName) {
    std::optional<QString> ddl;
    // Covers the fetch only; an exception from the dialog further down still reaches the caller.
    try {
        QCoro::Task<std::optional<QString>> fetching = shell->api().getTableStructures(uiTableId);
        ddl = co_await std::move(fetching);
    } catch (...) {
        co_return;  // a document of another shape: nothing more is shown
    }
    if (!shell->shown()) co_return;
    if (!ddl || ddl->isEmpty()) {
        showNotice(shell->dialogHost(), text(Text::StructureFailed, shell->chinese()));
        co_return;
    }
    QCoro::Task<> showing = showTableStructureDialog(shell->dialogHost(), shell->chinese(), *ddl,
                                                     displayTableName(tableName));
    co_await std::move(showing);
}

QCoro::Task<> showTableStructureDialog(QWidget* context, bool isChinese, QString ddl,
                                       QString displayName) {
    auto* overlay = new DialogOverlay(context, {});
    // The finish callback is copied into the button's connection and the frame's layout and may be
    // called after the overlay is deleted; the guarded pointer is null by then and the call does
    // nothing.
    QPointer<DialogOverlay> guard(overlay);
    auto finish = [guard] {
        if (guard) guard->finish(false);
    };
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("table_structure"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(displayName, body);
    name->setObjectName(QStringLiteral("structure_name"));
    QFont heading;
    heading.setPointSizeF(QFontInfo(lightApplicationFont()).pointSizeF() + 3);
    heading.setWeight(QFont::DemiBold);
    setOwnFont(name, heading, darkTextFont(TextStyle::TitleLarge));
    QPalette primary = name->palette();
    primary.setColor(QPalette::WindowText, QApplication::palette().color(QPalette::Highlight));
    name->setPalette(primary);
    column->addWidget(name);
    // The trailing underscore keeps this local from hiding the function text(), which is called
    // below.
    auto* text_ = new QPlainTextEdit(body);
    text_->setObjectName(QStringLiteral("structure_text"));
    text_->setReadOnly(true);
    // Must follow setReadOnly, which resets these flags itself to mouse selection and would drop
    // the keyboard one.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(12);
    setOwnFont(text_, mono);
    text_->setPlainText(ddl);
    // Plain text edits wrap at the widget's width by default, so long lines stay readable without
    // the bar.
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(text_, 1);
    QPushButton* copy = makeButton(text(Text::StructureCopy, isChinese), ButtonRole::Text, body);
    copy->setObjectName(QStringLiteral("structure_copy"));
    copy->setIcon(body->style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    // Copies the whole text, whatever is selected; the lambda holds its own copy of it, and body
    // as context ends the connection when the body is deleted.
    QObject::connect(copy, &QPushButton::clicked, body, [body, ddl, isChinese] {
        QApplication::clipboard()->setText(ddl);
        showNotice(body, text(Text::StructureCopied, isChinese));
    });
    column->addWidget(copy, 0, Qt::AlignLeft);
    QPushButton* close = makeButton(text(Text::AboutClose, isChinese), ButtonRole::Filled);
    close->setObjectName(QStringLiteral("structure_close"));
    QObject::connect(close, &QPushButton::clicked, close, finish);
    DialogFrameLayout layout;
    layout.width = 640;
    layout.height = 560;
    layout.title = text(Text::StructureTitle, isChinese);
    layout.body = body;
    layout.actions = {close};
    layout.onClose = finish;
    overlay->setFrame(new DialogFrame(std::move(layout)));
    QCoro::Task<bool> showing = overlay->exec();
    co_await std::move(showing);
}

}  // namespace varnholt::ui

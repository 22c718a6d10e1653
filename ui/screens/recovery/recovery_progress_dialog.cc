/*
 * Runs the dialog that follows one task, as a small state machine over step_. poll() asks the API
 * for a report, pollSteps() turns its status into a step and rebuild() draws the whole content
 * anew from the members. When a scope is needed, polling stops, and selectScopeAndRecover() asks
 * for the tables, starts the recovery and polls again. The body's coroutines can resume after it
 * is deleted, so they hold a QPointer to it and test it after a wait before touching a member.
 * showRecoveryProgressDialog builds the overlay, buttons and body, and opens the body before the
 * overlay is run.
 */
#include "ui/screens/recovery/recovery_progress_dialog.h"

#include "ui/bridge/timing.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/progress_card.h"
#include "ui/screens/recovery/table_scope_dialog.h"
#include "ui/screens/recovery/table_scope_state.h"
#include "ui/screens/recovery/workflow_step_bar.h"
#include "ui/service/error_texts.h"
#include "ui/service/recovery_api.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace varnholt::ui {
namespace {

constexpr int kPollMs = 500;
// Forty empty answers in a row, one per tick of 500 ms, come to about 20 seconds when the API
// answers at once.
constexpr qint64 kEmptyAnswerLimit = 40;
constexpr int kTableAttempts = 120;
// In microseconds this is 30 minutes, measured from recoveryStartedAt_.
constexpr qint64 kRecoveryLimitUs = 1'800'000'000;

QString titleOf(ProgressStep step, bool scanReady, bool chinese) {
    switch (step) {
        case ProgressStep::analyzing:
            return text(Text::ProgressScanning, chinese);
        case ProgressStep::selecting:
            return text(Text::ScopeTitle, chinese);
        case ProgressStep::recovering:
            return text(Text::ProgressRecovering, chinese);
        case ProgressStep::done:
            return text(scanReady ? Text::ProgressScanComplete : Text::ProgressRecoveryComplete,
                        chinese);
        case ProgressStep::error:
            return text(Text::ProgressFailed, chinese);
    }
    return {};
}

QLabel* centred(const QString& value, const char* name, QWidget* parent) {
    auto* label = new QLabel(value, parent);
    label->setObjectName(QLatin1String(name));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

// True as soon as the entry holds a table, even one with an estimate of zero rows; a missing
// entry, or databases without tables, answer false. waitForRecoveredTables() repeats its question
// until this holds.
bool hasRecoveredTables(const std::optional<TaskListEntry>& entry) {
    if (!entry) return false;
    for (const DatabaseNode& database : entry->databases) {
        for (const TableNode& table : database.tables) {
            if (table.rowEstimate > 0) return true;
        }
    }
    for (const DatabaseNode& database : entry->databases) {
        if (!database.tables.isEmpty()) return true;
    }
    return false;
}

RecoveryProgressBody::RecoveryProgressBody(RecoveryApi& api, bool isChinese, QString taskId,
                                           RecoveryProgressOptions options)
    : api_(api), isChinese_(isChinese), taskId_(std::move(taskId)), options_(options) {
    setObjectName(QStringLiteral("recovery_progress"));
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(0, 0, 0, 0);
}

RecoveryProgressBody::~RecoveryProgressBody() = default;

// To be called after the frame is built and the two buttons are assigned, since rebuild() finds
// the title in the frame and sets the buttons' visibility.
void RecoveryProgressBody::open(QWidget* overlay, QWidget* frame, std::function<void()> close) {
    overlay_ = overlay;
    frame_ = frame;
    close_ = std::move(close);
    if (!options_.startAtScopeSelection) {
        rebuild();
        startPolling();
        return;
    }
    // Set before anything is awaited: while it holds, poll() returns at once, so no new poll can
    // change the page under the scope dialog.
    step_ = ProgressStep::selecting;
    rebuild();
    // After the first frame of the dialog was drawn.
    startScreenTask(this, [self = QPointer<RecoveryProgressBody>(this)]() -> QCoro::Task<> {
        QCoro::Task<> turn = Timing::current().yieldOnce();
        co_await std::move(turn);
        if (!self) co_return;
        QCoro::Task<> selecting = self->selectScopeAndRecover();
        co_await std::move(selecting);
    });
}

void RecoveryProgressBody::startPolling() {
    stopPolling();
    // The generation is read after the stop. The new loop remembers it, and a loop whose number no
    // longer matches ends at its next wake-up.
    const quint64 generation = pollGeneration_;
    startScreenTask(this, [this, generation] { return pollLoop(generation); });
    startScreenTask(this, [this] { return poll(); });
}

QCoro::Task<> RecoveryProgressBody::pollLoop(quint64 generation) {
    QPointer<RecoveryProgressBody> self(this);
    for (;;) {
        QCoro::Task<> waiting = Timing::current().pause(kPollMs);
        co_await std::move(waiting);
        // The pointer is tested before the member is read; the other way round would read a
        // deleted object.
        if (!self || pollGeneration_ != generation) co_return;
        // A tick while a poll is running is dropped, not queued (poll() returns at once).
        startScreenTask(this, [this] { return poll(); });
    }
}

QCoro::Task<> RecoveryProgressBody::poll() {
    if (pollInFlight_ || step_ == ProgressStep::selecting || step_ == ProgressStep::done) {
        co_return;
    }
    QPointer<RecoveryProgressBody> self(this);
    // Held over the whole of pollSteps(), including the scope dialog and the wait for tables, so
    // ticks meanwhile do nothing. It is cleared after a caught exception too, or polling would
    // stay blocked.
    pollInFlight_ = true;
    try {
        QCoro::Task<> steps = pollSteps();
        co_await std::move(steps);
    } catch (const std::exception& error) {
        if (self)
            enterError([&error](bool chinese) { return errorTextForDisplay(error, chinese); });
    }
    if (self) pollInFlight_ = false;
}

QCoro::Task<> RecoveryProgressBody::pollSteps() {
    QPointer<RecoveryProgressBody> self(this);
    QCoro::Task<std::optional<TaskProgressReport>> asking = api_.getTaskProgress(taskId_);
    const std::optional<TaskProgressReport> report = co_await std::move(asking);
    if (!self) co_return;
    if (!report) {
        // Only answers missing in a row count: 39 empty ones followed by a report start again from
        // zero, the 40th in a row ends in the error step.
        if (++emptyAnswers_ >= kEmptyAnswerLimit)
            enterError([](bool chinese) { return text(Text::ProgressUnavailable, chinese); });
        co_return;
    }
    emptyAnswers_ = 0;
    const QString& status = report->status;
    if (status == QLatin1String("failed") || status == QLatin1String("cancelled")) {
        const bool cancelled = status == QLatin1String("cancelled");
        const QString failure = report->message;
        // Capturing by reference is enough here: enterError() calls this twice, once per language,
        // before it returns.
        enterError([cancelled, &failure](bool chinese) {
            return cancelled ? text(Text::ProgressTaskCancelled, chinese)
                             : userFacingErrorText(failure, chinese);
        });
        co_return;
    }
    if (status == QLatin1String("scan_ready")) {
        stopPolling();
        // Makes the done page speak of a finished scan: another title, another main text and no
        // step bar.
        scanReady_ = true;
        step_ = ProgressStep::done;
        scanPercent_ = 100.0;
        message_ = report->message;
        ownMessage_ = false;
        rebuild();
        co_return;
    }
    if (status == QLatin1String("awaiting_selection")) {
        // After a choice was sent, a report may still carry the earlier status; without this test
        // the scope dialog would open a second time.
        if (step_ != ProgressStep::recovering && !scopeSubmitted_) {
            stopPolling();
            step_ = ProgressStep::selecting;
            rebuild();
            QCoro::Task<> selecting = selectScopeAndRecover();
            co_await std::move(selecting);
        }
        co_return;
    }
    if (status == QLatin1String("finished")) {
        QCoro::Task<std::optional<QJsonObject>> fetching = api_.getPairReport(taskId_);
        const std::optional<QJsonObject> pair = co_await std::move(fetching);
        if (!self) co_return;
        const bool isPair = pair && pair->value(QStringLiteral("mode")).toString() ==
                                        QLatin1String("explicit_heap_pair");
        // A pair task may finish without a scope choice and is taken as it is. Another task counts
        // as finished only after a recovery was submitted or seen by this dialog.
        if (!isPair && step_ != ProgressStep::recovering && !scopeSubmitted_ && !recoveringSeen_) {
            co_return;  // not ours yet: polling goes on
        }
        // A finished status alone does not end the wait: done is shown only once the task lists a
        // table, and running out of attempts is an error.
        QCoro::Task<bool> waiting = waitForRecoveredTables();
        const bool found = co_await std::move(waiting);
        if (!self) co_return;
        stopPolling();
        if (isPair) pairReport_ = pair;
        if (!isPair) scopeSubmitted_ = false;
        if (!report->message.isEmpty()) {
            message_ = report->message;
            ownMessage_ = false;
        }
        if (found) {
            step_ = ProgressStep::done;
            rebuild();
        } else {
            enterError([](bool chinese) { return text(Text::GenericError, chinese); });
        }
        co_return;
    }
    if (status == QLatin1String("recovering")) {
        // From here the seen flag takes over from the submitted one, so a later "finished" is
        // still accepted.
        recoveringSeen_ = true;
        scopeSubmitted_ = false;
    }
    scanPercent_ = report->scanPercent;
    catalogPercent_ = report->catalogPercent;
    message_ = report->message;
    ownMessage_ = false;
    showScanPercent_ = report->showScanPercent;
    // A status not named here keeps the current step and only updates the numbers and the message.
    if (status == QLatin1String("recovering") || status == QLatin1String("exporting")) {
        step_ = ProgressStep::recovering;
        // Set once, so that repeated polls do not push the time limit ahead. After a scope choice
        // selectScopeAndRecover() has set it already; this covers a dialog that meets a recovery
        // under way.
        if (!recoveryStartedAt_) recoveryStartedAt_ = Timing::current().now();
    } else if (status == QLatin1String("running")) {
        step_ = ProgressStep::analyzing;
        recoveryStartedAt_.reset();
    }
    if (step_ == ProgressStep::recovering && recoveryStartedAt_ &&
        Timing::current().now() - *recoveryStartedAt_ > kRecoveryLimitUs) {
        // The task goes on in the engine and stays in the task list.
        enterError([](bool chinese) { return text(Text::ProgressTimedOut, chinese); });
        co_return;
    }
    rebuild();
}

// False means either no table in time or a deleted body, so the caller tests its own pointer
// before using the answer.
QCoro::Task<bool> RecoveryProgressBody::waitForRecoveredTables() {
    QPointer<RecoveryProgressBody> self(this);
    for (int attempt = 1; attempt <= kTableAttempts; ++attempt) {
        QCoro::Task<std::optional<TaskListEntry>> asking = api_.getTask(taskId_, false);
        const std::optional<TaskListEntry> entry = co_await std::move(asking);
        if (!self) co_return false;
        if (hasRecoveredTables(entry)) co_return true;
        // No pause after the last try: 120 requests have 119 pauses of 500 ms between them, 59.5
        // seconds plus the time of the calls.
        if (attempt == kTableAttempts) break;
        QCoro::Task<> waiting = Timing::current().pause(kPollMs);
        co_await std::move(waiting);
        if (!self) co_return false;
    }
    co_return false;
}

QCoro::Task<> RecoveryProgressBody::selectScopeAndRecover() {
    QPointer<RecoveryProgressBody> self(this);
    QCoro::Task<std::optional<TaskListEntry>> loading =
        api_.getTask(taskId_, options_.startAtScopeSelection);
    const std::optional<TaskListEntry> entry = co_await std::move(loading);
    if (!self) co_return;
    if (!entry) {
        enterError([](bool chinese) { return text(Text::ProgressLoadFailed, chinese); });
        co_return;
    }
    const ScopeSelection initial = initialScopeSelection(*entry);
    QCoro::Task<std::optional<QStringList>> choosing =
        showTableScopeDialog(this, api_, initial.databaseIds, initial.tableIds, isChinese_, *entry,
                             taskId_, options_.discardOnCancel);
    const std::optional<QStringList> ids = co_await std::move(choosing);
    if (!self) co_return;
    // A dismissed dialog and an empty choice are handled alike, as a cancellation, further down.
    if (ids && !ids->isEmpty()) {
        // The page and the flags change before the request goes out. scopeSubmitted_ lets a later
        // "finished" be accepted even if "recovering" was never reported, and ownMessage_ marks
        // the message as one that setChinese() can translate.
        step_ = ProgressStep::recovering;
        scanPercent_.reset();
        showScanPercent_ = false;
        message_ = text(Text::ProgressRecoveringSelected, isChinese_);
        ownMessage_ = true;
        recoveryStartedAt_ = Timing::current().now();
        emptyAnswers_ = 0;
        scopeSubmitted_ = true;
        recoveringSeen_ = false;
        rebuild();
        try {
            QCoro::Task<> starting = api_.startRecovery(taskId_, *ids);
            co_await std::move(starting);
            if (!self) co_return;
            // Polling resumes only after the start request succeeded. When this runs inside a
            // poll, pollInFlight_ is still set, so new polls are dropped until that outer one has
            // returned.
            startPolling();
        } catch (const std::exception& error) {
            if (self)
                enterError([&error](bool chinese) { return errorTextForDisplay(error, chinese); });
        }
        co_return;
    }
    // The dialog closes only after the cancellation went through; if it fails, the error step
    // stays up instead. With discardOnCancel off the task is left alone.
    if (options_.discardOnCancel) {
        try {
            QCoro::Task<> cancelling = api_.cancelTask(taskId_);
            co_await std::move(cancelling);
        } catch (const std::exception& error) {
            if (self)
                enterError([&error](bool chinese) { return errorTextForDisplay(error, chinese); });
            co_return;
        }
    }
    if (self) closeDialog();
}

QCoro::Task<> RecoveryProgressBody::cancel() {
    if (cancelling_) co_return;
    QPointer<RecoveryProgressBody> self(this);
    cancelling_ = true;
    stopPolling();
    rebuild();
    try {
        QCoro::Task<> request =
            options_.discardOnCancel ? api_.cancelTask(taskId_) : api_.requestCancel(taskId_);
        co_await std::move(request);
    } catch (const std::exception& error) {
        if (!self) co_return;
        // A failed request undoes the cancelling state, enables the button again and resumes
        // polling, so the dialog goes back to following the task.
        cancelling_ = false;
        rebuild();
        showNotice(this, errorTextForDisplay(error, isChinese_));
        startPolling();
        co_return;
    }
    if (self) closeDialog();
}

void RecoveryProgressBody::enterError(const std::function<QString(bool)>& textIn) {
    stopPolling();
    step_ = ProgressStep::error;
    // Both languages now: the failure behind the text does not outlive this call.
    errorTexts_ = {textIn(false), textIn(true)};
    errorText_ = isChinese_ ? errorTexts_->second : errorTexts_->first;
    rebuild();
}

void RecoveryProgressBody::setChinese(bool chinese) {
    if (chinese == isChinese_) return;
    isChinese_ = chinese;
    if (errorTexts_) errorText_ = chinese ? errorTexts_->second : errorTexts_->first;
    // Only the dialog's own message can be translated; one from a report stays as received until
    // the next poll.
    if (ownMessage_) message_ = text(Text::ProgressRecoveringSelected, chinese);
    if (cancelButton_) cancelButton_->setText(text(Text::Cancel, chinese));
    if (closeButton_) closeButton_->setText(text(Text::AboutClose, chinese));
    rebuild();
}

void RecoveryProgressBody::closeDialog() {
    stopPolling();
    if (close_) close_();
}

// State changes end here: the content is thrown away and built from the members, so state must
// live in them and not in the widgets. The frame part is skipped while open() has not run.
void RecoveryProgressBody::rebuild() {
    const bool chinese = isChinese_;
    if (frame_) {
        if (auto* title = frame_->findChild<QLabel*>(QStringLiteral("dialog_title"))) {
            title->setText(titleOf(step_, scanReady_, chinese));
        }
        const bool finished = step_ == ProgressStep::done || step_ == ProgressStep::error;
        if (auto* close = frame_->findChild<QToolButton*>(QStringLiteral("dialog_close"))) {
            close->setVisible(finished);
        }
        if (closeButton_) closeButton_->setVisible(finished);
        if (cancelButton_) {
            // The edit flow has no Cancel button at any step; elsewhere it goes once the dialog is
            // done or failed.
            cancelButton_->setVisible(!finished && !options_.startAtScopeSelection);
            cancelButton_->setEnabled(!cancelling_);
        }
    }
    // Deleted at once, not later, which also takes the old page out of the layout before the new
    // one is added. No pointer to a widget inside may be kept across a call.
    delete shown_;
    shown_ = new QWidget(this);
    shown_->setObjectName(QStringLiteral("progress_content"));
    auto* column = new QVBoxLayout(shown_);
    column->setContentsMargins(0, 4, 0, 0);
    column->setSpacing(16);
    switch (step_) {
        case ProgressStep::selecting:
            column->addWidget(new WorkflowStepBar(chinese, RecoveryWorkflowStep::select, shown_));
            column->addStretch(1);
            column->addWidget(centred(text(Text::ProgressConfirmScope, chinese),
                                      "progress_confirm_scope", shown_));
            column->addStretch(1);
            break;
        case ProgressStep::analyzing:
        case ProgressStep::recovering: {
            const bool recovering = step_ == ProgressStep::recovering;
            column->addWidget(new WorkflowStepBar(
                chinese, recovering ? RecoveryWorkflowStep::recover : RecoveryWorkflowStep::scan,
                shown_));
            auto* card = new ProgressCard(shown_);
            const QString title =
                text(recovering ? Text::ProgressRecovering : Text::ProgressScanSource, chinese);
            ProgressCardContent content;
            content.title = title;
            // An empty message becomes the title, which the card then leaves out as a repetition.
            content.detail = message_.isEmpty() ? title : message_;
            if (options_.showPercentages) {
                content.firstPercent = scanPercent_;
                content.secondPercent = catalogPercent_;
                content.showFirstBar = showScanPercent_;
            }
            content.firstLabel = text(Text::ProgressScanSource, chinese);
            content.secondLabel = text(Text::ProgressPrepareResults, chinese);
            card->setContent(content);
            column->addWidget(card);
            column->addStretch(1);
            break;
        }
        case ProgressStep::done:
        case ProgressStep::error: {
            // Error texts can be longer than the dialog, so the summary scrolls vertically and
            // wraps its lines.
            auto* scroll = new QScrollArea(shown_);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            auto* summary = new QWidget;
            summary->setObjectName(QStringLiteral("progress_summary"));
            auto* lines = new QVBoxLayout(summary);
            lines->setSpacing(12);
            const bool done = step_ == ProgressStep::done;
            if (done && !scanReady_) {
                lines->addWidget(
                    new WorkflowStepBar(chinese, RecoveryWorkflowStep::preview, summary));
            }
            auto* icon = new QLabel(summary);
            icon->setObjectName(QStringLiteral("progress_icon"));
            icon->setAlignment(Qt::AlignCenter);
            // The success mark in the theme's primary colour; the error sign keeps its own.
            icon->setPixmap(
                done ? squarePixmap(style()->standardIcon(QStyle::SP_DialogApplyButton), 48,
                                    palette().color(QPalette::Highlight))
                     : squarePixmap(style()->standardIcon(QStyle::SP_MessageBoxCritical), 48));
            lines->addWidget(icon);
            QString main;
            if (!done) {
                main = errorText_.value_or(text(Text::ProgressFailed, chinese));
            } else if (scanReady_) {
                main = text(Text::ProgressScanReady, chinese);
            } else {
                main = text(Text::ProgressDoneSteps, chinese);
            }
            QLabel* mainLabel = centred(main, "progress_main_text", summary);
            if (done && !scanReady_) mainLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            lines->addWidget(mainLabel);
            // The counts appear only if the report has the decoded figure; a missing skipped
            // figure reads as 0.
            if (done && pairReport_ &&
                pairReport_->contains(QStringLiteral("decoded_tuple_versions"))) {
                const qint64 decoded =
                    pairReport_->value(QStringLiteral("decoded_tuple_versions")).toInteger();
                const qint64 skipped =
                    pairReport_->value(QStringLiteral("skipped_tuple_versions")).toInteger(0);
                lines->addWidget(centred(pairCountsText(decoded, skipped, chinese),
                                         "progress_pair_counts", summary));
                lines->addWidget(centred(text(Text::ProgressPairReview, chinese),
                                         "progress_pair_review", summary));
            }
            lines->addStretch(1);
            scroll->setWidget(summary);
            column->addWidget(scroll, 1);
            break;
        }
    }
    content_->addWidget(shown_);
    emit changed();
}

QCoro::Task<> showRecoveryProgressDialog(QWidget* context, RecoveryApi& api, bool isChinese,
                                         QString taskId, RecoveryProgressOptions options) {
    // Set for the whole life of the dialog and cleared on both ways out, the normal one and a
    // thrown exception; a path that left it set would report a dialog that is gone.
    progressDialogOpen() = true;
    try {
        // Barrier and Escape are off, so an accidental click or key cannot drop the dialog while
        // the task runs; it ends through finish.
        auto* overlay =
            new DialogOverlay(context, {.closeOnBarrier = false, .closeOnEscape = false});
        QPointer<DialogOverlay> guard(overlay);
        auto* body = new RecoveryProgressBody(api, isChinese, std::move(taskId), options);
        auto finish = [guard] {
            if (guard) guard->finish(false);
        };
        auto* actions = new QWidget;
        auto* row = new QHBoxLayout(actions);
        row->setContentsMargins(0, 0, 0, 0);
        QPushButton* cancel = makeButton(text(Text::Cancel, isChinese), ButtonRole::Text, actions);
        cancel->setObjectName(QStringLiteral("progress_cancel"));
        QPushButton* close =
            makeButton(text(Text::AboutClose, isChinese), ButtonRole::Filled, actions);
        close->setObjectName(QStringLiteral("progress_close"));
        row->addStretch(1);
        row->addWidget(cancel);
        row->addWidget(close);
        // Cancel does not close by itself: body->cancel() sends the request and closes on success.
        // With body as context the click is ignored once the body is deleted.
        QObject::connect(cancel, &QPushButton::clicked, body,
                         [body] { startScreenTask(body, [body] { return body->cancel(); }); });
        QObject::connect(close, &QPushButton::clicked, body, finish);
        body->cancelButton_ = cancel;
        body->closeButton_ = close;
        DialogFrameLayout layout;
        layout.width = 560;
        layout.height = 440;
        // Only the first title; open() replaces it through rebuild() before the dialog is run.
        layout.title = text(Text::ProgressScanning, isChinese);
        layout.body = body;
        layout.actions = {actions};
        layout.onClose = finish;
        auto* frame = new DialogFrame(std::move(layout));
        overlay->setFrame(frame);
        // Without a current scope the dialog works, but does not follow a change of language.
        if (AppScope* scope = AppScope::current()) {
            QObject::connect(scope, &AppScope::languageChanged, body,
                             [body](bool chinese) { body->setChinese(chinese); });
        }
        body->open(overlay, frame, finish);
        QCoro::Task<bool> showing = overlay->exec();
        co_await std::move(showing);
    } catch (...) {
        progressDialogOpen() = false;
        throw;
    }
    progressDialogOpen() = false;
}

}  // namespace varnholt::ui

/*
 * Keeps session records, engine states and task folders in step while tasks are listed, polled,
 * cancelled, deleted or dropped after a failure. initialize must come first, as it sets the work
 * root and the store that the rest depends on. Reads attach a task to the engine before asking
 * about it, and what they find can start a removal in the background. Such work is counted in
 * pending_, so that shutdown or a change of root can wait for it before the engine goes. Two id
 * sets keep a task from having two cleanups or two discards at once.
 */
#include "ui/service/recovery_service.h"

#include "ui/bridge/background.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/timing.h"
#include "ui/bridge/ui_files.h"
#include "ui/bridge/ui_paths.h"
#include "ui/bridge/work_root.h"
#include "ui/service/task_words.h"

#include <qcoro/qcorofuture.h>
#include <QJsonDocument>
#include <QPromise>

#include <algorithm>
#include <exception>

namespace varnholt::ui {

// One shutdown run and its outcome. It is shared by pointer, so the running coroutine can still
// finish the promise after initialize has dropped the service's own reference.
struct ShutdownResult {
    QPromise<void> promise;
    QFuture<void> future;
};

// Stands for one unbroken stretch of pending work: made when the first piece starts, finished when
// the last one ends.
struct PendingIdle {
    QPromise<void> promise;
};

namespace {

// Awaits are plain statements on named awaitables (GCC 12 mishandles temporaries in co_await
// expressions).
QCoro::Task<> yieldOnce() {
    QCoro::Task<> turn = Timing::current().yieldOnce();
    co_await turn;
}

QCoro::Task<> pauseFor(int ms) {
    QCoro::Task<> waiting = Timing::current().pause(ms);
    co_await waiting;
}

}  // namespace

// Returns a reference so that callers can set the flag; initialize puts it back to false.
bool& appClosing() {
    static bool flag = false;
    return flag;
}

QVariantMap TaskProgressReport::toMap() const {
    // An absent value becomes an explicit null, so the map has the same keys for every report.
    auto orNull = [](const auto& value) {
        return value ? QVariant::fromValue(*value) : QVariant::fromValue(nullptr);
    };
    return {{QStringLiteral("status"), status},
            {QStringLiteral("message"), message},
            {QStringLiteral("scan_percent"), orNull(scanPercent)},
            {QStringLiteral("catalog_percent"), orNull(catalogPercent)},
            {QStringLiteral("progress_phase"), orNull(progressPhase)},
            {QStringLiteral("show_scan_percent"), showScanPercent}};
}

// Goes by the database nodes and not by the entry's own status. An entry without nodes counts as
// idle; a task still scanning counts because buildTaskListEntry gives it a placeholder node marked
// running.
bool hasActiveTask(const QList<TaskListEntry>& entries) {
    for (const TaskListEntry& entry : entries) {
        for (const DatabaseNode& node : entry.databases) {
            if (node.status == u"running" || node.status == u"pending") return true;
        }
    }
    return false;
}

RecoveryService::RecoveryService() : bridge_(EngineBridge::instance()) {}

RecoveryService::~RecoveryService() = default;

RecoveryService& RecoveryService::instance() {
    static RecoveryService* service = new RecoveryService();  // never destroyed
    return *service;
}

// The callers here check workRoot_ first; without it the path would have no root to start from.
QString RecoveryService::taskFolder(const QString& taskId) const {
    return joinPath(joinPath(workRoot_.value_or(QString()), QStringLiteral("tasks")), taskId);
}

// ---- pending work -------------------------------------------------------------------------

QCoro::Task<> RecoveryService::track(QCoro::Task<> work) {
    // Two overlapping pieces take the count 0, 1, 2, 1, 0: the first step makes the promise and
    // the last one finishes it. The count must rise before the await, or a waiter could miss this
    // work.
    if (pending_++ == 0) {
        idle_ = std::make_shared<PendingIdle>();
        idle_->promise.start();
    }
    try {
        co_await work;
    } catch (...) {
        // Work nobody awaits has no one to tell.
    }
    if (--pending_ == 0) {
        // The member is emptied before the finish, so work that starts from then on gets a promise
        // of its own and not one already finished.
        std::shared_ptr<PendingIdle> idle = std::move(idle_);
        idle->promise.finish();
    }
}

// track runs at the call up to its first wait, so on return the work is already counted unless it
// has ended. Its errors are swallowed there.
void RecoveryService::startPending(QCoro::Task<> work) {
    QCoro::Task<> tracked = track(std::move(work));  // runs on after this handle is dropped
}

QCoro::Task<> RecoveryService::awaitPendingWork() {
    // A loop, because new work may have started between the finish of one stretch and the moment
    // this coroutine goes on.
    while (pending_ > 0) {
        QFuture<void> idle = idle_->promise.future();
        co_await idle;
    }
}

// For writes whose loss can be borne: nobody hears of a failed save.
void RecoveryService::saveWithoutWaiting(const TaskSession& session) {
    if (sessionStore_) startPending(sessionStore_->save(session));
}

// ---- life cycle ---------------------------------------------------------------------------

QCoro::Task<> RecoveryService::initialize() {
    QCoro::Task<QString> resolving = resolveWorkRoot();
    const QString root = co_await resolving;
    // The same root again changes nothing, so attached tasks and running work are left alone.
    if (bridge_.isInitialized() && workRoot_ == root) co_return;
    if (bridge_.isInitialized()) {
        co_await yieldOnce();
        // Pending work may still call the engine or write records under the old root, so it has to
        // end before the loggers close and the engine shuts down.
        QCoro::Task<> pending = awaitPendingWork();
        co_await pending;
        if (workRoot_) {
            QCoro::Task<> closing = TaskLogger::closeLoggersUnder(*workRoot_);
            co_await closing;
        }
        bridge_.shutdown();
        joinExportWorkers();
    }
    workRoot_ = root;
    // These memories belong to the old engine run. An id left in attachedTaskIds_ would make
    // ensureAttached skip the attach, and the new engine would not hold the task.
    attachedTaskIds_.clear();
    discardingTaskIds_.clear();
    cleanupAfterCancelTaskIds_.clear();
    progressSamples_.clear();
    // Both shutdown guards are reset, otherwise the newly started engine could not be shut down
    // again.
    isShutDown_ = false;
    shutdownOnce_.reset();
    appClosing() = false;
    sessionStore_ = std::make_unique<TaskSessionStore>(root);
    QCoro::Task<> clearing = sessionStore_->clear();
    co_await clearing;
    bridge_.init(root);
    bridge_.version();
    co_await yieldOnce();
}

QCoro::Task<> RecoveryService::shutdown() {
    if (isShutDown_) co_return;
    // Set before the first wait, so a second call returns at once, without waiting for the first.
    // Callers who need the end of the run use shutdownOnce.
    isShutDown_ = true;
    co_await yieldOnce();
    // Disposals poll the engine's state, so they must end while the engine still runs.
    QCoro::Task<> pending = awaitPendingWork();
    co_await pending;
    if (workRoot_) {
        QCoro::Task<> closing = TaskLogger::closeLoggersUnder(*workRoot_);
        co_await closing;
    }
    attachedTaskIds_.clear();
    bridge_.shutdown();
    joinExportWorkers();  // their engine calls returned with the shutdown
    // A second pass, for loggers opened after the first one while the engine and the export
    // workers were winding down.
    if (workRoot_) {
        co_await yieldOnce();
        QCoro::Task<> closing = TaskLogger::closeLoggersUnder(*workRoot_);
        co_await closing;
    }
}

QCoro::Task<> RecoveryService::runShutdownInto(std::shared_ptr<ShutdownResult> result) {
    try {
        QCoro::Task<> running = shutdown();
        co_await running;
    } catch (...) {
        // The error is kept for the waiters and the finish below follows in both cases; without it
        // they would wait forever.
        result->promise.setException(std::current_exception());
    }
    result->promise.finish();
}

QCoro::Task<> RecoveryService::shutdownOnce() {
    if (!shutdownOnce_) {
        auto result = std::make_shared<ShutdownResult>();
        result->promise.start();
        result->future = result->promise.future();
        // Stored before the run starts: the coroutine begins at the call, and a caller arriving
        // meanwhile must find this result and not start a second run.
        shutdownOnce_ = result;
        QCoro::Task<> running = runShutdownInto(result);  // shared by every caller
    }
    // A local copy of the future, since initialize may reset shutdownOnce_ during the wait.
    QFuture<void> outcome = shutdownOnce_->future;
    co_await outcome;
}

// Makes the engine hold the task, once per engine run. It needs a work root, an id that parses and
// a task.db on disk; otherwise, or when a step throws, the answer is nothing. Callers mostly
// ignore the result and ask the engine anyway, so a failed state can also mean that the task was
// never attached.
std::optional<qint64> RecoveryService::ensureAttached(const TaskSession& session) {
    try {
        if (!workRoot_) return std::nullopt;
        const std::optional<qint64> id = parseTaskId(session.id());
        if (!id) return std::nullopt;
        if (attachedTaskIds_.contains(session.id())) return id;
        const QString folder = taskFolder(session.id());
        if (!pathExists(joinPath(folder, QStringLiteral("task.db")))) return std::nullopt;
        TaskLogger::openForTask(*workRoot_, session.id());
        validatePgMajor(session.pgVersion());
        const qint64 attached = bridge_.attachTask(folder);
        if (attached <= 0) return std::nullopt;
        // Remembered only after success, which is what lets a failed attach be tried again.
        attachedTaskIds_.insert(session.id());
        return attached;
    } catch (...) {
        return std::nullopt;  // the next operation on the task tries again
    }
}

// ---- progress -----------------------------------------------------------------------------

QCoro::Task<std::optional<TaskProgressReport>> RecoveryService::getTaskProgress(QString taskId) {
    const std::optional<qint64> id = parseTaskId(taskId);
    if (!id) co_return std::nullopt;
    std::optional<TaskSession> session =
        sessionStore_ ? sessionStore_->find(taskId) : std::optional<TaskSession>();
    // Answered from the record before the engine is asked, because the cleanup may already have
    // released the task there.
    if (session && isCancelStatus(session->status())) {
        scheduleCancelCleanup(taskId);
        TaskProgressReport cancelled;
        cancelled.status = QStringLiteral("cancelled");
        cancelled.message = QString::fromUtf8(kCancelledTaskText);
        co_return cancelled;
    }
    if (session) ensureAttached(*session);
    // State and progress are read together before the yield, so no other handler runs between the
    // two.
    const qint32 state = bridge_.getStatus(*id);
    const ProgressReading reading = bridge_.readProgress(*id);
    const std::optional<TaskProgressSnapshot>& snapshot = reading.snapshot;
    const QString word = statusWordForState(state);
    co_await yieldOnce();

    // A FAILED answer for a task the engine does not hold, whose task.db is still there, is
    // most likely a failed attach: its record keeps its status and its folder stays.
    const bool failedForReal = state != 6 || reading.known || taskDbGone(taskId);
    if (session && sessionStore_) {
        // The record as it is now: another handler may have changed or removed it meanwhile,
        // and a removed one must not be written back.
        std::optional<TaskSession> current = sessionStore_->find(taskId);
        // State 6 for a task unknown to the engine, with task.db still present, leaves
        // failedForReal false: the record is not marked failed although the report says so.
        if (current && current->status() != word && failedForReal) {
            current->setStatus(word);
            session = current;
            // The failed status is written out before going on, because the discard scheduled
            // below removes this same record. Other states can be saved in the background.
            if (state == 6) {
                QCoro::Task<> saving = sessionStore_->save(*current);
                co_await saving;
            } else {
                saveWithoutWaiting(*current);
            }
        } else if (current) {
            session = current;
        }
    }

    TaskProgressReport report;
    report.status = word;
    // A percent is reported only in these three states, and in one field only. A snapshot of phase
    // 2 at 103 gives catalogPercent 100, no scanPercent and so showScanPercent false.
    if ((state == 1 || state == 3 || state == 4) && snapshot) {
        const double percent = std::clamp(snapshot->percent, 0.0, 100.0);
        if (snapshot->phase == 1 || snapshot->phase == 2) {
            report.catalogPercent = percent;
        } else {
            report.scanPercent = percent;
        }
    }
    if (snapshot) report.progressPhase = snapshot->phase;
    report.showScanPercent = report.scanPercent.has_value();
    if (state == 6) {
        co_await yieldOnce();
        scheduleDiscard(taskId);
        report.message = QString::fromUtf8(kFailedTaskText);
    } else {
        QCoro::Task<QString> text = taskProgressText(state, snapshot, session, taskId);
        report.message = co_await text;
    }
    co_return report;
}

QCoro::Task<QString> RecoveryService::taskProgressText(qint32 state,
                                                       std::optional<TaskProgressSnapshot> snapshot,
                                                       std::optional<TaskSession> session,
                                                       QString taskId) {
    if (state == 1 || state == 3 || state == 4) {
        // Without a snapshot phase 0 stands in, which phaseText words as reading the input.
        const qint32 phase = snapshot ? snapshot->phase : 0;
        const QString text = phaseText(phase, session ? session->type() : QString());
        std::optional<double> percent;
        if (snapshot) percent = snapshot->percent;
        // Called on each poll in these states even when it gives nothing, since that call starts
        // or refreshes the sample a later estimate needs.
        std::optional<QString> suffix = estimateRemainingTime(progressSamples_, taskId, phase,
                                                              percent, Timing::current().now());
        if (!suffix) {
            QCoro::Task<QString> hint = typicalDurationHint(session, taskId);
            suffix = co_await hint;
        }
        co_return joinProgressMessage(text, *suffix);
    }
    if (state == 5) co_return QStringLiteral("处理完成");
    if (state == 7) co_return QString::fromUtf8(kCancelledTaskText);
    co_return QString();
}

QCoro::Task<QString> RecoveryService::typicalDurationHint(std::optional<TaskSession> session,
                                                          QString taskId) {
    if (!session) co_return QString();
    // Polls that overlap share one running walk over the input. A default-made future is not
    // valid, which marks a task with no walk yet.
    QFuture<std::optional<qint64>> walk = sizeWalks_.value(taskId);
    if (!walk.isValid() || walk.isFinished()) {
        const QStringList paths = session->sourcePaths();
        // The paths are copied into the lambda, so the background work does not touch the session.
        walk = runInBackground([paths] { return measureInputSize(paths); });
        sizeWalks_.insert(taskId, walk);
    }
    const std::optional<qint64> size = co_await walk;
    // Looked up again after the wait: another poll may have removed the entry or put a newer walk
    // there, and one still running must stay. If the walk throws, its finished entry remains and
    // the next call replaces it.
    auto stored = sizeWalks_.constFind(taskId);
    if (stored != sizeWalks_.constEnd() && stored->isFinished()) sizeWalks_.remove(taskId);
    co_return typicalDurationSentence(session->type(), size);
}

// ---- ending tasks -------------------------------------------------------------------------

QCoro::Task<> RecoveryService::cancelTask(QString taskId) {
    co_await yieldOnce();
    const std::optional<qint64> id = parseTaskId(taskId);
    if (!id) co_return;
    std::optional<TaskSession> session =
        sessionStore_ ? sessionStore_->find(taskId) : std::optional<TaskSession>();
    if (session && isCancelStatus(session->status())) {
        scheduleCancelCleanup(taskId);
        co_return;
    }
    // Kept so that a refusal by the engine can put the record back as it was. The record goes to
    // cancelling before the engine is asked and to cancelled only after it agreed.
    QString remembered;
    if (session) {
        ensureAttached(*session);
        remembered = session->status();
        session->setStatus(QStringLiteral("cancelling"));
        QCoro::Task<> saving = sessionStore_->save(*session);
        co_await saving;
    }
    // The exception is carried out of the handler because C++ allows no co_await inside a catch
    // block, and the record has to be restored before the error goes on.
    std::exception_ptr refused;
    try {
        bridge_.cancelTask(*id);
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        if (session) {
            session->setStatus(remembered);
            QCoro::Task<> restoring = sessionStore_->save(*session);
            co_await restoring;
        }
        std::rethrow_exception(refused);
    }
    if (session) {
        session->setStatus(QStringLiteral("cancelled"));
        QCoro::Task<> saving = sessionStore_->save(*session);
        co_await saving;
    }
    scheduleCancelCleanup(taskId);
    co_await yieldOnce();
}

QCoro::Task<> RecoveryService::cancelAndCleanUp(QString taskId) {
    co_await yieldOnce();
    QCoro::Task<> cancelling = cancelTask(taskId);
    co_await cancelling;
    // Usually already scheduled by cancelTask. It matters for an id that does not parse as an
    // engine id: cancelTask returns early for it, and this call still removes its record.
    scheduleCancelCleanup(taskId);
    co_await yieldOnce();
}

void RecoveryService::scheduleCancelCleanup(const QString& taskId) {
    if (cleanupAfterCancelTaskIds_.contains(taskId)) return;
    // Inserted before the disposal starts. disposeTask runs at the call and takes the id out at
    // its end, so the other order could leave the id here for good and block later cleanups.
    cleanupAfterCancelTaskIds_.insert(taskId);
    startPending(disposeTask(taskId));
}

void RecoveryService::releaseForRemoval(const QString& taskId) {
    if (const std::optional<qint64> id = parseTaskId(taskId)) {
        // Forgotten even when the release throws, so a task that stays after all is attached again
        // on its next use.
        attachedTaskIds_.remove(taskId);
        try {
            bridge_.releaseTask(*id);
        } catch (...) {
            // the removal goes on
        }
    }
}

// Polls until the engine's state is no longer busy, and gives false when the polls run out. There
// is no pause after the last poll: 3 polls would mean 2 pauses. An exception from the engine goes
// to the caller.
QCoro::Task<bool> RecoveryService::waitForEngineToSettle(qint64 engineId) {
    for (int poll = 1; poll <= kDisposePolls; ++poll) {
        if (!isBusyState(bridge_.getStatus(engineId))) co_return true;
        if (poll < kDisposePolls) co_await pauseFor(kDisposePollPauseMs);
    }
    co_return false;
}

// Lets go of the task in order: engine, log, then record and files. Pass released as true when the
// caller has already released it. With retry false the first file error goes to the caller; with
// retry true the attempts are used up and the method then returns without an error.
QCoro::Task<> RecoveryService::removeTask(QString taskId, int attempts, bool retry, bool released) {
    if (!released) releaseForRemoval(taskId);
    if (workRoot_) {
        QCoro::Task<> closing = TaskLogger::closeForTask(*workRoot_, taskId);
        co_await closing;
    }
    if (sessionStore_) {
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            bool failed = false;
            try {
                QCoro::Task<> removing = sessionStore_->remove(taskId);
                co_await removing;
            } catch (const FileSystemError&) {
                if (!retry) throw;
                failed = true;
            }
            if (!failed) break;
            // The wait grows with each failure: one step after the first, two after the second. It
            // stands outside the handler, where co_await is allowed.
            co_await pauseFor(kRetryPauseStepMs * attempt);
        }
    }
    if (retry) progressSamples_.remove(taskId);
}

QCoro::Task<> RecoveryService::disposeTask(QString taskId) {
    try {
        requireTaskFolderName(taskId);
        bool settled = true;
        if (const std::optional<qint64> id = parseTaskId(taskId)) {
            QCoro::Task<bool> waiting = waitForEngineToSettle(*id);
            settled = co_await waiting;
        }
        // A task still busy keeps its record and folder. Its id still leaves the set below, so a
        // later poll or listing that finds it cancelled can try again.
        if (settled) {
            QCoro::Task<> removing = removeTask(taskId, kDisposeAttempts, true);
            co_await removing;
        }
    } catch (...) {
        // nobody waits for a disposal
    }
    cleanupAfterCancelTaskIds_.remove(taskId);
}

QCoro::Task<> RecoveryService::deleteTask(QString taskId) {
    // Checked before anything is released or removed, so a name that is refused changes nothing.
    requireTaskFolderName(taskId);
    co_await yieldOnce();
    releaseForRemoval(taskId);
    // The release only asks the task to stop: a worker still running goes on making folders in
    // the task folder, which would be back after the deletion, with no task.db for any listing
    // to find them by, although the delete was reported done. So the delete waits (on the event
    // loop; the shell has already dropped the task from its list) until the engine's state
    // settles, and a task still busy after that keeps its record and folder.
    if (const std::optional<qint64> id = parseTaskId(taskId)) {
        // Starts as true so that an engine that throws counts as settled.
        bool settled = true;
        try {
            QCoro::Task<bool> waiting = waitForEngineToSettle(*id);
            settled = co_await waiting;
        } catch (...) {
            // an engine that cannot answer runs nothing that could write there
        }
        if (!settled) throw StateError(QStringLiteral("Task is still running; try again."));
    }
    // One attempt without retry, because a user waits for this result; the release has been done
    // above.
    QCoro::Task<> removing = removeTask(taskId, 1, false, true);
    co_await removing;
    // The removal can return normally and the folder still be there, so the disk is asked before
    // success is reported.
    if (workRoot_ && pathExists(taskFolder(taskId))) {
        throw FileSystemError(QStringLiteral("Task directory still exists after deletion."),
                              taskFolder(taskId));
    }
}

// Tells a real failure from a failed attach. It is true when the engine knows the task or its
// task.db is gone; false leaves the task in place.
bool RecoveryService::failureIsTheTasks(const QString& taskId) {
    if (const std::optional<qint64> id = parseTaskId(taskId)) {
        try {
            if (bridge_.readProgress(*id).known) return true;
        } catch (...) {
            // an engine that cannot answer holds nothing we know of
        }
    }
    return taskDbGone(taskId);
}

bool RecoveryService::taskDbGone(const QString& taskId) const {
    return workRoot_ && !pathExists(joinPath(taskFolder(taskId), QStringLiteral("task.db")));
}

void RecoveryService::scheduleDiscard(const QString& taskId) {
    if (!failureIsTheTasks(taskId)) return;
    // A failed task that already has preview tables is kept, as they may still be of use.
    if (hasPreviewTables(taskId)) return;
    if (discardingTaskIds_.contains(taskId)) return;
    // Inserted before the start, for the same reason as in scheduleCancelCleanup.
    discardingTaskIds_.insert(taskId);
    startPending(discardFailedTask(taskId));
}

QCoro::Task<> RecoveryService::discardFailedTask(QString taskId) {
    // Held back so that the id leaves the set first; otherwise a failed discard would block any
    // later one.
    std::exception_ptr error;
    try {
        requireTaskFolderName(taskId);
        co_await pauseFor(kDiscardStartPauseMs);
        // Asked again because a preview may have appeared during the pause.
        if (!hasPreviewTables(taskId)) {
            QCoro::Task<> removing = removeTask(taskId, kDiscardAttempts, true);
            co_await removing;
        }
    } catch (...) {
        error = std::current_exception();
    }
    discardingTaskIds_.remove(taskId);
    if (error) std::rethrow_exception(error);
}

bool RecoveryService::hasPreviewTables(const QString& taskId) const {
    if (!workRoot_) return false;
    return folderHoldsDatabaseFile(joinPath(taskFolder(taskId), QStringLiteral("preview")));
}

// ---- task list and table tree -------------------------------------------------------------

QCoro::Task<QList<TaskListEntry>> RecoveryService::listTasks() {
    QList<TaskListEntry> entries;
    if (!sessionStore_) co_return entries;
    // A copy of the list: the loop waits inside, and other handlers may add or remove records
    // meanwhile.
    const QList<TaskSession> sessions = sessionStore_->sessions();
    for (const TaskSession& session : sessions) {
        if (isCancelStatus(session.status())) {
            scheduleCancelCleanup(session.id());
            continue;
        }
        QCoro::Task<TaskListEntry> building = buildTaskListEntry(session, false, false);
        entries.append(co_await building);
    }
    co_return entries;
}

// Takes the session by value because it may change it on the way. The stored status is only a
// first guess: for an id that parses, the engine's state replaces it.
QCoro::Task<TaskListEntry> RecoveryService::buildTaskListEntry(TaskSession session,
                                                               bool includeTables,
                                                               bool onlySelected) {
    TaskListEntry entry;
    entry.id = session.id();
    entry.name = session.name();
    entry.type = session.type();
    if (!session.sourceDbPath().isEmpty()) entry.taskDbPath = session.sourceDbPath();
    if (isCancelStatus(session.status())) {
        scheduleCancelCleanup(session.id());
        entry.status = QStringLiteral("cancelled");
        co_return entry;
    }
    const QString fixedError = QString::fromUtf8(kFailedTaskText);
    entry.status = session.status().toLower();
    if (session.error()) entry.errorMessage = fixedError;
    if (const std::optional<qint64> id = parseTaskId(session.id())) {
        ensureAttached(session);
        const qint32 code = bridge_.getStatus(*id);
        entry.status = statusWordForState(code);
        if (code == 6) {
            scheduleDiscard(session.id());
            if (!entry.errorMessage) entry.errorMessage = fixedError;
        }
        // The table document is read in these states only. An absent text, broken JSON or a
        // document that is not an object leaves the entry without databases and does not fail the
        // listing.
        if (code == 2 || code == 5 || code == 8) {
            try {
                const std::optional<QString> text = bridge_.getTablesJson(*id);
                if (text) {
                    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8());
                    if (document.isObject()) {
                        entry.databases = parseTablesJson(session.id(), document.object(), session,
                                                          includeTables, onlySelected);
                    }
                }
            } catch (...) {
                entry.databases.clear();  // no document: the entry without databases
            }
        }
        // The placeholder shows the scan in the tree, and its running status is what hasActiveTask
        // looks for.
        if (code == 0 || code == 1) {
            entry.databases = {DatabaseNode{makeDatabaseNodeId(0, session.id()),
                                            QStringLiteral("正在扫描…"),
                                            {},
                                            QStringLiteral("running"),
                                            std::nullopt}};
        }
        // Compared with the stored status first, so the record is written once and not on each
        // listing.
        if (code == 2 && session.status() != u"awaiting_selection" && sessionStore_) {
            session.setStatus(QStringLiteral("awaiting_selection"));
            QCoro::Task<> saving = sessionStore_->save(session);
            co_await saving;
        }
    }
    for (const QString& target : session.selectedTargets()) {
        entry.selectedUiTableIds.append(makeUiTableId(target, session.id()));
    }
    co_return entry;
}

QCoro::Task<std::optional<TaskListEntry>> RecoveryService::getTaskListEntry(QString taskId,
                                                                            bool allTables) {
    if (!sessionStore_) co_return std::nullopt;
    const std::optional<TaskSession> session = sessionStore_->find(taskId);
    if (!session) co_return std::nullopt;
    if (isCancelStatus(session->status())) {
        scheduleCancelCleanup(taskId);
        co_return std::nullopt;
    }
    ensureAttached(*session);
    // Narrowing needs a selection: with no selected targets the whole tree is asked for, even when
    // allTables is false.
    const bool onlySelected = !allTables && !session->selectedTargets().isEmpty();
    QCoro::Task<TaskListEntry> building = buildTaskListEntry(*session, true, onlySelected);
    co_return co_await building;
}

QList<DatabaseNode> RecoveryService::parseTablesJson(const QString& taskId,
                                                     const QJsonObject& document,
                                                     TaskSession& session, bool includeTables,
                                                     bool onlySelected) {
    // This is a plain function and cannot await, so changes to the session reported by the tree
    // builder are saved in the background.
    return buildTableTree(taskId, document, session, includeTables, onlySelected,
                          [this](const TaskSession& changed) { saveWithoutWaiting(changed); });
}

std::optional<QPair<QString, qint64>> RecoveryService::resolveNativeTable(
    const QString& uiTableId) {
    const std::optional<QPair<QString, QString>> parts = parseUiTableId(uiTableId);
    if (!parts) return std::nullopt;
    const std::optional<TaskSession> session =
        sessionStore_ ? sessionStore_->find(parts->first) : std::optional<TaskSession>();
    // Attached first, so that the engine holds the task when the caller uses the returned id.
    if (session) ensureAttached(*session);
    const std::optional<qint64> id = parseTaskId(parts->first);
    if (!id || !session) return std::nullopt;
    // The recorded pairs decide, not the text of the id alone. The id must be listed and its
    // native part must equal the recorded one; an id that fails either test gives nothing.
    for (const auto& [ui, native] : session->nativeTableIds()) {
        if (ui != uiTableId) continue;
        if (native != parts->second) return std::nullopt;
        return QPair<QString, qint64>(native, *id);
    }
    return std::nullopt;
}

}  // namespace varnholt::ui

// The task service on the fake engine with recorded timing: life cycle, progress polls, the
// ends of tasks and their retries, the task list, and what a FAILED answer may remove.
#include "ui/service/recovery_service.h"
#include "fake_engine_access.h"
#include "recording_timing.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/ui_files.h"
#include "ui/service/recovery_api.h"
#include "ui/service/task_words.h"
#include "ui_test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::readFile;
using varnholt::test::RecordingTiming;
using varnholt::test::writeFile;

namespace {

// Runs the task service, partly through its RecoveryApi facade, on scripted engine states and
// recorded pauses, then checks the returned report, the saved record, the folder on disk and the
// fake's list of calls. init() makes a new root, service and timing for a slot or data row;
// cleanup() lets background work end before it takes them away. Most slots call addTask for the
// folder and record, hold for the engine's states, and the service under blockingWait. Removals
// and saves can go on after a call returns, so settle() comes before their results are checked.
const QString kFailed = QString::fromUtf8(kFailedTaskText);

TaskSession record(const QString& root, const QString& id, const QString& status,
                   const QStringList& inputs = {}) {
    // The helper takes a number, and an id such as "abc" converts to 0; the real id and status are
    // therefore written over its fields afterwards.
    TaskSession session =
        varnholt::test::createdRecoverySession(root, id.toLongLong(), "任务", inputs, "16");
    TaskSessionFields fields = session.fields();
    fields.id = id;
    fields.status = status;
    return TaskSession(fields);
}

// Reads the file and not the store, so it shows what was really saved. No value means that the
// file is absent.
std::optional<TaskSession> readRecord(const QString& root, const QString& id) {
    const QByteArray bytes = readFile(root + "/tasks/" + id + "/tessivo_meta.json");
    if (bytes == "<missing>") return std::nullopt;
    return TaskSession::fromJson(QJsonDocument::fromJson(bytes).object());
}

// Numbers start at 16384 for the databases and again for the tables of each database.
// tablesDocument(1, 2) thus gives db_16384__rel_16384 and db_16384__rel_16385, with row estimates
// 0 and 1.
QByteArray tablesDocument(int databases, int tablesEach) {
    QJsonArray list;
    for (int d = 0; d < databases; ++d) {
        QJsonArray tables;
        for (int t = 0; t < tablesEach; ++t) {
            tables.append(
                QJsonObject{{"table_id", QString("db_%1__rel_%2").arg(16384 + d).arg(16384 + t)},
                            {"name", QString("t%1").arg(t)},
                            {"descriptor_complete", true},
                            {"schema_proof_kind", "catalog"},
                            {"relation_mapping_source", "catalog"},
                            {"row_estimate", t}});
        }
        list.append(QJsonObject{
            {"name", QString("db%1").arg(d)},
            {"oid", 16384 + d},
            {"schemas", QJsonArray{QJsonObject{{"name", "public"}, {"tables", tables}}}}});
    }
    return QJsonDocument(QJsonObject{{"databases", list}}).toJson(QJsonDocument::Compact);
}

// A tree remover that fails the first `failures` calls, then deletes for real.
struct FailingRemover {
    // Shared, so that copies of this callable count down together; a plain int would start afresh
    // in each copy. Atomic, so that calls from different threads count right.
    std::shared_ptr<std::atomic<int>> left;
    explicit FailingRemover(int failures) : left(std::make_shared<std::atomic<int>>(failures)) {}
    void operator()(const QString& folder) const {
        // fetch_sub returns the value before the subtraction: starting at 2, the calls see 2 and 1
        // and fail, the third sees 0 and deletes.
        if (left->fetch_sub(1) > 0) throw FileSystemError("Deletion failed", folder, 16);
        removeTreeIfExists(folder);
    }
};

}  // namespace

class RecoveryServiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    std::shared_ptr<RecordingTiming> timing_;
    std::unique_ptr<RecoveryService> service_;

    RecoveryService& service() { return *service_; }

    // A task folder holding task.db and the task's record in the store.
    void addTask(const QString& id, const QString& status, bool taskDb = true,
                 const QStringList& inputs = {}) {
        // Without task.db the folder still exists, since the record is saved into it.
        if (taskDb) writeFile(root_ + "/tasks/" + id + "/task.db", "db");
        blockingWait(service().sessionStore()->save(record(root_, id, status, inputs)));
    }
    // The engine holds the task with these states (the last one stays).
    void hold(qint64 id, std::deque<int32_t> statuses,
              std::deque<varnholt::fake::FakeProgress> progress = {{0, 0, 0, 0}}) {
        FakeScript script;
        script->tasks[id].statuses = statuses;
        script->tasks[id].progress = progress;
        // The answer is found by the exact folder text and is the task's own number. A task
        // without hold() has no answer here, so attaching it is refused.
        script->attachAnswers[(root_ + "/tasks/" + QString::number(id)).toStdString()] = id;
    }
    // Waits for the removals and saves the service started by itself; checks on folders and files
    // made earlier would race with them.
    void settle() { blockingWait(service().awaitPendingWork()); }
    bool folderExists(const QString& id) { return QFileInfo::exists(root_ + "/tasks/" + id); }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qunsetenv("VARNHOLT_DLL_PATH");
    }

    void init() {
        // Static, so it counts on across slots and data rows: nothing left in an earlier root can
        // be seen by a later one.
        static int round = 0;
        root_ = temp_.path() + QString("/root%1").arg(++round);
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        // Needed before the service starts too, or a failing init answer scripted by the slot
        // before would hit this one.
        varnholt::test::resetFake();
        timing_ = std::make_shared<RecordingTiming>();
        // Installed before the service exists, so that its pauses are recorded here from the
        // beginning.
        Timing::install(timing_);
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service().initialize());
        varnholt::test::resetFake();  // the tests count from here
    }

    void cleanup() {
        // First of all, because a removal under way still uses the service, the installed remover
        // and the recorded timing that the next steps take away.
        settle();
        blockingWait(service().shutdownOnce());
        service_.reset();
        // Both hooks are global to the process; left installed, a remover made to fail would reach
        // into the next slot.
        TaskSessionStore::installTreeRemover(nullptr);
        Timing::install(nullptr);
        // Objects the awaits handed to deleteLater after the last turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void lifeCycle() {
        QCOMPARE(service().workRoot(), std::optional(root_));
        QVERIFY(service().bridge().isInitialized());
        blockingWait(service().initialize());  // same root: nothing
        {
            FakeScript script;
            QCOMPARE(script->taskCalls(), 0);
        }
        // Set by hand to show that initialising with another root clears it again.
        appClosing() = true;
        const QString other = root_ + "_other";
        qputenv("VARNHOLT_WORK_ROOT", other.toUtf8());
        blockingWait(service().initialize());
        QVERIFY(!appClosing());
        {
            FakeScript script;
            // The complete list since init() reset the fake: the old root is shut down before the
            // new one is opened, and the repeated initialise with the same root left no call
            // behind.
            QCOMPARE(script->sequence,
                     (std::vector<std::string>{"zediz_shutdown", "zediz_init", "zediz_version"}));
            QCOMPARE(script->initRoots, (std::vector<std::string>{other.toStdString()}));
        }
        // Two shutdowns at once: one engine shutdown, both callers get its outcome.
        QCoro::Task<> first = service().shutdownOnce();
        // Started before the first is awaited, and through the facade, so that the two overlap.
        QCoro::Task<> second = RecoveryApi(service()).shutdown();
        blockingWait(std::move(first));
        blockingWait(std::move(second));
        blockingWait(service().shutdownOnce());
        QVERIFY(service().isShutDown());
        QVERIFY(!service().bridge().isInitialized());
        FakeScript script;
        // One for the change of root and one for the three shutdown requests together.
        QCOMPARE(script->count("zediz_shutdown"), 2);
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
    }

    void aFailingInitStaysRetryable() {
        // init() has already initialised the service; it has to be shut down for the next
        // initialise to reach the engine.
        blockingWait(service().shutdownOnce());
        {
            FakeScript script;
            script->initAnswer = 5;
            script->lastErrorCode = 5;
            script->lastErrorMessage = std::string("root refused");
        }
        QVERIFY_THROWS_EXCEPTION(ZedizException, blockingWait(service().initialize()));
        QVERIFY(!service().bridge().isInitialized());
        {
            FakeScript script;
            // The stored error 5 stays in the fake; an init that answers 0 must succeed in spite
            // of it.
            script->initAnswer = 0;
        }
        blockingWait(service().initialize());
        QVERIFY(service().bridge().isInitialized());
    }

    void ensureAttachedSwallowsEveryFailure() {
        addTask("40", "running");
        addTask("41", "running", false);
        // This record has no number for an id, so there is nothing to attach by.
        blockingWait(service().sessionStore()->save(record(root_, "abc", "running")));
        TaskSessionFields legacy = record(root_, "42", "running").fields();
        // The record says 15, yet the attach for it is sent 16 like the others, as attachMajors
        // shows below.
        legacy.pgVersion = "15";
        writeFile(root_ + "/tasks/42/task.db", "db");
        hold(42, {2});
        hold(40, {1});
        QCOMPARE(service().ensureAttached(*service().sessionStore()->find("40")),
                 std::optional<qint64>(40));
        // Answered from the ids already attached; that is why 40 adds one attach and not two to
        // the count.
        QCOMPARE(service().ensureAttached(*service().sessionStore()->find("40")),
                 std::optional<qint64>(40));
        QVERIFY(!service().ensureAttached(*service().sessionStore()->find("41")));  // no task.db
        QVERIFY(!service().ensureAttached(*service().sessionStore()->find("abc")));
        // Passed in directly and not saved first: the answer depends on the given session and its
        // folder, not on the store.
        QCOMPARE(service().ensureAttached(TaskSession(legacy)), std::optional<qint64>(42));
        {
            FakeScript script;
            script->lastErrorCode = 2;
            script->lastErrorMessage = std::string("busy");
        }
        writeFile(root_ + "/tasks/43/task.db", "db");
        // The folder has its task.db but no scripted answer, so the engine's refusal is turned
        // into an empty result instead of an exception.
        QVERIFY(!service().ensureAttached(record(root_, "43", "running")));  // engine refuses
        FakeScript script;
        // 41 and abc are turned away before the engine is called.
        QCOMPARE(script->count("zediz_task_attach"), 3);  // 40 once, 42, 43
        QCOMPARE(script->attachMajors, (std::vector<int32_t>{16, 16, 16}));
        QVERIFY(service().attachedTaskIds().contains("40"));
        QVERIFY(!service().attachedTaskIds().contains("43"));
    }

    void progressReports_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("answer");  // of zediz_task_get_progress
        QTest::addColumn<int>("phase");
        QTest::addColumn<double>("percent");
        QTest::addColumn<QVariant>("scan");
        QTest::addColumn<QVariant>("catalog");
        QTest::addColumn<QVariant>("phaseOut");
        QTest::addColumn<bool>("show");
        QTest::addColumn<QString>("message");
        // A null value under a key that is present, which differs from an invalid QVariant, the
        // result for a key that is absent.
        const QVariant null = QVariant::fromValue(nullptr);
        // The percent goes to one of two keys and is held within 0 to 100: 130 in phase 3 gives
        // scan_percent 100, and -5 in phase 2 in the next row gives catalog_percent 0.
        QTest::newRow("exporting, phase 3 at 130")
            << 4 << 0 << 3 << 130.0 << QVariant(100.0) << null << QVariant(3) << true
            << "正在生成 SQL 文件。通常可在 2 分钟内完成";
        QTest::newRow("previewing, phase 2 at -5")
            << 3 << 0 << 2 << -5.0 << null << QVariant(0.0) << QVariant(2) << false
            << "正在解析记录并整理预览。通常可在 2 分钟内完成";
        QTest::newRow("running, phase 1")
            << 1 << 0 << 1 << 40.0 << null << QVariant(40.0) << QVariant(1) << false
            << "正在识别数据库和表结构。通常可在 2 分钟内完成";
        // With answer 2 there is no progress to report: phase and both percents are null and not
        // 0, while the message still follows the state.
        QTest::newRow("running without progress")
            << 1 << 2 << 0 << 0.0 << null << null << null << false
            << "正在读取数据库文件。通常可在 2 分钟内完成";
        // In a state that is not working the percent is dropped, here 100, but the phase is kept.
        QTest::newRow("awaiting selection")
            << 2 << 0 << 1 << 100.0 << null << null << QVariant(1) << false << "";
        QTest::newRow("finished") << 5 << 0 << 2 << 100.0 << null << null << QVariant(2) << false
                                  << "处理完成";
        QTest::newRow("cancelled by the engine")
            << 7 << 0 << 1 << 10.0 << null << null << QVariant(1) << false << "任务已取消";
        // Phase 0 is reported as 0 and not as null, since the engine did answer with progress; the
        // unknown state gets an empty message.
        QTest::newRow("unknown state")
            << 42 << 0 << 0 << 50.0 << null << null << QVariant(0) << false << "";
    }
    void progressReports() {
        QFETCH(int, state);
        QFETCH(int, answer);
        QFETCH(int, phase);
        QFETCH(double, percent);
        QFETCH(QVariant, scan);
        QFETCH(QVariant, catalog);
        QFETCH(QVariant, phaseOut);
        QFETCH(bool, show);
        QFETCH(QString, message);
        // One byte of input keeps the estimate in the message at its shortest.
        writeFile(temp_.path() + "/small_input", "x");
        addTask("50", "running", true, {temp_.path() + "/small_input"});
        hold(50, {state}, {{answer, phase, percent, 1}});
        const auto report = blockingWait(service().getTaskProgress("50"));
        QVERIFY(report);
        const QVariantMap map = report->toMap();
        // Exactly six keys, the ones compared below, so an added key shows up here.
        QCOMPARE(map.size(), 6);
        QCOMPARE(map["status"].toString(), statusWordForState(state));
        QCOMPARE(map["scan_percent"], scan);
        QCOMPARE(map["catalog_percent"], catalog);
        QCOMPARE(map["progress_phase"], phaseOut);
        QCOMPARE(map["show_scan_percent"].toBool(), show);
        QCOMPARE(map["message"].toString(), message);
        settle();
        // The poll also saves the state's word in the record, which began as "running".
        QCOMPARE(readRecord(root_, "50")->status(), statusWordForState(state));
        QVERIFY(folderExists("50"));
    }

    void progressOfNonNumericIdIsNothing() {
        // A single leading blank makes the id non-numeric, and no task call reaches the engine.
        QVERIFY(!blockingWait(service().getTaskProgress(" 50")));
        FakeScript script;
        QCOMPARE(script->taskCalls(), 0);
    }

    // A cancelling record: "cancelled" at once; the poll asks the engine nothing, and two polls
    // while the engine still works start one removal (its two status reads and its release).
    void cancellingPollsStartOneRemoval() {
        // The capital letter is deliberate input: the record's status word is compared without
        // regard to case.
        addTask("51", "Cancelling");
        hold(51, {3, 7});
        for (int i = 0; i < 2; ++i) {
            const auto report = blockingWait(service().getTaskProgress("51"));
            QCOMPARE(report->status, QString("cancelled"));
            QCOMPARE(report->message, QString("任务已取消"));
            QVERIFY(!report->scanPercent && !report->catalogPercent && !report->progressPhase);
            QVERIFY(!report->showScanPercent);
        }
        settle();
        FakeScript script;
        QCOMPARE(script->count("zediz_task_get_progress"), 0);
        QCOMPARE(script->count("zediz_task_attach"), 0);
        QCOMPARE(script->count("zediz_task_get_status"), 2);
        // Two polls but one release, and the two scripted states read once each: the second poll
        // joined the removal already under way.
        QCOMPARE(script->releaseIds, (std::vector<int64_t>{51}));
        QVERIFY(!folderExists("51"));
        QVERIFY(!service().sessionStore()->find("51"));
    }

    // What a FAILED answer may remove: only a task the engine holds, or whose task.db is gone.
    void failedAnswers_data() {
        QTest::addColumn<bool>("taskDb");
        QTest::addColumn<bool>("engineHolds");
        QTest::addColumn<QString>("previewFile");  // file put in <task>/preview, or none
        QTest::addColumn<bool>("removed");
        QTest::newRow("earlier run, task.db gone") << false << false << "" << true;
        QTest::newRow("attach refused, task.db there") << true << false << "" << false;
        QTest::newRow("held by the engine") << true << true << "" << true;
        // The upper-case ending counts like ".db". A preview file of this kind keeps the task even
        // though the engine itself reports the failure; notes.txt in the next row does not.
        QTest::newRow("held, preview .DB kept") << true << true << "ZeDIZ_preview_1.DB" << false;
        QTest::newRow("held, preview of other files") << true << true << "notes.txt" << true;
    }
    void failedAnswers() {
        QFETCH(bool, taskDb);
        QFETCH(bool, engineHolds);
        QFETCH(QString, previewFile);
        QFETCH(bool, removed);
        addTask("60", "running", taskDb);
        if (!previewFile.isEmpty()) writeFile(root_ + "/tasks/60/preview/" + previewFile, "x");
        if (engineHolds) hold(60, {6});
        for (int i = 0; i < 2; ++i) {  // two polls in one turn start one discard
            QCoro::Task<std::optional<TaskProgressReport>> a = service().getTaskProgress("60");
            // Started before the first is awaited, so both see the failure while the folder still
            // exists.
            QCoro::Task<std::optional<TaskProgressReport>> b = service().getTaskProgress("60");
            QCOMPARE(blockingWait(std::move(a))->message, kFailed);
            const auto report = blockingWait(std::move(b));
            QCOMPARE(report->status, QString("failed"));
            QCOMPARE(report->message, kFailed);
            QVERIFY(!report->scanPercent && !report->catalogPercent);
            // A removed task cannot be polled again; a kept one is asked a second time, to show
            // that the answer repeats and still removes nothing.
            if (removed) break;
        }
        const QList<TaskListEntry> listed = blockingWait(service().listTasks());
        settle();
        FakeScript script;
        QCOMPARE(folderExists("60"), !removed);
        // The release is sent even for the task the engine does not hold, and just once for the
        // two polls.
        QCOMPARE(script->releaseIds, removed ? std::vector<int64_t>{60} : std::vector<int64_t>{});
        // A discard takes one pause of 100 ms, also when the engine's state is settled from the
        // start; a kept task takes none.
        QCOMPARE(timing_->pausesOf(100).size(), size_t(removed ? 1 : 0));
        if (!removed) {
            // the record keeps its word unless the failure is the task's own
            QCOMPARE(readRecord(root_, "60")->status(),
                     QString(engineHolds ? "failed" : "running"));
            QCOMPARE(listed.size(), 1);
            // The list says failed in both kept cases, although the record on disk may still say
            // running.
            QCOMPARE(listed[0].status, QString("failed"));
            QCOMPARE(listed[0].errorMessage, std::optional(kFailed));
        }
    }

    void removalRetries_data() {
        QTest::addColumn<int>("failures");
        QTest::addColumn<std::vector<int>>("retryPauses");
        QTest::addColumn<bool>("folderLeft");
        QTest::newRow("none") << 0 << std::vector<int>{} << false;
        QTest::newRow("two, then success") << 2 << std::vector<int>{150, 300} << false;
        // The pause grows by 150 ms with each failure, 5400 ms in all. The remover would succeed
        // on a ninth call, so the folder left behind shows that the service stops after eight
        // attempts.
        QTest::newRow("eight: given up")
            << 8 << std::vector<int>{150, 300, 450, 600, 750, 900, 1050, 1200} << true;
    }
    void removalRetries() {
        QFETCH(int, failures);
        QFETCH(std::vector<int>, retryPauses);
        QFETCH(bool, folderLeft);
        TaskSessionStore::installTreeRemover(FailingRemover(failures));
        addTask("70", "awaiting_selection");
        hold(70, {2, 7});
        blockingWait(RecoveryApi(service()).cancelTask("70"));
        settle();
        // The 100 ms pauses belong to waiting for the engine; without them just the pauses between
        // deletion attempts remain.
        QCOMPARE(timing_->pausesOtherThan(100), retryPauses);
        QCOMPARE(folderExists("70"), folderLeft);
        // The record is forgotten even when the folder could not be removed, so the task no longer
        // appears.
        QVERIFY(!service().sessionStore()->find("70"));
        // The id leaves the set after success and after giving up, which lets a later request
        // start a new removal.
        QVERIFY(service().cleanupAfterCancelTaskIds().isEmpty());
        FakeScript script;
        QCOMPARE(script->cancelIds, (std::vector<int64_t>{70}));
        QCOMPARE(script->releaseIds, (std::vector<int64_t>{70}));
    }

    void cancelRecordsItsSteps() {
        addTask("71", "running");
        hold(71, {1, 1, 7});
        blockingWait(service().cancelTask("71"));
        // cancelTask returns while the removal may still be running, so at this point a pending id
        // and a folder already gone are both right.
        QVERIFY(service().cleanupAfterCancelTaskIds().contains("71") || !folderExists("71"));
        settle();
        QVERIFY(!folderExists("71"));
        // cancelling a record already cancelled asks the engine nothing and removes once
        addTask("72", "cancelled");
        hold(72, {7});
        blockingWait(service().cancelAndCleanUp("72"));
        settle();
        FakeScript script;
        // 71 alone: task 72 was released and removed without a cancel being sent.
        QCOMPARE(script->cancelIds, (std::vector<int64_t>{71}));
        QCOMPARE(script->releaseIds, (std::vector<int64_t>{71, 72}));
    }

    // A refused cancel: the record is back at its earlier status, saved; the facade raises
    // the engine's older message.
    void refusedCancelRestoresTheRecord() {
        addTask("73", "awaiting_selection");
        hold(73, {2});
        {
            FakeScript script;
            // Answer 1 refuses the cancel; the message then comes from the stored last error.
            script->tasks[73].cancelAnswer = 1;
            script->lastErrorCode = 10;
            script->lastErrorMessage = std::string("task operation already running");
        }
        try {
            blockingWait(RecoveryApi(service()).cancelTask("73"));
            QFAIL("a refused cancel raised nothing");
        } catch (const RecoveryApiException& error) {
            QCOMPARE(error.message(), QString("task operation already running"));
        }
        // The same refusal through requestCancel keeps the engine's exception type, while
        // cancelTask above turns it into a RecoveryApiException.
        QVERIFY_THROWS_EXCEPTION(ZedizException,
                                 blockingWait(RecoveryApi(service()).requestCancel("73")));
        settle();
        // Checked in the store and in the file, since the status had been changed for the cancel
        // and both must be back.
        QCOMPARE(service().sessionStore()->find("73")->status(), QString("awaiting_selection"));
        QCOMPARE(readRecord(root_, "73")->status(), QString("awaiting_selection"));
        QVERIFY(folderExists("73"));
        QVERIFY(service().cleanupAfterCancelTaskIds().isEmpty());
    }

    // A task still busy after 600 polls stays whole; a later read starts a new removal.
    void busyTaskOutlastsTheDisposal() {
        addTask("74", "cancelled");
        // The last scripted state stays, so the engine goes on answering 3 however often it is
        // asked.
        hold(74, {3});
        service().scheduleCancelCleanup("74");
        settle();
        {
            FakeScript script;
            QCOMPARE(script->count("zediz_task_get_status"), 600);
            // This removal releases the task after the engine has let go of it, so a task that
            // stays busy is not released at all.
            QCOMPARE(script->count("zediz_task_release"), 0);
            script->tasks[74].statuses = {7};
        }
        // There is no pause after the last read: 600 reads have 599 gaps, about a minute in
        // recorded time.
        QCOMPARE(timing_->pausesOf(100).size(), size_t(599));
        QVERIFY(folderExists("74"));
        QVERIFY(service().sessionStore()->find("74"));
        QVERIFY(service().cleanupAfterCancelTaskIds().isEmpty());
        // Polling a cancelled record starts a removal again, which works because the id has left
        // the pending set.
        QVERIFY(blockingWait(service().getTaskProgress("74")));
        settle();
        QVERIFY(!folderExists("74"));
    }

    void userDelete() {
        // non-numeric: never sent to the engine, record and folder still removed
        writeFile(root_ + "/tasks/abc/task.db", "db");
        blockingWait(service().sessionStore()->save(record(root_, "abc", "running")));
        blockingWait(RecoveryApi(service()).deleteTask("abc"));
        QVERIFY(!folderExists("abc"));
        {
            FakeScript script;
            QCOMPARE(script->taskCalls(), 0);
        }
        // a folder that stays: the error names it, the record is forgotten anyway
        addTask("75", "finished");
        // A remover that returns without an error and without deleting: the service has to look
        // for the folder itself to notice.
        TaskSessionStore::installTreeRemover([](const QString&) {});
        try {
            blockingWait(RecoveryApi(service()).deleteTask("75"));
            QFAIL("a folder that stayed was reported deleted");
        } catch (const FileSystemError& error) {
            QCOMPARE(error.message(), QString("Task directory still exists after deletion."));
            QCOMPARE(error.path(), root_ + "/tasks/75");
        }
        QVERIFY(!service().sessionStore()->find("75"));
        // a failing deletion reaches the caller at once, without retries
        TaskSessionStore::installTreeRemover(FailingRemover(1));
        addTask("76", "finished");
        // The remover fails once and would succeed on a second call, so the exception shows that
        // no second attempt was made.
        QVERIFY_THROWS_EXCEPTION(FileSystemError, blockingWait(service().deleteTask("76")));
        QCOMPARE(timing_->pausesOtherThan(100), std::vector<int>{});
        FakeScript script;
        // Both tasks were released before their folders turned out to stay.
        QCOMPARE(script->releaseIds, (std::vector<int64_t>{75, 76}));
    }

    // The user's delete releases the task, then waits on the event loop (100 ms polls) until
    // the engine no longer runs it, so no worker writes into the folder after it is gone; a
    // task still busy after the disposal's 600 polls keeps its record and folder.
    void deleteWaitsUntilTheEngineLetsGo() {
        addTask("82", "running");
        hold(82, {1, 1, 3, 7});
        blockingWait(RecoveryApi(service()).deleteTask("82"));
        // Four states are read, 1, 1, 3 and 7, with a pause after each busy one.
        QCOMPARE(timing_->pausesOf(100).size(), size_t(3));
        QVERIFY(!folderExists("82"));
        QVERIFY(!service().sessionStore()->find("82"));
        {
            FakeScript script;
            std::vector<std::string> calls;
            for (const std::string& call : script->sequence) {
                if (call == "zediz_task_release" || call == "zediz_task_get_status")
                    calls.push_back(call);
            }
            // The release comes before the first status read, the reverse of the removal after a
            // cancel.
            QCOMPARE(calls,
                     (std::vector<std::string>{"zediz_task_release", "zediz_task_get_status",
                                               "zediz_task_get_status", "zediz_task_get_status",
                                               "zediz_task_get_status"}));
        }
        // settled at once: no wait
        timing_->pauses.clear();
        addTask("83", "finished");
        hold(83, {5});
        blockingWait(service().deleteTask("83"));
        // State 5 is settled at the first read, so not even one pause is taken.
        QVERIFY(timing_->pauses.empty());
        QVERIFY(!folderExists("83"));

        addTask("84", "recovering");
        hold(84, {3});
        try {
            blockingWait(RecoveryApi(service()).deleteTask("84"));
            QFAIL("a busy task was deleted");
        } catch (const StateError& error) {
            QCOMPARE(error.message(), QString("Task is still running; try again."));
        }
        // The list was cleared before task 83, which added no pause, so all 599 belong to task 84.
        QCOMPARE(timing_->pausesOf(100).size(), size_t(599));
        QVERIFY(folderExists("84"));
        QVERIFY(service().sessionStore()->find("84"));
        // The unnamed FakeScript gives its lock back at the end of this statement, before the next
        // delete runs.
        FakeScript()->tasks[84].statuses = {7};
        // The refused delete leaves nothing behind that would block this one.
        blockingWait(RecoveryApi(service()).deleteTask("84"));
        QVERIFY(!folderExists("84"));
    }

    // Ids that are not one folder name: every removal refuses them and nothing under the root
    // changes.
    void removalsRefuseIdsThatAreNotOneFolderName() {
        // This task and the file below give a wrong removal something to destroy, which the
        // listing would then show.
        addTask("12", "finished");
        writeFile(root_ + "/keep.txt", "k");
        const QStringList before = varnholt::test::entriesBelow(root_);
        for (const QString& id : varnholt::test::idsThatAreNoFolderName()) {
            for (auto removal :
                 {&RecoveryService::deleteTask, &RecoveryService::discardFailedTask}) {
                try {
                    blockingWait((service().*removal)(id));
                    QFAIL(qPrintable("removed: " + id));
                } catch (const StateError& error) {
                    QCOMPARE(error.message(), QString("Invalid task id."));
                }
            }
            // It reports nothing to its caller, so the unchanged listing and the counts below are
            // the evidence that it refused too.
            blockingWait(service().disposeTask(id));  // swallows its errors
        }
        settle();
        QCOMPARE(varnholt::test::entriesBelow(root_), before);
        FakeScript script;
        QVERIFY(script->releaseIds.empty());
        QCOMPARE(script->count("zediz_task_get_status"), 0);
        // A refused id must not stay marked as being discarded.
        QVERIFY(service().discardingTaskIds().isEmpty());
    }

    // Links in a task folder or its preview folder, to a file or a folder outside, and a task
    // folder that is itself a link: every removal takes the links and the folder, never what
    // they point to.
    void removalsNeverFollowLinks_data() {
        QTest::addColumn<QString>("removal");
        QTest::addColumn<bool>("folderIsALink");
        for (const char* removal :
             {"deleteTask", "discardFailedTask", "disposeTask", "deleteHistoryTask"}) {
            QTest::addRow("%s, links inside", removal) << QString(removal) << false;
            QTest::addRow("%s, folder a link", removal) << QString(removal) << true;
        }
    }
    void removalsNeverFollowLinks() {
        QFETCH(QString, removal);
        QFETCH(bool, folderIsALink);
        // Beside the root and not below it, with a hash of the root in its name so that the rows
        // use different folders.
        const QString outside = temp_.path() + "/outside_" + QString::number(qHash(root_));
        writeFile(outside + "/precious.txt", "keep me");
        writeFile(outside + "/kept/inner.txt", "keep me too");
        writeFile(outside + "/task/task.db", "the linked folder's");
        const QString task = root_ + "/tasks/90";
        // deleteHistoryTask is given the path of a task.db and not an id, so it is tried on a
        // folder without a saved record.
        if (removal != u"deleteHistoryTask") addTask("90", "failed");
        if (folderIsALink) {
            // addTask made a real folder, which must go before a link can take its name. Where no
            // folder was made this also answers true, and the next step creates the parent.
            QVERIFY(QDir(task).removeRecursively());
            QVERIFY(QDir().mkpath(root_ + "/tasks"));
            QVERIFY(QFile::link(outside + "/task", task));
        } else {
            writeFile(task + "/task.db", "db");
            QVERIFY(QDir().mkpath(task + "/preview"));
            // Each of the two folders gets a link to a file and a link to a folder; a recursive
            // deletion that followed the second would empty the folder outside.
            for (const QString& folder : {task, task + "/preview"}) {
                QVERIFY(QFile::link(outside + "/precious.txt", folder + "/file.db"));
                QVERIFY(QFile::link(outside + "/kept", folder + "/folder"));
            }
        }
        if (removal == u"deleteTask") blockingWait(service().deleteTask("90"));
        if (removal == u"discardFailedTask") blockingWait(service().discardFailedTask("90"));
        if (removal == u"disposeTask") blockingWait(service().disposeTask("90"));
        if (removal == u"deleteHistoryTask")
            QVERIFY(blockingWait(service().deleteHistoryTask(task + "/task.db")));
        settle();
        // exists() looks through a link to its target, so a leftover link whose target is gone
        // would pass unseen; isSymLink() looks at the link itself.
        QVERIFY(!QFileInfo(task).exists() && !QFileInfo(task).isSymLink());
        QCOMPARE(readFile(outside + "/precious.txt"), QByteArray("keep me"));
        QCOMPARE(readFile(outside + "/kept/inner.txt"), QByteArray("keep me too"));
        QCOMPARE(readFile(outside + "/task/task.db"), QByteArray("the linked folder's"));
    }

    void taskList() {
        // A service that was not initialised answers with an empty list and not with an error.
        QVERIFY(blockingWait(RecoveryService().listTasks()).isEmpty());  // not initialised
        QVERIFY(!blockingWait(RecoveryService().getTaskListEntry("1")));
        TaskSessionFields named = record(root_, "x", "Running").fields();
        // The stored text is not what the list shows: entry 0 below carries the general failure
        // text instead.
        named.error = "disk gone";
        blockingWait(service().sessionStore()->save(TaskSession(named)));
        addTask("80", "running");  // engine 7, not yet marked
        hold(80, {7});
        addTask("81", "CANCELLING");
        hold(81, {7});
        addTask("82", "running");  // engine 2: saved as awaiting_selection
        hold(82, {2});
        {
            FakeScript script;
            script->tasks[82].tablesJson = tablesDocument(1, 2).toStdString();
        }
        addTask("83", "finished");  // no document
        hold(83, {5});
        addTask("84", "running");
        hold(84, {0});
        addTask("85", "running");
        hold(85, {11});
        addTask("86", "finished");  // not JSON
        hold(86, {5});
        addTask("87", "finished");  // not an object
        hold(87, {8});
        addTask("88", "finished");  // wrong types
        hold(88, {5});
        {
            FakeScript script;
            // Three kinds of unusable document; each task keeps its entry and just has no
            // databases.
            script->tasks[86].tablesJson = "{not json";
            script->tasks[87].tablesJson = "[1,2]";
            script->tasks[88].tablesJson = "{\"databases\":[{\"name\":1}]}";
        }
        QList<TaskListEntry> entries;
        // The second pass runs on what the first one left behind, and it must not start another
        // removal for 81.
        for (int i = 0; i < 2; ++i) entries = blockingWait(RecoveryApi(service()).listTasks());
        settle();
        QStringList ids;
        for (const TaskListEntry& e : entries) ids.append(e.id);
        // 81 is absent because its record was already being cancelled, while 80, cancelled just by
        // the engine's word, is still listed.
        QCOMPARE(ids, (QStringList{"x", "80", "82", "83", "84", "85", "86", "87", "88"}));
        QCOMPARE(entries[0].status, QString("running"));
        QCOMPARE(entries[0].errorMessage, std::optional(kFailed));
        QVERIFY(entries[0].databases.isEmpty());
        QCOMPARE(entries[1].status, QString("cancelled"));
        QVERIFY(entries[1].databases.isEmpty());
        QCOMPARE(entries[2].status, QString("awaiting_selection"));
        QCOMPARE(entries[2].databases.size(), 1);
        QCOMPARE(entries[2].databases[0].tableCount, std::optional<qint64>(2));
        // The list gives the number of tables but leaves the tables themselves out.
        QVERIFY(entries[2].databases[0].tables.isEmpty());
        QCOMPARE(readRecord(root_, "82")->status(), QString("awaiting_selection"));
        QCOMPARE(entries[3].status, QString("finished"));
        QVERIFY(entries[3].databases.isEmpty());
        QCOMPARE(entries[4].databases.size(), 1);
        QCOMPARE(entries[4].databases[0].name, QString("正在扫描…"));
        QCOMPARE(entries[4].databases[0].id, QString("zediz_db::84::0"));
        QCOMPARE(entries[4].databases[0].status, QString("running"));
        QVERIFY(!entries[4].databases[0].tableCount);
        // State 11 reads as running too, but gets no such entry.
        QCOMPARE(entries[5].status, QString("running"));
        QVERIFY(entries[5].databases.isEmpty());
        for (int i = 6; i < 9; ++i) QVERIFY(entries[i].databases.isEmpty());
        QVERIFY(hasActiveTask(entries));
        // mid(5) leaves out 84 and begins with 85, whose status word is "running": that word alone
        // does not make a task active.
        QVERIFY(!hasActiveTask(entries.mid(5)));
        QVERIFY(!folderExists("81"));  // cleaned up once
        FakeScript script;
        QCOMPARE(script->releaseIds, (std::vector<int64_t>{81}));
        // One status read over both passes: the state was settled at once and a single removal
        // ran.
        QCOMPARE(std::count(script->statusIds.begin(), script->statusIds.end(), 81), 1);
    }

    // One tree build over 40 databases saves the record once per database without waiting:
    // the file ends whole, holding every listable table.
    void treeBuildSavesEveryTable() {
        addTask("90", "awaiting_selection");
        hold(90, {2});
        {
            FakeScript script;
            script->tasks[90].tablesJson = tablesDocument(40, 30).toStdString();
        }
        // The second argument asks for the tables of each database, which the plain list leaves
        // out.
        const auto entry = blockingWait(RecoveryApi(service()).getTask("90", true));
        QVERIFY(entry);
        QCOMPARE(entry->databases.size(), 40);
        QCOMPARE(entry->databases[39].tables.size(), 30);
        settle();
        const std::optional<TaskSession> saved = readRecord(root_, "90");
        QVERIFY(saved);
        QCOMPARE(saved->nativeTableIds().size(), 40 * 30);
        // Database 39 has the number 16384 + 39 = 16423 and its table 29 has 16384 + 29 = 16413.
        // The pair joins the id used in the UI with the engine's table id.
        QCOMPARE(
            saved->nativeTableIds().last(),
            (QPair<QString, QString>("zediz::90::db_16423__rel_16413", "db_16423__rel_16413")));
        // resolving: the mapped id, nothing for an unknown one or another task's
        QCOMPARE(service().resolveNativeTable("zediz::90::db_16384__rel_16384"),
                 std::optional(QPair<QString, qint64>("db_16384__rel_16384", 90)));
        // One wrong part is enough for no answer: the table here, then the task number, then the
        // prefix.
        QVERIFY(!service().resolveNativeTable("zediz::90::db_1__rel_1"));
        QVERIFY(!service().resolveNativeTable("zediz::91::db_16384__rel_16384"));
        QVERIFY(!service().resolveNativeTable("pgsql::90::db_16384__rel_16384"));
        // only the selected tables once the record has a selection
        TaskSession selected = *service().sessionStore()->find("90");
        // 16390 is 16384 + 6, so this selects table 6 of database 6, and the other 39 databases
        // disappear from the entry below.
        selected.setSelectedTargets({"db_16390__rel_16390"});
        blockingWait(service().sessionStore()->save(selected));
        const auto only = blockingWait(service().getTaskListEntry("90"));
        QCOMPARE(only->databases.size(), 1);
        QCOMPARE(only->databases[0].tables.size(), 1);
        QCOMPARE(only->selectedUiTableIds, QStringList{"zediz::90::db_16390__rel_16390"});
    }

    // The progress text measures the input on a worker, and counts the input afresh per poll.
    void progressTextMeasuresAfresh() {
        const QString input = temp_.path() + "/grow";
        writeFile(input + "/a", "x");
        addTask("95", "running", true, {input});
        // The progress answer 1 gives no phase, so the message is the one for reading files and
        // depends on the input's size.
        hold(95, {1}, {{1, 0, 0, 0}});
        QCOMPARE(blockingWait(service().getTaskProgress("95"))->message,
                 QString("正在读取数据库文件。通常可在 2 分钟内完成"));
        // Sets the length to 1 GiB without writing data, so the test needs little disk space. The
        // measured size alone moves the message to the longer estimate.
        QCOMPARE(QProcess::execute("truncate", {"-s", "1073741824", input + "/b"}), 0);
        QCOMPARE(blockingWait(service().getTaskProgress("95"))->message,
                 QString("正在读取数据库文件。通常需要约 2–10 分钟"));
        // an estimate once 5 seconds of a phase have passed: 10 points in 300 s, 80 to go
        {
            FakeScript script;
            script->tasks[95].progress = {{0, 2, 10, 1}};
        }
        // The result is not needed: this poll marks where phase 2 was, 10 percent, and when.
        blockingWait(service().getTaskProgress("95"));
        {
            FakeScript script;
            script->tasks[95].progress = {{0, 2, 20, 1}};
        }
        // The clock counts microseconds, so this is 300 s. Ten points in that time make 30 s a
        // point, and the 80 points left take 2400 s, the 40 minutes expected below.
        timing_->clock += 300'000'000;
        QCOMPARE(blockingWait(service().getTaskProgress("95"))->message,
                 QString("正在解析记录并整理预览。按当前速度预计还需约 40 分钟"));
    }
};

QTEST_GUILESS_MAIN(RecoveryServiceTest)
#include "recovery_service_test.moc"

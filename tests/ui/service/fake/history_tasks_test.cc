// Past tasks on the fake engine: what the listing gives for every kind of task folder (and that
// it changes nothing on disk), reopening with its refusals, settle wait and record updates, and
// the delete.
#include "fake/fake_engine_access.h"
#include "probe_child.h"
#include "recording_timing.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/task_session_store.h"
#include "ui/bridge/ui_files.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::readFile;
using varnholt::test::writeFile;

namespace {

// Writes the metadata through TaskSession itself, so the tests use the same byte layout that the
// service stores. Some tests then replace or cut parts of these bytes to get damaged files.
QByteArray metaBytes(const QString& id, const QString& status, const QString& name = "n",
                     const QString& mode = "standard") {
    TaskSessionFields fields;
    fields.id = id;
    fields.name = name;
    fields.type = "recovery";
    fields.mode = mode;
    fields.pgVersion = "16";
    fields.status = status;
    fields.sourcePaths = {"/data/cluster"};
    return TaskSession(fields).toFileBytes();
}

// Every entry below the folder with its size, modification time and content digest.
QStringList snapshot(const QString& folder) {
    QStringList lines;
    // Hidden and System are needed to see dot files as well as FIFOs and dangling links; without
    // them a change to such an entry would go unnoticed.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Links are handled first because size() and isFile() follow them to the target. For a
        // link to /dev/zero the entry must be recorded by its text and not by reading what it
        // points to.
        if (info.isSymLink()) {  // the link itself; its target is the test's to check
            lines.append(path + " -> " + info.symLinkTarget());
            continue;
        }
        QString line = QStringLiteral("%1 %2 %3")
                           .arg(path)
                           .arg(info.size())
                           .arg(info.lastModified().toMSecsSinceEpoch());
        // Content is read from regular files alone: opening a FIFO for the digest would block the
        // test itself.
        if (info.isFile()) {
            line +=
                " " + QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha256).toHex();
        }
        lines.append(line);
    }
    // The directory iterator promises no order, so the lines are sorted to make two snapshots
    // comparable.
    lines.sort();
    return lines;
}

}  // namespace

class HistoryTasksTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    QString tasks_;
    // Held by pointer because init() creates a service for each test and cleanup() destroys it
    // while the test's clock is still installed.
    std::unique_ptr<RecoveryService> service_;
    std::shared_ptr<varnholt::test::RecordingTiming> timing_;
    RecoveryService& service() { return *service_; }

    QString dbOf(const QString& id) { return tasks_ + "/" + id + "/task.db"; }
    // The database is a dummy of two bytes, enough for the folder to count as a task. With nullopt
    // no metadata file is written, which is the state of a legacy task.
    void makeTask(const QString& id, const std::optional<QByteArray>& meta) {
        writeFile(dbOf(id), "db");
        if (meta) writeFile(tasks_ + "/" + id + "/tessivo_meta.json", *meta);
    }
    // Goes through RecoveryApi, so the text is the one its callers get. Other exception types are
    // not caught and fail the test, and the text for success cannot equal an expected message.
    QString openFailure(const QString& path) {
        try {
            blockingWait(RecoveryApi(service()).openHistoryTask(path));
        } catch (const RecoveryApiException& error) {
            return error.message();
        }
        return "<no error>";
    }
    // Reads the file from disk and not the session store, so that tests can tell a stored record
    // from a written one. Unreadable JSON gives an empty object.
    QJsonObject metaOf(const QString& id) {
        return QJsonDocument::fromJson(readFile(tasks_ + "/" + id + "/tessivo_meta.json")).object();
    }

  private slots:
    // Clears a value inherited from the calling shell, so that it cannot influence the service in
    // these tests.
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qunsetenv("VARNHOLT_DLL_PATH");
    }
    void init() {
        // The temporary folder lives as long as the test object, so a running number gives each
        // test function and each data row a root of its own without leftovers.
        static int round = 0;
        root_ = temp_.path() + QString("/root%1").arg(++round);
        tasks_ = root_ + "/tasks";
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        // Checked before the service starts, since these tests delete folders below the work root
        // and must not reach real data.
        varnholt::test::requireWorkRootInside(temp_.path());
        timing_ = std::make_shared<varnholt::test::RecordingTiming>();
        // The clock must be in place before the service exists, so that no part of its start uses
        // the real one.
        Timing::install(timing_);
        varnholt::test::resetFake();
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service().initialize());
        // The second reset drops whatever initialize() left in the fake, so that a test sees just
        // its own calls, such as the zero that the listing test expects from taskCalls().
        varnholt::test::resetFake();
    }
    // The order matters: background work ends first, then the service shuts down and is destroyed,
    // and after that the clock goes. The last line delivers pending deleteLater() calls, which
    // would otherwise wait for an event loop that is no longer running.
    void cleanup() {
        blockingWait(service().awaitPendingWork());
        blockingWait(service().shutdownOnce());
        service_.reset();
        Timing::install(nullptr);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void listingWithoutTasksFolderIsEmpty() {
        QVERIFY(blockingWait(service().listHistoryTasks()).isEmpty());
    }

    void listingDescribesEveryKindAndChangesNothing() {
        // The blanks around the name are there to be trimmed; the listing is expected to show
        // "Alpha".
        makeTask("100", metaBytes("100", "finished", "  Alpha  "));
        // The capital checks that statuses are compared without regard to case, as FAILED does for
        // task 400. The status cancelling of task 210 is treated like cancelled.
        makeTask("200", metaBytes("200", "Cancelled"));
        makeTask("210", metaBytes("210", "cancelling"));
        makeTask("300", metaBytes("300", "failed", ""));
        // A failed task stays usable when its preview folder holds a database file, whatever the
        // case of the suffix. Task 400 has just a text file there and is refused as failed without
        // a preview.
        writeFile(tasks_ + "/300/preview/rows.DB", "p");
        makeTask("400", metaBytes("400", "FAILED"));
        writeFile(tasks_ + "/400/preview/notes.txt", "p");
        makeTask("500", std::nullopt);
        // Cutting the bytes at 40 leaves JSON that ends in the middle.
        makeTask("600", metaBytes("600", "finished").left(40));
        // The byte C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so the file
        // is not valid UTF-8.
        makeTask("700", "{\"name\":\"\xC3\x28\"}");
        // The file stays valid JSON, but the name is now a number, so this row tests the type
        // check and not the JSON parser.
        QByteArray wrongKind = metaBytes("800", "finished");
        wrongKind.replace("\"name\":\"n\"", "\"name\":5");
        makeTask("800", wrongKind);
        QByteArray oldMajor = metaBytes("900", "finished");
        oldMajor.replace("\"pg_version\":\"16\"", "\"pg_version\":\"14\"");
        makeTask("900", oldMajor);
        makeTask("abc", metaBytes("abc", "awaiting_selection"));
        makeTask("-5", metaBytes("-5", "awaiting_selection"));
        makeTask("1000", "[1]");
        // Three entries must not be listed: a folder without task.db, one where task.db is itself
        // a folder, and a loose file. That leaves 13 of the 16 entries.
        QVERIFY(QDir().mkpath(tasks_ + "/1100"));
        QVERIFY(QDir().mkpath(tasks_ + "/1200/task.db"));
        writeFile(tasks_ + "/loose", "file");
        const QStringList before = snapshot(tasks_);

        const QList<HistoryTaskInfo> listed =
            blockingWait(RecoveryApi(service()).listHistoryTasks());
        struct Expected {
            QString id;
            QString name;
            std::optional<QString> pg;
            bool compatible;
            std::optional<QString> error;  // "*" for any non-empty text
        };
        const QString prefix = QStringLiteral("PostgreSQL 恢复 #");
        // The order is by number, highest first: 1000 comes before 900, which a comparison as text
        // would reverse. Tasks whose metadata is refused get a name built from the folder's id and
        // no version, even when the version was readable, as for 900.
        const QList<Expected> expected{
            {"1000", prefix + "1000", {}, false, "the task metadata is not an object"},
            {"900", prefix + "900", {}, false, "task_version_mismatch: 14"},
            {"800", prefix + "800", {}, false, "*"},
            {"700", prefix + "700", {}, false, "*"},
            {"600", prefix + "600", {}, false, "*"},
            {"500", prefix + "500", {}, false, "legacy_task_version_missing"},
            {"400", "n", "16", false, "failed_task_without_preview"},
            {"300", prefix + "300", "16", true, {}},
            {"210", "n", "16", false, "cancelled_task_unavailable"},
            {"200", "n", "16", false, "cancelled_task_unavailable"},
            {"100", "Alpha", "16", true, {}},
        };
        QCOMPARE(listed.size(), expected.size() + 2);
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const HistoryTaskInfo& got = listed[i];
            const Expected& want = expected[i];
            QCOMPARE(got.taskId, want.id);
            QCOMPARE(got.path, dbOf(want.id));
            QCOMPARE(got.taskName, want.name);
            QCOMPARE(got.pgVersion, want.pg);
            QCOMPARE(got.versionCompatible, want.compatible);
            // For damaged JSON, bad UTF-8 and a wrong value type the test asks just for some text,
            // so that the exact wording of the reader may change.
            if (want.error == u"*") {
                QVERIFY2(got.versionError && !got.versionError->isEmpty(), qPrintable(got.taskId));
            } else {
                QCOMPARE(got.versionError, want.error);
            }
        }
        // Ids that are not positive numbers count as 0, after every positive one.
        QCOMPARE((QSet<QString>{listed[11].taskId, listed[12].taskId}),
                 (QSet<QString>{"abc", "-5"}));
        QVERIFY(listed[12].versionCompatible);
        QCOMPARE(listed[0].toMap().value("version_error").toString(),
                 QStringLiteral("the task metadata is not an object"));
        QVERIFY(listed[10].toMap().value("version_error").isNull());

        // Sizes, times and digests must be the same as before: a listing must not repair or
        // rewrite metadata, not even for the damaged tasks.
        QCOMPARE(snapshot(tasks_), before);
        FakeScript script;
        QCOMPARE(script->taskCalls(), 0);
    }

    // A metadata file that is not a small regular file. The listing runs in a probe child with
    // a deadline and a capped address space: an open of a FIFO blocks and /dev/zero never
    // ends. Each row: the listing returns, that task is listed not compatible with the
    // reader's text and the others as they are, opening it is a state error with that text,
    // and nothing under tasks/ (nor a link's target) changes.
    void metadataThatIsNoSmallRegularFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");  // empty: read and compatible
        QTest::newRow("FIFO") << "fifo"
                              << "Not a regular file";
        QTest::newRow("link to /dev/zero") << "zero"
                                           << "Not a regular file";
        QTest::newRow("link to an outside file") << "outside"
                                                 << "Not a regular file";
        QTest::newRow("folder") << "folder"
                                << "Not a regular file";
        QTest::newRow("sparse, one byte over 16 MiB") << "over"
                                                      << "File is larger than 16 MiB";
        QTest::newRow("exactly 16 MiB is read") << "limit"
                                                << "";
    }
    void metadataThatIsNoSmallRegularFile() {
        QFETCH(QString, kind);
        QFETCH(QString, text);
        constexpr qint64 kLimit = 16 << 20;
        // Tasks 1 and 3 are intact neighbours in the sort order, one on each side of task 2. They
        // show that the bad entry neither ends the listing nor alters the others.
        makeTask("1", metaBytes("1", "finished"));
        makeTask("3", metaBytes("3", "finished"));
        makeTask("2", std::nullopt);
        const QString meta = tasks_ + "/2/tessivo_meta.json";
        const QString outside = temp_.filePath("outside_meta.json");
        // The target holds valid metadata for task 2, so the refusal in the "outside" row comes
        // from the link itself and not from what it leads to.
        writeFile(outside, metaBytes("2", "finished"));
        if (kind == u"fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(meta).constData(), 0644), 0);
        } else if (kind == u"zero") {
            QVERIFY(QFile::link("/dev/zero", meta));
        } else if (kind == u"outside") {
            QVERIFY(QFile::link(outside, meta));
        } else if (kind == u"folder") {
            QVERIFY(QDir().mkpath(meta));
        } else {
            // Valid metadata padded with blanks: one byte more than the limit, or exactly it.
            QByteArray padded = metaBytes("2", "finished");
            // The total is kLimit or kLimit + 1 bytes. JSON allows blanks after the value, so the
            // content stays valid and size alone decides between the two rows.
            padded.append(QByteArray(kLimit - padded.size() + (kind == u"over" ? 1 : 0), ' '));
            writeFile(meta, padded);
        }
        const QStringList before = snapshot(tasks_);
        // The outside file is not below tasks/, so the snapshot does not cover it; its time and
        // content are compared separately.
        const QString outsideBefore = QFileInfo(outside).lastModified().toString(Qt::ISODateWithMs);

        // A task that opens rewrites its metadata, so only the refused one is opened.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child is a process of its own and finds the test's tasks through this variable.
        env.insert("VARNHOLT_WORK_ROOT", root_);
        QStringList args{"history"};
        if (!text.isEmpty()) args.append(dbOf("2"));
        const varnholt::test::ProbeOutcome run =
            varnholt::test::runProbeChild(VARNHOLT_UI_BIN_FAKE_PARTIAL "/ui_probe", args, env);
        QVERIFY2(run.finished, "the listing did not return");
        QVERIFY2(run.exitCode == 0, qPrintable(run.output + run.errors));
        // One line per task, highest id first: the id, 1 or 0 for compatible, and the error text
        // or a dash. In the refused rows a final line gives the message of the attempt to open
        // task 2.
        const QString expected =
            text.isEmpty() ? "3|1|-\n2|1|-\n1|1|-\n"
                           : "3|1|-\n2|0|" + text + "\n1|1|-\nopen: Bad state: " + text + "\n";
        QCOMPARE(run.output, expected);

        QCOMPARE(snapshot(tasks_), before);
        QCOMPARE(readFile(outside), metaBytes("2", "finished"));
        QCOMPARE(QFileInfo(outside).lastModified().toString(Qt::ISODateWithMs), outsideBefore);
    }

    void cancelledTaskOfThisRunIsDisposedOnce() {
        // The task exists twice, as a folder on disk and as a record in the session store. The
        // record is what makes it a task of this run.
        makeTask("77", metaBytes("77", "cancelled"));
        TaskSessionFields fields =
            TaskSession::fromJson(QJsonDocument::fromJson(metaBytes("77", "cancelled")).object())
                .fields();
        blockingWait(service().sessionStore()->save(TaskSession(fields)));
        // The deletion is held back: a listing while the record is gone and the folder is still
        // there must not offer the task either.
        auto release = std::make_shared<std::atomic<bool>>(false);
        TaskSessionStore::installTreeRemover([release](const QString& folder) {
            while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            removeTreeIfExists(folder);
        });
        // This listing both hides the cancelled task and starts its disposal in the background.
        QVERIFY(blockingWait(service().listHistoryTasks()).isEmpty());
        // Events are processed while waiting, since the disposal may need the test's event loop to
        // go on. The loop ends when the record is gone, with the folder still held back by the
        // remover.
        while (service().sessionStore()->find("77")) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QVERIFY(QFileInfo::exists(tasks_ + "/77"));
        QVERIFY(blockingWait(service().listHistoryTasks()).isEmpty());
        // Has to come before awaitPendingWork(): the remover spins until the flag is set, so
        // waiting first would not end.
        release->store(true);
        blockingWait(service().awaitPendingWork());
        QVERIFY(!QFileInfo::exists(tasks_ + "/77"));
        // A single release of handle 77 shows that the second listing did not start another
        // disposal.
        QCOMPARE(FakeScript()->releaseIds, std::vector<int64_t>{77});
        TaskSessionStore::installTreeRemover(nullptr);
    }

    void openRefusals() {
        makeTask("500", std::nullopt);
        makeTask("200", metaBytes("200", "CANCELLED"));
        QByteArray oldMajor = metaBytes("900", "finished");
        oldMajor.replace("\"pg_version\":\"16\"", "\"pg_version\":\"14\"");
        makeTask("900", oldMajor);
        makeTask("600", "{\"id\":");
        struct Case {
            QString id;
            QString text;
        };
        const QList<Case> cases{{"500", "Bad state: legacy_task_version_missing"},
                                {"200", "Bad state: cancelled_task_unavailable"},
                                {"900", "Bad state: task_version_mismatch: 14"}};
        for (const Case& c : cases) QCOMPARE(openFailure(dbOf(c.id)), c.text);
        // The rest of the message is the JSON reader's own text, so just the prefix is compared.
        QVERIFY(openFailure(dbOf("600")).startsWith("Bad state: "));
        // A path without a task file is no error: the result is empty, in contrast to the
        // exceptions for tasks that exist but cannot be used.
        QVERIFY(!blockingWait(service().openHistoryTask(tasks_ + "/404/task.db")));
        // No refused open may leave a record behind, or the task would look like one of this run.
        QCOMPARE(service().sessionStore()->sessions().size(), 0);
    }

    void openSettlesAndUpdatesTheRecord() {
        struct Case {
            QString id;
            QString metaStatus;
            std::deque<int32_t> statuses;
            std::optional<std::string> pairReport;
            QString settled;
            QString type, mode;
            int pauses;  // 200 ms pauses of the settle wait
        };
        // In the first case two polls report 1 and the third reports 2, hence two pauses. In the
        // last case the status stays at 3: after 59 pauses of 200 ms, about 11.8 seconds, the wait
        // gives up and the open still succeeds as recovering.
        const QList<Case> cases{
            {"10",
             "awaiting_selection",
             {1, 1, 2},
             {},
             "awaiting_selection",
             "recovery",
             "standard",
             2},
            {"11",
             "finished",
             {5},
             R"({"mode":"explicit_heap_pair"})",
             "finished",
             "recovery",
             "explicit_heap_pair",
             0},
            {"12", "running", {8}, {}, "scan_ready", "scan", "scan_v2", 0},
            {"13", "recovering", {3}, {}, "recovering", "recovery", "standard", 59},
        };
        for (const Case& c : cases) {
            // The metadata says recovery and standard for each case, with an empty name. A
            // different type or mode in the record, such as scan and scan_v2 for task 12, must
            // therefore come from the engine's answers.
            makeTask(c.id, metaBytes(c.id, c.metaStatus, ""));
            {
                // The block ends the script object's life before the open starts. The attach
                // answer is keyed by the task's folder, not by its task.db, and uses the id as the
                // handle.
                FakeScript script;
                script->attachAnswers[(tasks_ + "/" + c.id).toStdString()] = c.id.toLongLong();
                script->tasks[c.id.toLongLong()].statuses = c.statuses;
                script->pairReport = c.pairReport;
            }
            // The cases share one clock, so earlier pauses are dropped; otherwise the counts would
            // add up.
            timing_->pauses.clear();
            const std::optional<QVariantMap> opened =
                blockingWait(RecoveryApi(service()).openHistoryTask(dbOf(c.id)));
            QVERIFY(opened);
            QCOMPARE(*opened, (QVariantMap{{"id", c.id},
                                           {"session_id", c.id},
                                           {"name", QStringLiteral("历史恢复 #") + c.id},
                                           {"status", c.settled},
                                           {"restored", true}}));
            QCOMPARE(int(timing_->pausesOf(200).size()), c.pauses);
            const TaskSession record = *service().sessionStore()->find(c.id);
            QCOMPARE(record.type(), c.type);
            QCOMPARE(record.mode(), c.mode);
            QCOMPARE(record.sourceDbPath(), dbOf(c.id));
            // The metadata file is written in the background, so reading it before this wait could
            // still show the old mode.
            blockingWait(service().awaitPendingWork());
            QCOMPARE(metaOf(c.id).value("mode").toString(), c.mode);
            QVERIFY(service().attachedTaskIds().contains(c.id));
        }
    }

    void openOfAHeldTaskKeepsItsRecord() {
        makeTask("20", metaBytes("20", "finished", "from file"));
        TaskSessionFields fields =
            TaskSession::fromJson(
                QJsonDocument::fromJson(metaBytes("20", "finished", "mine")).object())
                .fields();
        // The record differs from the file in both name and source path, so the checks below can
        // tell which of the two was used. The record has to win, since it may hold changes of this
        // run.
        fields.sourceDbPath = "/elsewhere/task.db";
        blockingWait(service().sessionStore()->save(TaskSession(fields)));
        {
            FakeScript script;
            script->attachAnswers[(tasks_ + "/20").toStdString()] = 20;
            script->tasks[20].statuses = {5};
        }
        const std::optional<QVariantMap> opened =
            blockingWait(service().openHistoryTask(dbOf("20")));
        QCOMPARE(opened->value("name").toString(), QStringLiteral("mine"));
        QCOMPARE(service().sessionStore()->find("20")->sourceDbPath(),
                 QStringLiteral("/elsewhere/task.db"));
    }

    void refusedAttachDuringOpenDeletesNothing() {
        // No attach answer is scripted for this task, so the fake refuses the attach. The caller
        // sees failed, but neither the file nor the record takes that status over: a refused
        // attach says nothing about the finished data.
        makeTask("30", metaBytes("30", "finished"));
        const std::optional<QVariantMap> opened =
            blockingWait(service().openHistoryTask(dbOf("30")));
        QCOMPARE(opened->value("status").toString(), QStringLiteral("failed"));
        blockingWait(service().awaitPendingWork());
        QVERIFY(QFileInfo::exists(dbOf("30")));
        QCOMPARE(metaOf("30").value("status").toString(), QStringLiteral("finished"));
        QCOMPARE(service().sessionStore()->find("30")->status(), QStringLiteral("finished"));
        QVERIFY(FakeScript()->releaseIds.empty());
    }

    void deleteRemovesOnceAndOnlyTaskFolders() {
        makeTask("40", metaBytes("40", "failed"));
        const QString outside = temp_.filePath("precious");
        writeFile(outside + "/task.db", "mine");
        QVERIFY(blockingWait(service().deleteHistoryTask(dbOf("40"))));
        QVERIFY(!QFileInfo::exists(tasks_ + "/40"));
        // The second delete returns false because the folder is gone, yet it releases the handle
        // again, which accounts for the two entries of 40 below.
        QVERIFY(!blockingWait(service().deleteHistoryTask(dbOf("40"))));
        QCOMPARE(FakeScript()->releaseIds, (std::vector<int64_t>{40, 40}));
        // Each path ends in task.db but does not name a folder directly below tasks/: one lies
        // outside the root, one climbs above tasks/, one is tasks/ itself, and the last resolves
        // to x beside it. Taking the parent folder unchecked would delete that folder.
        for (const QString& path : {outside + "/task.db", tasks_ + "/../task.db",
                                    tasks_ + "/task.db", tasks_ + "/40/../../x/task.db"}) {
            bool refused = false;
            try {
                blockingWait(service().deleteHistoryTask(path));
            } catch (const StateError&) {
                refused = true;
            }
            QVERIFY2(refused, qPrintable(path));
        }
        // The refusals must come before anything is removed, so the outside file and the tasks
        // folder are both still there.
        QCOMPARE(readFile(outside + "/task.db"), QByteArray("mine"));
        QVERIFY(QFileInfo::exists(tasks_));
    }

    // The work root of the local application data folder and of the fallback is used as it
    // is, not normalised: a listed path deletes its task whatever the root's form, while paths
    // that leave the root's tasks folder stay refused.
    void deleteUnderEveryFormOfTheWorkRoot_data() {
        QTest::addColumn<QString>("form");
        QTest::newRow("plain") << "plain";
        QTest::newRow("fallback <cwd>/../log") << "fallback";
        QTest::newRow("doubled separator") << "doubled";
        QTest::newRow("dot segment") << "dot";
    }
    void deleteUnderEveryFormOfTheWorkRoot() {
        QFETCH(QString, form);
        const QString t = temp_.path() + "/forms_" + form;
        const QString cwd = t + "/cwd";
        QVERIFY(QDir().mkpath(cwd));
        // Holds the value for LOCALAPPDATA and stays empty for the plain and fallback rows. With
        // all four variables unset, the root falls back to a log folder beside the current one.
        std::optional<QByteArray> local;
        if (form == u"doubled") local = (t + "/x//y").toUtf8();
        if (form == u"dot") local = (t + "/x/./y").toUtf8();
        varnholt::test::ScopedEnv a(
            "VARNHOLT_WORK_ROOT",
            form == u"plain" ? std::optional((t + "/root").toUtf8()) : std::nullopt);
        varnholt::test::ScopedEnv b("LOCALAPPDATA", local);
        varnholt::test::ScopedEnv c("XDG_DATA_HOME", std::nullopt);
        varnholt::test::ScopedEnv d("HOME", std::nullopt);
        // Records the current folder before it is changed and restores it in the destructor, so
        // that an early return from a failed check does not leave later tests in this folder.
        struct CurrentFolder {
            QString before = QDir::currentPath();
            ~CurrentFolder() { QDir::setCurrent(before); }
        } restore;
        QVERIFY(QDir::setCurrent(cwd));
        // Checked again because the root now comes from other variables or from the current
        // folder, not from the value that init() set.
        varnholt::test::requireWorkRootInside(temp_.path());
        // The service was initialised with the root of init(); a second call makes it take up the
        // changed environment.
        blockingWait(service().initialize());
        const QString root = *service().workRoot();
        // The doubled separator, the dot segment and the "/../" are expected unchanged. A cleaned
        // root would no longer be the text that the listed paths begin with.
        const QString expectedRoot = form == u"plain"      ? t + "/root"
                                     : form == u"fallback" ? cwd + "/../log"
                                                           : QString(*local) + "/Varnholt";
        QCOMPARE(root, expectedRoot);

        writeFile(root + "/tasks/7/task.db", "db");
        writeFile(root + "/tasks/7/tessivo_meta.json", metaBytes("7", "finished"));
        // Has the same id and the same tasks/7 ending under a different root, so a check of the
        // last path parts alone would wrongly accept it.
        const QString other = temp_.path() + "/forms_other_" + form + "/tasks/7";
        writeFile(other + "/task.db", "mine");
        const QList<HistoryTaskInfo> listed = blockingWait(service().listHistoryTasks());
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].path, root + "/tasks/7/task.db");
        for (const QString& path :
             {root + "/tasks/7/../../x/task.db", root + "/tasks/../task.db", other + "/task.db"}) {
            QVERIFY_THROWS_EXCEPTION(StateError, blockingWait(service().deleteHistoryTask(path)));
        }
        QVERIFY(QFileInfo::exists(root + "/tasks/7/task.db"));
        try {
            // The path goes back exactly as it was listed. Comparing a cleaned path with an
            // uncleaned root would refuse it in the fallback, doubled and dot rows.
            QVERIFY(blockingWait(service().deleteHistoryTask(listed[0].path)));
        } catch (const UiError& error) {
            QFAIL(qPrintable(error.textForm()));
        }
        QVERIFY(!QFileInfo::exists(root + "/tasks/7"));
        QVERIFY(QFileInfo::exists(root + "/tasks"));
        QCOMPARE(readFile(other + "/task.db"), QByteArray("mine"));
    }

    void deleteOfATaskOfThisRunGoesThroughTheTaskDelete() {
        makeTask("50", metaBytes("50", "finished"));
        // Saving the record turns the task into one of this run, so the delete has to remove the
        // record along with the folder. A record left behind would point to a task whose files are
        // gone.
        blockingWait(service().sessionStore()->save(
            TaskSession::fromJson(QJsonDocument::fromJson(metaBytes("50", "finished")).object())));
        QVERIFY(blockingWait(service().deleteHistoryTask(dbOf("50"))));
        QVERIFY(!QFileInfo::exists(tasks_ + "/50"));
        QVERIFY(!service().sessionStore()->find("50"));
    }
};

QTEST_GUILESS_MAIN(HistoryTasksTest)
#include "history_tasks_test.moc"

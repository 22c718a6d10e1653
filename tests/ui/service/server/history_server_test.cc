// Past tasks across processes on the real engine: a first process leaves a finished pair task
// and a task waiting for its selection under a work root and exits; copies of its folders are
// edited into every kind the listing meets. A second process lists them as expected without
// changing a byte under tasks/, deletes one, and reopens both through the engine's attach.
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

using namespace varnholt::ui;

namespace {

// One application object per process, created on first use and not destroyed. Qt keeps references
// to argc and argv, so they are static and outlive the call.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "history_server_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    return *application;
}

// An unreadable file gives a marker instead of empty bytes, so it can't pass for an empty file.
// For ids.txt the marker has no space, splits into one part and fails the check for two ids.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// Creates the parent folders first. A failed ASSERT returns from this helper only: the failure is
// recorded, but the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Polls until the task waits for a selection (2) or reaches 5 or above, where a finished task
// stands. 2400 rounds of 50 ms allow about two minutes; after that the last state seen is returned
// and the caller's comparison fails.
qint32 settle(EngineBridge& bridge, qint64 id) {
    qint32 state = 0;
    for (int i = 0; i < 2400; ++i) {
        state = bridge.getStatus(id);
        if (state == 2 || state >= 5) break;
        QThread::msleep(50);
    }
    return state;
}

// The oracle folder lies beside the cluster's data folder. Its files.tsv has the relation name in
// the first column and the path relative to the data folder in the second. An unknown name gives
// an empty path, and the copy made from it then fails.
QString relationPath(const QString& cluster, const QString& relname) {
    const QString data = varnholt::test::fixtureClusterData(cluster);
    const QByteArray tsv = readFile(QFileInfo(data).path() + "/oracle/files.tsv");
    for (const QByteArray& line : tsv.split('\n')) {
        const QList<QByteArray> cells = line.split('\t');
        if (cells.size() >= 2 && cells[0] == relname.toUtf8()) {
            return data + "/" + QString::fromUtf8(cells[1]);
        }
    }
    return {};
}

// `find -printf '%p %s %T@'` and `sha256sum` of everything below the folder.
QString snapshot(const QString& folder) {
    // The modification times reveal a file rewritten with the same bytes, and the hashes reveal
    // changed content. Folders are listed too, so an added or removed entry shows. Sorting is
    // needed because find promises no order, and the wait has no limit because hashing may take
    // longer than the default 30 seconds.
    QProcess shell;
    shell.start("sh", {"-c",
                       "cd \"$1\" && find . -printf '%p %s %T@\\n' | sort && "
                       "find . -type f -exec sha256sum {} + | sort",
                       "sh", folder});
    shell.waitForFinished(-1);
    return QString::fromUtf8(shell.readAllStandardOutput());
}

// Matches the compact form without a space after the colon: "status":"finished" becomes
// "status":"failed". If nothing matches, the bytes come back with the old status.
QByteArray withStatus(QByteArray meta, const QByteArray& status) {
    const QRegularExpression field(QStringLiteral("\"status\":\"[^\"]*\""));
    return QString::fromUtf8(meta).replace(field, "\"status\":\"" + status + "\"").toUtf8();
}

}  // namespace

// The first process: run only as the child of the test below.
TEST(HistoryServer, FirstProcess) {
    // The variable is both the switch and the folder to work in. In a plain run of the whole
    // binary it is unset and this test skips.
    const QByteArray folder = qgetenv("VARNHOLT_HISTORY_FIRST");
    if (folder.isEmpty()) GTEST_SKIP() << "the child of PastTasksOfAnotherProcess";
    app();
    RecoveryService& service = RecoveryService::instance();
    blockingWait(service.initialize());
    const QString inputs = QString::fromUtf8(folder) + "/inputs";
    ASSERT_TRUE(QDir().mkpath(inputs));
    // The task works on copies below the temporary folder, so the fixture clusters aren't its
    // input paths. The heap file and its CREATE TABLE text come from two different fixtures.
    ASSERT_TRUE(QFile::copy(relationPath("pair_road", "typed"), inputs + "/typed_heap"));
    ASSERT_TRUE(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            inputs + "/typed.sql"));
    const QString finished = blockingWait(RecoveryApi(service).createPairTask(
        inputs + "/typed.sql", inputs + "/typed_heap", "16", "", "finished one"));
    // 5 is the finished state; settle also returns for 2 and for higher states, so the exact value
    // has to be checked.
    ASSERT_EQ(settle(service.bridge(), finished.toLongLong()), 5);
    blockingWait(service.getTaskProgress(finished));  // records "finished"
    // Its tables and first page as this process sees them.
    const std::optional<TaskListEntry> entry =
        blockingWait(RecoveryApi(service).getTask(finished, true));
    ASSERT_TRUE(entry && !entry->databases.isEmpty() && !entry->databases[0].tables.isEmpty());
    const QString table = entry->databases[0].tables[0].uiTableId;
    const PreviewPage page = blockingWait(RecoveryApi(service).previewPage(table, "t"));
    QStringList columns;
    for (const PreviewColumn& column : page.columns) columns.append(column.name);
    // Three lines without a final newline: table id, column names joined by commas, row count. The
    // second process splits them and expects the same page after reopening the task.
    writeFile(
        QString::fromUtf8(folder) + "/first_page.txt",
        (table + "\n" + columns.join(',') + "\n" + QString::number(page.rows.size())).toUtf8());

    ASSERT_TRUE(varnholt::test::copyCluster("main_road", QString::fromUtf8(folder) + "/main_road"));
    const QString waiting = blockingWait(RecoveryApi(service).createRecoveryTask(
        QStringList{QString::fromUtf8(folder) + "/main_road"}, "16", "", "waiting one"));
    // A cluster task stops at 2 until tables are selected. No selection is made, so it is left in
    // that state for the second process.
    ASSERT_EQ(settle(service.bridge(), waiting.toLongLong()), 2);
    blockingWait(service.getTaskProgress(waiting));  // records "awaiting_selection"
    // Pending work is awaited before the ids are written and the process shuts down, as the parent
    // reads the status files right after the exit.
    blockingWait(service.awaitPendingWork());
    writeFile(QString::fromUtf8(folder) + "/ids.txt", (finished + " " + waiting).toUtf8());
    blockingWait(RecoveryApi(service).shutdown());
}

TEST(HistoryServer, PastTasksOfAnotherProcess) {
    // Keeps the child from starting a child of its own, should this test ever be selected there.
    if (!qgetenv("VARNHOLT_HISTORY_FIRST").isEmpty()) GTEST_SKIP() << "the child's own run";
    app();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = temp.path() + "/root";
    const QString tasks = root + "/tasks";
    // Set before the child's environment is copied and before the service below starts, so both
    // processes use the same work root.
    qputenv("VARNHOLT_WORK_ROOT", root.toUtf8());
    qunsetenv("VARNHOLT_DLL_PATH");
    varnholt::test::requireWorkRootInside(temp.path());

    QProcess first;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Goes into the child's copy of the environment, so this process doesn't see it and its own
    // check above still holds.
    environment.insert("VARNHOLT_HISTORY_FIRST", temp.path());
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=HistoryServer.FirstProcess"});
    // Ten minutes leave room for both waits in the child, each up to about two minutes, besides
    // its other work.
    ASSERT_TRUE(first.waitForFinished(600000));
    const QByteArray childOutput = first.readAll();
    ASSERT_EQ(first.exitCode(), 0) << childOutput.toStdString();
    // A skipped test also exits with 0, so the exit code alone wouldn't show that the first
    // process did its work.
    ASSERT_FALSE(childOutput.contains("SKIPPED")) << childOutput.toStdString();
    const QStringList ids = QString::fromUtf8(readFile(temp.path() + "/ids.txt")).split(' ');
    ASSERT_EQ(ids.size(), 2);
    const QString finished = ids[0];
    const QString waiting = ids[1];
    const QByteArray finishedMeta = readFile(tasks + "/" + finished + "/tessivo_meta.json");
    ASSERT_TRUE(finishedMeta.contains("\"status\":\"finished\"")) << finishedMeta.toStdString();
    ASSERT_TRUE(readFile(tasks + "/" + waiting + "/tessivo_meta.json")
                    .contains("\"status\":\"awaiting_selection\""));

    // Copies of the finished task, edited into each kind; a loose file beside them.
    auto copyAs = [&](const QString& id) {
        // The copies keep their times and the original's metadata, including the task name. EXPECT
        // is used because ASSERT can't return from a lambda that yields a value.
        EXPECT_EQ(QProcess::execute("cp", {"-a", tasks + "/" + finished, tasks + "/" + id}), 0);
        return tasks + "/" + id;
    };
    const QString cancelled = copyAs("1"), failedWith = copyAs("2"), failedWithout = copyAs("3"),
                  noMeta = copyAs("4"), torn = copyAs("5"), named = copyAs("copy_a");
    // The capital C is deliberate input: the row for task 1 below still expects it to be treated
    // as cancelled.
    writeFile(cancelled + "/tessivo_meta.json", withStatus(finishedMeta, "Cancelled"));
    writeFile(failedWith + "/tessivo_meta.json", withStatus(finishedMeta, "failed"));
    // Tasks 2 and 3 have the same failed status and differ in their preview folder. With a file in
    // it the task can be opened; without the folder it can't.
    writeFile(failedWith + "/preview/kept.db", "p");
    QDir(failedWithout + "/preview").removeRecursively();
    writeFile(failedWithout + "/tessivo_meta.json", withStatus(finishedMeta, "failed"));
    ASSERT_TRUE(QFile::remove(noMeta + "/tessivo_meta.json"));
    // Half of the JSON text can't be parsed, which is a different case from the absent file of
    // task 4.
    writeFile(torn + "/tessivo_meta.json", finishedMeta.left(finishedMeta.size() / 2));
    // A plain file under tasks/ must not become a row; the size check below would catch it.
    writeFile(tasks + "/loose.txt", "loose");
    // Taken after the last edit, so any later difference comes from starting the service or
    // listing.
    const QString before = snapshot(tasks);

    RecoveryService service;
    blockingWait(service.initialize());
    const QList<HistoryTaskInfo> listed = blockingWait(RecoveryApi(service).listHistoryTasks());
    struct Expected {
        QString id;
        QString name;
        std::optional<QString> pg;
        bool compatible;
        std::optional<QString> error;  // "*": any text
    };
    const QString numbered = QStringLiteral("PostgreSQL 恢复 #");
    // Numeric ids come first, highest to lowest, and copy_a, which isn't a number, comes last.
    // Tasks 5 and 4 have no usable metadata, so their name is built from the id and their version
    // is empty. Rows that can be opened carry no error.
    QList<Expected> expected{
        {waiting, "waiting one", "16", true, {}},
        {finished, "finished one", "16", true, {}},
        {"5", numbered + "5", {}, false, "*"},
        {"4", numbered + "4", {}, false, "legacy_task_version_missing"},
        {"3", "finished one", "16", false, "failed_task_without_preview"},
        {"2", "finished one", "16", true, {}},
        {"1", "finished one", "16", false, "cancelled_task_unavailable"},
        {"copy_a", "finished one", "16", true, {}},
    };
    // The table assumes that the task created later has the higher id; if the ids turn out the
    // other way round, the first two rows change places.
    if (waiting.toLongLong() < finished.toLongLong()) std::swap(expected[0], expected[1]);
    ASSERT_EQ(listed.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id.toStdString());
        EXPECT_EQ(listed[i].taskId, expected[i].id);
        EXPECT_EQ(listed[i].path, tasks + "/" + expected[i].id + "/task.db");
        EXPECT_EQ(listed[i].taskName, expected[i].name);
        EXPECT_EQ(listed[i].pgVersion, expected[i].pg);
        EXPECT_EQ(listed[i].versionCompatible, expected[i].compatible);
        // The wording of the parse error isn't fixed here; it just has to be present and not
        // empty.
        if (expected[i].error == u"*") {
            EXPECT_TRUE(listed[i].versionError && !listed[i].versionError->isEmpty());
        } else {
            EXPECT_EQ(listed[i].versionError, expected[i].error);
        }
    }
    // Must come before the deletion and the reopening below, which may change the folder.
    EXPECT_EQ(snapshot(tasks), before);

    // The caller passes the task.db path, yet the whole task folder goes. Deleting it again
    // returns false instead of throwing.
    EXPECT_TRUE(blockingWait(service.deleteHistoryTask(cancelled + "/task.db")));
    EXPECT_FALSE(QFileInfo::exists(cancelled));
    EXPECT_FALSE(blockingWait(service.deleteHistoryTask(cancelled + "/task.db")));

    const std::optional<QVariantMap> opened =
        blockingWait(RecoveryApi(service).openHistoryTask(tasks + "/" + finished + "/task.db"));
    ASSERT_TRUE(opened);
    // The whole map is compared, so an added key fails too. The id stays the one from the first
    // process, and the session id equals it.
    EXPECT_EQ(*opened, (QVariantMap{{"id", finished},
                                    {"session_id", finished},
                                    {"name", "finished one"},
                                    {"status", "finished"},
                                    {"restored", true}}));
    const QStringList firstPage =
        QString::fromUtf8(readFile(temp.path() + "/first_page.txt")).split('\n');
    ASSERT_EQ(firstPage.size(), 3);
    const std::optional<TaskListEntry> entry =
        blockingWait(RecoveryApi(service).getTask(finished, true));
    ASSERT_TRUE(entry && !entry->databases.isEmpty());
    // The table id was saved by the first process, so this also checks that ids stay valid across
    // a restart and reopening.
    const PreviewPage page = blockingWait(RecoveryApi(service).previewPage(firstPage[0], "t"));
    QStringList columns;
    for (const PreviewColumn& column : page.columns) columns.append(column.name);
    EXPECT_EQ(columns.join(','), firstPage[1]);
    EXPECT_EQ(QString::number(page.rows.size()), firstPage[2]);
    // One table id is passed and one file is expected. The target is outside the work root's tasks
    // folder.
    const QVariantMap exported = blockingWait(RecoveryApi(service).exportTables(
        "structure_and_data", {}, temp.path() + "/save", {firstPage[0]}));
    EXPECT_EQ(exported.value("files").toStringList().size(), 1);
    const std::optional<QVariantMap> reopened =
        blockingWait(RecoveryApi(service).openHistoryTask(tasks + "/" + waiting + "/task.db"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->value("status").toString(), QStringLiteral("awaiting_selection"));
    // Work still pending from the reopened tasks is finished before the service shuts down and the
    // temporary folder is removed.
    blockingWait(service.awaitPendingWork());
    blockingWait(service.shutdownOnce());
}

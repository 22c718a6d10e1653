// Task records and tessivo_meta.json: the exact file, reading rules for every kind of bad
// field, the store's keeping and removal, and that the file is whole at every moment: across
// SIGKILLs of a saving child and under a burst of saves that nobody awaits.
#include "ui/bridge/task_session_store.h"
#include "meta_records.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui_test_env.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <thread>

#include <signal.h>
#include <unistd.h>

using namespace varnholt::ui;
using varnholt::test::readFile;

namespace {

// Ends the whole run on bad input, so a typing mistake in a row cannot pass for a reading error of
// the record.
QJsonObject object(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qFatal("bad test JSON: %s", json.constData());
    return document.object();
}

// Fixed values that the golden file must match, so a change here needs the same change there. The
// name carries quotes and Chinese text to exercise escaping and UTF-8, and the version has blanks
// around it that must be gone from the saved record.
TaskSession goldenRecord() {
    TaskSessionFields fields;
    fields.id = "1735200000123";
    fields.name = QStringLiteral("订单库恢复 \"夜间\"");
    fields.type = "recovery";
    fields.sourcePaths = {"/srv/pg/data", "/srv/pg/base/16384"};
    fields.pgVersion = " 16 ";
    fields.status = "awaiting_selection";
    fields.selectedTargets = {"16384:public:orders"};
    fields.sourceDbPath = "/r/tasks/1735200000123/task.db";
    fields.nativeTableIds = {
        {"db1/public/orders", "16384:public:orders"},
        {QStringLiteral("db1/public/客户"), QStringLiteral("16384:public:客户")}};
    return TaskSession(fields);
}

}  // namespace

class TaskSessionStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    // Shared by the golden test and the keep-and-remove test. The other tests that write files
    // take sibling folders of their own under temp_.
    QString root_;

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        root_ = temp_.path() + "/root";
        // Set before the guard is called, because the guard checks that the work root lies inside
        // the temporary folder.
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
    }

    void saveWritesTheGoldenFileByteForByte() {
        TaskSessionStore store(root_);
        QCOMPARE(store.tasksDirectory(), root_ + "/tasks");
        QCOMPARE(store.metaFile("1735200000123"), root_ + "/tasks/1735200000123/tessivo_meta.json");
        blockingWait(store.save(goldenRecord()));
        // Compared as bytes and not as parsed JSON, so key order, spacing, escapes and the end of
        // the file all count.
        QCOMPARE(readFile(store.metaFile("1735200000123")),
                 readFile(VARNHOLT_UI_TEST_SOURCE "/golden/tessivo_meta.json"));
        // Read back: an equal record, and no error.
        const TaskSession back =
            TaskSession::fromJson(object(readFile(store.metaFile("1735200000123"))));
        QVERIFY(back == goldenRecord());
        QVERIFY(!back.error());
        // The record was built with " 16 ", so this shows the trimming and not just a round trip.
        QCOMPARE(back.pgVersion(), QString("16"));
    }

    // Blanks around a version are allowed, tabs included, but the rest must be exactly 15 or 16:
    // "16.0" is refused although it is the same number.
    void buildingRefusesAnUnsupportedVersion_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("16") << "16" << true;
        QTest::newRow("15 with blanks") << " 15\t" << true;
        QTest::newRow("14") << "14" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("16.0") << "16.0" << false;
    }
    // One body serves both outcomes: a record that gets built must be from an accepted row, and an
    // exception must be from a refused one.
    void buildingRefusesAnUnsupportedVersion() {
        QFETCH(QString, version);
        QFETCH(bool, accepted);
        TaskSessionFields fields;
        fields.pgVersion = version;
        try {
            TaskSession record(fields);
            QVERIFY(accepted);
            QCOMPARE(record.pgVersion(), version.trimmed());
        } catch (const ArgumentError& error) {
            QVERIFY(!accepted);
            // The message ends with the version as given, so the empty row expects it to end right
            // after "required: ".
            QCOMPARE(error.textForm(),
                     "Invalid argument (pgVersion): unsupported_pg_major: PostgreSQL 15 or 16 is "
                     "required: " +
                         version);
        }
    }

    // Each row: the file's JSON, then either the error text form or a check of the record read.
    void readingRules_data() {
        // An empty error means the JSON must be readable; field then picks the part of the record
        // to look at and value is its expected text. In rows with an error the last two columns
        // stay empty and unused.
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // Missing, null and blank all count as no version and share one error, apart from the
        // mismatch error for a version that is present but not supported.
        QTest::newRow("version missing")
            << QByteArray("{\"id\":\"1\"}") << "FormatException: legacy_task_version_missing"
            << ""
            << "";
        QTest::newRow("version null")
            << QByteArray("{\"pg_version\":null}") << "FormatException: legacy_task_version_missing"
            << ""
            << "";
        QTest::newRow("version blank") << QByteArray("{\"pg_version\":\"  \"}")
                                       << "FormatException: legacy_task_version_missing"
                                       << ""
                                       << "";
        // A JSON number is accepted and turned into text, so 16 and "16" read alike.
        QTest::newRow("version number 16") << QByteArray("{\"pg_version\":16}") << ""
                                           << "pg_version"
                                           << "16";
        QTest::newRow("version with blanks") << QByteArray("{\"pg_version\":\" 15 \"}") << ""
                                             << "pg_version"
                                             << "15";
        QTest::newRow("version number 14")
            << QByteArray("{\"pg_version\":14}") << "FormatException: task_version_mismatch: 14"
            << ""
            << "";
        // The comparison trims but the message does not, hence two blanks before the 14 and one
        // after it.
        QTest::newRow("mismatch keeps the stored text")
            << QByteArray("{\"pg_version\":\" 14 \"}")
            << "FormatException: task_version_mismatch:  14 "
            << ""
            << "";
        // A wrong JSON type in the version is a mismatch and not a TypeError, unlike in the other
        // text fields below.
        QTest::newRow("version boolean")
            << QByteArray("{\"pg_version\":true}") << "FormatException: task_version_mismatch: true"
            << ""
            << "";
        // A list where an object belongs reads as an empty map without an error. source_paths is
        // stricter: a string there raises a TypeError.
        QTest::newRow("native ids as a list")
            << QByteArray("{\"pg_version\":\"16\",\"native_table_ids\":[\"a\"]}") << ""
            << "native_table_ids"
            << "";
        // Values of other types become text: whole numbers without a decimal point, so 16384 stays
        // "16384", and 2.5 keeps its fraction.
        QTest::newRow("native ids with numbers and booleans")
            << QByteArray(
                   "{\"pg_version\":\"16\",\"native_table_ids\":{\"a\":16384,\"b\":true,\"c\":2.5}"
                   "}")
            << ""
            << "native_table_ids"
            << "a=16384,b=true,c=2.5";
        QTest::newRow("source paths missing") << QByteArray("{\"pg_version\":\"16\"}") << ""
                                              << "source_paths"
                                              << "";
        // Elements that are no strings are kept in text form and not dropped, so null becomes the
        // path "null" and the list keeps its length.
        QTest::newRow("source paths in text form")
            << QByteArray("{\"pg_version\":\"16\",\"source_paths\":[\"/a\",7,null]}") << ""
            << "source_paths"
            << "/a,7,null";
        // The seven parts are joined with bars in the order id, type, mode, encoding, status,
        // error and database path. The leading and trailing bars stand next to the empty id and
        // the empty path, and an error of null reads as no error.
        QTest::newRow("defaults") << QByteArray("{\"pg_version\":\"16\",\"error\":null}") << ""
                                  << "defaults"
                                  << "|recovery|standard|UTF-8|running|no error|";
        QTest::newRow("id a number") << QByteArray("{\"id\":5,\"pg_version\":\"16\"}")
                                     << "TypeError: \"id\" must be a string or null, found number"
                                     << ""
                                     << "";
        QTest::newRow("status a list")
            << QByteArray("{\"pg_version\":\"16\",\"status\":[]}")
            << "TypeError: \"status\" must be a string or null, found array"
            << ""
            << "";
        QTest::newRow("source paths a string")
            << QByteArray("{\"pg_version\":\"16\",\"source_paths\":\"/a\"}")
            << "TypeError: \"source_paths\" must be an array or null, found string"
            << ""
            << "";
        // This JSON has no version either, yet the error is about the name: the type of name is
        // checked before the version is. Swapping the two checks would change which error a doubly
        // bad file reports.
        QTest::newRow("type error before the version")
            << QByteArray("{\"name\":false}")
            << "TypeError: \"name\" must be a string or null, found bool"
            << ""
            << "";
        QTest::newRow("error a number")
            << QByteArray("{\"pg_version\":\"16\",\"error\":3}")
            << "TypeError: \"error\" must be a string or null, found number"
            << ""
            << "";
    }
    void readingRules() {
        QFETCH(QByteArray, json);
        QFETCH(QString, error);
        QFETCH(QString, field);
        QFETCH(QString, value);
        try {
            const TaskSession record = TaskSession::fromJson(object(json));
            // In a row that expects an error this fails and leaves the test, so the comparison
            // below runs just for readable rows.
            QVERIFY2(error.isEmpty(), "read without the expected error");
            QString got;
            if (field == "pg_version") got = record.pgVersion();
            if (field == "source_paths") got = record.sourcePaths().join(',');
            if (field == "native_table_ids") {
                QStringList pairs;
                // The expected text lists a, b, c, so the order in which the map is walked is part
                // of the check.
                for (const auto& [k, v] : record.nativeTableIds()) pairs.append(k + "=" + v);
                got = pairs.join(',');
            }
            if (field == "defaults") {
                got =
                    QStringList{record.id(),          record.type(),
                                record.mode(),        record.sourceEncoding(),
                                record.status(),      record.error() ? *record.error() : "no error",
                                record.sourceDbPath()}
                        .join('|');
            }
            QCOMPARE(got, value);
        } catch (const UiError& raised) {
            // Format and type errors are both caught through their common base and told apart by
            // the start of their text. An exception in a row that expects none fails here too,
            // because error is then empty.
            QCOMPARE(raised.textForm(), error);
        }
    }

    void storeKeepsOneEntryPerTaskAndRemoves() {
        TaskSessionStore store(root_);
        TaskSession first = varnholt::test::smallRecord(root_);
        // The second record is a copy that differs in its id alone, so the id is what makes it a
        // separate entry.
        TaskSessionFields otherFields = first.fields();
        otherFields.id = "2";
        blockingWait(store.save(first));
        blockingWait(store.save(TaskSession(otherFields)));
        first.setStatus("finished");
        blockingWait(store.save(first));
        const QList<TaskSession> records = sessionsOf(store);
        // Two and not three, although the golden test left a task folder under the same root: a
        // new store holds what was saved through it and does not pick up files from disk.
        QCOMPARE(records.size(), 2);
        QCOMPARE(records[0].id(), first.id());  // replaced in its place
        QCOMPARE(records[0].status(), QString("finished"));
        // The second save of the same id must reach the file as well, not just the entry in
        // memory.
        QCOMPARE(readFile(store.metaFile(first.id())), first.toFileBytes());

        blockingWait(store.remove(first.id()));
        QVERIFY(!store.find(first.id()));
        // Removal takes the whole task folder and not just the meta file.
        QVERIFY(!QFileInfo::exists(store.tasksDirectory() + "/" + first.id()));
        blockingWait(store.remove("424242"));  // no folder: forgotten, and success
        blockingWait(store.clear());
        QVERIFY(sessionsOf(store).isEmpty());
        QVERIFY(QFileInfo::exists(store.metaFile("2")));  // clearing touches no file
    }

    // Ids that are not one folder name: metaFile, save and remove refuse each before anything
    // is kept or touched; a name that is no number is a task like any.
    void idsThatAreNotOneFolderNameAreRefused() {
        const QString root = temp_.path() + "/ids";
        varnholt::test::writeFile(root + "/tasks/12/task.db", "db");
        varnholt::test::writeFile(root + "/tasks/tessivo_meta.json.keep", "x");
        // A listing of everything below the root, taken before the store is used. The refusals
        // must leave it unchanged, and so must saving and removing a valid task.
        const QStringList before = varnholt::test::entriesBelow(root);
        TaskSessionStore store(root);
        for (const QString& id : varnholt::test::idsThatAreNoFolderName()) {
            TaskSessionFields fields = varnholt::test::smallRecord(root).fields();
            fields.id = id;
            // True just for a StateError with this exact message. A call that returns normally
            // gives false, and an exception of another type passes through and fails the test.
            auto refused = [](auto&& call) {
                try {
                    call();
                } catch (const StateError& error) {
                    return error.message() == u"Invalid task id.";
                }
                return false;
            };
            QVERIFY2(refused([&] { store.metaFile(id); }), qPrintable(id));
            // The wait is inside the lambda, so a refusal counts whether it is raised by the call
            // or while waiting for the result.
            QVERIFY2(refused([&] { blockingWait(store.save(TaskSession(fields))); }),
                     qPrintable(id));
            // A refused id leaves no entry in memory. That differs from a failed write, after
            // which the record stays in the store.
            QVERIFY(!store.find(id));
            QVERIFY2(refused([&] { blockingWait(store.remove(id)); }), qPrintable(id));
        }
        QVERIFY(sessionsOf(store).isEmpty());
        QCOMPARE(varnholt::test::entriesBelow(root), before);

        TaskSessionFields named = varnholt::test::smallRecord(root).fields();
        named.id = "abc";
        blockingWait(store.save(TaskSession(named)));
        QVERIFY(QFileInfo::exists(root + "/tasks/abc/tessivo_meta.json"));
        blockingWait(store.remove("abc"));
        QVERIFY(!QFileInfo::exists(root + "/tasks/abc"));
        // The folder made for "abc" is gone again and the neighbouring task 12 is untouched.
        QCOMPARE(varnholt::test::entriesBelow(root), before);
    }

    void failedSaveReachesTheCallerAndKeepsTheRecord() {
        const QString blocked = temp_.path() + "/blocked";
        // With a regular file in the place of the root, no folder can be created below it, even by
        // a user whom permission bits do not stop.
        varnholt::test::writeFile(blocked, "a file where the work root's folder should be");
        TaskSessionStore store(blocked);
        try {
            blockingWait(store.save(varnholt::test::smallRecord(blocked)));
            QFAIL("the save succeeded");
        } catch (const FileSystemError& error) {
            // Just the start of the text is compared, up to the tasks folder; the rest of the path
            // and the system's own reason are left open.
            QVERIFY2(error.textForm().startsWith("FileSystemException: Creation failed, path = '" +
                                                 blocked + "/tasks/"),
                     qPrintable(error.textForm()));
        }
        // The record stays available in memory although nothing was written.
        QVERIFY(store.find(varnholt::test::kRecordTaskId));
    }

    // A child that saves in a loop is killed at random moments: the file it leaves always parses
    // as one of the two records.
    void fileIsWholeAfterAKillAtAnyMoment() {
        const QString root = temp_.path() + "/crash";
        // Whole file contents are compared, which is stricter than parsing: a file that mixes both
        // records or lacks its end matches neither.
        const QByteArray records[2] = {varnholt::test::smallRecord(root).toFileBytes(),
                                       varnholt::test::largeRecord(root).toFileBytes()};
        const QString file = TaskSessionStore(root).metaFile(varnholt::test::kRecordTaskId);
        // A fixed seed gives the same row of delays in each run; the exact moment of the kill
        // still varies with scheduling.
        QRandomGenerator random(20261226);
        for (int round = 0; round < 200; ++round) {
            QProcess child;
            child.start(QCoreApplication::applicationDirPath() + "/meta_save_child", {root});
            QVERIFY(child.waitForStarted());
            QVERIFY(child.waitForReadyRead(30000));
            // The child's first line shows that a save has completed, so the file must exist from
            // here on and a missing one counts as a failure.
            QCOMPARE(child.readLine(), QByteArray("saved\n"));
            // Between 0 and 19,999 microseconds, so the kill can fall at different points of the
            // child's saving loop.
            QThread::usleep(random.bounded(20000));
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            // The child must be gone before the file is read; otherwise a save could still replace
            // it. The next round starts on whatever this one left behind.
            QVERIFY(child.waitForFinished(30000));
            const QByteArray content = readFile(file);
            QVERIFY2(content == records[0] || content == records[1],
                     qPrintable(QString("torn after round %1").arg(round)));
        }
    }

    // 1,000 saves that nobody awaits, of two records by turns: a reader never sees a torn file,
    // and the file ends with the last call's record.
    void unawaitedSavesNeverTearAndEndWithTheLast() {
        const QString root = temp_.path() + "/burst";
        const TaskSession records[2] = {varnholt::test::smallRecord(root),
                                        varnholt::test::largeRecord(root)};
        TaskSessionStore store(root);
        const QString file = store.metaFile(varnholt::test::kRecordTaskId);
        std::atomic<bool> stop{false};
        std::atomic<int> reads{0};
        std::atomic<int> torn{0};
        // Runs beside the saves and reads as fast as it can. The counters are atomic because the
        // main thread reads them too.
        std::thread reader([&] {
            while (!stop) {
                const QByteArray content = readFile(file);
                // readFile gives this text for a file that does not exist, which is normal until
                // the first save lands and is not counted as a read.
                if (content == "<missing>") continue;
                ++reads;
                if (content != records[0].toFileBytes() && content != records[1].toFileBytes())
                    ++torn;
            }
        });
        // Even calls save the small record and odd ones the large, so neighbouring saves differ in
        // content and length. Call 999, the last, saves the large one.
        for (int i = 0; i < 1000; ++i) store.save(records[i % 2]);
        const QByteArray last = records[999 % 2].toFileBytes();
        // Polls while running the event loop, so saves that need it can go on. A match may also
        // come from an earlier save of the same record, hence the pause and the second comparison
        // below.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(file) == last, 60000);
        QTest::qWait(200);  // anything still running would change the file now
        stop = true;
        // The reader is joined before the counts are checked, so no read is still under way.
        reader.join();
        QCOMPARE(torn.load(), 0);
        // Without this, a reader that saw just a missing file would pass the torn check with
        // nothing examined.
        QVERIFY(reads.load() > 0);
        QCOMPARE(readFile(file), last);
        // The entry in memory must agree with the file: both hold the last call's record.
        QCOMPARE(store.find(varnholt::test::kRecordTaskId)->status(), records[1].status());
    }
};

// Runs the tests with a core application and no GUI, so no display is needed while the event loop
// is still available.
QTEST_GUILESS_MAIN(TaskSessionStoreTest)
#include "task_session_store_test.moc"

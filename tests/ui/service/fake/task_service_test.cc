// Task creation, table selection and the structure choice on the fake engine: what each
// creation hands the engine field by field, the refusals with their exact texts, the expansion
// of data directories, which inputs are scan-only, the selection handed over (each table once,
// the user's file or NULL), and that failures store and change nothing.
#include "fake/fake_engine_access.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::readFile;
using varnholt::test::writeFile;

namespace {

using Strings = std::vector<std::string>;

// Converts to UTF-8 std::string, keeping order and duplicates, so that a whole list can be
// compared with the paths the fake recorded.
Strings strings(const QStringList& list) {
    Strings out;
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

// The prefix of the id decides the proof kind: "s2b:1" gives "confirmed_candidate_base" and "t1"
// gives "catalog". rescueCandidatesTakeOneStatement gets its special table through this alone, the
// other fields being the same for both.
QJsonObject table(const QString& id, const QString& name) {
    return {{"table_id", id},
            {"name", name},
            {"descriptor_complete", true},
            {"schema_proof_kind", id.startsWith("s2b:") ? "confirmed_candidate_base" : "catalog"},
            {"relation_mapping_source", "catalog"}};
}

// shop: public.orders (t1), sales.orders (t2), public.items (t3); other: public.users (t4).
QByteArray shopDocument(const QString& firstId = "t1") {
    // The order matters to the tests: within shop the tables come as public.orders, public.items,
    // sales.orders, and the expected lists in structureChoice follow that order, not the numbers
    // in the ids. firstId replaces the id of public.orders and leaves the rest of the document as
    // it is.
    QJsonArray databases{
        QJsonObject{
            {"name", "shop"},
            {"oid", 16384},
            {"schemas", QJsonArray{QJsonObject{{"name", "public"},
                                               {"tables", QJsonArray{table(firstId, "orders"),
                                                                     table("t3", "items")}}},
                                   QJsonObject{{"name", "sales"},
                                               {"tables", QJsonArray{table("t2", "orders")}}}}}},
        QJsonObject{
            {"name", "other"},
            {"oid", 16385},
            {"schemas", QJsonArray{QJsonObject{{"name", "public"},
                                               {"tables", QJsonArray{table("t4", "users")}}}}}}};
    return QJsonDocument(QJsonObject{{"databases", databases}}).toJson(QJsonDocument::Compact);
}

// The -f option makes ls print the entries unsorted, in the order the directory yields them, so an
// expected list can be built in that order. It also prints "." and "..", so the caller has to pick
// out the names it wants.
QStringList lsF(const QString& folder) {
    QProcess ls;
    ls.start("ls", {"-f", folder});
    ls.waitForFinished();
    return QString::fromUtf8(ls.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

}  // namespace

// Each test function gets its own service, work root and reset fake from init(), and cleanup()
// takes the service down again. The temporary folder is shared by the whole run, which is why the
// tests put their input files under different names there.
class TaskServiceTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    std::unique_ptr<RecoveryService> service_;
    // A reference into service_, valid between init() and cleanup(), which replaces and releases
    // the object.
    RecoveryService& service() { return *service_; }

    // Turns the outcome of a call into text, so that a refusal can be compared word for word. A
    // call that succeeds gives "<no error>", which makes a missing refusal show up as a mismatch.
    // Exceptions not derived from std::exception pass through.
    QString messageOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& error) {
            return textFormOf(error);
        }
        return "<no error>";
    }
    // A task in the store and held by the engine with this tables document.
    QString addTask(qint64 id, const QByteArray& document, const QString& mode = "standard") {
        const QString text = QString::number(id);
        writeFile(root_ + "/tasks/" + text + "/task.db", "db");
        TaskSessionFields fields;
        fields.id = text;
        fields.name = "t";
        fields.type = "recovery";
        // The mode is a parameter because pairReport needs a task whose stored mode is
        // "explicit_heap_pair" beside a standard one.
        fields.mode = mode;
        fields.pgVersion = "16";
        fields.status = "awaiting_selection";
        fields.sourceDbPath = root_ + "/tasks/" + text + "/task.db";
        // The store is filled directly, without a creation call, so the fake's creation records
        // stay untouched by this helper.
        blockingWait(service().sessionStore()->save(TaskSession(fields)));
        FakeScript script;
        script->tasks[id].statuses = {2};
        script->tasks[id].tablesJson = document.toStdString();
        // The key is the task's folder, not the database file inside it, and must be spelled just
        // as root_ and the id give it.
        script->attachAnswers[(root_ + "/tasks/" + text).toStdString()] = id;
        return text;
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        qunsetenv("VARNHOLT_DLL_PATH");
    }
    void init() {
        // The counter lives across test functions, giving root1, root2 and so on. Tasks saved by
        // one test are therefore not found in the store folder of the next, although both use the
        // same temporary folder.
        static int round = 0;
        root_ = temp_.path() + QString("/root%1").arg(++round);
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        // Checked before the service is created, so no service code runs on a work root outside
        // the temporary folder.
        varnholt::test::requireWorkRootInside(temp_.path());
        varnholt::test::resetFake();
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service().initialize());
        // The second reset comes after initialize(), so that a test starts from a fresh fake and
        // not from what start-up left there. The call counts that refusals() compares depend on
        // this.
        varnholt::test::resetFake();
    }
    void cleanup() {
        // The order counts: background work ends first, then the service shuts down, then it is
        // destroyed.
        blockingWait(service().awaitPendingWork());
        blockingWait(service().shutdownOnce());
        service_.reset();
        // Objects handed to deleteLater() wait for an event loop to delete them. Delivering those
        // events here removes them now, before the next test sets up its own service.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void recoveryInputsExpand() {
        // A data directory with the three parts the expansion is expected to return: base, global
        // and pg_wal.
        const QString d = temp_.filePath("cluster");
        for (const char* part : {"base/1", "global", "pg_wal"})
            QVERIFY(QDir().mkpath(d + "/" + part));
        const QString onlyBase = temp_.filePath("only_base");
        // BASE and base are two separate folders here, which needs a file system that tells upper
        // and lower case apart.
        QVERIFY(QDir().mkpath(onlyBase + "/BASE"));
        QVERIFY(QDir().mkpath(onlyBase + "/base"));
        // Of these four names the first two are expected in the expansion. The third has its
        // suffix in upper case and the last has 23 digits where the others have 24, so both must
        // be left out.
        for (const char* name : {"000000010000000000000001", "000000010000000000000002.partial",
                                 "000000010000000000000003.PARTIAL", "00000001000000000000000"}) {
            writeFile(onlyBase + "/" + name, "w");
        }
        const QString walOnly = temp_.filePath("wal_only");
        writeFile(walOnly + "/000000010000000000000001", "w");
        writeFile(temp_.filePath("loose/16384"), "r");
        // Gathered in directory order, because the expected list for only_base takes the WAL files
        // in the order the listing gives them.
        QStringList walInListing;
        for (const QString& name : lsF(onlyBase)) {
            if (name == "000000010000000000000001" || name == "000000010000000000000002.partial")
                walInListing.append(onlyBase + "/" + name);
        }
        struct Case {
            QStringList paths;
            QString dataFolder;
            QStringList expected;
        };
        // In the first case d stands for its three parts, the separately named d/base is not
        // repeated and the blank path is dropped. The second shows "/./", "//" and a trailing
        // slash being cleaned. The third keeps BASE as spelled, the fourth yields base and then
        // the WAL files. In the last, a folder without base, a missing path and a loose file pass
        // through unchanged.
        const QList<Case> cases{
            {{d, d + "/base", "  "}, d, {d + "/base", d + "/global", d + "/pg_wal"}},
            {{d + "/./base/", d + "//global"}, "", {d + "/base", d + "/global"}},
            {{onlyBase + "/BASE"}, "", {onlyBase + "/BASE"}},
            {{onlyBase}, "", QStringList{onlyBase + "/base"} + walInListing},
            {{walOnly, temp_.filePath("missing"), temp_.filePath("loose/16384")},
             "",
             {walOnly, temp_.filePath("missing"), temp_.filePath("loose/16384")}},
        };
        qint64 id = 100;
        for (const Case& c : cases) {
            {
                // The inner block ends the script object before the service is called. The engine
                // is told which id to answer with, starting at 101, and that id then names the
                // task, its folder and its session.
                FakeScript script;
                script->createAnswer = ++id;
            }
            const QString text = blockingWait(
                RecoveryApi(service()).createRecoveryTask(c.paths, "16", c.dataFolder, "n"));
            QCOMPARE(text, QString::number(id));
            FakeScript script;
            // The record grows with each round of the loop, so back() is the call just made.
            QCOMPARE(script->createPaths.back(), strings(c.expected));
            const auto& params = script->createParams.back();
            // The count is passed separately from the paths and must match the expanded list, not
            // the list the user gave: three paths in the first case both times, but three for one
            // in others such as only_base.
            QCOMPARE(params.pathCount, uint32_t(c.expected.size()));
            QCOMPARE(params.major, 16);
            QCOMPARE(params.kind, 1);
            QVERIFY(params.nullCallback && params.nullUserData);
            const TaskSession session = *service().sessionStore()->find(text);
            // The session stores the expanded paths as well, so what is recorded for the task
            // agrees with what the engine received.
            QCOMPARE(session.sourcePaths(), c.expected);
            QCOMPARE(session.status(), QStringLiteral("running"));
            QCOMPARE(session.type(), QStringLiteral("recovery"));
            QCOMPARE(session.sourceDbPath(), root_ + "/tasks/" + text + "/task.db");
        }
    }

    // The version the user names and the one the engine gets differ on purpose here: " 15 " is
    // trimmed and recorded as "15", while major is sent as 16.
    void versionFifteenIsRecordedAndSixteenSent() {
        FakeScript()->createAnswer = 7;
        blockingWait(
            service().createRecoveryTaskFromInputs(QStringList{temp_.path()}, " 15 ", "", "n"));
        QCOMPARE(FakeScript()->createParams.back().major, 16);
        QCOMPARE(service().sessionStore()->find("7")->pgVersion(), QStringLiteral("15"));
        const QJsonObject file =
            QJsonDocument::fromJson(readFile(root_ + "/tasks/7/tessivo_meta.json")).object();
        // Going through a variant accepts the version in the file as a JSON string or as a number.
        QCOMPARE(file.value("pg_version").toVariant().toString(), QStringLiteral("15"));
    }

    // Runs each refused call and compares its full text, then checks that the refusals left no
    // trace: one call reached the engine and no session was stored.
    void refusals() {
        // The two files test separate grounds for refusal. disk.IMG has plain content and is
        // caught by its name, in upper case, while magic.bin has a neutral name and is caught by
        // its leading bytes.
        writeFile(temp_.filePath("disk.IMG"), "x");
        writeFile(temp_.filePath("magic.bin"), "KDMVrest");
        const QString loop = temp_.filePath("loop");
        // A link that points to itself cannot be resolved, so the existence check ends in an error
        // instead of a plain "not there", and that error must reach the caller.
        QFile::link(loop, loop);
        {
            // Sets the error the engine reports. No creation answer is scripted after the reset,
            // so the one case that gets as far as the engine fails with this code and message.
            FakeScript script;
            script->lastErrorCode = 3;
            script->lastErrorMessage = "invalid_argument";
        }
        RecoveryApi api(service());
        struct Case {
            const char* name;
            // The call is stored and runs later inside messageOf, so building the table throws
            // nothing. The lambdas capture by reference, which holds because api and the paths
            // outlive the loop.
            std::function<void()> call;
            QString expected;
        };
        const QList<Case> cases{
            {"version",
             [&] { blockingWait(api.createRecoveryTask(QStringList{"/x"}, "14", "", "n")); },
             "Invalid argument (pgVersion): unsupported_pg_major: PostgreSQL 15 or 16 is required: "
             "14"},
            {"no input",
             [&] {
                 // Blank paths and a blank data folder count as not given, so this gives the same
                 // text as the next case, where the path list itself is absent.
                 blockingWait(api.createRecoveryTask(QStringList{" ", ""}, "16", " ", "n"));
             },
             "Bad state: 请提供 PostgreSQL data 目录或文件路径"},
            {"no paths at all",
             [&] { blockingWait(api.createRecoveryTask(std::nullopt, "16", "", "n")); },
             "Bad state: 请提供 PostgreSQL data 目录或文件路径"},
            {"image",
             [&] {
                 blockingWait(api.createRecoveryTask(QStringList{temp_.filePath("disk.IMG")}, "16",
                                                     "", "n"));
             },
             "Bad state: scan_source_requires_new_scan"},
            {"magic",
             [&] {
                 blockingWait(api.createRecoveryTask(QStringList{temp_.filePath("magic.bin")}, "16",
                                                     "", "n"));
             },
             "Bad state: scan_source_requires_new_scan"},
            {"drive",
             [&] {
                 // After C++ escaping the path reads \\.\PhysicalDrive1. It is recognised by its
                 // form, with no such file existing here.
                 blockingWait(
                     api.createRecoveryTask(QStringList{"\\\\.\\PhysicalDrive1"}, "16", "", "n"));
             },
             "Bad state: scan_source_requires_new_scan"},
            {"existence check",
             [&] { blockingWait(api.createRecoveryTask(QStringList{loop}, "16", "", "n")); },
             "FileSystemException: Cannot check existence of file, path = '" + loop +
                 "' (OS Error: Too many levels of symbolic links, errno = 40)"},
            {"no ddl", [&] { blockingWait(api.createPairTask(" ", "/h", "16", "", "n")); },
             "Bad state: Please select one table structure SQL file."},
            {"no heap", [&] { blockingWait(api.createPairTask("/d", " ", "16", "", "n")); },
             "Bad state: Please select one table data file."},
            {"no scan path",
             [&] { blockingWait(api.createScanTask("n", "16", 0, " ", QStringList{""}, {}, {})); },
             "Bad state: 请提供扫描路径"},
            {"start below 0",
             [&] { blockingWait(api.createScanTask("n", "16", 0, "/i", {}, -1, {})); },
             "Invalid argument (startSector): invalid sector range"},
            {"end below start",
             [&] { blockingWait(api.createScanTask("n", "16", 0, "/i", {}, 5, 4)); },
             "Invalid argument (endSector): invalid sector range"},
            {"no scan source", [&] { service().bridge().createScanTask({}); },
             "Invalid argument (sources): must not be empty"},
            {"negative start",
             [&] {
                 // The first source is valid and the second starts at -1, so the check has to
                 // cover the whole list and not just its head.
                 service().bridge().createScanTask({{0, "/a", 0, 0}, {0, "/b", -1, 0}});
             },
             "Invalid argument (sources): sector values must be non-negative"},
            {"engine refuses",
             [&] { blockingWait(api.createScanTask("n", "16", 0, "/i", {}, {}, {})); },
             "ZedizException(3): invalid_argument"},
        };
        for (const Case& c : cases) {
            const QString message = messageOf(c.call);
            // The case name goes into the failure text, since the loop would otherwise not show
            // which row went wrong.
            QVERIFY2(message == c.expected, qPrintable(QString(c.name) + ": " + message));
        }
        FakeScript script;
        QCOMPARE(script->count("zediz_task_create"), 0);
        QCOMPARE(script->count("zediz_pair_task_create"), 0);
        QCOMPARE(script->count("zediz_scan_task_create_v2"), 1);  // "engine refuses" only
        // Zero also covers "engine refuses": a creation that the engine turned down must not leave
        // a session behind.
        QCOMPARE(service().sessionStore()->sessions().size(), 0);
    }

    // Checks the scan and pair creations field by field, both as handed to the engine and as
    // stored in the session, with the sector arithmetic tested directly in between.
    void scanAndPairParameters() {
        FakeScript()->createAnswer = 9;
        const QString big = QString::number(std::numeric_limits<qint64>::max());
        // The single path comes first and is trimmed, the blank entry is dropped, and the repeated
        // /img/b stays twice. Unlike the recovery inputs, scan sources are not reduced to distinct
        // paths.
        const QString id = blockingWait(
            service().createScanTask("s", "16", 2, " /dev/a ", QStringList{"/img/b", " ", "/img/b"},
                                     {}, std::numeric_limits<qint64>::max()));
        QCOMPARE(id, QStringLiteral("9"));
        {
            FakeScript script;
            const auto& params = script->scanParams.back();
            QCOMPARE(params.abi, 2u);
            QCOMPARE(params.size, 40u);
            QCOMPARE(params.major, 16);
            QVERIFY(params.nullCallback);
            // Both ends of a range are included, so from 0 to 2^63 - 1 there are 2^63 sectors.
            // That is one more than a signed 64-bit value can hold, hence the unsigned count.
            const uint64_t all = uint64_t(1) << 63;
            const std::vector<varnholt::fake::FakeScanSource> expected{
                {2, "/dev/a", 0, all}, {2, "/img/b", 0, all}, {2, "/img/b", 0, all}};
            QVERIFY(params.sources == expected);
        }
        const TaskSession scan = *service().sessionStore()->find("9");
        QCOMPARE(scan.type(), QStringLiteral("scan"));
        QCOMPARE(scan.mode(), QStringLiteral("scan_v2"));
        QCOMPARE(scan.sourcePaths(), (QStringList{"/dev/a", "/img/b", "/img/b"}));

        struct Span {
            std::optional<qint64> start, end;
            qint64 wantStart;
            quint64 wantCount;
        };
        // No limits give 0 and 0, and an end of -1 likewise gives the count 0 while keeping the
        // start at 10. From 10 to 10 is one sector, from 0 to 99 is 100, because the end is
        // included.
        for (const Span& s :
             QList<Span>{{{}, {}, 0, 0}, {10, -1, 10, 0}, {10, 10, 10, 1}, {0, 99, 0, 100}}) {
            const auto [start, count] = RecoveryService::sectorSpan(s.start, s.end);
            QCOMPARE(start, s.wantStart);
            QCOMPARE(count, s.wantCount);
        }

        FakeScript()->createAnswer = 10;
        // Surrounding blanks are removed from both paths, and a blank encoding becomes UTF-8 for
        // the engine and for the session alike. As with recovery tasks, version 15 is recorded
        // while 16 is sent.
        blockingWait(service().createPairTask(" /d/t.sql ", " /d/16384 ", "15", "  ", "p"));
        {
            FakeScript script;
            const auto& pair = script->pairParams.back();
            QCOMPARE(pair.ddl, std::string("/d/t.sql"));
            QCOMPARE(pair.heap, std::string("/d/16384"));
            QCOMPARE(pair.encoding, std::string("UTF-8"));
            QCOMPARE(pair.major, 16);
            QVERIFY(pair.nullCallback);
        }
        const TaskSession pair = *service().sessionStore()->find("10");
        QCOMPARE(pair.mode(), QStringLiteral("explicit_heap_pair"));
        // A pair task keeps its two inputs as source paths, the SQL file first and the data file
        // second.
        QCOMPARE(pair.sourcePaths(), (QStringList{"/d/t.sql", "/d/16384"}));
        QCOMPARE(pair.sourceEncoding(), QStringLiteral("UTF-8"));
        QCOMPARE(pair.pgVersion(), QStringLiteral("15"));
    }

    // Checks which paths count as scan-only, by name, by leading bytes and, where the system lets
    // the test make one, by being a block device.
    void scanOnlySources() {
        writeFile(temp_.filePath("plain.sql"), "create table t ();");
        // The file cowd is just the four marker bytes with no extension. The file short holds
        // "KDM", one byte less than the "KDMV" that refusals() uses, so a file too short for the
        // marker must come out as an ordinary one.
        writeFile(temp_.filePath("cowd"), "COWD");
        writeFile(temp_.filePath("short"), "KDM");
        // The telling extension sits in the middle of the name, and the name ends in ".bak", so it
        // must not count.
        writeFile(temp_.filePath("x.Vmdk.bak"), "data");
        // Opening a FIFO for reading blocks until a writer appears, so a check that opened it to
        // read its leading bytes would hang the test.
        const QString fifo = temp_.filePath("fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        struct Case {
            QString path;
            bool scanOnly;
        };
        // The paths under /nowhere do not exist, so they are judged by name alone. "disk.dd "
        // shows that a trailing blank is ignored, and "a.img/b" that an extension on a parent
        // folder does not count. The last row is a directory.
        const QList<Case> cases{{"", false},
                                {"  ", false},
                                {"\\\\?\\PHYSICALDRIVE0", true},
                                {"/nowhere/disk.raw", true},
                                {"/nowhere/disk.dd ", true},
                                {"/nowhere/a.img/b", false},
                                {temp_.filePath("plain.sql"), false},
                                {temp_.filePath("cowd"), true},
                                {temp_.filePath("short"), false},
                                {temp_.filePath("x.Vmdk.bak"), false},
                                {fifo, false},  // never opened for reading: no block
                                {temp_.path(), false}};
        for (const Case& c : cases)
            QVERIFY2(isScanOnlySource(c.path) == c.scanOnly, qPrintable(c.path));
        // The name has no image extension, so the answer has to come from the kind of file.
        const QString device = temp_.filePath("loopdev");
        // Creating a device node needs privileges that a normal test run may lack. The skip stands
        // last so that the table above has been checked by then.
        if (::mknod(QFile::encodeName(device).constData(), S_IFBLK | 0600, makedev(7, 0)) != 0) {
            QSKIP("cannot make a block device node here (not root or no device support)");
        }
        QVERIFY(isScanOnlySource(device));
    }

    // Covers the case where the engine has accepted a task but its session cannot be written: the
    // caller gets the error, yet the task still shows up in the list.
    void saveFailingAfterAdmissionIsRaisedAndListed() {
        // Puts a non-empty directory where the metadata file belongs, so the file can neither be
        // written nor moved into place. The engine's answer of 33 leads the save to just this
        // path.
        QVERIFY(QDir().mkpath(root_ + "/tasks/33/tessivo_meta.json/x"));
        FakeScript()->createAnswer = 33;
        QVERIFY(messageOf([&] {
                    blockingWait(
                        service().createRecoveryTaskFromInputs(QStringList{"/x"}, "16", "", "n"));
                }).startsWith("FileSystemException"));
        const QList<TaskListEntry> entries = blockingWait(service().listTasks());
        // The task must appear even though its creation raised an error, as the engine already
        // holds it.
        QVERIFY(std::any_of(entries.begin(), entries.end(),
                            [](const TaskListEntry& e) { return e.id == "33"; }));
    }

    // Follows one selection from the ids the user picks to the tables the engine receives, the
    // session and its file, and then repeats it without the stored structure file.
    void startRecoveryHandsEachTableOnce() {
        const QString id = addTask(5, shopDocument());
        // The UI table ids the tree gives, and a second key naming t1 (kept from another id).
        blockingWait(service().getTaskListEntry(id, true));
        TaskSession session = *service().sessionStore()->find(id);
        NativeTableIds ids = session.nativeTableIds();
        // Two keys in the map now lead to t1, so a lookup from the native id back to a UI id has
        // more than one match. The table must still be handed over once.
        ids.append({makeUiTableId("t1", "999"), "t1"});
        session.setNativeTableIds(ids);
        blockingWait(service().sessionStore()->save(session));
        const SchemaSqlStore store = service().schemaSqlStore(id);
        // Saves a structure for shop and keeps the path that save answers, which is the text
        // expected beside t1 in the selection.
        const QString ddl = blockingWait(store.save("shop", "create table orders ();"));

        FakeScript()->selectAnswer = 0;
        // Six ids shrink to two tables. The UI id of t1, the native " t1 " with blanks and the
        // repeated UI id all mean t1; t4 is taken once; the id from task 8 and the empty one name
        // nothing and are dropped without an error.
        blockingWait(RecoveryApi(service()).startRecovery(
            id, {makeUiTableId("t1", id), " t1 ", makeUiTableId("t4", id), makeUiTableId("t1", id),
                 makeUiTableId("gone", "8"), ""}));
        {
            FakeScript script;
            QCOMPARE(script->selectIds.back(), qint64(5));
            // t1 lies in shop and carries the path of the saved file. t4 lies in the database
            // other, for which nothing was saved, so it goes without a path.
            const varnholt::fake::FakeSelection expected{{"t1", ddl.toStdString()},
                                                         {"t4", std::nullopt}};
            QVERIFY(script->selections.back() == expected);
        }
        TaskSession after = *service().sessionStore()->find(id);
        QCOMPARE(after.selectedTargets(), (QStringList{"t1", "t4"}));
        QCOMPARE(after.status(), QStringLiteral("recovering"));
        // The session is read before this wait and the file after it, so pending writes are
        // finished when the two are compared.
        blockingWait(service().awaitPendingWork());
        QCOMPARE(readFile(root_ + "/tasks/5/tessivo_meta.json"), after.toFileBytes());

        // The file removed: the same table goes with NULL.
        blockingWait(store.remove("shop"));
        // The earlier selection does not stand in the way of another for the same task, and the
        // structure file is looked up anew, so its removal takes effect at once.
        blockingWait(service().startRecovery(id, {makeUiTableId("t1", id)}));
        QVERIFY(FakeScript()->selections.back() ==
                (varnholt::fake::FakeSelection{{"t1", std::nullopt}}));
    }

    // Separates refusals made before the engine is asked from the one the engine makes itself, and
    // checks that the stored session survives them unchanged.
    void startRecoveryRefusals() {
        const QString id = addTask(6, shopDocument());
        blockingWait(service().getTaskListEntry(id, true));
        // A copy taken after the table ids have been filled in, so that the comparison at the end
        // covers the refused calls and not that earlier step.
        const TaskSession before = *service().sessionStore()->find(id);
        {
            FakeScript script;
            // A select answer of 1 makes the engine refuse, where startRecoveryHandsEachTableOnce
            // uses 0 for success. The code and message are what the exception must then carry.
            script->selectAnswer = 1;
            script->lastErrorCode = 6;
            script->lastErrorMessage = "no_selectable_tables";
        }
        RecoveryApi api(service());
        // "x1" is not a number and fails as an id; "77" below is well formed but has no task,
        // which gives a different text.
        QCOMPARE(messageOf([&] { blockingWait(api.startRecovery("x1", {"t1"})); }),
                 "Bad state: 无效 task id");
        QCOMPARE(messageOf([&] { blockingWait(api.startRecovery("77", {"t1"})); }),
                 "Bad state: 任务不存在");
        // Neither id leads to a table of this task: "nope" is unknown and the other was made for
        // task 1. With nothing left to select the call is refused, and the count of 0 below shows
        // the engine was not asked.
        QCOMPARE(messageOf([&] {
                     blockingWait(api.startRecovery(id, {"nope", makeUiTableId("t1", "1")}));
                 }),
                 "Bad state: 未找到可恢复的表");
        QCOMPARE(FakeScript()->count("zediz_task_select_tables"), 0);
        // The native id t2 does belong to the task, so this call passes the service's checks and
        // meets the engine's refusal.
        QCOMPARE(messageOf([&] { blockingWait(api.startRecovery(id, {"t2"})); }),
                 "ZedizException(6): no_selectable_tables");
        QCOMPARE(*service().sessionStore()->find(id), before);
    }

    // First stores a custom structure, then runs refusals that must leave that file alone, and
    // last switches to the system structure, which removes it. The steps build on each other and
    // cannot be reordered.
    void structureChoice() {
        const QString id = addTask(8, shopDocument());
        const SchemaSqlStore store = service().schemaSqlStore(id);
        RecoveryApi api(service());
        // Four statements, traced: ORDERS matches regardless of case, but both public.orders and
        // sales.orders have that name, so it is ambiguous. sales.orders gives t2, public.items
        // gives t3, and nothere matches nothing. Two clear matches are enough for the call to
        // succeed and report the rest.
        const QVariantMap custom = blockingWait(api.applyStructureSql(
            id, "custom", "shop",
            "create table ORDERS (); create table sales.orders (); create table public.items ();"
            " create table nothere ();"));
        QCOMPARE(custom.value("recoverable_tables").toStringList(),
                 (QStringList{"orders", "items"}));
        QCOMPARE(custom.value("recoverable_ui_table_ids").toStringList(),
                 (QStringList{makeUiTableId("t2", id), makeUiTableId("t3", id)}));
        QCOMPARE(custom.value("unmatched_tables").toStringList(), QStringList{"nothere"});
        QCOMPARE(custom.value("ambiguous_tables").toStringList(), QStringList{"orders"});
        QCOMPARE(custom.value("schema_ddl_path").toString(), store.pathFor("shop"));
        // Kept as bytes to show after each refusal that the file was neither rewritten nor
        // removed.
        const QByteArray stored = readFile(store.pathFor("shop"));

        struct Refusal {
            QString mode, database, sql, expected;
        };
        // The first row is the ambiguous name from above on its own: without another statement
        // that matches, it becomes an error. In the second, no name matches and the text lists
        // them as written, with the schema where one was given.
        const QList<Refusal> refusals{
            {"custom", "shop", "create table orders ();",
             "Bad state: Unqualified table name is ambiguous: orders."},
            {"custom", "shop", "create table a.b (); create table c ();",
             "Bad state: No CREATE TABLE name matches database \"shop\": a.b, c."},
            {"custom", "shop", "select 1;",
             "FormatException: The SQL text does not contain a CREATE TABLE statement."},
            {"custom", "shop", "create table 'x", "FormatException: Unterminated quoted string."},
            {"other", "shop", "", "Invalid argument (mode): must be custom or system: other"},
            {"system", "nodb", "", "Bad state: Database \"nodb\" has no recoverable tables."},
        };
        for (const Refusal& r : refusals) {
            QCOMPARE(messageOf([&] {
                         blockingWait(api.applyStructureSql(id, r.mode, r.database, r.sql));
                     }),
                     r.expected);
            // The "system" row matters here as well: a refused switch must not remove the user's
            // file, as the successful one below does.
            QCOMPARE(readFile(store.pathFor("shop")), stored);  // nothing stored or removed
        }
        // "8x" starts with the id of a real task, so a lenient number parser would find task 8;
        // the whole text has to be a number. "81" is one but has no task.
        QCOMPARE(messageOf([&] { blockingWait(api.applyStructureSql("8x", "system", "shop")); }),
                 "Bad state: Invalid task id.");
        QCOMPARE(messageOf([&] { blockingWait(api.applyStructureSql("81", "system", "shop")); }),
                 "Bad state: Task does not exist.");

        // The system choice takes the whole database without matching names, so shop yields its
        // three tables in document order, with "orders" twice, once from each schema.
        const QVariantMap system = blockingWait(api.applyStructureSql(id, "system", "shop"));
        QCOMPARE(system.value("recoverable_tables").toStringList(),
                 (QStringList{"orders", "items", "orders"}));
        QVERIFY(!system.contains("schema_ddl_path") && !system.contains("unmatched_tables"));
        // Removing the file is what makes the choice take effect, since a later startRecovery then
        // hands the tables over without a path.
        QVERIFY(!QFile::exists(store.pathFor("shop")));
    }

    // One table with an "s2b:" id among the three in shop is enough to put the whole database
    // under the rule of one statement.
    void rescueCandidatesTakeOneStatement() {
        const QString id = addTask(12, shopDocument("s2b:1"));
        RecoveryApi api(service());
        QCOMPARE(messageOf([&] {
                     blockingWait(api.applyStructureSql(id, "custom", "shop",
                                                        "create table a (); create table b ();"));
                 }),
                 "Bad state: S2b rescue candidates require exactly one CREATE TABLE statement.");
        // "whatever" is the name of no table in shop. The call still succeeds, returns the three
        // tables and reports nothing unmatched, so names are not compared in this case.
        const QVariantMap answer =
            blockingWait(api.applyStructureSql(id, "custom", "shop", "create table whatever ();"));
        QCOMPARE(answer.value("recoverable_tables").toStringList(),
                 (QStringList{"orders", "items", "orders"}));
        QVERIFY(answer.contains("schema_ddl_path") && !answer.contains("unmatched_tables"));
    }

    // Covers a report for a pair task, and no report for a standard task or for ids without a
    // task.
    void pairReport() {
        const QString standard = addTask(14, shopDocument());
        const QString pair = addTask(15, shopDocument(), "explicit_heap_pair");
        FakeScript()->pairReport =
            std::string(R"({"mode":"explicit_heap_pair","decoded_tuple_versions":3})");
        // The report is already scripted, so the empty answer comes from the task's mode. The
        // count of 0 confirms that the engine was not asked.
        QVERIFY(!blockingWait(service().getPairReport(standard)));
        QCOMPARE(FakeScript()->count("zediz_pair_task_get_report_json"), 0);
        QCOMPARE(
            blockingWait(service().getPairReport(pair))->value("decoded_tuple_versions").toInt(),
            3);
        // A list is valid JSON but not the object a report has to be, so it raises an error
        // instead of counting as no report.
        FakeScript()->pairReport = std::string("[]");
        QCOMPARE(messageOf([&] { blockingWait(service().getPairReport(pair)); }),
                 "FormatException: invalid native pair recovery report");
        FakeScript()->pairReport = std::string();
        QVERIFY(!blockingWait(service().getPairReport("99")));
        QVERIFY(!blockingWait(service().getPairReport("x")));
        // The fake must hold no outstanding strings at the end, which includes the one whose
        // content was rejected above: the failing path has to give its string back too.
        QCOMPARE(FakeScript()->liveStrings.size(), size_t(0));
    }
};

QTEST_GUILESS_MAIN(TaskServiceTest)
#include "task_service_test.moc"

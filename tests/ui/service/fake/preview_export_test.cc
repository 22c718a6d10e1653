// Preview pages and the export of SQL files on the fake engine: what reaches the engine, how
// its documents are read and refused, the names the published files get, and that an export
// never publishes a file it was not sure of, never replaces what is in the save folder and
// never leaves its temporary folders behind.
#include "fake/fake_engine_access.h"
#include "recording_timing.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/bridge/task_logger.h"
#include "ui/bridge/task_session_store.h"
#include "ui/bridge/ui_files.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/service/sql_export.h"
#include "ui/ui_test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::readFile;
using varnholt::test::writeFile;

namespace {

// Besides uiId(), several tests spell this number out as "42" or "zediz::42", in task folders and
// in the temporary folder name "export_42_", so changing it here means changing those literals
// too.
constexpr qint64 kTask = 42;

using Progress = QList<QPair<double, QString>>;

// All tables carry the same descriptor and source fields, so within these tests they differ only
// in id and name.
QJsonObject table(const QString& id, const QString& name) {
    return {{"table_id", id},
            {"name", name},
            {"descriptor_complete", true},
            {"schema_proof_kind", "catalog"},
            {"relation_mapping_source", "catalog"}};
}

// shop: public.Orders (t1), public.we"ird. (t3), sales.orders (t2); Shop: public.con (t4);
// " ..": public.". ." (t5).
QByteArray tablesDocument() {
    // Every database gets the same oid, so "shop" and "Shop" can be told apart only by their
    // names.
    auto database = [](const QString& name, const QJsonArray& schemas) {
        return QJsonObject{{"name", name}, {"oid", 1}, {"schemas", schemas}};
    };
    auto schema = [](const QString& name, const QJsonArray& tables) {
        return QJsonObject{{"name", name}, {"tables", tables}};
    };
    // The names are picked for what cleaning does to them: "shop" and "Shop" collide once case is
    // ignored, "con" is a reserved Windows name, the quote and the trailing dot of t3 must go, and
    // " .." and ". ." have nothing left after trimming, so fallback names take their place.
    const QJsonArray databases{
        database("shop", {schema("public", {table("t1", "Orders"), table("t3", "we\"ird.")}),
                          schema("sales", {table("t2", "orders")})}),
        database("Shop", {schema("public", {table("t4", "con")})}),
        database(" ..", {schema("public", {table("t5", ". .")})})};
    return QJsonDocument(QJsonObject{{"databases", databases}}).toJson(QJsonDocument::Compact);
}

// The interface's table id is built from the task and the engine's own id: "t1" becomes
// "zediz::42::t1". The engine itself must only ever see the last part.
QString uiId(const QString& native) {
    return QStringLiteral("zediz::%1::%2").arg(kTask).arg(native);
}

// Gives paths relative to the folder. The folder must come without a trailing slash, because
// exactly one separator is cut after its length. Hidden and System are listed so that dot folders
// and broken links count as leftovers too, and a folder that does not exist gives an empty list.
// Sorting is needed because the iterator promises no order.
QStringList entriesUnder(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found.append(it.next().mid(folder.size() + 1));
    found.sort();
    return found;
}

// What the fake's export writes: each (file name, bytes) into the output folder, and the result
// document built from the folder it was given.
struct EngineFiles {
    QList<QPair<QString, QByteArray>> files;
    // A function and not a finished document, because the output folder is chosen by the export
    // and is known only when the engine is called.
    std::function<QJsonObject(const QString& folder)> result;
};

// Installs a callback that runs at each export call, so one script serves several exports in a
// row, each with its own folder.
void scriptExport(const EngineFiles& engine) {
    FakeScript script;
    // The files and the result function are captured by value, since the callback outlives this
    // function's arguments.
    script->onExport = [engine](const std::string& out) {
        const QString folder = QString::fromStdString(out);
        for (const auto& [name, bytes] : engine.files) writeFile(folder + "/" + name, bytes);
        const QByteArray document =
            QJsonDocument(engine.result(folder)).toJson(QJsonDocument::Compact);
        // The result is stored only once the files are written, from inside the callback, with a
        // new handle; the one used for installing has ended by then.
        FakeScript inner;
        inner->exportResult = document.toStdString();
    };
}

// A manifest naming each table's file in the folder the engine was given.
QJsonObject manifestOf(const QString& folder, const QList<QPair<QString, QString>>& entries) {
    // The list may leave out tables, repeat files or name files that were never written. Nothing
    // is checked here, which lets the failure tests describe broken results with the same helper.
    QJsonArray tables;
    for (const auto& [id, file] : entries)
        tables.append(QJsonObject{{"table_id", id}, {"file", file}});
    return {{"directory", folder}, {"manifest", QJsonObject{{"tables", tables}}}};
}

}  // namespace

// Qt Test runs init() before and cleanup() after every test slot, so each test gets a new service,
// a reset fake and folders of its own under one shared temporary directory, which is removed when
// the object is destroyed.
class PreviewExportTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    // The work root of the current test; it holds tasks/ and the engine's temp/ folder.
    QString root_;
    // Where exports are published. init() only picks the path and does not create it.
    QString save_;
    std::unique_ptr<RecoveryService> service_;
    // Kept beside the installed copy so that a test can read which pauses were recorded.
    std::shared_ptr<varnholt::test::RecordingTiming> timing_;
    // Valid only between init() and cleanup(); outside them the pointer is null.
    RecoveryService& service() { return *service_; }

    // Runs the task to its end and turns a thrown exception into its text form. Success gives "<no
    // error>", so a missing failure shows up as a readable mismatch in QCOMPARE.
    QString failureOf(QCoro::Task<QVariantMap> task) {
        try {
            blockingWait(std::move(task));
        } catch (const std::exception& error) {
            return textFormOf(error);
        }
        return "<no error>";
    }
    // Takes native ids and passes on interface ids. It hands the task back without waiting, so a
    // test can run two exports at once or shut down in the middle of one. The progress list is
    // kept as a bare pointer and must outlive the task.
    QCoro::Task<QVariantMap> exporting(const QStringList& natives, Progress* progress = nullptr) {
        QStringList ids;
        for (const QString& native : natives) ids.append(uiId(native));
        return RecoveryApi(service()).exportTables(
            "structure_and_data",
            [progress](double percent, const QString& phase) {
                if (progress) progress->append({percent, phase});
            },
            save_, ids);
    }
    // Neither temporary folder of any export is left.
    void verifyNoTemporaries() {
        // A failing QVERIFY2 in a helper returns from the helper only. The test is marked as
        // failed, yet its next lines still run.
        QVERIFY2(entriesUnder(root_ + "/temp").isEmpty(),
                 qPrintable(entriesUnder(root_ + "/temp").join(",")));
        // The second temporary folder sits inside the save folder under a name that starts with a
        // dot, so Hidden is needed to see it at all.
        for (const QString& name : QDir(save_).entryList(QDir::AllEntries | QDir::Hidden)) {
            QVERIFY2(!name.startsWith(".ZeDIZ_export_"), qPrintable(name));
        }
    }
    // Saves the whole stored session again with only the name changed. The lookup result is
    // dereferenced unchecked, so the session made in init() must still be there.
    void setTaskName(const QString& name) {
        TaskSessionFields fields = service().sessionStore()->find(QString::number(kTask))->fields();
        fields.name = name;
        blockingWait(service().sessionStore()->save(TaskSession(fields)));
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // A value inherited from the shell that starts the tests must not influence them.
        qunsetenv("VARNHOLT_DLL_PATH");
    }
    void init() {
        // The counter gives each test new folders, root1 and save1, then root2 and save2, so files
        // left by one test can neither satisfy nor disturb the next.
        static int round = 0;
        ++round;
        root_ = temp_.path() + QString("/root%1").arg(round);
        save_ = temp_.path() + QString("/save%1/exports").arg(round);
        // The service is never handed root_, so the environment variable has to be set before the
        // service is constructed.
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        varnholt::test::requireWorkRootInside(temp_.path());
        timing_ = std::make_shared<varnholt::test::RecordingTiming>();
        Timing::install(timing_);
        varnholt::test::resetFake();
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service().initialize());
        // A second reset after start-up, so that calls made by initialize() do not show in the
        // call counts and lists the tests compare.
        varnholt::test::resetFake();
        const QString id = QString::number(kTask);
        // The folder has to match the key given to attachAnswers further down, where the fake
        // answers with the same task number.
        writeFile(root_ + "/tasks/" + id + "/task.db", "db");
        TaskSessionFields fields;
        fields.id = id;
        // The colon and the question mark are not allowed in Windows file names; the published
        // folder is "Nightly_ shop_".
        fields.name = "Nightly: shop?";
        fields.type = "recovery";
        fields.pgVersion = "16";
        fields.status = "finished";
        // "gone" belongs to the session but is absent from tablesDocument(). An id such as
        // "unknown" is in neither.
        for (const char* native : {"t1", "t2", "t3", "t4", "t5", "gone"})
            fields.nativeTableIds.append({uiId(native), native});
        blockingWait(service().sessionStore()->save(TaskSession(fields)));
        FakeScript script;
        script->tasks[kTask].statuses = {5};
        script->tasks[kTask].tablesJson = tablesDocument().toStdString();
        script->attachAnswers[(root_ + "/tasks/" + id).toStdString()] = kTask;
        // These two values make up the text "ZedizException(7): export_refused" that the failure
        // tests expect whenever the engine refuses.
        script->lastErrorCode = 7;
        script->lastErrorMessage = "export_refused";
    }
    void cleanup() {
        // Comes first because a test may have left a hook that refers to its own local variables,
        // which no longer exist at this point.
        ExportSeams::current() = {};
        // Repeated here for a test that stops early at a failed check and never reaches its own
        // reset.
        TaskSessionStore::installTreeRemover(nullptr);
        // Pending work is awaited before the shutdown, and the timing is uninstalled only once the
        // service that uses it is gone.
        blockingWait(service().awaitPendingWork());
        blockingWait(service().shutdownOnce());
        service_.reset();
        Timing::install(nullptr);
        {
            FakeScript script;
            // Checked after the shutdown, when nothing can still be holding a string. This makes
            // every test also a check that engine strings are given back, including the tests
            // about failures.
            QVERIFY2(script->liveStrings.empty(), "an engine string was not given back");
        }
        // Objects passed to deleteLater() wait for an event loop, and none is running here, so
        // their deletion is delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // ---- preview ------------------------------------------------------------------------

    void previewDocumentsBecomePages() {
        struct Case {
            const char* document;
            QStringList columns;
            QList<QJsonObject> rows;
        };
        // Rows are matched to columns by position. A short row leaves the later keys out, extra
        // values are dropped, and rows that are not arrays are skipped, so five entries become
        // three rows. A JSON null stays as a null value, unlike a missing one. Column names that
        // are not strings become text. With two columns called "a", the later value wins, so [1,2]
        // gives a = 2. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it proves that
        // integers are not read through one.
        const QList<Case> cases{
            {R"({"columns":["a","b","c"],"rows":[[1,"x"]],"total":250})",
             {"a", "b", "c"},
             {QJsonObject{{"a", 1}, {"b", "x"}}}},
            {R"({"columns":["a"],"rows":[5,[1,2,3],"s",[null],[]]})",
             {"a"},
             {QJsonObject{{"a", 1}}, QJsonObject{{"a", QJsonValue::Null}}, QJsonObject{}}},
            {R"({"columns":[7,true,"b"],"rows":[[1,2,3]]})",
             {"7", "true", "b"},
             {QJsonObject{{"7", 1}, {"true", 2}, {"b", 3}}}},
            {R"({"columns":["a","a"],"rows":[[1,2]]})", {"a", "a"}, {QJsonObject{{"a", 2}}}},
            {R"({"rows":[[1]]})", {}, {QJsonObject{}}},
            {R"({"columns":["big"],"rows":[[9007199254740993]]})",
             {"big"},
             {QJsonObject{{"big", qint64(9007199254740993)}}}},
            {"{}", {}, {}},
            {"", {}, {}},
        };
        for (const Case& c : cases) {
            // The temporary handle ends with this statement, before the page is requested.
            FakeScript()->previewPage = c.document;
            const PreviewPage page =
                blockingWait(RecoveryApi(service()).previewPage(uiId("t1"), "shop.orders"));
            // The table name is the one the caller passed in, since no document contains it.
            QCOMPARE(page.tableName, QStringLiteral("shop.orders"));
            QStringList columns;
            for (const PreviewColumn& column : page.columns) columns.append(column.name);
            QCOMPARE(columns, c.columns);
            QCOMPARE(page.rows, c.rows);
        }
        FakeScript script;
        // One engine call per page, with the native id in place of the interface id, and always
        // the first 100 rows, even where the document reports a total of 250.
        QCOMPARE(script->previewCalls.size(), size_t(cases.size()));
        for (const auto& call : script->previewCalls) {
            QCOMPARE(call.task, kTask);
            QCOMPARE(call.table, std::string("t1"));
            QCOMPARE(call.offset, 0u);
            QCOMPARE(call.limit, 100u);
        }
        // One string is given back for each page, the empty one included.
        QCOMPARE(script->freedStrings, int(cases.size()));
    }

    void malformedPreviewDocumentsFail() {
        struct Case {
            QByteArray document;
            QString prefix;
        };
        // The prefix separates two kinds of failure: valid JSON of the wrong shape is a TypeError,
        // while bytes that are not JSON or not UTF-8 are a FormatException. In the last case 0xC3
        // opens a two-byte sequence and 0x28 cannot continue it. A total given as text is refused
        // even though the page does not show the total.
        const QList<Case> cases{
            {R"({"total":"250"})", "TypeError: "},
            {R"({"columns":"a"})", "TypeError: "},
            {R"({"columns":["a"],"rows":{"0":[1]}})", "TypeError: "},
            {"[1,2]", "TypeError: "},
            {"{\"columns\":", "FormatException: "},
            {"not json", "FormatException: "},
            {"{\"columns\":[\"\xC3\x28\"]}", "FormatException: Invalid UTF-8"},
        };
        for (const Case& c : cases) {
            FakeScript()->previewPage = c.document.toStdString();
            QString text = "<no error>";
            try {
                blockingWait(RecoveryApi(service()).previewPage(uiId("t1"), "t"));
            } catch (const std::exception& error) {
                text = textFormOf(error);
            }
            QVERIFY2(text.startsWith(c.prefix), qPrintable(c.document + " -> " + text));
        }
        FakeScript script;
        // Strings must be given back on the failing path as well.
        QCOMPARE(script->freedStrings, int(cases.size()));
    }

    void previewOfUnresolvedTablesAsksNothing() {
        // A document with one column is ready, so a request that reached the engine would show up
        // as a page with a column.
        FakeScript()->previewPage = R"({"columns":["a"]})";
        // The ids fail in different ways: no prefix, no table part, a task without a session, a
        // table the session does not know, and a task part that is not a number. All of them give
        // an empty page under the requested name and no error.
        for (const QString& id :
             {QStringLiteral("t1"), QStringLiteral("zediz::42"), QStringLiteral("zediz::43::t1"),
              uiId("unknown"), QStringLiteral("zediz::x42::t1")}) {
            const PreviewPage page = blockingWait(service().previewPage(id, "name"));
            QCOMPARE(page.tableName, QStringLiteral("name"));
            QVERIFY(page.columns.isEmpty() && page.rows.isEmpty());
        }
        QCOMPARE(FakeScript()->count("zediz_preview_get_page_json"), 0);
    }

    // ---- names ---------------------------------------------------------------------------

    void safeNames() {
        const QString han96 = QString(96, QChar(0x6570));  // 288 bytes of UTF-8
        // One character outside the basic plane: two UTF-16 units in a QString and four bytes in
        // UTF-8, so it can collide with either length limit.
        const QString astral = QString::fromUcs4(U"\U0001F600");
        struct Case {
            QString name;
            QString expected;
        };
        // Two limits apply together, 96 UTF-16 units and 240 UTF-8 bytes, and a surrogate pair is
        // never split. 95 letters plus the pair make 97 units, so the whole pair goes; 94 letters
        // plus the pair fit. 79 Han characters are 237 bytes and the pair would make 241, so it
        // goes; 78 of them, the pair and "z" are 239 and stay. Cutting can expose a trailing
        // space, which is then removed, while a dot before it stays: 94 letters and ". z" end in a
        // dot. Lone surrogates become underscores.
        const QList<Case> cases{
            {"a:b", "a_b"},
            {"con", "_con"},
            {"LPT9", "_LPT9"},
            {"con.txt", "con.txt"},
            {"com10", "com10"},
            {"  name. . ", "name"},
            {"<>:\"/\\|?*", "_________"},
            {QString("a\x01\x1f") + "b", "a__b"},
            {"...", "fallback"},
            {"..", "fallback"},
            {"   ", "fallback"},
            {"", "fallback"},
            {QString(100, 'x'), QString(96, 'x')},
            {QString(95, 'x') + "   yz", QString(95, 'x')},
            {QString(94, 'x') + ". z", QString(94, 'x') + "."},
            {han96, QString(80, QChar(0x6570))},
            {QString(95, 'a') + astral + "b", QString(95, 'a')},
            {QString(94, 'a') + astral + "b", QString(94, 'a') + astral},
            {QString(79, QChar(0x6570)) + astral + "z", QString(79, QChar(0x6570))},
            {QString(78, QChar(0x6570)) + astral + "z", QString(78, QChar(0x6570)) + astral + "z"},
            {QString("a") + QChar(0xD800) + "b" + QChar(0xDC00), "a_b_"},
        };
        for (const Case& c : cases) {
            const QString safe = windowsSafeName(c.name, "fallback");
            QCOMPARE(safe, c.expected);
            // The limit leaves room for a number: 240 bytes plus " (2)" is 244, still below the
            // 255 bytes that common Linux file systems allow for a name.
            QVERIFY(safe.toUtf8().size() <= 240);
        }
    }

    void uniquePathsSkipWhatExistsLinksIncluded() {
        const QString parent = temp_.filePath("unique");
        QVERIFY(QDir().mkpath(parent + "/task"));
        writeFile(parent + "/task (2)", "file");
        // The link points nowhere, so a plain existence check, which follows links, would call the
        // name free. It has to count as taken.
        QCOMPARE(
            ::symlink("/nonexistent/target", QFile::encodeName(parent + "/task (3)").constData()),
            0);
        // The bare name is a folder, (2) a file and (3) a dangling link, so the first free number
        // is 4.
        QCOMPARE(uniqueOutputPath(parent, "task"), parent + "/task (4)");
        QCOMPARE(uniqueOutputPath(parent, "other"), parent + "/other");
    }

    void artifactsOfResultDocuments() {
        const QStringList one{"t1"};
        const QStringList two{"t1", "t2"};
        struct Case {
            const char* document;
            QStringList ids;
            QHash<QString, QString> expected;
        };
        // Only the document is looked at: nothing exists under /o. A single path may stand at the
        // top or inside "success", and an empty one at the top is passed over. The manifest may be
        // an object or a string holding JSON. Entries that are not objects are skipped, and the
        // last file for a table wins, so t1 gets b.sql. A manifest without tables gives an empty
        // map and no error; the export itself notices missing tables later.
        const QList<Case> cases{
            {R"({"path":"/o/one.sql"})", one, {{"t1", "/o/one.sql"}}},
            {R"({"success":{"path":"/o/one.sql"},"path":""})", one, {{"t1", "/o/one.sql"}}},
            {R"({"directory":"/o","manifest":{"mode":"explicit_heap_pair","file":"p.sql"}})",
             one,
             {{"t1", "/o/p.sql"}}},
            {"{\"directory\":\"/o\",\"manifest\":\"{\\\"tables\\\":[{\\\"table_id\\\":\\\"t1\\\","
             "\\\"file\\\":\\\"a.sql\\\"}]}\"}",
             one,
             {{"t1", "/o/a.sql"}}},
            {R"({"directory":"/o","manifest":{"tables":[1,{"table_id":"t1","file":"a.sql"},{"table_id":"t1","file":"b.sql"},{"table_id":"t2","file":"c.sql"}]}})",
             two,
             {{"t1", "/o/b.sql"}, {"t2", "/o/c.sql"}}},
            {R"({"directory":"/o","manifest":{}})", two, {}},
        };
        for (const Case& c : cases) {
            const QJsonObject document = QJsonDocument::fromJson(c.document).object();
            QCOMPARE(parseExportArtifacts(document, c.ids), c.expected);
        }
        struct Refusal {
            const char* document;
            QStringList ids;
            const char* text;
        };
        // A result with one file is accepted only when exactly one table was asked for. File names
        // must be plain names: a slash, "." and ".." are refused, so the joined path cannot leave
        // the directory. Each entry needs its table id. A missing directory is reported as such
        // even when the manifest is present.
        const QList<Refusal> refusals{
            {R"({"path":"/o/one.sql"})", two, "invalid single-table export result"},
            {R"({"directory":"/o","manifest":{"mode":"explicit_heap_pair","file":"p.sql"}})", two,
             "invalid single-table export result"},
            {R"({"directory":"/o","manifest":{"mode":"explicit_heap_pair","file":"x/p.sql"}})", one,
             "invalid single-table export result"},
            {R"({"directory":"/o","manifest":{"mode":"explicit_heap_pair","file":".."}})", one,
             "invalid single-table export result"},
            {R"({"manifest":{}})", one, "export directory is missing"},
            {R"({"directory":7,"manifest":{}})", one, "export directory is missing"},
            {R"({"directory":"/o"})", one, "export manifest is missing"},
            {R"({"directory":"/o","manifest":"[1]"})", one, "export manifest is missing"},
            {R"({"directory":"/o","manifest":{"tables":[{"table_id":"t1","file":"../x"}]}})", one,
             "invalid SQL artifact"},
            {R"({"directory":"/o","manifest":{"tables":[{"table_id":"t1","file":".."}]}})", one,
             "invalid SQL artifact"},
            {R"({"directory":"/o","manifest":{"tables":[{"table_id":"t1","file":"."}]}})", one,
             "invalid SQL artifact"},
            {R"({"directory":"/o","manifest":{"tables":[{"file":"a.sql"}]}})", one,
             "invalid SQL artifact"},
        };
        for (const Refusal& r : refusals) {
            const QJsonObject document = QJsonDocument::fromJson(r.document).object();
            try {
                parseExportArtifacts(document, r.ids);
                // Reached only when the document was accepted; the message is the document itself,
                // to identify the case.
                QFAIL(r.document);
            } catch (const FormatError& error) {
                QCOMPARE(error.message(), QString::fromUtf8(r.text));
            }
        }
    }

    // ---- export --------------------------------------------------------------------------

    void exportPublishesUnderReadableNames() {
        EngineFiles engine;
        // The third file is 3 MiB, so a copy that ended early would show when the contents are
        // compared.
        engine.files = {
            {"2.sql", "two;\n"}, {"3.sql", "three;\n"}, {"4.sql", QByteArray(3 << 20, 'x')}};
        // The manifest lists t4 first while the request starts with t2. The published list below
        // must follow the request.
        engine.result = [](const QString& folder) {
            QJsonArray tables{QJsonObject{{"table_id", "t4"}, {"file", "4.sql"}},
                              QJsonObject{{"table_id", "t2"}, {"file", "2.sql"}},
                              QJsonObject{{"table_id", "t3"}, {"file", "3.sql"}}};
            return QJsonObject{{"directory", folder},
                               {"manifest", QJsonObject{{"tables", tables}}}};
        };
        scriptExport(engine);
        {
            FakeScript script;
            script->tasks[kTask].progress = {varnholt::fake::FakeProgress{0, 4, 40, 1},
                                             varnholt::fake::FakeProgress{0, 4, 100, 1}};
        }
        Progress progress;
        const QVariantMap result = blockingWait(exporting({"t2", "t3", "t4"}, &progress));
        const QString task = save_ + "/Nightly_ shop_";
        QCOMPARE(result.value("directory").toString(), task);
        // The schema does not appear in the path, so sales.orders lands directly in shop/. "Shop"
        // equals "shop" when case is ignored and becomes "Shop (2)". In we"ird. the quote turns
        // into an underscore and the trailing dot is dropped before ".sql" is added.
        QCOMPARE(result.value("files").toStringList(),
                 (QStringList{task + "/shop/orders.sql", task + "/shop/we_ird.sql",
                              task + "/Shop (2)/_con.sql"}));
        QCOMPARE(readFile(task + "/shop/orders.sql"), QByteArray("two;\n"));
        QCOMPARE(readFile(task + "/shop/we_ird.sql"), QByteArray("three;\n"));
        QCOMPARE(readFile(task + "/Shop (2)/_con.sql"), QByteArray(3 << 20, 'x'));
        // Lists the whole save folder, so any extra file or folder fails the test. Upper case
        // sorts before lower case, which puts "Shop (2)" ahead of "shop".
        QCOMPARE(entriesUnder(save_),
                 (QStringList{"Nightly_ shop_", "Nightly_ shop_/Shop (2)",
                              "Nightly_ shop_/Shop (2)/_con.sql", "Nightly_ shop_/shop",
                              "Nightly_ shop_/shop/orders.sql", "Nightly_ shop_/shop/we_ird.sql"}));
        verifyNoTemporaries();
        QVERIFY(progress.size() >= 2);
        // Only the last two steps are fixed. How many reports come before them depends on how
        // often the export asks while the engine works.
        QCOMPARE(progress.mid(progress.size() - 2),
                 (Progress{{96, "publishing"}, {100, "completed"}}));
        for (const auto& [percent, phase] : progress.mid(0, progress.size() - 2)) {
            QCOMPARE(phase, percent >= 100 ? QString("completed") : QString("exporting"));
        }
        // The export waits through the installed timing, so the pause is recorded there.
        QVERIFY(!timing_->pausesOf(150).empty());
        FakeScript script;
        QCOMPARE(script->exportIds.back(), (std::vector<std::string>{"t2", "t3", "t4"}));
        QCOMPARE(script->exportTasks.back(), kTask);
        QVERIFY(QString::fromStdString(script->exportFolders.back())
                    .startsWith(root_ + "/temp/export_42_"));
        // The result is read in two calls: the first passes a size of 0 to learn the length, the
        // second a buffer one byte longer than the text.
        QCOMPARE(script->resultBufferSizes,
                 (std::vector<uint32_t>{0, uint32_t(script->exportResult.size() + 1)}));
    }

    void sameNamesAreNumberedIgnoringCase() {
        EngineFiles engine;
        engine.files = {{"1.sql", "1"}, {"2.sql", "2"}, {"5.sql", "5"}};
        engine.result = [](const QString& folder) {
            return manifestOf(folder, {{"t1", "1.sql"}, {"t2", "2.sql"}, {"t5", "5.sql"}});
        };
        scriptExport(engine);
        // An empty task name is replaced by a default folder name.
        setTaskName("");
        const QVariantMap result = blockingWait(exporting({"t1", "t2", "t5"}));
        const QString task = save_ + "/PostgreSQL 恢复任务";
        // public.Orders and sales.orders share one folder because schemas are left out, and they
        // would overwrite each other where case is ignored, so the second gets a number. The
        // database " .." and the table ". ." clean to nothing and become "database" and "table".
        QCOMPARE(result.value("files").toStringList(),
                 (QStringList{task + "/shop/Orders.sql", task + "/shop/orders (2).sql",
                              task + "/database/table.sql"}));
    }

    void repeatedExportsAndPlainFilesGetNumbers() {
        EngineFiles engine;
        engine.files = {{"1.sql", "1"}};
        engine.result = [](const QString& folder) { return manifestOf(folder, {{"t1", "1.sql"}}); };
        scriptExport(engine);
        setTaskName("orders");
        // The name is held by a file and not a folder, and it must block the name just the same.
        writeFile(save_ + "/orders", "a plain file of the user");
        QCOMPARE(blockingWait(exporting({"t1"})).value("directory").toString(),
                 save_ + "/orders (2)");
        // By now the previous export holds (2), so the next one moves on to (3).
        QCOMPARE(blockingWait(exporting({"t1"})).value("directory").toString(),
                 save_ + "/orders (3)");
        QCOMPARE(readFile(save_ + "/orders"), QByteArray("a plain file of the user"));
        verifyNoTemporaries();
    }

    void aLongChineseTaskNameExports() {
        EngineFiles engine;
        engine.files = {{"1.sql", "1"}};
        engine.result = [](const QString& folder) { return manifestOf(folder, {{"t1", "1.sql"}}); };
        scriptExport(engine);
        // 96 characters of three bytes each are 288 bytes, more than a file name can hold. The
        // name is cut to 80 characters, or 240 bytes, and the second export still has room for its
        // number.
        setTaskName(QString(96, QChar(0x6062)));
        const QString first = blockingWait(exporting({"t1"})).value("directory").toString();
        const QString second = blockingWait(exporting({"t1"})).value("directory").toString();
        QCOMPARE(first, save_ + "/" + QString(80, QChar(0x6062)));
        QCOMPARE(second, first + " (2)");
        QVERIFY(QFile::exists(second + "/shop/Orders.sql"));
    }

    void aNameTakenBeforeTheRenameIsNeverReplaced() {
        EngineFiles engine;
        engine.files = {{"1.sql", "1"}};
        engine.result = [](const QString& folder) { return manifestOf(folder, {{"t1", "1.sql"}}); };
        scriptExport(engine);
        setTaskName("race");
        // The empty folder is the harder case: a POSIX rename() of a folder silently replaces an
        // empty one, while a filled one makes it fail.
        for (bool withFile : {false, true}) {
            const QString save = save_;
            QStringList intruders;
            // The hook takes the chosen name just before the rename, after it was found free. It
            // acts only once per round, so the next name the export tries succeeds.
            ExportSeams::current().beforeRename = [&](const QString& candidate) {
                if (!intruders.isEmpty()) return;
                intruders.append(candidate);
                QDir().mkpath(candidate);
                if (withFile) writeFile(candidate + "/mine.txt", "mine");
            };
            const QString published = blockingWait(exporting({"t1"})).value("directory").toString();
            QCOMPARE(intruders.size(), 1);
            QVERIFY(published != intruders.first());
            QCOMPARE(readFile(published + "/shop/Orders.sql"), QByteArray("1"));
            // The folder that got in first keeps exactly what it had, also when that is nothing.
            QCOMPARE(entriesUnder(intruders.first()),
                     withFile ? QStringList{"mine.txt"} : QStringList{});
            // In the first round "race" is taken and the export ends up at (2). In the second, (3)
            // is taken and it ends up at (4).
            QVERIFY(QFileInfo(published).fileName().startsWith("race ("));
            verifyNoTemporaries();
        }
    }

    void exportsOfOneMomentKeepApart() {
        // With the clock standing still, names built from the time alone would be equal for both
        // exports, so something else has to keep their folders apart.
        struct Frozen : varnholt::test::RecordingTiming {
            qint64 now() override { return 1'700'000'000'000'000; }
        };
        Timing::install(std::make_shared<Frozen>());
        {
            FakeScript script;
            // Each call writes the file of the table it was asked for into the folder it was
            // given; the second waits until the first's result was read (the fake keeps one).
            script->onExport = [](const std::string& out) {
                // The callback learns only its folder. It searches the recorded calls for that
                // folder to find the table requested and whether it is the first or the second
                // call.
                std::string table;
                size_t call = 0;
                {
                    FakeScript inner;
                    for (size_t i = 0; i < inner->exportFolders.size(); ++i) {
                        if (inner->exportFolders[i] == out) {
                            table = inner->exportIds[i].front();
                            call = i;
                        }
                    }
                }
                // The first export records two buffer sizes, one for asking the length and one for
                // reading. Until both are there, the second call must not store its result, or the
                // first export would read the wrong document. The handle in the condition is gone
                // before the sleep.
                while (call == 1 && FakeScript()->resultBufferSizes.size() < 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const QString folder = QString::fromStdString(out);
                const QString id = QString::fromStdString(table);
                writeFile(folder + "/" + id + ".sql", id.toUtf8());
                FakeScript inner;
                inner->exportResult = QJsonDocument(manifestOf(folder, {{id, id + ".sql"}}))
                                          .toJson(QJsonDocument::Compact)
                                          .toStdString();
            };
        }
        // Kept in a named variable because a lambda coroutine reaches its captures through the
        // closure, which must live until the coroutine has finished.
        auto both = [this]() -> QCoro::Task<QStringList> {
            // QCoro tasks start running when they are created, so both exports are under way
            // before either one is awaited.
            QCoro::Task<QVariantMap> a = exporting({"t1"});
            QCoro::Task<QVariantMap> b = exporting({"t2"});
            const QVariantMap first = co_await a;
            const QVariantMap second = co_await b;
            co_return first.value("files").toStringList() + second.value("files").toStringList();
        };
        const QStringList files = blockingWait(both());
        QCOMPARE(files.size(), 2);
        QCOMPARE(readFile(files[0]), QByteArray("t1"));
        QCOMPARE(readFile(files[1]), QByteArray("t2"));
        // Both exports have the same task name, yet each must get a published folder of its own.
        QVERIFY(QFileInfo(files[0]).path() != QFileInfo(files[1]).path());
        FakeScript script;
        QCOMPARE(script->exportFolders.size(), size_t(2));
        QVERIFY(script->exportFolders[0] != script->exportFolders[1]);
        verifyNoTemporaries();
    }

    void refusedRequests() {
        struct Case {
            QStringList ids;
            QString text;
        };
        // The checks run from the outside in: an empty list, the form of the id, the number of the
        // task, and then whether the table is known. An unknown table is named in the message.
        // Task 43 has no session here, so its table counts as missing and the rule about a single
        // task never comes up.
        const QList<Case> cases{
            {{}, "Invalid argument (tableIds): must not be empty"},
            {{"t1"}, "Bad state: 无效的 table_id"},
            {{"zediz::4x2::t1"}, "Bad state: 无效 task id"},
            {{uiId("t1"), uiId("unknown")}, "Bad state: 表不存在: " + uiId("unknown")},
            {{uiId("t1"), "zediz::43::t1"}, "Bad state: 表不存在: zediz::43::t1"},
        };
        for (const Case& c : cases) {
            QCOMPARE(failureOf(RecoveryApi(service()).exportTables("data_only", {}, save_, c.ids)),
                     c.text);
        }
        // None of these requests may reach the engine.
        QCOMPARE(FakeScript()->count("zediz_task_export_tables_v2"), 0);
        QVERIFY(QFileInfo(save_).isDir());  // made before the tables were resolved
    }

    void tablesOfAnotherTaskAreRefused() {
        const QString other = "43";
        writeFile(root_ + "/tasks/43/task.db", "db");
        // Task 43 gets its own session, folder and engine answer, so its table resolves. Only then
        // can the request fail for mixing two tasks.
        TaskSessionFields fields = service().sessionStore()->find("42")->fields();
        fields.id = other;
        fields.nativeTableIds = {{"zediz::43::t1", "t1"}};
        blockingWait(service().sessionStore()->save(TaskSession(fields)));
        FakeScript()->attachAnswers[(root_ + "/tasks/43").toStdString()] = 43;
        QCOMPARE(failureOf(RecoveryApi(service()).exportTables("data_only", {}, save_,
                                                               {uiId("t1"), "zediz::43::t1"})),
                 QStringLiteral("Bad state: 所选表必须属于同一任务"));
    }

    void engineAndDocumentFailures() {
        // One case covers the export call, the size request and the read that follow it, in that
        // order.
        struct Case {
            int32_t exportAnswer;
            int32_t sizeAnswer;
            std::optional<uint32_t> sizeNeeded;
            int32_t readAnswer;
            QByteArray result;
            QString text;
        };
        // The file it names does not exist, which does not matter, as the cases using it fail
        // before any file is looked at.
        const QByteArray good = R"({"path":"x"})";
        const QString engine = "ZedizException(7): export_refused";
        // A size request answered with 0 or 9 counts as a failure here, and so does a needed size
        // of 0 or 1 even with the answer 11, since one byte leaves no room for text beyond a
        // terminator. All engine failures carry the engine's last error; the remaining cases read
        // a result that cannot be parsed.
        const QList<Case> cases{
            {1, 11, {}, 0, good, engine},
            {0, 0, {}, 0, good, engine},
            {0, 9, {}, 0, good, engine},
            {0, 11, 0, 0, good, engine},
            {0, 11, 1, 0, good, engine},
            {0, 11, {}, 5, good, engine},
            {0, 11, {}, 0, "not json", "FormatException: invalid native export result"},
            {0, 11, {}, 0, "[1]", "FormatException: invalid native export result"},
            {0,
             11,
             {},
             0,
             "{\"path\":\"\xC3\x28\"}",
             "FormatException: Invalid UTF-8 text: export result"},
        };
        for (const Case& c : cases) {
            {
                // All five values are set for every case, so nothing carries over from the one
                // before.
                FakeScript script;
                script->exportAnswer = c.exportAnswer;
                script->sizeAnswer = c.sizeAnswer;
                script->sizeNeeded = c.sizeNeeded;
                script->readAnswer = c.readAnswer;
                script->exportResult = c.result.toStdString();
            }
            Progress progress;
            QCOMPARE(failureOf(exporting({"t1"}, &progress)), c.text);
            // Publishing must not even have been announced when the engine or its document failed.
            for (const auto& step : progress) QVERIFY(step.second != u"publishing");
            verifyNoTemporaries();
        }
        QVERIFY(!QFileInfo::exists(save_ + "/Nightly_ shop_"));
    }

    void incompleteOrUntrustedArtifactsPublishNothing() {
        // Outside both the work root and the save folder, but a real file, so a refusal cannot
        // come from the file being absent.
        const QString outside = temp_.filePath("outside");
        writeFile(outside + "/secret.sql", "secret");
        struct Case {
            const char* name;
            std::function<void(const QString& folder)> prepare;
            std::function<QJsonObject(const QString& folder)> result;
            QString text;
        };
        const QString invalid = "FormatException: invalid SQL artifact";
        const QString incomplete = "Bad state: 表的 SQL 文件生成不完整，导出已取消。";
        const QString partial = "Bad state: 部分表未能生成 SQL 文件，导出已取消。";
        auto plain = [](const QString& folder) { writeFile(folder + "/1.sql", "1"); };
        // Aborts when the link cannot be made, since a failed check in this helper would only
        // return from it and let the case go on without its link.
        auto link = [](const QString& target, const QString& at) {
            if (::symlink(QFile::encodeName(target).constData(),
                          QFile::encodeName(at).constData()) != 0)
                std::abort();
        };
        // The number of files is compared first: one file for two tables gives the "partial" text.
        // With t1 and "gone" the number is right but t2 has no file, which gives "incomplete". The
        // remaining cases point at something that is no regular file inside the engine's folder.
        const QList<Case> cases{
            {"fewer tables", plain,
             [](const QString& f) {
                 return manifestOf(f, {{"t1", "1.sql"}});
             },
             partial},
            {"missing file", plain,
             [](const QString& f) {
                 return manifestOf(f, {{"t1", "1.sql"}, {"t2", "2.sql"}});
             },
             incomplete},
            {"a file of another table", plain,
             [](const QString& f) {
                 return manifestOf(f, {{"t1", "1.sql"}, {"gone", "1.sql"}});
             },
             incomplete},
            {"path outside", plain,
             [outside](const QString&) {
                 return QJsonObject{{"path", outside + "/secret.sql"}};
             },
             invalid},
            {"path through ..", plain,
             [outside](const QString& f) {
                 // From root/temp/export_42_… three steps up lead to the shared temporary
                 // directory, so this path really reaches the secret file although its text begins
                 // with the engine's folder.
                 return QJsonObject{{"path", f + "/../../../outside/secret.sql"}};
             },
             invalid},
            {"directory outside", plain,
             [outside](const QString&) {
                 return manifestOf(outside, {{"t1", "secret.sql"}, {"t2", "secret.sql"}});
             },
             invalid},
            {"directory is a link out",
             [outside, link](const QString& f) {
                 // No file is written in this case, so the folder is made here in case it is not
                 // there yet.
                 QDir().mkpath(f);
                 link(outside, f + "/out");
             },
             [](const QString& f) {
                 // As text, this path lies inside the engine's folder. Only resolving the link
                 // shows that it leads out.
                 return manifestOf(f + "/out", {{"t1", "secret.sql"}, {"t2", "secret.sql"}});
             },
             invalid},
            {"artifact is a link out",
             [outside, link, plain](const QString& f) {
                 plain(f);
                 link(outside + "/secret.sql", f + "/2.sql");
             },
             [](const QString& f) {
                 return manifestOf(f, {{"t1", "1.sql"}, {"t2", "2.sql"}});
             },
             invalid},
            {"artifact is a FIFO",
             [plain](const QString& f) {
                 plain(f);
                 // Opening a FIFO for reading blocks until someone writes to it, so it must be
                 // refused by its type before it is opened; otherwise this case would hang.
                 if (::mkfifo(QFile::encodeName(f + "/2.sql").constData(), 0600) != 0) std::abort();
             },
             [](const QString& f) {
                 return manifestOf(f, {{"t1", "1.sql"}, {"t2", "2.sql"}});
             },
             invalid},
            {"artifact is a folder",
             [plain](const QString& f) {
                 plain(f);
                 QDir().mkpath(f + "/2.sql");
             },
             [](const QString& f) {
                 return manifestOf(f, {{"t1", "1.sql"}, {"t2", "2.sql"}});
             },
             invalid},
        };
        for (const Case& c : cases) {
            {
                FakeScript script;
                // Copies the case, so the callback does not depend on the loop variable.
                script->onExport = [c](const std::string& out) {
                    const QString folder = QString::fromStdString(out);
                    c.prepare(folder);
                    FakeScript inner;
                    inner->exportResult = QJsonDocument(c.result(folder))
                                              .toJson(QJsonDocument::Compact)
                                              .toStdString();
                };
            }
            QStringList ids{"t1", "t2"};
            // The name decides the request: the two "path" cases return a single-file document,
            // which would be refused for two tables with another message before the path was ever
            // examined.
            if (QByteArray(c.name).startsWith("path")) ids = {"t1"};
            QCOMPARE(failureOf(exporting(ids)), c.text);
            // Not even an empty task folder may appear in the save folder.
            QVERIFY2(QDir(save_)
                         .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                         .isEmpty(),
                     c.name);
            verifyNoTemporaries();
        }
        // The file behind the links must survive as well: clearing the temporary folder may remove
        // a link but not what it points to.
        QCOMPARE(readFile(outside + "/secret.sql"), QByteArray("secret"));
    }

    void cleanUpFailuresAreLoggedOnly() {
        EngineFiles engine;
        engine.files = {{"1.sql", "1"}};
        engine.result = [](const QString& folder) { return manifestOf(folder, {{"t1", "1.sql"}}); };
        scriptExport(engine);
        // Only the export's folder under the work root refuses to go; every other removal is done
        // for real. That folder therefore stays behind, which is why this test does not call
        // verifyNoTemporaries().
        TaskSessionStore::installTreeRemover([](const QString& folder) {
            if (folder.contains("/temp/export_")) {
                throw FileSystemError("Deletion failed", folder, EACCES);
            }
            removeTreeIfExists(folder);
        });
        const QVariantMap result = blockingWait(exporting({"t1"}));
        QCOMPARE(readFile(result.value("directory").toString() + "/shop/Orders.sql"),
                 QByteArray("1"));
        // A failing export keeps its own failure.
        FakeScript()->exportAnswer = 1;
        // The removal fails here too, and its error must not take the place of the engine's.
        QCOMPARE(failureOf(exporting({"t1"})), QStringLiteral("ZedizException(7): export_refused"));
        // The log is closed first so that the file holds every line when it is read.
        blockingWait(TaskLogger::closeForTask(root_, "42"));
        const QList<QByteArray> lines = readFile(root_ + "/tasks/42/logs/frontend.log").split('\n');
        int warnings = 0;
        for (const QByteArray& line : lines) {
            if (line.contains("[WARN] ui.export") && line.contains("/temp/export_42_") &&
                line.contains("Deletion failed")) {
                ++warnings;
            }
        }
        // One warning for the export that succeeded and one for the export that failed.
        QCOMPARE(warnings, 2);
        TaskSessionStore::installTreeRemover(nullptr);
    }

    void shutdownJoinsARunningExport() {
        // Atomic because the engine's thread sets it and the test's thread reads it.
        std::atomic<bool> returned = false;
        {
            FakeScript script;
            script->exportResult = R"({"path":"x"})";
            // Holding a reference to the local flag is possible only because the shutdown below
            // waits for this callback to end.
            script->onExport = [&returned](const std::string&) {
                // Blocks like the engine until zediz_shutdown cancels the export.
                for (;;) {
                    {
                        FakeScript inner;
                        if (inner->count("zediz_shutdown") > 0) {
                            // From here the blocked call answers with a failure, as a cancelled
                            // export would.
                            inner->exportAnswer = 1;
                            break;
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // The delay gives a shutdown that does not wait enough time to return early, and
                // the flag would then still be false.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                returned = true;
            };
        }
        QCoro::Task<QVariantMap> running = exporting({"t1"});
        // Events are processed while waiting so that the export can get as far as the engine call.
        // Shutting down any earlier would test something else.
        while (FakeScript()->count("zediz_task_export_tables_v2") == 0) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        blockingWait(service().shutdownOnce());
        QVERIFY(returned.load());  // joined before the shutdown finished
        // The caller's task must still finish after the shutdown, with the engine's error.
        QCOMPARE(failureOf(std::move(running)),
                 QStringLiteral("ZedizException(7): export_refused"));
    }
};

// Supplies a main() with a QCoreApplication and no display. The generated file is included after
// it because a class with Q_OBJECT defined in a source file needs its meta-object code in the same
// unit.
QTEST_GUILESS_MAIN(PreviewExportTest)
#include "preview_export_test.moc"

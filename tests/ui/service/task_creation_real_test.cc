// Task creation on the real engine: a data directory given twice and with one of its own
// parts reaches the engine as its three parts and is recorded exactly; a "15" is recorded while
// 16 reaches the engine; a heap-pair task from a server's relation file and its pg_dump text
// finishes with the engine's own report; the user's CREATE TABLE file of a database changes
// the recovered column names, and the system structure brings them back; the table ids a
// refresh finds are saved even when the start of recovery then fails. Inputs are left as they
// were, byte for byte and in time.
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/service/table_tree.h"
#include "ui/ui_test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using namespace varnholt::ui;
using varnholt::test::readFile;

namespace {

// The engine's state once it settles (2 or 5 and above), or the last one seen.
qint32 settle(EngineBridge& bridge, qint64 id) {
    qint32 state = 0;
    // The limit is 600,000 ms, ten minutes, by the clock, so time spent inside getStatus() counts
    // too.
    for (const QDeadlineTimer deadline(600'000); !deadline.hasExpired();) {
        state = bridge.getStatus(id);
        if (state == 2 || state >= 5) break;
        QThread::msleep(50);
    }
    return state;
}

// Waits until the task's state is terminal (5 and above) and until() holds, or ten minutes
// passed; the last state seen. A selection's task may still read its earlier state for a
// moment after the call returned.
template <typename Until>
qint32 finishedWhen(EngineBridge& bridge, qint64 id, Until until) {
    qint32 state = 0;
    for (const QDeadlineTimer deadline(600'000); !deadline.hasExpired();) {
        state = bridge.getStatus(id);
        // A state above 5 ends the wait at once, as until() need not come true after a failure. At
        // 5 the condition decides, because a task that finished before still reads 5 from its
        // earlier run. After a time-out the result can be 5 with until() still false, so callers
        // check the outcome themselves.
        if (state > 5 || (state == 5 && until())) break;
        QThread::msleep(50);
    }
    return state;
}

// Column 1 of the oracle's files.tsv row for the relation: its path below the data folder.
QString relationPath(const QString& cluster, const QString& relname) {
    const QString data = varnholt::test::fixtureClusterData(cluster);
    const QByteArray tsv = readFile(QFileInfo(data).path() + "/oracle/files.tsv");
    for (const QByteArray& line : tsv.split('\n')) {
        const QList<QByteArray> cells = line.split('\t');
        // The size check comes first: the last piece after the final newline is empty and has a
        // single cell, so reading cells[1] there would be out of range.
        if (cells.size() >= 2 && cells[0] == relname.toUtf8()) {
            return data + "/" + QString::fromUtf8(cells[1]);
        }
    }
    return {};
}

// The engine's text of a placeholder export, as the facade's text form shows it.
bool isPlaceholder(const RecoveryApiException& error, const char* exportName) {
    // The whole message must match, code 99 and export name included. Another failure of the same
    // export is therefore not taken for a placeholder and does not turn into a skip.
    return error.message() ==
           QStringLiteral("ZedizException(99): %1 is not available yet").arg(exportName);
}

// The table objects of one database of a tables document, by "schema.name".
QMap<QString, QJsonObject> tablesOf(const QJsonObject& document, const QString& database) {
    QMap<QString, QJsonObject> tables;
    for (const QJsonValue& db : document.value("databases").toArray()) {
        // Table names repeat across databases: both cases of the DDL test use "public.Order
        // Items". Tables of other databases must stay out, or one would replace the other under
        // the same key.
        if (db.toObject().value("name").toString() != database) continue;
        for (const QJsonValue& schema : db.toObject().value("schemas").toArray()) {
            const QString schemaName = schema.toObject().value("name").toString();
            for (const QJsonValue& table : schema.toObject().value("tables").toArray()) {
                tables.insert(schemaName + "." + table.toObject().value("name").toString(),
                              table.toObject());
            }
        }
    }
    return tables;
}

// The column names of the first preview page of a table, read directly from the engine.
QStringList previewColumns(qint64 taskId, const QString& tableId) {
    auto page = varnholt::test::loadedExport<decltype(&zediz_preview_get_page_json)>(
        "zediz_preview_get_page_json");
    auto release = varnholt::test::loadedExport<decltype(&zediz_free_string)>("zediz_free_string");
    // The marker texts stand in for an empty list, so a failed comparison shows which step gave
    // nothing. Neither equals a column name the tests wait for, so a page that is not ready yet
    // just keeps finishedWhen() polling.
    if (!page || !release) return {"<no export>"};
    char* text = page(taskId, tableId.toUtf8().constData(), 0, 10);
    if (!text) return {"<no page>"};
    const QJsonObject document = QJsonDocument::fromJson(QByteArray(text)).object();
    release(text);
    QStringList names;
    for (const QJsonValue& name : document.value("columns").toArray()) names << name.toString();
    return names;
}

// The name as the shell's base64 writes it, made URL-safe without padding.
QString shellBase64Url(const QString& name) {
    // Computes the expected file name part with shell tools, independent of the code under test.
    // The word b64 fills $0 and the name arrives as $1, so blanks and quotes reach printf
    // unchanged. "Main Road" is 9 bytes and gives the 12 characters TWFpbiBSb2Fk, with no padding
    // to strip.
    QProcess shell;
    shell.start("bash",
                {"-c", "printf %s \"$1\" | base64 -w0 | tr '+/' '-_' | tr -d =", "b64", name});
    // If the shell does not start or finish in ten seconds, the text is empty or partial and the
    // file name check in the caller fails.
    shell.waitForFinished(10000);
    return QString::fromLatin1(shell.readAllStandardOutput());
}

}  // namespace

// All slots share one service and one work root, set up once. They stay apart because each copies
// its input into a folder of its own and creates its own task, whose id names the folder under
// tasks.
class TaskCreationRealTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    QString root_;
    // Set in initTestCase() to the shared instance, not owned. service() dereferences it without a
    // check, so it must not be called earlier.
    RecoveryService* service_ = nullptr;
    RecoveryService& service() { return *service_; }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        root_ = temp_.path() + "/root";
        // The variable has to be in place before instance() and initialize() run; the guard
        // between them confirms that the root lies inside the temporary folder.
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        service_ = &RecoveryService::instance();
        blockingWait(service().initialize());
    }
    void cleanupTestCase() {
        blockingWait(RecoveryApi(service()).shutdown());
        // No event loop runs after the last slot, so objects waiting for deleteLater() would not
        // be deleted on their own. This delivers those deletions now.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void dataDirectoryGivenTwice() {
        const QString d = temp_.path() + "/heap_types";
        QVERIFY2(varnholt::test::copyCluster("heap_types", d), "no heap_types cluster");
        const auto before = varnholt::test::fingerprint(d);
        // The list holds the data folder, its own base subfolder and a blank entry, and the folder
        // is given once more as the data directory. The quotes and non-ASCII letters in the name
        // test the escaping in the written record.
        const QString id = blockingWait(RecoveryApi(service()).createRecoveryTask(
            QStringList{d, d + "/base", "  "}, "16", d, "恢复 \"D\""));
        QByteArray golden = readFile(VARNHOLT_UI_TEST_SOURCE "/golden/created_recovery_meta.json");
        // The golden file has markers for what differs from run to run: the task id, the input
        // folder and the work root. Once they are filled in, the record must match byte for byte,
        // key order and spacing included.
        golden.replace("@ID@", id.toUtf8())
            .replace("@D@", d.toUtf8())
            .replace("@ROOT@", root_.toUtf8());
        QCOMPARE(readFile(root_ + "/tasks/" + id + "/tessivo_meta.json"), golden);
        const qint32 state = settle(service().bridge(), id.toLongLong());
        // Done before the state is looked at, so that a skipped or failed rebuild is also held to
        // leaving the input alone.
        QCOMPARE(varnholt::test::fingerprint(d), before);
        if (state == 6) {
            const QString error = varnholt::test::directLastError();
            if (service().bridge().lastError().message() ==
                u"catalog rebuild is not available yet") {
                QSKIP("the engine's catalog rebuild is still the placeholder");
            }
            QFAIL(qPrintable(error));
        }
        QCOMPARE(state, 2);
    }

    // The record keeps the user's "15"; the engine admits only 16, so 16 is what it got.
    void version15RecordedWhile16IsSent() {
        const QString d = temp_.path() + "/heap_types_15";
        QVERIFY2(varnholt::test::copyCluster("heap_types", d), "no heap_types cluster");
        const auto before = varnholt::test::fingerprint(d);
        const QString id = blockingWait(
            RecoveryApi(service()).createRecoveryTask(std::nullopt, "15", d, "fifteen"));
        // Checked in the session held in memory and again in the file on disk, as the two are
        // written separately. No source paths are given here; the data directory alone describes
        // the input.
        QCOMPARE(service().sessionStore()->find(id)->pgVersion(), QStringLiteral("15"));
        const QJsonObject file =
            QJsonDocument::fromJson(readFile(root_ + "/tasks/" + id + "/tessivo_meta.json"))
                .object();
        QCOMPARE(file.value("pg_version").toString(), QStringLiteral("15"));
        const qint32 state = settle(service().bridge(), id.toLongLong());
        QCOMPARE(varnholt::test::fingerprint(d), before);
        // Reaching 2 is the evidence for the version sent, since the engine would not take 15.
        QVERIFY2(state == 2, qPrintable(varnholt::test::directLastError()));
    }

    // A start of recovery refreshes the table ids from the engine and saves them before it
    // can fail; the failure leaves the saved ids in the task's file.
    void tableIdsSavedWhenTheStartFails() {
        const QString d = temp_.path() + "/heap_types_ids";
        QVERIFY2(varnholt::test::copyCluster("heap_types", d), "no heap_types cluster");
        const QString id =
            blockingWait(RecoveryApi(service()).createRecoveryTask(std::nullopt, "16", d, "ids"));
        QVERIFY2(settle(service().bridge(), id.toLongLong()) == 2,
                 qPrintable(varnholt::test::directLastError()));
        const QString meta = root_ + "/tasks/" + id + "/tessivo_meta.json";
        // Fixes the starting point: no ids are saved after creation, so those found later come
        // from the failed start. A missing key reads as an empty object and passes as well.
        QVERIFY(QJsonDocument::fromJson(readFile(meta))
                    .object()
                    .value("native_table_ids")
                    .toObject()
                    .isEmpty());
        try {
            // An id no table has gets past the refresh and fails at the lookup, which is the point
            // wanted: after the ids are known, before the engine is given a selection.
            blockingWait(RecoveryApi(service()).startRecovery(id, {"no such table"}));
            QFAIL("a start without a known table went through");
        } catch (const RecoveryApiException& error) {
            QCOMPARE(error.message(), QStringLiteral("Bad state: 未找到可恢复的表"));
        }
        // The record may still be on its way to disk when the exception arrives, so the file is
        // read after the pending work is done.
        blockingWait(service().awaitPendingWork());
        QStringList expected;
        // The expected keys are built from the engine's document read afresh, each table id joined
        // with the task id by the same helper the service's ids follow.
        for (const TableRecord& record :
             RecoveryService::tableRecords(service().loadTablesJson(id.toLongLong()))) {
            expected << makeUiTableId(record.tableId, id);
        }
        // Rules out a match between two empty lists.
        QVERIFY(!expected.isEmpty());
        const QJsonObject saved =
            QJsonDocument::fromJson(readFile(meta)).object().value("native_table_ids").toObject();
        QStringList keys = saved.keys();
        keys.sort();
        expected.sort();
        QCOMPARE(keys, expected);
        const TaskSession session = *service().sessionStore()->find(id);
        // The failed start must not move the session on: it stays "running", not "recovering", and
        // holds no targets.
        QCOMPARE(session.status(), QStringLiteral("running"));
        QVERIFY(session.selectedTargets().isEmpty());
    }

    // Per database a file of the tables document's own CREATE TABLE texts (one column renamed),
    // an unknown table and an unqualified name two schemas hold.
    void userCreateTableFileRenamesAColumn() {
        // Stores an edited structure file for two databases, recovers with them, then drops one
        // and recovers that table again. The preview's column names show which definition the
        // engine used each time.
        const QString d = temp_.path() + "/main_road";
        QVERIFY2(varnholt::test::copyCluster("main_road", d), "no main_road cluster");
        const auto before = varnholt::test::fingerprint(d);
        RecoveryApi api(service());
        const QString id = blockingWait(api.createRecoveryTask(std::nullopt, "16", d, "ddl"));
        const qint64 engineId = id.toLongLong();
        QVERIFY2(settle(service().bridge(), engineId) == 2,
                 qPrintable(varnholt::test::directLastError()));
        const QJsonObject document = service().loadTablesJson(engineId);
        struct Case {
            QString database;
            QString renamed;  // "schema.name" of the table whose "select" column is renamed
            QString kept;
        };
        const QList<Case> cases = {{"Main Road", "public.Order Items", "public.t_multi"},
                                   {"dönnées", "public.Order Items", "My Schema.UPPER"}};
        // Collects the table ids of both databases for one common startRecovery() call.
        // renamedTableId keeps just the Main Road table, which the preview checks and the second
        // recovery use.
        QStringList targets;
        QString renamedTableId;
        for (const Case& c : cases) {
            const QMap<QString, QJsonObject> tables = tablesOf(document, c.database);
            QVERIFY2(tables.contains(c.renamed) && tables.contains(c.kept), qPrintable(c.database));
            QString ddl = tables[c.renamed].value("ddl").toString();
            // replace() changes every occurrence, so the quoted name must appear exactly once.
            // Otherwise something other than the column could be renamed along with it.
            QVERIFY2(ddl.count(QStringLiteral("\"select\"")) == 1, qPrintable(ddl));
            ddl.replace(QStringLiteral("\"select\""), QStringLiteral("\"chosen\""));
            // Four statements for three outcomes: the two real tables are recoverable,
            // public.no_such_table is unmatched, and the bare name items is ambiguous because more
            // than one schema has it.
            const QString sql = ddl + "\n" + tables[c.kept].value("ddl").toString() +
                                "\nCREATE TABLE public.no_such_table (id int4);\n"
                                "CREATE TABLE items (id int4, name text);\n";
            const QVariantMap answer =
                blockingWait(api.applyStructureSql(id, "custom", c.database, sql));
            QStringList matched = answer.value("recoverable_tables").toStringList();
            matched.sort();
            // The answer gives names without their schema: "public.Order Items" becomes "Order
            // Items". Both lists are sorted, so the order of the answer does not matter.
            QStringList expectedMatched{c.renamed.section('.', 1), c.kept.section('.', 1)};
            expectedMatched.sort();
            QCOMPARE(matched, expectedMatched);
            QCOMPARE(answer.value("unmatched_tables").toStringList(),
                     QStringList{"public.no_such_table"});
            QCOMPARE(answer.value("ambiguous_tables").toStringList(), QStringList{"items"});
            const QString path = answer.value("schema_ddl_path").toString();
            const QFileInfo stored(path);
            QCOMPARE(stored.path(), root_ + "/tasks/" + id + "/ZeDIZ_schema_ddl");
            // Just the end of the file name is fixed: two dashes, the encoded database name and
            // .sql. The encoding keeps blanks, accents and slashes out of the path and the files
            // of two databases apart.
            QVERIFY2(stored.fileName().endsWith("--" + shellBase64Url(c.database) + ".sql"),
                     qPrintable(path));
            // The text is stored as given, with the unmatched and ambiguous statements still in
            // it.
            QCOMPARE(readFile(path), sql.toUtf8());
            targets << answer.value("recoverable_ui_table_ids").toStringList();
            if (c.database == u"Main Road") {
                renamedTableId = tables[c.renamed].value("table_id").toString();
            }
        }
        QCOMPARE(varnholt::test::fingerprint(d), before);
        try {
            blockingWait(api.startRecovery(id, targets));
        } catch (const RecoveryApiException& error) {
            if (isPlaceholder(error, "zediz_task_select_tables")) {
                QSKIP("the engine's table selection is still the placeholder");
            }
            throw;
        }
        // State 5 alone does not show that the page is ready with the user's names, so the wait
        // also asks for the column "chosen" in the engine's own preview.
        QCOMPARE(finishedWhen(
                     service().bridge(), engineId,
                     [&] { return previewColumns(engineId, renamedTableId).contains("chosen"); }),
                 5);
        const TaskSession session = *service().sessionStore()->find(id);
        QCOMPARE(session.status(), QStringLiteral("recovering"));
        QStringList handed;
        // Translates the service's ids into the engine's in the order they were passed. The
        // comparison with selectedTargets() is by position, so the session must keep that order.
        for (const QString& target : targets) {
            const auto native = service().resolveNativeTable(target);
            QVERIFY2(native, qPrintable(target));
            handed << native->first;
        }
        QCOMPARE(session.selectedTargets(), handed);
        const QJsonObject saved =
            QJsonDocument::fromJson(readFile(root_ + "/tasks/" + id + "/tessivo_meta.json"))
                .object();
        QCOMPARE(saved.value("selected_targets").toVariant().toStringList(),
                 session.selectedTargets());
        QStringList columns = previewColumns(engineId, renamedTableId);
        QVERIFY2(columns.contains("chosen") && !columns.contains("select"),
                 qPrintable(columns.join(',')));

        // The system structure again: the stored file goes, the next selection hands none.
        blockingWait(api.applyStructureSql(id, "system", "Main Road"));
        // Just the file of Main Road is removed, and just its table is selected next, so the file
        // of the other database plays no part in the second run.
        QVERIFY(!QFileInfo::exists(service().schemaSqlStore(id).pathFor("Main Road")));
        blockingWait(api.startRecovery(id, {makeUiTableId(renamedTableId, id)}));
        // The task already reads 5 from the first recovery, so waiting for the state alone would
        // end at once. The return of the column "select" marks the second run as done.
        QCOMPARE(finishedWhen(
                     service().bridge(), engineId,
                     [&] { return previewColumns(engineId, renamedTableId).contains("select"); }),
                 5);
        columns = previewColumns(engineId, renamedTableId);
        QVERIFY2(columns.contains("select") && !columns.contains("chosen"),
                 qPrintable(columns.join(',')));
        QCOMPARE(varnholt::test::fingerprint(d), before);
    }

    void heapPairFinishesWithTheEnginesReport() {
        const QString heapSource = relationPath("pair_road", "typed");
        QVERIFY2(!heapSource.isEmpty(), "no pair_road relation file for typed");
        const QString folder = temp_.path() + "/pair";
        QVERIFY(QDir().mkpath(folder));
        const QString heap = folder + "/typed_heap";
        QVERIFY(QFile::copy(heapSource, heap));
        const QString dump = folder + "/typed.sql";
        QVERIFY(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            dump));
        const auto before = varnholt::test::fingerprint(folder);
        const QString id = blockingWait(
            RecoveryApi(service()).createPairTask(" " + dump + " ", heap, "16", "", "pair"));
        const TaskSession session = *service().sessionStore()->find(id);
        QCOMPARE(session.mode(), QStringLiteral("explicit_heap_pair"));
        QCOMPARE(session.sourcePaths(), (QStringList{dump, heap}));
        // A pair names its table by its two files, so the task runs to 5 without stopping at 2 for
        // a selection.
        QCOMPARE(settle(service().bridge(), id.toLongLong()), 5);
        const std::optional<QJsonObject> report =
            blockingWait(RecoveryApi(service()).getPairReport(id));
        // The expected report is read from the engine's export directly, past the service, and
        // then compared as a parsed object, so key order and spacing do not count.
        auto direct = varnholt::test::loadedExport<decltype(&zediz_pair_task_get_report_json)>(
            "zediz_pair_task_get_report_json");
        auto release =
            varnholt::test::loadedExport<decltype(&zediz_free_string)>("zediz_free_string");
        char* text = direct(id.toLongLong());
        QVERIFY(text);
        const QJsonObject expected = QJsonDocument::fromJson(QByteArray(text)).object();
        // The report is parsed into its own object by now, so the engine's string can go back. It
        // has to be released by the engine's own function.
        release(text);
        QVERIFY(report);
        QCOMPARE(*report, expected);
        QCOMPARE(report->value("mode").toString(), QStringLiteral("explicit_heap_pair"));
        QCOMPARE(varnholt::test::fingerprint(folder), before);
    }

    void scanOfADiskImage() {
        const QString image = QString(VARNHOLT_FIXTURE_ROOT) + "/scan/deleted.img";
        QVERIFY2(QFileInfo::exists(image), qPrintable(image));
        const QString folder = temp_.path() + "/scan";
        QVERIFY(QDir().mkpath(folder));
        // The scan gets a copy, and the fingerprint covers the folder around it, so a file added
        // beside the image is noticed as well as a change to it.
        const QString copy = folder + "/deleted.img";
        QVERIFY(QFile::copy(image, copy));
        const auto before = varnholt::test::fingerprint(folder);
        QString id;
        try {
            id = blockingWait(
                RecoveryApi(service()).createScanTask("scan", "16", 0, copy, std::nullopt, {}, {}));
        } catch (const RecoveryApiException& error) {
            // The engine of this tree may not have its scan entry point yet.
            if (error.message() ==
                u"ZedizException(99): zediz_scan_task_create_v2 is not available yet") {
                QSKIP("the engine's scan entry point is still the placeholder");
            }
            throw;
        }
        const TaskSession session = *service().sessionStore()->find(id);
        QCOMPARE(session.type(), QStringLiteral("scan"));
        QCOMPARE(session.mode(), QStringLiteral("scan_v2"));
        QCOMPARE(session.sourcePaths(), QStringList{copy});
        const qint32 state = settle(service().bridge(), id.toLongLong());
        QCOMPARE(varnholt::test::fingerprint(folder), before);
        // A scan goes through the same catalog rebuild as a recovery task and can stop at the same
        // placeholder. Any other failure reaches the final check, which prints the engine's error.
        if (state == 6 &&
            service().bridge().lastError().message() == u"catalog rebuild is not available yet") {
            QSKIP("the engine's catalog rebuild is still the placeholder");
        }
        QVERIFY2(state == 2, qPrintable(varnholt::test::directLastError()));
    }

    // The table tree of a scan on the real engine: a dropped table's pages, given the user's
    // definition, are listed in the scan-results entry beside the database of the bound table.
    void scanTreeOfADroppedTable() {
        const QString image = QString(VARNHOLT_FIXTURE_ROOT) + "/scan/dropped.img";
        QVERIFY2(QFileInfo::exists(image), qPrintable(image));
        const QString folder = temp_.path() + "/dropped";
        QVERIFY(QDir().mkpath(folder));
        const QString copy = folder + "/dropped.img";
        QVERIFY(QFile::copy(image, copy));
        const auto before = varnholt::test::fingerprint(folder);
        const QString id = blockingWait(
            RecoveryApi(service()).createScanTask("dropped", "16", 0, copy, std::nullopt, {}, {}));
        const qint64 engineId = id.toLongLong();
        QVERIFY2(settle(service().bridge(), engineId) == 2,
                 qPrintable(varnholt::test::directLastError()));
        QCOMPARE(varnholt::test::fingerprint(folder), before);

        // The unbound confirmed tables of six pages, given lost's definition directly.
        const QJsonObject scanned = service().loadTablesJson(engineId);
        // Written outside the fingerprinted folder, so this new file does not count as a change to
        // the input.
        const QString ddl = temp_.path() + "/lost.sql";
        QFile file(ddl);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("CREATE TABLE public.lost (id integer, v text);\n");
        file.close();
        std::vector<QByteArray> ids;
        for (const QJsonValue& db : scanned.value("databases").toArray()) {
            // Database oid 0 holds the tables not bound to a database. Among them, six expected
            // pages and the proof kind pick the candidates for the dropped table; the bound
            // table's database is passed over.
            if (db.toObject().value("oid").toInt() != 0) continue;
            for (const QJsonValue& schema : db.toObject().value("schemas").toArray()) {
                for (const QJsonValue& t : schema.toObject().value("tables").toArray()) {
                    const QJsonObject table = t.toObject();
                    if (table.value("expected_pages").toInt() == 6 &&
                        table.value("schema_proof_kind").toString() == u"confirmed_candidate_base")
                        ids.push_back(table.value("table_id").toString().toUtf8());
                }
            }
        }
        QVERIFY(!ids.empty());
        const QByteArray ddlPath = ddl.toUtf8();
        // The entries hold bare pointers into ids and ddlPath. Both must be complete before this
        // loop and stay alive and unchanged until select() has returned.
        std::vector<TableSelection> picks;
        for (const QByteArray& table : ids)
            picks.push_back({table.constData(), ddlPath.constData()});
        auto select = varnholt::test::loadedExport<decltype(&zediz_task_select_tables)>(
            "zediz_task_select_tables");
        QVERIFY(select);
        // Selects on the engine directly, without startRecovery(), and gives each candidate the
        // same definition file. A result of 0 means the selection was accepted.
        QCOMPARE(select(engineId, picks.data(), quint32(picks.size()), nullptr, nullptr), 0);
        // No further condition is needed, as the task was at 2 before and not at 5. settle() would
        // not do here: it also stops at 2, which may still be read just after the selection.
        QCOMPARE(finishedWhen(service().bridge(), engineId, [] { return true; }), 5);

        TaskSession session = *service().sessionStore()->find(id);
        const QList<DatabaseNode> nodes =
            buildTableTree(id, service().loadTablesJson(engineId), session, true, false, {});
        // The counts come before the indexing below, as QCOMPARE leaves the slot on failure. The
        // order is part of the check: the bound database "scan" first, the scan-results entry with
        // the node id for oid 0 second.
        QCOMPARE(nodes.size(), 2);
        QCOMPARE(nodes[0].name, QStringLiteral("scan"));
        QCOMPARE(nodes[0].tables.size(), 1);
        QCOMPARE(nodes[0].tables[0].name, QStringLiteral("keepme"));
        QCOMPARE(nodes[1].id, makeDatabaseNodeId(0, id));
        QCOMPARE(nodes[1].name, QStringLiteral("扫描恢复结果"));
        QCOMPARE(nodes[1].tables.size(), 1);
        QCOMPARE(nodes[1].tables[0].name, QStringLiteral("lost"));
        QCOMPARE(varnholt::test::fingerprint(folder), before);
    }
};

QTEST_GUILESS_MAIN(TaskCreationRealTest)
#include "task_creation_real_test.moc"

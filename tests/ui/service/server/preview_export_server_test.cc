// Preview and export on the real engine, judged by live servers: the preview's columns are the
// server's and its rows the engine's own page; every published file is byte for byte the
// engine's file and loads into a fresh server equal to the source, row for row; no temporary
// folder is left, and the inputs stay as they were.
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/errors.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

using namespace varnholt::ui;
using zediz::testing::Pg16Server;

namespace {

// An unreadable file gives the text "<missing>" instead of empty bytes, so a published file that
// is absent cannot pass for an empty one. relationPath() relies on this too: the text has no tab,
// gives one cell and matches no row.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// QCoreApplication keeps a reference to argc and the argv pointer for its whole life, so all three
// are static. The object is made on the first call and deliberately not deleted; later calls, one
// per test, return the same one.
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "preview_export_server_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    return *application;
}

// Polls every 50 ms for at most 2400 rounds, about two minutes, and returns the last state seen,
// so a time-out shows up as a failed comparison in the caller. State 2 is where a recovery task
// waits for its table selection, 5 is finished and 6 is a failure.
qint32 settle(EngineBridge& bridge, qint64 id) {
    qint32 state = 0;
    for (int i = 0; i < 2400; ++i) {
        state = bridge.getStatus(id);
        if (state == 2 || state >= 5) break;
        QThread::msleep(50);
    }
    return state;
}

// The oracle folder lies beside the data folder, hence the step up to the parent. A row
// "typed<tab>base/5/77" would give data + "/base/5/77". Without a matching row the result is
// empty, which the caller must check before copying.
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

// Makes row sets comparable when their order differs. "b\na\n" gives {"a", "b"}: the final newline
// adds no empty entry, and a last line without one is still taken. Duplicates and blank lines
// inside the text stay, so a row lost or doubled changes the result.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The COPY text of every row of the table, sorted.
std::vector<std::string> copyLines(const Pg16Server& server, const std::string& database,
                                   const std::string& table) {
    // COPY without ORDER BY promises no row order, so the lines are sorted before comparing. It
    // escapes newlines inside values, which keeps one row on one line. The table name goes into
    // the SQL as it is, so callers must pass it already quoted where it needs quotes.
    const auto result = server.query(database, "COPY (SELECT * FROM " + table + ") TO STDOUT");
    EXPECT_EQ(result.exit_code, 0) << table;
    return sortedLines(result.output);
}

// The engine's own first page of the table.
QJsonObject directPage(qint64 task, const QString& nativeId) {
    // Goes straight to the engine's exported functions, past the service, so that the expected
    // page does not come from the code under test. The range 0, 100 has to cover the same rows as
    // previewPage(), because the row counts are compared.
    auto page = varnholt::test::loadedExport<decltype(&zediz_preview_get_page_json)>(
        "zediz_preview_get_page_json");
    auto release = varnholt::test::loadedExport<decltype(&zediz_free_string)>("zediz_free_string");
    char* text = page(task, nativeId.toUtf8().constData(), 0, 100);
    if (!text) return {};
    // The parsed document holds its own copy of the data, so the engine's string can be given back
    // right after. It must go back through the engine's own free function, not through delete or
    // free.
    const QJsonObject document = QJsonDocument::fromJson(QByteArray(text)).object();
    release(text);
    return document;
}

// The page equals the engine's own, value for value and in order.
void expectPageIsTheEngines(const PreviewPage& page, const QJsonObject& direct) {
    // The sizes are asserted before the loops because the loops index page.columns and page.rows
    // directly. A failed ASSERT leaves just this helper; the calling test runs on, already marked
    // as failed.
    const QJsonArray columns = direct.value("columns").toArray();
    ASSERT_EQ(page.columns.size(), columns.size());
    for (qsizetype j = 0; j < columns.size(); ++j) {
        EXPECT_EQ(page.columns[j].name, jsonTextForm(columns[j]));
    }
    const QJsonArray rows = direct.value("rows").toArray();
    ASSERT_EQ(page.rows.size(), rows.size());
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QJsonArray values = rows[i].toArray();
        // The lengths of single rows are not asserted, so the second bound keeps page.columns[j]
        // in range. The page's rows are looked up by column name while the engine's are arrays by
        // position; the column check above ties the two together.
        for (qsizetype j = 0; j < values.size() && j < columns.size(); ++j) {
            EXPECT_EQ(page.rows[i].value(page.columns[j].name), values[j]) << i << "," << j;
        }
    }
}

// Lists files and folders at every depth, hidden ones included, since a leftover temporary folder
// may start with a dot. A folder that does not exist gives an empty list. The order is the file
// system's, not sorted.
QStringList entriesUnder(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) found.append(it.next());
    return found;
}

// Each test gets its own temporary folder, work root and service. The engine's files are caught by
// a hook just before the export deletes them, and exportChecked() compares the published files
// with that copy.
class PreviewExportServer : public ::testing::Test {
  protected:
    void SetUp() override {
        app();
        ASSERT_TRUE(temp_.isValid());
        root_ = temp_.path() + "/root";
        save_ = temp_.path() + "/save";
        // The environment must be set before the service is created and initialized, and the guard
        // then confirms the work root lies inside the temporary folder. Clearing the second
        // variable keeps a value from the surrounding shell out of the test.
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        qunsetenv("VARNHOLT_DLL_PATH");
        varnholt::test::requireWorkRootInside(temp_.path());
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service_->initialize());
        // Runs while the engine's output folder still exists. The counter gives each call a new
        // target, kept1, kept2 and so on; with an existing target cp would put the folder inside
        // it instead of copying onto that name. kept_ then names the latest copy.
        ExportSeams::current().beforeCleanup = [this](const QString& folder) {
            kept_ = temp_.path() + "/kept" + QString::number(++exports_);
            QProcess::execute("cp", {"-a", folder, kept_});
        };
    }
    void TearDown() override {
        // The hook is shared state that outlives the fixture and captures this, so it is cleared
        // first. Pending work is awaited before the shutdown, and the service is gone before the
        // temporary folder is removed.
        ExportSeams::current() = {};
        blockingWait(service_->awaitPendingWork());
        blockingWait(service_->shutdownOnce());
        service_.reset();
    }

    // Exports and checks what every export must give: the files are the engine's, the last
    // progress steps are publishing and completed, no temporary folder is left.
    QVariantMap exportChecked(const QStringList& uiIds) {
        // The callback writes to this local by reference. That holds because blockingWait()
        // returns after the export has ended, while the list is still alive.
        QList<QPair<double, QString>> progress;
        const QVariantMap result = blockingWait(RecoveryApi(*service_).exportTables(
            "structure_and_data",
            [&progress](double percent, const QString& phase) {
                progress.append({percent, phase});
            },
            save_, uiIds));
        // EXPECT is used because the function returns a value, which gtest's ASSERT macros do not
        // allow. The if below therefore guards the index size() - 2 against a shorter list.
        EXPECT_GE(progress.size(), 2);
        if (progress.size() >= 2) {
            EXPECT_EQ(progress[progress.size() - 2], (QPair<double, QString>{96, "publishing"}));
            EXPECT_EQ(progress.back(), (QPair<double, QString>{100, "completed"}));
        }
        QStringList engineFiles;
        for (const QString& path : entriesUnder(kept_)) {
            if (path.endsWith(".sql")) engineFiles.append(path);
        }
        const QStringList published = result.value("files").toStringList();
        EXPECT_EQ(published.size(), uiIds.size());
        for (const QString& file : published) {
            const QByteArray bytes = readFile(file);
            // Compared by content, not by name, so any of the kept .sql files may be the match. A
            // published path that cannot be read yields "<missing>" and equals none of them.
            const bool fromEngine =
                std::any_of(engineFiles.begin(), engineFiles.end(),
                            [&](const QString& f) { return readFile(f) == bytes; });
            EXPECT_TRUE(fromEngine) << file.toStdString();
        }
        EXPECT_TRUE(entriesUnder(root_ + "/temp").isEmpty());
        // Looks at the top level of the save folder for staging folders left behind. Their names
        // start with a dot, so without QDir::Hidden the list would leave them out and the check
        // would pass for nothing.
        for (const QString& name : QDir(save_).entryList(QDir::AllEntries | QDir::Hidden)) {
            EXPECT_FALSE(name.startsWith(".ZeDIZ_export_")) << name.toStdString();
        }
        return result;
    }

    // Declared first and so destroyed last: the folder is deleted after the members that may still
    // use paths below it.
    QTemporaryDir temp_;
    QString root_, save_, kept_;
    int exports_ = 0;
    std::unique_ptr<RecoveryService> service_;
};

// One heap file and one dump text make a task that finishes without a table selection. The test
// follows its single table through preview, two exports and a reload, and compares columns and
// rows with the live source server.
TEST_F(PreviewExportServer, PairTableExportsThroughTheSingleFileForm) {
    const QString heapSource = relationPath("pair_road", "typed");
    ASSERT_FALSE(heapSource.isEmpty());
    const QString folder = temp_.path() + "/pair";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::copy(heapSource, folder + "/typed_heap"));
    // The structure text comes from the pair_road_pg15 cluster while the heap file comes from
    // pair_road; both are copies, so the fixtures themselves are not handed to the engine. The
    // fingerprint taken next is compared at the very end, after previews and exports.
    ASSERT_TRUE(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            folder + "/typed.sql"));
    const auto before = varnholt::test::fingerprint(folder);
    const QString id = blockingWait(RecoveryApi(*service_).createPairTask(
        folder + "/typed.sql", folder + "/typed_heap", "16", "", "pair \"typed\""));
    ASSERT_EQ(settle(service_->bridge(), id.toLongLong()), 5);
    const std::optional<TaskListEntry> entry =
        blockingWait(RecoveryApi(*service_).getTask(id, true));
    ASSERT_TRUE(entry);
    QStringList uiIds;
    for (const DatabaseNode& database : entry->databases) {
        for (const TableNode& table : database.tables) uiIds.append(table.uiTableId);
    }
    ASSERT_EQ(uiIds.size(), 1);

    // The result is a pair: first is the engine's table id, second the engine's task id.
    // directPage() takes them the other way round.
    const auto native = service_->resolveNativeTable(uiIds.first());
    ASSERT_TRUE(native);
    const PreviewPage page =
        blockingWait(RecoveryApi(*service_).previewPage(uiIds.first(), "typed"));
    EXPECT_FALSE(page.rows.isEmpty());
    expectPageIsTheEngines(page, directPage(native->second, native->first));
    Pg16Server source("pair_road");
    ASSERT_TRUE(source.running()) << source.start_error();
    // System columns have attnum below 1 and dropped columns keep their row in pg_attribute, so
    // both are filtered out. Ordering by attnum gives the table's column order, which the joined
    // preview names must match line by line.
    const auto names = source.query(
        "fixture",
        "SELECT attname FROM pg_attribute WHERE attrelid = 'typed'::regclass AND attnum > 0 "
        "AND NOT attisdropped ORDER BY attnum");
    ASSERT_EQ(names.exit_code, 0);
    QStringList columns;
    for (const PreviewColumn& column : page.columns) columns.append(column.name);
    EXPECT_EQ(columns.join('\n').toStdString() + "\n", names.output);

    const QVariantMap first = exportChecked(uiIds);
    // The task name gives the folder its name, with each double quote turned into an underscore:
    // pair "typed" becomes pair _typed_.
    EXPECT_EQ(first.value("directory").toString(), save_ + "/pair _typed_");
    const QStringList files = first.value("files").toStringList();
    ASSERT_EQ(files.size(), 1);
    EXPECT_TRUE(files.first().startsWith(save_ + "/pair _typed_/"));
    EXPECT_TRUE(files.first().endsWith("/typed.sql"));
    // The same export again must not overwrite the first: the folder name is taken, so the second
    // one gets " (2)". The file loaded below is still the one from the first export.
    EXPECT_EQ(exportChecked(uiIds).value("directory").toString(), save_ + "/pair _typed_ (2)");

    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    std::string output;
    ASSERT_TRUE(zediz::testing::create_fresh_database(fresh, "loaded", &output)) << output;
    const auto loaded =
        zediz::testing::load_sql_script(fresh, "loaded", files.first().toStdString());
    ASSERT_EQ(loaded.exit_code, 0) << loaded.output;
    const auto tables = fresh.query(
        "loaded",
        "SELECT format('%I.%I', schemaname, tablename) FROM pg_tables WHERE schemaname NOT IN "
        "('pg_catalog', 'information_schema')");
    ASSERT_EQ(tables.exit_code, 0);
    const std::vector<std::string> loadedTables = sortedLines(tables.output);
    ASSERT_EQ(loadedTables.size(), 1u);
    EXPECT_EQ(copyLines(fresh, "loaded", loadedTables.front()),
              copyLines(source, "fixture", "typed"));
    EXPECT_EQ(varnholt::test::fingerprint(folder), before);
}

// Takes a whole cluster from its copied data folder through selection, preview, single exports,
// one joint export and reload. The steps depend on each other: the single exports sort the tables
// into exported and refused, and the later steps use those two lists.
TEST_F(PreviewExportServer, EveryMainRoadTableOfAFinishedTask) {
    const QString data = temp_.path() + "/main_road";
    ASSERT_TRUE(varnholt::test::copyCluster("main_road", data));
    const auto before = varnholt::test::fingerprint(data);
    const QString id = blockingWait(
        RecoveryApi(*service_).createRecoveryTask(QStringList{data}, "16", data, "main"));
    const qint32 waiting = settle(service_->bridge(), id.toLongLong());
    // The skip needs both state 6 and this exact message. Any other failure falls through to the
    // assertion below and fails the test.
    if (waiting == 6 &&
        service_->bridge().lastError().message() == u"catalog rebuild is not available yet") {
        GTEST_SKIP() << "the engine's catalog rebuild is still the placeholder";
    }
    ASSERT_EQ(waiting, 2);
    const std::optional<TaskListEntry> entry =
        blockingWait(RecoveryApi(*service_).getTask(id, true));
    ASSERT_TRUE(entry);
    QStringList uiIds;
    for (const DatabaseNode& database : entry->databases) {
        for (const TableNode& table : database.tables) uiIds.append(table.uiTableId);
    }
    ASSERT_FALSE(uiIds.isEmpty());
    try {
        blockingWait(RecoveryApi(*service_).startRecovery(id, uiIds));
    } catch (const RecoveryApiException& error) {
        // Matched by its end because the message carries an exception prefix with a code before
        // the engine's text.
        if (error.message().endsWith("zediz_task_select_tables is not available yet")) {
            GTEST_SKIP() << "the engine's table selection is still the placeholder";
        }
        FAIL() << error.message().toStdString();
    }
    ASSERT_EQ(settle(service_->bridge(), id.toLongLong()), 5);

    for (const QString& uiId : uiIds) {
        const auto native = service_->resolveNativeTable(uiId);
        ASSERT_TRUE(native);
        const PreviewPage page = blockingWait(RecoveryApi(*service_).previewPage(uiId, uiId));
        expectPageIsTheEngines(page, directPage(native->second, native->first));
    }

    // The tables the engine refuses to export on their own stay out of the whole export; the
    // whole export plus one of them fails and publishes nothing.
    const QString refusal = QStringLiteral("Bad state: 部分表未能生成 SQL 文件，导出已取消。");
    QStringList exported, refused;
    // The single exports go into a subfolder of their own. Published straight into save_, they
    // would take the name "main", and the joint export could not land in save_/main as expected
    // below.
    const QString single = save_ + "/single";
    for (const QString& uiId : uiIds) {
        try {
            blockingWait(
                RecoveryApi(*service_).exportTables("structure_and_data", {}, single, {uiId}));
            exported.append(uiId);
        } catch (const RecoveryApiException& error) {
            // Alone, a refused table leaves the engine nothing to export; beside others it
            // fails the whole export with the service's own text (below).
            ASSERT_EQ(error.message().toStdString(), "ZedizException(9): no_selectable_tables")
                << uiId.toStdString();
            refused.append(uiId);
        }
    }
    ASSERT_FALSE(exported.isEmpty());
    const QVariantMap result = exportChecked(exported);
    EXPECT_EQ(result.value("directory").toString(), save_ + "/main");
    const QStringList published = result.value("files").toStringList();
    // Two databases hold a table that becomes we_ird.sql, so the database folder keeps them apart.
    // The long name has 6 x 10 + 3 = 63 characters, the longest identifier a standard PostgreSQL
    // build keeps, and must not be shortened.
    for (const QString& name :
         {QStringLiteral("/Main Road/we_ird.sql"), QStringLiteral("/dönnées/we_ird.sql"),
          QStringLiteral("/Main Road/abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij"
                         "123.sql")}) {
        EXPECT_TRUE(std::any_of(published.begin(), published.end(), [&](const QString& file) {
            return file.endsWith(name);
        })) << name.toStdString();
    }
    if (!refused.isEmpty()) {
        // The listing is taken right before the failing export and compared right after, so an
        // added file, folder or hidden staging folder shows as a difference.
        const QStringList beforeRefusal = entriesUnder(save_);
        try {
            blockingWait(RecoveryApi(*service_).exportTables("structure_and_data", {}, save_,
                                                             exported + refused.mid(0, 1)));
            ADD_FAILURE() << "an export with a refused table succeeded";
        } catch (const RecoveryApiException& error) {
            EXPECT_EQ(error.message(), refusal);
        }
        EXPECT_EQ(entriesUnder(save_), beforeRefusal);
    }

    // Each published file loads into a fresh database equal to its source table.
    Pg16Server source("main_road");
    ASSERT_TRUE(source.running()) << source.start_error();
    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    int round = 0;
    for (const QString& file : result.value("files").toStringList()) {
        // Each file gets its own database, loaded1, loaded2 and so on. Two files may create a
        // table of the same name, and the check for exactly one table needs an empty start.
        const std::string database = "loaded" + std::to_string(++round);
        std::string output;
        ASSERT_TRUE(zediz::testing::create_fresh_database(fresh, database, &output)) << output;
        const auto loaded = zediz::testing::load_sql_script(fresh, database, file.toStdString());
        ASSERT_EQ(loaded.exit_code, 0) << file.toStdString() << loaded.output;
        const auto tables = fresh.query(
            database,
            "SELECT format('%I.%I', schemaname, tablename) FROM pg_tables WHERE schemaname NOT "
            "IN ('pg_catalog', 'information_schema')");
        ASSERT_EQ(tables.exit_code, 0);
        const std::vector<std::string> names = sortedLines(tables.output);
        ASSERT_EQ(names.size(), 1u) << file.toStdString();
        // The source database is read from the file's parent folder: .../main/Main Road/we_ird.sql
        // gives "Main Road". The table name reported by the fresh server is then used on both
        // sides, so a changed schema or name makes the source query fail.
        const QString sourceDatabase = QFileInfo(QFileInfo(file).path()).fileName();
        // Every row comes back, one holding a stored U+FFFD included.
        std::vector<std::string> expected =
            copyLines(source, sourceDatabase.toStdString(), names.front());
        EXPECT_EQ(copyLines(fresh, database, names.front()), expected) << file.toStdString();
    }
    EXPECT_EQ(varnholt::test::fingerprint(data), before);
}

}  // namespace

// The export dialogs on the real engine, judged by live servers: two tables of a finished
// recovery of a copy of a fixture cluster, exported through the export dialog and its progress
// dialog, lie below the shown folder as exactly their two files, each loading into a fresh
// server equal to its source table; the logs of the work root and of the task hold the start
// and done lines; tables of two tasks end in the failure view. The inputs stay as they were.
// A confirmed close of the window at the first progress report of an export of every table
// ends a child run with exit code 0.
#include "host/host_contract.h"
#include "screens_test_support.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/task_logger.h"
#include "ui/screens/history/export_dialogs.h"
#include "ui/screens/history/export_flows.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/shell/window_close_handler.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>

using namespace varnholt::ui;
using zediz::testing::Pg16Server;

namespace {

QApplication& app() {
    // The cases store a default save path: in this run's own settings, never the user's.
    static const QString config = varnholt::test::usePrivateConfigFolder();
    static int argc = 1;
    static char name[] = "export_real_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

qint32 settle(EngineBridge& bridge, qint64 id) {
    qint32 state = 0;
    for (const QDeadlineTimer deadline(600'000); !deadline.hasExpired();) {
        state = bridge.getStatus(id);
        if (state == 2 || state >= 5) break;
        QThread::msleep(50);
    }
    return state;
}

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

std::vector<std::string> copyLines(const Pg16Server& server, const std::string& database,
                                   const std::string& table) {
    const auto result = server.query(database, "COPY (SELECT * FROM " + table + ") TO STDOUT");
    EXPECT_EQ(result.exit_code, 0) << table;
    return sortedLines(result.output);
}

QString readText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList filesUnder(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) found.append(it.next().mid(folder.size() + 1));
    found.sort();
    return found;
}

class Shell : public ShellHandle {
  public:
    RecoveryApi* facade = nullptr;
    QWidget* host = nullptr;
    RecoveryApi& api() override { return *facade; }
    bool chinese() const override { return true; }
    bool shown() const override { return true; }
    QWidget* dialogHost() const override { return host; }
    QCoro::Task<std::optional<TaskListEntry>> loadTaskEntry(QString) override {
        co_return std::nullopt;
    }
    QCoro::Task<> refreshTasks() override { co_return; }
    void openPreview(const QString&) override {}
};

template <typename W>
W* child(QWidget* root, const char* name) {
    return root->findChild<W*>(QString::fromLatin1(name));
}

// Runs the event loop until `holds` answers true, for as long as a loaded machine needs
// (dialogs wait on the engine and on workers); whether it does.
template <typename Holds>
bool settleUntil(Holds holds) {
    const QDeadlineTimer deadline(120'000);
    while (!holds() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return holds();
}

// Closes the export progress dialog and waits until it is gone.
void closeProgress(QWidget* content) {
    child<QPushButton>(content, "export_close")->click();
    EXPECT_TRUE(
        settleUntil([&] { return !child<ExportProgressBody>(content, "export_progress"); }));
}

// Runs the export dialog and its progress dialog over `ids` to the end; the progress body
// stays for the caller to read until the dialog is closed with closeProgress().
ExportProgressBody* exportThroughDialogs(std::shared_ptr<Shell> shell, QWidget* content,
                                         const QStringList& ids, const QStringList& names,
                                         const QString& expectedField) {
    QCoro::Task<> running = onTaskListExport(shell, ids, names);
    Q_UNUSED(running);
    settleUntil([&] { return child<QLineEdit>(content, "export_save_path") != nullptr; });
    auto* field = child<QLineEdit>(content, "export_save_path");
    EXPECT_TRUE(field);
    if (!field) return nullptr;
    EXPECT_EQ(field->text(), expectedField);
    child<QPushButton>(content, "export_ok")->click();
    ExportProgressBody* body = nullptr;
    const QDeadlineTimer deadline(600'000);
    while (!deadline.hasExpired()) {
        body = child<ExportProgressBody>(content, "export_progress");
        if (body && body->finished()) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    EXPECT_TRUE(body && body->finished());
    return body && body->finished() ? body : nullptr;
}

// A finished recovery of every table of a copy of main_road under `root`; its table ids.
QStringList finishedMainRoad(RecoveryService& service, const QString& folder) {
    RecoveryApi api(service);
    const QString data = folder + "/main_road";
    if (!varnholt::test::copyCluster("main_road", data)) return {};
    const QString id = blockingWait(api.createRecoveryTask(QStringList{data}, "16", data, "main"));
    if (settle(service.bridge(), id.toLongLong()) != 2) return {};
    const std::optional<TaskListEntry> entry = blockingWait(api.getTask(id, true));
    QStringList all;
    for (const DatabaseNode& database : entry.value_or(TaskListEntry{}).databases) {
        for (const TableNode& table : database.tables) all.append(table.uiTableId);
    }
    if (all.isEmpty()) return {};
    blockingWait(api.startRecovery(id, all));
    if (settle(service.bridge(), id.toLongLong()) != 5) return {};
    return all;
}

struct StubWindow : varnholt::host::WindowServices {
    QMainWindow* target = nullptr;
    QMainWindow* window() override { return target; }
    void setSize(QSize) override {}
    void center() override {}
    void setMinimumSize(QSize) override {}
    void setTitle(const QString&) override {}
    void show() override {}
    void hide() override { target->hide(); }
    void setPreventClose(bool prevent) override { preventing = prevent; }
    bool isPreventingClose() const override { return preventing; }
    bool preventing = true;
};

// The facade that asks to close the window at the export's first progress report.
class ClosingApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    std::function<void()> onFirstReport;
    bool reported = false;
    bool returned = false;
    QCoro::Task<QVariantMap> exportTables(QString type, ExportProgressCallback onProgress,
                                          QString folder, QStringList ids) override {
        ExportProgressCallback watching = [this, onProgress](double percent, const QString& phase) {
            if (!reported) {
                reported = true;
                if (onFirstReport) onFirstReport();
            }
            if (onProgress) onProgress(percent, phase);
        };
        QCoro::Task<QVariantMap> real =
            RecoveryApi::exportTables(type, std::move(watching), folder, ids);
        QVariantMap result = co_await std::move(real);
        returned = true;
        co_return result;
    }
};

}  // namespace

// The child of WindowCloseDuringExport: a confirmed close of the window at the first progress
// report of an export of every table ends the run with 0 while the export still runs.
TEST(ExportReal, CloseChild) {
    const QByteArray folder = qgetenv("VARNHOLT_EXPORT_CLOSE");
    if (folder.isEmpty()) GTEST_SKIP() << "the child of WindowCloseDuringExport";
    app();
    applyTheme(app(), false);
    const QString root = QString::fromUtf8(folder) + "/root";
    qputenv("VARNHOLT_WORK_ROOT", root.toUtf8());
    RecoveryService service;
    blockingWait(service.initialize());
    const QStringList all = finishedMainRoad(service, QString::fromUtf8(folder));
    ASSERT_FALSE(all.isEmpty());

    QMainWindow window;
    window.setCentralWidget(new QWidget);
    window.resize(1100, 760);
    window.show();
    StubWindow stub;
    stub.target = &window;
    ClosingApi api(service);
    std::optional<int> exitCode;
    WindowCloseHandler handler(
        api, [] { return true; }, [&exitCode](int code) { exitCode = code; }, stub,
        [&window] { return window.centralWidget(); });
    api.onFirstReport = [&handler] { handler.onWindowCloseRequest(); };
    QCoro::Task<> exporting =
        showExportProgressDialog(window.centralWidget(), api, "structure_and_data", true,
                                 QString::fromUtf8(folder) + "/save", all);
    Q_UNUSED(exporting);
    bool confirmed = false;
    bool returnedBeforeClose = false;
    const QDeadlineTimer deadline(600'000);
    while (!exitCode && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
        if (!confirmed) {
            if (auto* yes = window.findChild<QPushButton*>(QStringLiteral("confirm_ok"));
                yes && yes->isVisible()) {
                returnedBeforeClose = api.returned;
                yes->click();
                confirmed = true;
            }
        }
    }
    ASSERT_TRUE(api.reported);
    ASSERT_TRUE(confirmed);
    ASSERT_EQ(exitCode, std::optional<int>(0));
    EXPECT_FALSE(returnedBeforeClose) << "the export ended before the close was confirmed";
    EXPECT_TRUE(appClosing());
    // The run ends here as the program's would: the engine was shut down and every export
    // worker joined; the statics go next.
}

TEST(ExportReal, WindowCloseDuringExport) {
    if (!qgetenv("VARNHOLT_EXPORT_CLOSE").isEmpty()) GTEST_SKIP() << "the child's own run";
    app();
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    qputenv("VARNHOLT_WORK_ROOT", (temp.path() + "/root").toUtf8());
    qunsetenv("VARNHOLT_DLL_PATH");
    varnholt::test::requireWorkRootInside(temp.path());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VARNHOLT_EXPORT_CLOSE", temp.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ExportReal.CloseChild"});
    ASSERT_TRUE(child.waitForFinished(900000));
    const QByteArray output = child.readAll();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_FALSE(output.contains("AddressSanitizer")) << output.toStdString();
}

TEST(ExportReal, TwoTablesThroughTheDialogs) {
    if (!qgetenv("VARNHOLT_EXPORT_CLOSE").isEmpty()) GTEST_SKIP() << "the child's own run";
    app();
    applyTheme(app(), false);
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = temp.path() + "/root";
    qputenv("VARNHOLT_WORK_ROOT", root.toUtf8());
    qunsetenv("VARNHOLT_DLL_PATH");
    varnholt::test::requireWorkRootInside(temp.path());
    RecoveryService service;
    blockingWait(service.initialize());
    RecoveryApi api(service);

    const QString data = temp.path() + "/main_road";
    ASSERT_TRUE(varnholt::test::copyCluster("main_road", data));
    const auto before = varnholt::test::fingerprint(data);
    const QString id = blockingWait(api.createRecoveryTask(QStringList{data}, "16", data, "main"));
    ASSERT_EQ(settle(service.bridge(), id.toLongLong()), 2);
    const std::optional<TaskListEntry> entry = blockingWait(api.getTask(id, true));
    ASSERT_TRUE(entry);
    QStringList all;
    QHash<QString, QString> nameOf;
    for (const DatabaseNode& database : entry->databases) {
        for (const TableNode& table : database.tables) {
            all.append(table.uiTableId);
            nameOf[table.uiTableId] = database.name + "." + table.name;
        }
    }
    blockingWait(api.startRecovery(id, all));
    ASSERT_EQ(settle(service.bridge(), id.toLongLong()), 5);

    // Two tables the engine exports on their own, of the first database that has two.
    const QString probe = temp.path() + "/probe";
    QHash<QString, QStringList> exportable;  // database -> ids
    QStringList chosen;
    for (const DatabaseNode& database : entry->databases) {
        for (const TableNode& table : database.tables) {
            if (chosen.size() == 2) break;
            try {
                blockingWait(api.exportTables("structure_and_data", {}, probe, {table.uiTableId}));
                exportable[database.name].append(table.uiTableId);
                if (exportable[database.name].size() == 2) chosen = exportable[database.name];
            } catch (const RecoveryApiException&) {
                // refused alone: not one of the two
            }
        }
    }
    ASSERT_EQ(chosen.size(), 2);

    QMainWindow window;
    window.setCentralWidget(new QWidget);
    window.resize(1100, 760);
    window.show();
    AppScope scope(std::nullopt);
    const QString save = temp.path() + "/save";
    blockingWait(scope.updateDefaultSavePath(save));
    auto shell = std::make_shared<Shell>();
    shell->facade = &api;
    shell->host = window.centralWidget();
    QWidget* content = window.centralWidget();

    ExportProgressBody* body =
        exportThroughDialogs(shell, content, chosen, {nameOf[chosen[0]], nameOf[chosen[1]]}, save);
    ASSERT_TRUE(body);
    ASSERT_TRUE(body->success()) << body->errorText().value_or("").toStdString();
    ASSERT_TRUE(child<QLabel>(content, "export_output_path"));
    const QString shown = child<QLabel>(content, "export_output_path")->text();
    EXPECT_EQ(shown, save + "/main");
    varnholt::test::saveScreenshot(&window, "export_real_done_zh");
    closeProgress(content);

    // Exactly the two tables' files, each loading equal to its source table.
    const QStringList files = filesUnder(shown);
    ASSERT_EQ(files.size(), 2) << files.join(", ").toStdString();
    Pg16Server source("main_road");
    ASSERT_TRUE(source.running()) << source.start_error();
    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    int round = 0;
    for (const QString& file : files) {
        const QString path = shown + "/" + file;
        const std::string database = "loaded" + std::to_string(++round);
        std::string output;
        ASSERT_TRUE(zediz::testing::create_fresh_database(fresh, database, &output)) << output;
        const auto loaded = zediz::testing::load_sql_script(fresh, database, path.toStdString());
        ASSERT_EQ(loaded.exit_code, 0) << path.toStdString() << loaded.output;
        const auto tables = fresh.query(
            database,
            "SELECT format('%I.%I', schemaname, tablename) FROM pg_tables WHERE schemaname NOT "
            "IN ('pg_catalog', 'information_schema')");
        ASSERT_EQ(tables.exit_code, 0);
        const std::vector<std::string> names = sortedLines(tables.output);
        ASSERT_EQ(names.size(), 1u) << path.toStdString();
        const std::string sourceDatabase = file.section(u'/', 0, 0).toStdString();
        std::vector<std::string> expected = copyLines(source, sourceDatabase, names.front());
        // Rows holding invalid text are left out by the engine, as its report says.
        std::erase_if(expected, [](const std::string& line) {
            return line.find("\xEF\xBF\xBD") != std::string::npos;
        });
        EXPECT_EQ(copyLines(fresh, database, names.front()), expected) << path.toStdString();
    }

    // Tables of two tasks: the failure view.
    const QString other =
        blockingWait(api.createRecoveryTask(QStringList{data}, "16", data, "other"));
    ASSERT_EQ(settle(service.bridge(), other.toLongLong()), 2);
    const std::optional<TaskListEntry> otherEntry = blockingWait(api.getTask(other, true));
    ASSERT_TRUE(otherEntry && !otherEntry->databases.isEmpty() &&
                !otherEntry->databases[0].tables.isEmpty());
    const QString foreign = otherEntry->databases[0].tables[0].uiTableId;
    body = exportThroughDialogs(shell, content, {chosen[0], foreign}, {"a", "b"}, save);
    ASSERT_TRUE(body);
    EXPECT_FALSE(body->success());
    ASSERT_TRUE(child<QLabel>(content, "export_error"));
    EXPECT_EQ(child<QLabel>(content, "export_error")->text(),
              QStringLiteral("Bad state: 所选表必须属于同一任务"));
    varnholt::test::saveScreenshot(&window, "export_real_failed_zh");
    closeProgress(content);

    blockingWait(TaskLogger::closeLoggersUnder(root));
    const QString rootLog = readText(root + "/logs/frontend.log");
    const QString taskLog = readText(root + "/tasks/" + id + "/logs/frontend.log");
    for (const QString& log : {rootLog, taskLog}) {
        EXPECT_TRUE(log.contains("[INFO] ui.export start tables=2 path=" + save +
                                 " type=structure_and_data"))
            << log.toStdString();
        EXPECT_TRUE(log.contains("[INFO] ui.export done path=" + save + "/main"))
            << log.toStdString();
        EXPECT_TRUE(log.contains("[ERROR] ui.export failed: Bad state: 所选表必须属于同一任务"))
            << log.toStdString();
    }
    EXPECT_EQ(varnholt::test::fingerprint(data), before);
    blockingWait(service.awaitPendingWork());
    blockingWait(service.shutdownOnce());
}

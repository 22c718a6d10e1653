// The History dialog on the real engine across processes: a first process finishes tasks A and
// C and leaves B waiting for its selection, and exits; D is a copy of C under a higher id,
// edited to "Cancelled". A second process lists D, B, C, A; opens A into the task list without
// a dialog; opens B at its scope selection, keeps it when the selection is dismissed and
// recovers it when confirmed; and deletes the ticked A and C with A in the task tree.
#include "screens_test_support.h"
#include "support/ui_engine_tasks.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/screens/history/history_dialog.h"
#include "ui/screens/history/history_tasks_dialog.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QListView>
#include <QMainWindow>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

using namespace varnholt::ui;

namespace {

// Checks the History dialog against tasks that another process left on disk. The main test starts
// this same program with an environment variable set and a filter for FirstProcess, which fills
// the common work root and hands over its task ids in ids.txt. Each test looks at that variable
// and skips in the other's process. The parent then adds a doctored copy of one task before its
// own service starts, and drives the dialog by clicks, while waitUntil keeps the event loop
// turning so that the dialog's coroutines can go on.
QApplication& app() {
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "history_real_test";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

// An unreadable file gives a marker instead of empty bytes, so it can't pass for an empty file in
// a comparison.
QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray("<missing>");
    return file.readAll();
}

// The ASSERTs leave this function only: the test is marked failed, but the caller runs on.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Polls for up to 2400 x 50 ms = 120 s without running the event loop. It stops at 2, where a task
// waits for its selection, or at 5 and above, where 5 is the finished state the tests expect. A
// timeout returns the last state seen, so callers must compare the result.
qint32 settle(EngineBridge& bridge, qint64 id) {
    qint32 state = 0;
    for (int i = 0; i < 2400; ++i) {
        state = bridge.getStatus(id);
        if (state == 2 || state >= 5) break;
        QThread::msleep(50);
    }
    return state;
}

// Looks the relation up in files.tsv, in the oracle folder beside the cluster's data folder: the
// first cell is the name, the second a path relative to the data folder. A missing table or name
// gives an empty path, on which the caller's copy fails.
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

// Returns silently on a timeout too, so callers must test their condition again before they rely
// on it. Events are processed between the checks; a plain sleep would stall the dialogs.
void waitUntil(const std::function<bool()>& ready, int ms = 300'000) {
    const QDeadlineTimer deadline(ms);
    while (!ready() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
}

// The least the dialog needs from the app around it. Refreshing does nothing here, so the test
// sees an opened task through the facade's listTasks() and the change callback.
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

// Takes the task by value so that it lives in this coroutine's frame. The flag is set only when
// the task ends normally; an exception skips that line, and the waiting test then times out.
QCoro::Task<> flag(QCoro::Task<> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
}

}  // namespace

// The first process: run only as the child of the test below.
TEST(HistoryReal, FirstProcess) {
    const QByteArray folder = qgetenv("VARNHOLT_HISTORY_REAL_FIRST");
    if (folder.isEmpty()) GTEST_SKIP() << "the child of TheDialogOverAnotherProcessesTasks";
    app();
    RecoveryService& service = RecoveryService::instance();
    blockingWait(service.initialize());
    RecoveryApi api(service);
    const QString inputs = QString::fromUtf8(folder) + "/inputs";
    ASSERT_TRUE(QDir().mkpath(inputs));
    ASSERT_TRUE(QFile::copy(relationPath("pair_road", "typed"), inputs + "/typed_heap"));
    ASSERT_TRUE(QFile::copy(QFileInfo(varnholt::test::fixtureClusterData("pair_road_pg15")).path() +
                                "/oracle/dump_typed.sql",
                            inputs + "/typed.sql"));
    QStringList ids;
    for (const char* name : {"task A", "task C"}) {
        const QString id = blockingWait(
            api.createPairTask(inputs + "/typed.sql", inputs + "/typed_heap", "16", "", name));
        ASSERT_EQ(settle(service.bridge(), id.toLongLong()), 5);
        blockingWait(service.getTaskProgress(id));  // records "finished"
        ids.append(id);
    }
    ASSERT_TRUE(varnholt::test::copyCluster("main_road", QString::fromUtf8(folder) + "/main_road"));
    const QString waiting = blockingWait(api.createRecoveryTask(
        QStringList{QString::fromUtf8(folder) + "/main_road"}, "16", "", "task B"));
    ASSERT_EQ(settle(service.bridge(), waiting.toLongLong()), 2);
    blockingWait(service.getTaskProgress(waiting));  // records "awaiting_selection"
    ids.append(waiting);
    blockingWait(service.awaitPendingWork());
    // The order is A, C, B, as the tasks were created; the parent assigns the ids by position.
    writeBytes(QString::fromUtf8(folder) + "/ids.txt", ids.join(' ').toUtf8());
    blockingWait(api.shutdown());
}

TEST(HistoryReal, TheDialogOverAnotherProcessesTasks) {
    if (!qgetenv("VARNHOLT_HISTORY_REAL_FIRST").isEmpty()) GTEST_SKIP() << "the child's own run";
    app();
    applyTheme(app(), false);
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString root = temp.path() + "/root";
    const QString tasks = root + "/tasks";
    // Must be set before systemEnvironment() is read below, for that is how the child gets the
    // same work root.
    qputenv("VARNHOLT_WORK_ROOT", root.toUtf8());
    qunsetenv("VARNHOLT_DLL_PATH");
    varnholt::test::requireWorkRootInside(temp.path());

    QProcess first;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VARNHOLT_HISTORY_REAL_FIRST", temp.path());
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=HistoryReal.FirstProcess"});
    ASSERT_TRUE(first.waitForFinished(900000));
    const QByteArray childOutput = first.readAll();
    ASSERT_EQ(first.exitCode(), 0) << childOutput.toStdString();
    // A skipped test also exits with 0, so the exit code alone would not show that the tasks were
    // made.
    ASSERT_FALSE(childOutput.contains("SKIPPED")) << childOutput.toStdString();
    const QStringList ids = QString::fromUtf8(readFile(temp.path() + "/ids.txt")).split(' ');
    ASSERT_EQ(ids.size(), 3);
    const QString a = ids[0], c = ids[1], b = ids[2];
    // The expected list order rests on these comparisons. With ids 7, 8 and 9 for A, C and B, D
    // becomes 10 and the list reads 10, 9, 8, 7.
    ASSERT_LT(a.toLongLong(), c.toLongLong());
    ASSERT_LT(c.toLongLong(), b.toLongLong());
    const QString d = QString::number(b.toLongLong() + 1);
    // Copied after the first process has ended and before this one's service starts, so no engine
    // of this test has the files open and D is there from the start.
    ASSERT_EQ(QProcess::execute("cp", {"-a", tasks + "/" + c, tasks + "/" + d}), 0);
    const QString metaName = QString::fromLatin1(kTaskMetaFileName);
    QString meta = QString::fromUtf8(readFile(tasks + "/" + d + "/" + metaName));
    // Matches only compact JSON, without a space after the colon; other spacing would leave D with
    // the status of C.
    meta.replace(QRegularExpression("\"status\":\"[^\"]*\""), "\"status\":\"Cancelled\"");
    writeBytes(tasks + "/" + d + "/" + metaName, meta.toUtf8());
    auto dbOf = [&](const QString& id) { return tasks + "/" + id + "/task.db"; };

    RecoveryService service;
    blockingWait(service.initialize());
    RecoveryApi api(service);
    AppScope scope(std::nullopt);
    QMainWindow window;
    window.setCentralWidget(new QWidget);
    window.resize(1100, 760);
    window.show();
    QWidget* content = window.centralWidget();
    auto shell = std::make_shared<Shell>();
    shell->facade = &api;
    shell->host = content;
    int changes = 0;
    // Looked up at each use, since the dialog is opened several times and a kept pointer would
    // dangle after a close. It is null while no dialog is there.
    auto history = [&] { return content->findChild<HistoryTasksBody*>("history_dialog"); };
    // Returns once the list has loaded, with the dialog still open. The coroutine outlives this
    // call, so the flag is shared with it and turns true when openHistory() ends.
    auto open = [&](QStringList inTree) {
        auto done = std::make_shared<bool>(false);
        QCoro::Task<> running = flag(openHistory(shell, inTree, [&changes] { ++changes; }), done);
        Q_UNUSED(running);
        waitUntil([&] { return history() && !history()->loading(); });
        return done;
    };
    // Row buttons and tick boxes are reached by their rectangles, and the viewport is the widget
    // of a list view that takes the mouse events.
    auto click = [&](const QPoint& at) {
        QTest::mouseClick(history()->listView()->viewport(), Qt::LeftButton, {}, at);
        QCoreApplication::processEvents();
    };
    auto listedIds = [&] {
        QStringList listed;
        for (const HistoryTaskInfo& task : history()->tasks()) listed << task.taskId;
        return listed;
    };

    // The list, higher ids first; D not loadable.
    auto done = open({});
    ASSERT_TRUE(history());
    EXPECT_EQ(listedIds(), QStringList({d, b, c, a}));
    ASSERT_TRUE(history()->rowView(dbOf(d)));
    EXPECT_TRUE(history()->rowView(dbOf(d))->cannotLoad);
    EXPECT_FALSE(history()->rowView(dbOf(d))->openEnabled);
    varnholt::test::saveScreenshot(&window, "history_real_zh");

    // A: restored finished, into the task list without a dialog.
    click(history()->openButtonRect(dbOf(a)).center());
    waitUntil([&] { return *done; });
    ASSERT_TRUE(*done);
    EXPECT_TRUE(varnholt::test::openOverlays(&window).isEmpty());
    const QList<TaskListEntry> listed = blockingWait(api.listTasks());
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const TaskListEntry& entry) { return entry.id == a; }));
    // The counter is never reset, so this is the total since the first open().
    EXPECT_EQ(changes, 2);

    // B: the scope selection at once over every table, without Cancel; dismissed, B stays.
    for (const bool confirm : {false, true}) {
        done = open({dbOf(a)});
        click(history()->openButtonRect(dbOf(b)).center());
        waitUntil([&] {
            auto* scopeDialog = content->findChild<QWidget*>("table_scope");
            return scopeDialog && scopeDialog->isVisible();
        });
        auto* scopeDialog = content->findChild<QWidget*>("table_scope");
        ASSERT_TRUE(scopeDialog);
        auto* cancel = content->findChild<QPushButton*>("progress_cancel");
        EXPECT_TRUE(!cancel || !cancel->isVisible());
        if (!confirm) {
            varnholt::test::saveScreenshot(&window, "history_real_reopened_zh");
            // The frame's close button (Escape leaves the scope dialog alone); kept tasks are
            // not asked about.
            scopeDialog->parentWidget()->findChild<QToolButton*>("dialog_close")->click();
            waitUntil([&] { return *done; });
            ASSERT_TRUE(*done);
            EXPECT_TRUE(varnholt::test::openOverlays(&window).isEmpty());
            EXPECT_TRUE(QFileInfo::exists(dbOf(b)));
            EXPECT_EQ(readFile(tasks + "/" + b + "/" + metaName).contains("awaiting_selection"),
                      true);
            // The engine must agree with the file: B still waits in state 2, from which the next
            // pass starts.
            EXPECT_EQ(service.bridge().getStatus(b.toLongLong()), 2);
            continue;
        }
        content->findChild<QPushButton*>("scope_select_all")->click();
        QCoreApplication::processEvents();
        content->findChild<QPushButton*>("scope_start")->click();
        // The Close button marks the end of the recovery; the state is read only after it shows.
        waitUntil([&] {
            auto* close = content->findChild<QPushButton*>("progress_close");
            return close && close->isVisible();
        });
        EXPECT_EQ(service.bridge().getStatus(b.toLongLong()), 5);
        varnholt::test::saveScreenshot(&window, "history_real_recovered_zh");
        auto* close = content->findChild<QPushButton*>("progress_close");
        ASSERT_TRUE(close && close->isVisible());
        close->click();
        waitUntil([&] { return *done; });
        ASSERT_TRUE(*done);
    }

    // Delete A and C with A in the task tree: one confirmed, A kept and ticked; D stays listed
    // until it is deleted itself.
    done = open({dbOf(a)});
    EXPECT_TRUE(listedIds().contains(d));
    click(history()->checkBoxRect(dbOf(a)).center());
    click(history()->checkBoxRect(dbOf(c)).center());
    content->findChild<QPushButton*>("history_delete")->click();
    waitUntil([&] { return content->findChild<QPushButton*>("confirm_ok") != nullptr; });
    QLabel* message = content->findChild<QLabel*>("confirm_message");
    ASSERT_TRUE(message);
    // Two rows are ticked, but A counts as open in the task tree, so 2 - 1 = 1 is left to delete.
    EXPECT_EQ(message->text(), QStringLiteral("确定删除所选的 1 个历史恢复库？\n删除后无法恢复。"));
    content->findChild<QPushButton*>("confirm_ok")->click();
    waitUntil([&] { return !QFileInfo::exists(tasks + "/" + c); });
    auto* bar = window.findChild<NoticeBar*>("notice_bar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->text(), QStringLiteral("已删除（有 1 项已在任务树中打开，已跳过）"));
    EXPECT_FALSE(QFileInfo::exists(tasks + "/" + c));
    EXPECT_TRUE(QFileInfo::exists(dbOf(a)));
    EXPECT_TRUE(listedIds().contains(a));
    // The tick of C must go with its row, or a later delete would still name a removed task.
    EXPECT_EQ(history()->selectedPaths(), QStringList{dbOf(a)});
    EXPECT_TRUE(QFileInfo::exists(tasks + "/" + d));
    // The dialog's coroutine uses the shell, the facade and the counter of this test, so it has to
    // end before the service shuts down and these locals go.
    history()->close();
    waitUntil([&] { return *done; });
    blockingWait(service.awaitPendingWork());
    blockingWait(service.shutdownOnce());
}

// The main shell over the real task service and the fake engine: the poll's start and stop,
// the ordering of overlapping loads, the shell's delete and cancel, the task list panel (ticks,
// menus, confirmations, in-place updates), the toolbar, the breadcrumbs and the pages, in both
// languages. The service's answers can be held back and released in any order.
#include "ui/screens/shell/main_shell.h"
#include "recording_timing.h"
#include "screens_test_support.h"
#include "shell_test_support.h"
#include "support/ui_work_root_guard.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/fake/fake_engine_access.h"
#include "ui/screens/history/history_tasks_dialog.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/kit/dialog_frame.h"
#include "ui/screens/kit/screen_task.h"
#include "ui/screens/kit/shared_bits.h"
#include "ui/screens/kit/texts.h"
#include "ui/screens/kit/theme.h"
#include "ui/screens/kit/widget_kit.h"
#include "ui/screens/recovery/recovery_progress_dialog.h"
#include "ui/screens/settings/settings_page.h"
#include "ui/screens/shell/app_flows.h"
#include "ui/screens/shell/shell_bars.h"
#include "ui/screens/shell/shell_pages.h"
#include "ui/screens/shell/task_list_panel.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/ui_test_env.h"

#include <qcoro/qcorosignal.h>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

using namespace varnholt::ui;
using varnholt::test::FakeScript;
using varnholt::test::FlowCall;
using varnholt::test::openOverlays;
using varnholt::test::RecordingFlows;
using varnholt::test::saveScreenshot;
using varnholt::test::writeFile;

namespace {

// A signal that coroutines wait on. The emission is not remembered: a release() with nobody
// waiting is lost, so a test first checks that the call has arrived (a gate in one of HeldApi's
// lists, or a count) and then releases it.
class Gate : public QObject {
    Q_OBJECT
  public:
    void release() { emit released(); }
  signals:
    void released();
};

// Holds the 2-second pauses of the poll until the test steps them; every other pause is one
// turn of the event loop.
class PollTiming : public varnholt::test::RecordingTiming {
  public:
    // One gate serves every poll pause, so a single release lets go of all the pauses suspended at
    // that moment and has no effect on a pause that begins afterwards.
    Gate step;
    // Poll pauses suspended right now. It goes up before the wait and down after it, and cleanup()
    // reads it to see whether a poll still has to be stepped to its end.
    int waiting = 0;
    // Splits pauses by length alone: exactly MainShell::kPollMs waits for the test, anything else
    // goes to the base class. Another pause of the same length would therefore be held as well.
    QCoro::Task<> pause(int ms) override {
        if (ms != MainShell::kPollMs) {
            QCoro::Task<> turn = RecordingTiming::pause(ms);
            co_await turn;
            co_return;
        }
        // Recorded before suspending, so pollPauses() counts pauses begun rather than pauses
        // completed. A poll that stops after a tick leaves the count as it was, while one that
        // goes on adds an entry.
        pauses.push_back(ms);
        ++waiting;
        auto stepped = qCoro(&step, &Gate::released);
        co_await stepped;
        // Reached when the pause is stepped. A coroutine destroyed while suspended never gets here
        // and leaves the count raised, which is why the loop in cleanup() has an upper bound of
        // its own.
        --waiting;
    }
    int pollPauses() const { return int(pausesOf(MainShell::kPollMs).size()); }
};

// The service's facade whose answers the test can hold back: a held list answer is the one
// the service gave at the time of the call.
class HeldApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    // Read after the service has answered, so it also catches a listing that was already under way
    // when the flag was set. Clearing it does not free the answers already held; their gates must
    // still be released.
    bool holdLists = false;
    // Covers both deleteTask and cancelTask. They are held before the service is asked, so during
    // the hold the task still exists in the service and on disk, and listings go on naming it.
    bool holdEnds = false;
    // Looked at after the hold, so a test may still decide on failure while the call is suspended.
    // The exception leaves before the service is reached, and the task stays untouched.
    bool failEnds = false;
    bool failLists = false;
    // Gates in the order in which the calls reached their hold. Entries stay after their release,
    // so the size is the number of calls held so far and an index keeps its meaning throughout a
    // test; releasing a gate twice does no harm.
    std::vector<std::shared_ptr<Gate>> heldLists;
    std::vector<std::shared_ptr<Gate>> heldEnds;
    // Counts every call, failing ones included, because it goes up before anything else happens.
    // Tests compare it before and after a step to prove that a reload did or did not take place.
    int lists = 0;
    // Ids noted on entry, before a hold or a failure, so a test can wait for the id to appear and
    // know that the call has been made although nothing has been deleted yet.
    QStringList deletes;
    QStringList cancels;
    QStringList progressIds;

    // The order is count, fail, ask the service, hold, answer. Asking before holding is what makes
    // stale answers possible: a listing held while a second task is added still returns one entry
    // when it is released later.
    QCoro::Task<QList<TaskListEntry>> listTasks() override {
        ++lists;
        if (failLists) throw RecoveryApiException("held failure");
        QCoro::Task<QList<TaskListEntry>> listing = RecoveryApi::listTasks();
        QList<TaskListEntry> answer = co_await listing;
        if (holdLists) {
            QCoro::Task<> holding = held(heldLists);
            co_await holding;
        }
        co_return answer;
    }
    // Unlike a listing, a fetch is held before the service is asked, so the entry it finally
    // returns reflects the state at the release and not at the call.
    bool holdGets = false;
    bool failGets = false;
    int gets = 0;
    std::vector<std::shared_ptr<Gate>> heldGets;
    QCoro::Task<std::optional<TaskListEntry>> getTask(QString taskId, bool allTables) override {
        ++gets;
        if (holdGets) {
            QCoro::Task<> holding = held(heldGets);
            co_await holding;
        }
        // Checked after the hold so that a fetch can be turned into a failure while it is under
        // way; oneFetchPerTaskAndAFailedFetchKeepsTheEntry sets the flag between the call and the
        // release.
        if (failGets) throw RecoveryApiException("held failure");
        QCoro::Task<std::optional<TaskListEntry>> fetching =
            RecoveryApi::getTask(taskId, allTables);
        co_return co_await fetching;
    }
    // Not a coroutine itself: it notes the id at the moment of the call and hands on the service's
    // task. That lets a test count how many queries one poll cycle has started.
    QCoro::Task<std::optional<TaskProgressReport>> getTaskProgress(QString taskId) override {
        progressIds.append(taskId);
        return RecoveryApi::getTaskProgress(taskId);
    }
    QCoro::Task<> deleteTask(QString taskId) override {
        deletes.append(taskId);
        if (holdEnds) {
            QCoro::Task<> holding = held(heldEnds);
            co_await holding;
        }
        if (failEnds) throw RecoveryApiException("held failure");
        QCoro::Task<> ending = RecoveryApi::deleteTask(taskId);
        co_await ending;
    }
    // Shares the flags and the gate list with deleteTask, so a test that used both would find
    // their gates in heldEnds in the order of the calls.
    QCoro::Task<> cancelTask(QString taskId) override {
        cancels.append(taskId);
        if (holdEnds) {
            QCoro::Task<> holding = held(heldEnds);
            co_await holding;
        }
        if (failEnds) throw RecoveryApiException("held failure");
        QCoro::Task<> ending = RecoveryApi::cancelTask(taskId);
        co_await ending;
    }

  private:
    // Adds a gate to the given list and suspends on it. The coroutine keeps its own shared
    // pointer, so the gate lives until the wait is over even if the list were emptied. The list
    // itself is used only before the suspension.
    static QCoro::Task<> held(std::vector<std::shared_ptr<Gate>>& gates) {
        auto gate = std::make_shared<Gate>();
        gates.push_back(gate);
        auto released = qCoro(gate.get(), &Gate::released);
        co_await released;
    }
};

// Every table gets the same complete description, so tables in these tests differ by id and name
// alone.
QJsonObject tableJson(const QString& id, const QString& name) {
    return {{"table_id", id},
            {"name", name},
            {"descriptor_complete", true},
            {"schema_proof_kind", "catalog"},
            {"relation_mapping_source", "catalog"}};
}

// shop: public.orders (t1), public."order  data" (t2), public.items (t3); other: users (t4).
QByteArray shopDocument() {
    // Each task added by addTask() gets this same document: three tables in database 16384 and one
    // in 16385. That is where the expected totals come from, 4 ticks for one task and 8 for two.
    // The double space in "order  data" tells the raw name from the shown one, "order_data".
    QJsonArray databases{
        QJsonObject{
            {"name", "shop"},
            {"oid", 16384},
            {"schemas", QJsonArray{QJsonObject{{"name", "public"},
                                               {"tables", QJsonArray{tableJson("t1", "orders"),
                                                                     tableJson("t2", "order  data"),
                                                                     tableJson("t3", "items")}}}}}},
        QJsonObject{{"name", "other"},
                    {"oid", 16385},
                    {"schemas",
                     QJsonArray{QJsonObject{{"name", "public"},
                                            {"tables", QJsonArray{tableJson("t4", "users")}}}}}}};
    return QJsonDocument(QJsonObject{{"databases", databases}}).toJson(QJsonDocument::Compact);
}

// Builds the id the interface uses for a table, with the same helper as the program, so
// expectations do not depend on how the two parts are joined. Two tasks both have a "t1"; the task
// number keeps their ids apart.
QString uiId(qint64 task, const char* table) {
    return makeUiTableId(QString::fromLatin1(table), QString::number(task));
}

// Searches the whole subtree and returns the first match of that type and name, or null. Cards and
// rows repeat the same object names, so pass the card or row as the root to reach the right one.
// The root itself must not be null.
template <typename T>
T* named(QObject* root, const QString& name) {
    return root->findChild<T*>(name);
}

}  // namespace

// Every test, and every data row of a test, gets its own work root, service, held facade and poll
// timing from init(). The test adds tasks first and then builds the shell, normally with
// makeShell(); cleanup() takes everything down in an order that lets suspended calls end while
// what they use still exists.
class MainShellTest : public QObject {
    Q_OBJECT

    QTemporaryDir temp_;
    // The work root of the current test. addTask() writes below it and the service finds it
    // through VARNHOLT_WORK_ROOT, so both look at the same task folders.
    QString root_;
    // api_ is built on a reference to this object, so the service has to outlive it; cleanup()
    // resets api_ first.
    std::unique_ptr<RecoveryService> service_;
    std::shared_ptr<HeldApi> api_;
    std::shared_ptr<PollTiming> timing_;
    // RecordingFlows gets a pointer to this vector and adds to it whenever the shell starts a
    // flow. It must outlive the shell, and init() empties it so that no test sees the calls of
    // another.
    std::vector<FlowCall> calls_;
    std::unique_ptr<AppScope> scope_;
    // Parent of the shell and of the dialogs. Resetting it is how the tests close the shell,
    // including in the middle of a held call.
    std::unique_ptr<QWidget> window_;
    // Turns null by itself when window_ deletes the shell, so a test can check that the shell is
    // really gone.
    QPointer<MainShell> shell_;

    // A task of this run, held by the engine in `state` (2: awaiting selection).
    void addTask(qint64 id, const QString& type, int state, const QString& name,
                 double percent = 0) {
        // A task has two halves that must agree: a session saved in the service's store and a
        // script for the fake engine. Both are built from the same id and the same folder,
        // tasks/<id> below the work root.
        const QString text = QString::number(id);
        // Gives the task a real file and folder on disk. Later checks rely on it: a successful
        // delete removes the folder, and a failed one leaves task.db in place.
        writeFile(root_ + "/tasks/" + text + "/task.db", "db");
        TaskSessionFields fields;
        fields.id = text;
        fields.name = name;
        fields.type = type;
        fields.mode = type == u"scan" ? "scan_v2" : "standard";
        fields.pgVersion = "16";
        // Only state 2 is saved as awaiting selection; every other value is saved as running. With
        // state 5, for instance, the saved session says running and it is the engine's answer that
        // says otherwise.
        fields.status = state == 2 ? "awaiting_selection" : "running";
        fields.sourceDbPath = root_ + "/tasks/" + text + "/task.db";
        // Waits for the save, so a shell built right after addTask() finds the session in its
        // first listing.
        blockingWait(service_->sessionStore()->save(TaskSession(fields)));
        FakeScript script;
        script->tasks[id].statuses = {state};
        // The percentage is the third field. A value of 42.5 appears in the row as "42.5%", while
        // the default of 0 shows no figure and leaves the spinner.
        script->tasks[id].progress = {varnholt::fake::FakeProgress{0, 0, percent, 1}};
        script->tasks[id].tablesJson = shopDocument().toStdString();
        // Keyed by the task's folder: attaching to that folder yields this id, which ties the
        // saved session to the scripted engine task. A different spelling of the path would not
        // match.
        script->attachAnswers[(root_ + "/tasks/" + text).toStdString()] = id;
    }
    // Changes the engine's side only. The saved session keeps its old status, and the shell learns
    // of the change at its next poll or refresh, so a test has to trigger one or wait for it.
    void setState(qint64 id, int state) {
        FakeScript script;
        script->tasks[id].statuses = {state};
    }
    // Tasks should be added before this call, since the new shell loads its list by itself. The
    // load may still be running on return, which is why callers wait for a card or an entry before
    // they go on.
    void makeShell(int width = 1280, int height = 800) {
        window_ = std::make_unique<QWidget>();
        window_->resize(width, height);
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The flows only record their calls, so a toolbar click opens no real dialog here. Tests
        // that need the real dialogs build the shell themselves with makeAppFlows().
        shell_ = new MainShell(api_, std::make_unique<RecordingFlows>(&calls_), window_.get());
        layout->addWidget(shell_);
        window_->show();
    }
    // The page's fade-in ended, then the picture.
    void shot(const QString& name) {
        // A real wait, with events still being handled, because the fade runs in real time. The 40
        // ms on top leave room for the last step of the animation to be painted.
        QTest::qWait(MainShell::kFadeMs + 40);
        saveScreenshot(window_.get(), name);
    }
    // Runs the event loop a fixed 20 times, because one handled event often posts the next, as
    // when a chain of coroutines resumes. It does not wait for worker threads; where those matter
    // the tests use the QTRY macros.
    void settle() {
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    }
    // Lets one poll tick run.
    void tick() {
        // Has an effect only if the poll is already in its pause. With none waiting the release is
        // lost and only the pending events run, which is what the checks on a stopped poll use.
        timing_->step.release();
        settle();
    }
    // All cards share one object name and are told apart by their taskId property. Null means the
    // list shows no card for the task, and the delete and cancel tests use it in that sense.
    QWidget* card(qint64 task) {
        for (QWidget* found : shell_->findChildren<QWidget*>(QStringLiteral("task_card"))) {
            if (found->property("taskId").toString() == QString::number(task)) return found;
        }
        return nullptr;
    }
    // The id is made of the database's number and the task's. The number alone would be ambiguous,
    // as every task here contains a database 16384.
    QWidget* databaseRow(qint64 task, qint64 oid) {
        const QString id = makeDatabaseNodeId(oid, QString::number(task));
        for (QWidget* row : shell_->findChildren<QWidget*>(QStringLiteral("database_row"))) {
            if (row->property("databaseId").toString() == id) return row;
        }
        return nullptr;
    }
    // Sends the press and the release separately to the middle of the widget and then lets the
    // consequences run. The widget has to survive the press, because the release goes to the same
    // pointer.
    void press(QWidget* widget, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(widget, button, {}, QPoint(widget->width() / 2, widget->height() / 2));
        QTest::mouseRelease(widget, button, {}, QPoint(widget->width() / 2, widget->height() / 2));
        settle();
    }
    // The task, then its first database, opened, with the tables loaded.
    TableListView* openDatabase(qint64 task, qint64 oid) {
        // Opening the card is what makes the shell fetch the table nodes; the listing brings the
        // databases with their counts only.
        press(named<QWidget>(card(task), "task_header"));
        // The QTRY macros leave the enclosing function with a plain return, which does not compile
        // in one that returns a pointer, hence the lambda. A failure is recorded, but it ends only
        // the lambda and the lines below still run.
        [&] { QTRY_VERIFY(databaseRow(task, oid)); }();
        QWidget* row = databaseRow(task, oid);
        // The count label, such as （0/3）, is visible while the nodes are missing and hidden once
        // they are all there, so its disappearance is the sign that the tables have been loaded.
        [&] { QTRY_VERIFY(!named<QLabel>(row, "database_count")->isVisible()); }();
        press(named<QWidget>(row, "database_line"));
        return named<TableListView>(row, "table_list");
    }
    // Null both when nothing has popped up and when the popup is not a menu.
    QMenu* popup() {
        QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu;
    }
    // Object names instead of texts, so the expectations hold in either language. The result is
    // empty when no menu is open.
    QStringList popupEntries() {
        QStringList names;
        if (QMenu* menu = popup()) {
            for (QAction* action : menu->actions()) names.append(action->objectName());
        }
        return names;
    }
    // Its checks leave this function alone, so after a failure here the calling test still goes on
    // to its next line.
    void choose(const QString& action) {
        QMenu* menu = popup();
        QVERIFY(menu);
        QAction* found = nullptr;
        for (QAction* each : menu->actions()) {
            if (each->objectName() == action) found = each;
        }
        QVERIFY2(found, qPrintable(action));
        // Closed before the action runs: an open popup would hold the mouse and keyboard and would
        // still be what popup() returns while the action opens its dialog.
        menu->hide();
        found->trigger();
        settle();
    }
    // Empty both when no notice was ever shown and when the bar is hidden again, so comparing with
    // an empty text means that the user sees no message.
    QString notice() {
        auto* bar = window_->findChild<NoticeBar*>(QStringLiteral("notice_bar"));
        return bar && bar->isVisible() ? bar->text() : QString();
    }
    // Null unless exactly one dialog is open. A second dialog opened by mistake thus fails the
    // test instead of being silently passed over.
    QWidget* overlay() {
        const QList<QWidget*> shown = openOverlays(window_.get());
        return shown.size() == 1 ? shown.first() : nullptr;
    }
    // Copies the matching calls in the order they happened, so back() is the latest and the result
    // does not change when more calls are recorded. It is empty if the flow never ran.
    std::vector<FlowCall> callsOf(const QString& name) {
        std::vector<FlowCall> found;
        for (const FlowCall& call : calls_) {
            if (call.name == name) found.push_back(call);
        }
        return found;
    }

  private slots:
    void initTestCase() {
        QVERIFY(temp_.isValid());
        // A library path set in the environment of whoever runs the tests must not reach the
        // services started below.
        qunsetenv("VARNHOLT_DLL_PATH");
    }
    // The order matters: the work root and the timing must be in place before the service and the
    // shell look them up, and the script of the previous test must be gone before a new service
    // starts.
    void init() {
        // Kept across calls, so each run of init() gets a new folder: root1, root2 and so on, one
        // for every data row too. Files left by one test cannot turn up as tasks in the next.
        static int round = 0;
        root_ = temp_.path() + QString("/root%1").arg(++round);
        qputenv("VARNHOLT_WORK_ROOT", root_.toUtf8());
        // Checked after the variable is set and before the service starts, so a run that resolved
        // to some other folder stops before anything is written there.
        varnholt::test::requireWorkRootInside(temp_.path());
        varnholt::test::resetFake();
        timing_ = std::make_shared<PollTiming>();
        // Installed before any shell exists, because the poll takes its pauses from the installed
        // timing; timing_ keeps a second owner so that the tests can step it.
        Timing::install(timing_);
        service_ = std::make_unique<RecoveryService>();
        blockingWait(service_->initialize());
        api_ = std::make_shared<HeldApi>(*service_);
        scope_ = std::make_unique<AppScope>(std::nullopt);
        applyTheme(*qApp, false);
        calls_.clear();
        // Both flags belong to the whole process and not to a shell. Either one left set would
        // keep the poll of the next test from starting, so they are cleared here and again in
        // cleanup().
        progressDialogOpen() = false;
        appClosing() = false;
    }
    void cleanup() {
        // The hold flags go off before the gates open. Otherwise a released coroutine that calls
        // the facade again would be held once more, behind a gate that nobody releases.
        api_->holdLists = false;
        api_->holdEnds = false;
        for (auto& gate : api_->heldLists) gate->release();
        for (auto& gate : api_->heldEnds) gate->release();
        api_->holdGets = false;
        for (auto& gate : api_->heldGets) gate->release();
        settle();
        // The shell goes before the poll is stepped, so a resumed poll finds no shell to go on for
        // and ends instead of entering its next pause.
        window_.reset();
        // Steps a poll that is still in its pause. Four attempts are the limit, so a count that
        // never returns to zero cannot hang the test run.
        for (int i = 0; i < 4 && timing_->waiting > 0; ++i) tick();
        settle();
        // Running the event loop by hand may leave objects passed to deleteLater() alive. Sending
        // those events directly deletes them while the service and the scope still exist.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // Work already handed to the service must end before it shuts down, and the shutdown must
        // end before the facade and then the service are destroyed.
        blockingWait(service_->awaitPendingWork());
        blockingWait(service_->shutdownOnce());
        api_.reset();
        service_.reset();
        scope_.reset();
        Timing::install(nullptr);
        progressDialogOpen() = false;
        appClosing() = false;
    }

    // ---- pure pieces

    void locationsGiveCrumbsAndPreviewIds_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("previewId");  // "-" for none
        QTest::addColumn<QStringList>("crumbs");
        // The id is percent-encoded because it contains characters that have a meaning in a path;
        // the colons in the "unknown table" row show the encoded form, %3A.
        const QString known = "/preview/" + encodeUriComponent(uiId(7, "t2"));
        QTest::newRow("home") << "/"
                              << "-" << QStringList{"首页"};
        QTest::newRow("empty") << ""
                               << "-" << QStringList{"首页"};
        QTest::newRow("new recovery") << "/new-recovery"
                                      << "-" << QStringList{"首页", "新建恢复任务"};
        QTest::newRow("settings") << "/settings"
                                  << "-" << QStringList{"首页", "设置"};
        // The crumb joins the database's name and the table's shown name. The two spaces of "order
        // data" together become one underscore, giving "shop:order_data".
        QTest::newRow("known table")
            << known << uiId(7, "t2") << QStringList{"首页", "shop:order_data"};
        // An id that no entry contains is still a valid preview address. The crumb then falls back
        // to the decoded id itself.
        QTest::newRow("unknown table") << "/preview/zediz%3A%3A9%3A%3Ax"
                                       << "zediz::9::x" << QStringList{"首页", "zediz::9::x"};
        QTest::newRow("nothing after") << "/preview/"
                                       << "-" << QStringList{"首页", "表预览"};
        // %E4 is a well-formed escape, but the byte 0xE4 only starts a three-byte UTF-8 sequence
        // and nothing follows. The location gives no id and the crumb falls back to the general
        // page name.
        QTest::newRow("not UTF-8") << "/preview/%E4"
                                   << "-" << QStringList{"首页", "表预览"};
        // G is not a hexadecimal digit, so this fails one step earlier than the row above, with
        // the same outcome: no id.
        QTest::newRow("malformed") << "/preview/%G1"
                                   << "-" << QStringList{"首页", "表预览"};
        QTest::newRow("no route") << "/nowhere"
                                  << "-" << QStringList{"首页"};
    }
    void locationsGiveCrumbsAndPreviewIds() {
        QFETCH(QString, location);
        QFETCH(QString, previewId);
        QFETCH(QStringList, crumbs);
        TaskListEntry entry;
        entry.id = "7";
        DatabaseNode database;
        database.name = "shop";
        // Two tables, so the crumb has to come from the one whose id matches and not simply from
        // the first in the database.
        database.tables = {{uiId(7, "t1"), "orders"}, {uiId(7, "t2"), "order  data"}};
        entry.databases = {database};
        const std::optional<QString> id = previewTableIdOf(location);
        QCOMPARE(id.value_or("-"), previewId);
        QStringList labels;
        for (const BreadcrumbItem& item : buildBreadcrumbs(location, {entry}, true))
            labels.append(item.label);
        QCOMPARE(labels, crumbs);
        QCOMPARE(buildBreadcrumbs(location, {entry}, false).first().label, QString("Home"));
    }

    void rowRulesFollowTheNodes_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("status");
        // For example "finished:0:3" is a finished database with no nodes yet and a count of 3,
        // and -1 as the last part leaves the count unset.
        QTest::addColumn<QStringList>("nodeStatuses");  // "finished:<tables>:<count>"
        QTest::addColumn<bool>("needsLoad");
        QTest::newRow("running node") << "recovery"
                                      << "running" << QStringList{"running:0:-1"} << false;
        // The one case with a database row that calls for a load: it is finished and its count
        // promises three tables, but no node is there. With 2 of 2, or 0 of 0, nothing is missing.
        QTest::newRow("finished, nodes not fetched")
            << "recovery"
            << "awaiting_selection" << QStringList{"finished:0:3"} << true;
        QTest::newRow("finished, fetched")
            << "recovery"
            << "awaiting_selection" << QStringList{"finished:2:2"} << false;
        QTest::newRow("finished, empty database")
            << "scan"
            << "scan_ready" << QStringList{"finished:0:0"} << false;
        // Without any database row the kind and the status decide: a running recovery needs the
        // load, while the finished one and the other kind below do not.
        QTest::newRow("no nodes, running recovery") << "recovery"
                                                    << "running" << QStringList{} << true;
        QTest::newRow("no nodes, finished") << "recovery"
                                            << "FINISHED" << QStringList{} << false;
        QTest::newRow("no nodes, other kind") << "pair"
                                              << "running" << QStringList{} << false;
        // Five tables are counted and none is there, yet a database status the program does not
        // know never leads to a load.
        QTest::newRow("unknown status word") << "scan"
                                             << "frobbing" << QStringList{"weird:0:5"} << false;
    }
    void rowRulesFollowTheNodes() {
        QFETCH(QString, type);
        QFETCH(QString, status);
        QFETCH(QStringList, nodeStatuses);
        QFETCH(bool, needsLoad);
        TaskListEntry entry;
        entry.id = "1";
        entry.type = type;
        entry.status = status;
        for (const QString& node : nodeStatuses) {
            const QStringList parts = node.split(':');
            DatabaseNode database;
            database.status = parts[0];
            for (int i = 0; i < parts[1].toInt(); ++i)
                database.tables.append({uiId(1, "t") + QString::number(i), "t"});
            // A negative number stands for "no count known" and leaves the field at its default,
            // which is not the same as a count of zero.
            if (parts[2].toInt() >= 0) database.tableCount = parts[2].toInt();
            entry.databases.append(database);
        }
        QCOMPARE(needsTableLoad(entry), needsLoad);
    }

    void percentsAndWidths() {
        const struct {
            std::optional<double> percent;
            const char* shown;  // "" for a spinner
        } cases[] = {{42.5, "42.5%"},
                     {0.5, "0.5%"},
                     {0.0, ""},
                     {-3.0, ""},
                     {std::numeric_limits<double>::quiet_NaN(), ""},
                     {120.0, "100.0%"},
                     {std::nullopt, ""}};
        // An absent text becomes "" so that it can be compared with the table above. Zero,
        // negative, not-a-number and missing values all give no figure, and 120 is cut to 100.0%.
        for (const auto& c : cases) QCOMPARE(percentText(c.percent).value_or(""), QString(c.shown));
        FigureLabel a;
        FigureLabel b;
        // In many fonts a 1 is narrower than an 8. The label must measure both texts alike, or the
        // row would shift each time the percentage changes.
        a.setText("11.1%");
        b.setText("88.8%");
        QCOMPARE(a.textWidth(), b.textWidth());
        QCOMPARE(a.sizeHint(), b.sizeHint());
        const struct {
            int window;
            double expected;
        } widths[] = {{1024, 340}, {1280, 358.4}, {1920, 537.6}, {2560, 716.8}, {3840, 1075.2}};
        // The panel takes 28% of the window but at least 340 px: 1280 * 0.28 = 358.4, whereas 1024
        // * 0.28 = 286.7 is raised to 340. One pixel of difference is allowed for rounding.
        for (const auto& w : widths) QVERIFY(std::abs(taskListWidth(w.window) - w.expected) <= 1);
        QVERIFY(tableIdBelongsToTask(uiId(7, "t1"), "7"));
        // The text "77" begins with "7", so comparing only the beginnings would assign this table
        // to the wrong task. The same holds for "70:loose" below.
        QVERIFY(!tableIdBelongsToTask(uiId(77, "t1"), "7"));
        QVERIFY(tableIdBelongsToTask("7:loose", "7"));
        QVERIFY(!tableIdBelongsToTask("70:loose", "7"));
    }

    void pollAnswersCompareOnlyWhatTheListShows() {
        TaskListEntry a;
        a.id = "1";
        a.status = "running";
        DatabaseNode node{"db", "shop", {}, "finished", 3};
        a.databases = {node};
        // A name and the table nodes may differ without counting as a change. A poll answer comes
        // without nodes, so comparing them would make every tick look like news and rebuild the
        // list.
        TaskListEntry renamed = a;
        renamed.name = "other name";
        renamed.databases[0].tables = {{"x", "y"}};
        TaskListEntry counted = a;
        counted.databases[0].tableCount = 4;
        TaskListEntry failed = a;
        failed.errorMessage = "boom";
        QVERIFY(sameTaskEntries({a}, {renamed}));
        QVERIFY(!sameTaskEntries({a}, {counted}));
        QVERIFY(!sameTaskEntries({a}, {failed}));
        // The first entries are equal, so it is the length that has to tell these two lists apart.
        QVERIFY(!sameTaskEntries({a}, {a, a}));
        QVERIFY(sameScanPercents({{"1", 2.5}}, {{"1", 2.5}}));
        // The percentages agree but belong to different tasks, so the ids have to be compared
        // along with the values.
        QVERIFY(!sameScanPercents({{"1", 2.5}}, {{"2", 2.5}}));
        QVERIFY(!sameScanPercents({{"1", 2.5}}, {}));
    }

    void tableModelPassesTheModelTester() {
        TableListModel model;
        // Attached before the first setState(), so it watches every change below and reports a
        // broken model signal or index as a failure of this test.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The shown name is a repaired form: "ison x y" turns into "json_x_y", with the first
        // letters corrected and the blanks replaced. The raw name remains available through its
        // own role.
        const QList<TableNode> tables{{uiId(1, "a"), "ison x y"}, {uiId(1, "b"), "plain"}};
        model.setState(tables, true, {uiId(1, "a")}, uiId(1, "b"));
        QCOMPARE(model.rowCount(), 2);
        QCOMPARE(model.index(0).data().toString(), QString("json_x_y"));
        QCOMPARE(model.index(0).data(TableListModel::RawNameRole).toString(), QString("ison x y"));
        QCOMPARE(model.index(0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
        QVERIFY(model.index(1).data(TableListModel::CurrentRole).toBool());
        model.setState(tables, false, {}, std::nullopt);
        // The second argument of setState() says whether the rows can be used; with false they
        // stay listed but are disabled.
        QVERIFY(!(model.flags(model.index(0)) & Qt::ItemIsEnabled));
        model.setState({}, true, {}, std::nullopt);
        QCOMPARE(model.rowCount(), 0);
    }

    // ---- the shell over the service

    void pollRunsWhileATaskIsAnalysedAndStops() {
        // The two tasks differ in their progress: 42.5 is shown as a figure, while 0 says nothing
        // useful and leaves the spinner on its own.
        addTask(7, "recovery", 1, "恢复任务", 42.5);
        addTask(8, "scan", 1, "扫描任务", 0);
        makeShell();
        QTRY_VERIFY(shell_->pollRunning());
        QTRY_COMPARE(shell_->scanPercents().value("7"), 42.5);
        QTRY_VERIFY(databaseRow(7, 0) == nullptr);  // cards stay closed
        press(named<QWidget>(card(7), "task_header"));
        press(named<QWidget>(card(8), "task_header"));
        QWidget* recovery = shell_->findChildren<QWidget*>("database_row").value(0);
        QVERIFY(recovery);
        // A running task has a row but no known database number yet, so the row is looked up
        // through its card. The card is searched anew on each call, since the list may have
        // replaced it meanwhile.
        const auto rowOf = [this](qint64 task) -> QWidget* {
            return named<QWidget>(card(task), "database_row");
        };
        QCOMPARE(named<QLabel>(rowOf(7), "database_name")->text(), QString("恢复中"));
        QCOMPARE(named<FigureLabel>(rowOf(7), "database_percent")->text(), QString("42.5%"));
        QVERIFY(named<FigureLabel>(rowOf(7), "database_percent")->isVisible());
        QCOMPARE(named<QLabel>(rowOf(8), "database_name")->text(), QString("扫描中"));
        QVERIFY(!named<FigureLabel>(rowOf(8), "database_percent")->isVisible());
        QVERIFY(named<QWidget>(rowOf(8), "row_spinner")->isVisible());
        QVERIFY(named<QWidget>(rowOf(8), "cancel_scan_button")->isVisible());
        shot("shell_running");
        // The progress queries of a cycle all start before any is awaited.
        api_->progressIds.clear();
        tick();
        // Two running tasks, hence two queries from a single tick.
        QTRY_COMPARE(api_->progressIds.size(), 2);
        QVERIFY(shell_->pollRunning());

        // Both tasks have to leave the running state, because one task still being analysed is
        // enough to keep the poll going.
        setState(7, 2);
        setState(8, 2);
        // The progress queries measure the input on a worker: ticks with real time between,
        // for as long as a loaded machine needs.
        QTRY_VERIFY_WITH_TIMEOUT((tick(), !shell_->pollRunning()), 60000);
        QVERIFY(shell_->scanPercents().isEmpty());
        QTRY_COMPARE(named<QLabel>(rowOf(7), "database_name")->text(), QString("shop"));
        // Counted once the poll has stopped. Two further ticks then find no pause to release and
        // no new one may begin, which shows that the loop has ended and is not merely idle.
        const int pauses = timing_->pollPauses();
        tick();
        tick();
        QCOMPARE(timing_->pollPauses(), pauses);
    }

    // An open dialog holds the keyboard: Tab and Shift+Tab cycle inside the topmost frame,
    // nothing behind takes focus or reacts to keys, and focus returns once it closes.
    void dialogsHoldTheKeyboard_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("overlays");
        QTest::newRow("new recovery") << "new recovery" << 1;
        QTest::newRow("history") << "history" << 1;
        QTest::newRow("progress") << "progress" << 1;
        // Showing progress for a task that already awaits its selection brings up the table scope
        // dialog above the progress dialog, hence two overlays.
        QTest::newRow("scope over progress") << "scope" << 2;
    }
    void dialogsHoldTheKeyboard() {
        QFETCH(QString, dialog);
        QFETCH(int, overlays);
        addTask(7, "recovery", dialog == u"scope" ? 2 : 1, "恢复任务", 10);
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 800);
        (new QVBoxLayout(window_.get()))->setContentsMargins(0, 0, 0, 0);
        // Real flows instead of the recording ones, because this test needs the actual dialogs and
        // their handling of focus.
        shell_ = new MainShell(api_, makeAppFlows(), window_.get());
        window_->layout()->addWidget(shell_);
        window_->show();
        // The application has a focus widget only while one of its windows is active, so without
        // this every focus check below would see none.
        QApplication::setActiveWindow(window_.get());
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        QTRY_VERIFY(card(7));
        QWidget* toolbar = shell_->toolbar();
        auto* refresh = named<ToolbarButton>(toolbar, "tool_refresh");
        auto* history = named<ToolbarButton>(toolbar, "tool_history");
        // The widget that must have the focus again at the end. Calling click() on another tile
        // does not move the focus, so this stays true for each of the dialogs.
        refresh->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), refresh);

        if (dialog == u"new recovery") {
            named<ToolbarButton>(toolbar, "tool_new_recovery")->click();
        } else if (dialog == u"history") {
            history->click();
        } else {
            // Kept on dismissal: closing the dialogs below leaves no cancel running on.
            RecoveryProgressOptions options;
            options.discardOnCancel = false;
            // Started without waiting for it, since the flow ends only when its dialog closes. The
            // options are copied into the lambda, as the local variable is gone by then.
            startScreenTask(shell_, [this, options] {
                return showRecoveryProgressDialog(shell_, *api_, true, QStringLiteral("7"),
                                                  options);
            });
        }
        QTRY_COMPARE_WITH_TIMEOUT(openOverlays(window_.get()).size(), qsizetype(overlays), 20000);
        // Sibling widgets are listed in their stacking order, so the last overlay is the one on
        // top.
        auto* top = qobject_cast<DialogOverlay*>(openOverlays(window_.get()).last());
        if (dialog == u"scope") {
            QTRY_VERIFY(top->frame()->findChild<QWidget*>("table_scope"));
        }
        if (dialog == u"history") {
            // Its list shown, as a user sees it before pressing keys.
            QTRY_VERIFY(!top->frame()->findChild<HistoryTasksBody*>("history_dialog")->loading());
        }
        QWidget* frame = top->frame();
        // A widget is not its own ancestor, so focus resting on the frame itself does not count:
        // one of the controls inside must have it.
        const auto inFrame = [frame] {
            QWidget* focus = QApplication::focusWidget();
            return focus && frame->isAncestorOf(focus);
        };
        const auto focusName = [] {
            QWidget* focus = QApplication::focusWidget();
            return QByteArray(focus ? focus->metaObject()->className() : "none") + ' ' +
                   (focus ? focus->objectName().toUtf8() : QByteArray());
        };
        // What Tab should reach, worked out from the frame's own widgets: visible, enabled and
        // accepting focus by Tab. The walk below has to visit exactly this set.
        QSet<QWidget*> tabbable;
        for (QWidget* widget : frame->findChildren<QWidget*>()) {
            if ((widget->focusPolicy() & Qt::TabFocus) && widget->isVisible() &&
                widget->isEnabled())
                tabbable.insert(widget);
        }
        QVERIFY(!tabbable.isEmpty());
        for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            QSet<QWidget*> visited;
            // Forty steps are more than enough to go round each dialog, and the focus is checked
            // after every single one, so leaving the frame even briefly is noticed.
            for (int i = 0; i < 40; ++i) {
                QWidget* focus = QApplication::focusWidget();
                // Keys go to whatever has the focus, as they would for a user. If nothing has it,
                // the overlay gets the key and must bring the focus back inside.
                QTest::keyClick(focus ? focus : top, key);
                QVERIFY2(inFrame(), focusName().constData());
                visited.insert(QApplication::focusWidget());
            }
            QCOMPARE(visited, tabbable);  // round and round, every one of them
        }
        // Widgets behind neither keep focus nor react to keys.
        history->setFocus();
        QTRY_VERIFY2(inFrame(), focusName().constData());
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
            // The keys are sent straight to the tiles, without regard to focus. If they reacted, a
            // click on History would open a further dialog and the count below would change.
            QTest::keyClick(history, key);
            QTest::keyClick(refresh, key);
        }
        QCoreApplication::processEvents();
        QCOMPARE(openOverlays(window_.get()).size(), qsizetype(overlays));
        QCOMPARE(openOverlays(window_.get()).last(), top);

        // Closing the topmost hands focus back: into the dialog beneath, or to the tile.
        QWidget* beneath = overlays > 1 ? openOverlays(window_.get()).first() : nullptr;
        if (auto* close = top->frame()->findChild<QPushButton*>("history_close")) {
            close->click();  // History closes through its own button
        } else {
            top->finish(false);
        }
        if (beneath) {
            // Focus may return to the lower overlay itself or to any control in it; either one
            // keeps the keyboard inside the remaining dialog.
            QTRY_VERIFY(QApplication::focusWidget() == beneath ||
                        beneath->isAncestorOf(QApplication::focusWidget()));
            qobject_cast<DialogOverlay*>(beneath)->finish(false);
        }
        QTRY_COMPARE_WITH_TIMEOUT(openOverlays(window_.get()).size(), qsizetype(0), 20000);
        QTRY_COMPARE(QApplication::focusWidget(), refresh);
        // The flows end and their dialogs go before the window does.
        QTRY_VERIFY_WITH_TIMEOUT(window_->findChildren<DialogOverlay*>().isEmpty(), 20000);
        // This flag is shared by the whole process. Waiting for it shows that the progress flow
        // has really ended and not just hidden its dialog.
        QTRY_VERIFY(!progressDialogOpen());
        QCOMPARE(api_->cancels, QStringList());
    }

    // The first card shown in a panel of the smallest width: a name that fits is whole, a
    // longer one is cut to the label's own width.
    void firstCardNamesFitTheirLabel_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("whole");
        QTest::newRow("short") << QStringLiteral("恢复任务") << true;
        QTest::newRow("default name") << QStringLiteral("恢复任务 2024-03-05 07:08:09") << true;
        // Seven characters repeated eight times make 56, far more than a panel of 340 px can show
        // in one line.
        QTest::newRow("too long") << QStringLiteral("很长的任务名称").repeated(8) << false;
    }
    void firstCardNamesFitTheirLabel() {
        QFETCH(QString, name);
        QFETCH(bool, whole);
        addTask(7, "recovery", 5, name);
        // 28% of 1024 would be less than 340, so this window gives the panel its minimum width.
        makeShell(1024, 700);
        QTRY_VERIFY(card(7));
        QCOMPARE(shell_->findChild<QWidget*>("task_list_panel")->width(), 340);
        auto* label = named<QLabel>(card(7), "task_name");
        // The width of a label means something only after it has been laid out, and the name is
        // cut according to that width.
        QTRY_VERIFY(label->isVisible());
        if (whole) {
            QCOMPARE(label->text(), name);
        } else {
            QVERIFY(label->text().endsWith(u'…'));
            QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->width());
            QVERIFY(label->text().size() > 8);  // cut at its width, not at a stale one
        }
    }

    // Every tile's icon is exactly 28 px, so their labels line up, and the arrows and the
    // About mark stand out from the page in both themes.
    void toolbarIconsAlignAndShow_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void toolbarIconsAlignAndShow() {
        QFETCH(bool, dark);
        applyTheme(*qApp, dark);
        // A failing check returns from the test at once. The guard brings the light theme back on
        // that path too, so the next test does not start in dark.
        const auto light = qScopeGuard([] { applyTheme(*qApp, false); });
        makeShell();
        QWidget* toolbar = shell_->toolbar();
        QCoreApplication::processEvents();
        for (ToolbarButton* tile : toolbar->findChildren<ToolbarButton*>()) {
            QCOMPARE(tile->iconSize(), QSize(28, 28));
            // Asks the icon itself and not just the button: an icon with a smaller picture would
            // report less than 28 here, and its label would sit at another height.
            QCOMPARE(tile->icon().actualSize(QSize(28, 28)), QSize(28, 28));
        }
        // The labels sit at one height: "新建扫描" and "折叠" given the same text draw it in
        // the same rows, whatever their icons.
        const auto labelTop = [](ToolbarButton* tile) {
            // Both tiles get the same text, so any difference in the row found comes from the
            // layout and not from the shapes of the characters.
            tile->setText(QStringLiteral("折叠"));
            const QImage image = tile->grab().toImage();
            // A pixel at the lower left edge stands for the tile's background. Searching upwards
            // from the bottom, the first row with another colour belongs to the label, because the
            // icon lies above it.
            const QRgb background = image.pixel(1, image.height() - 1);
            for (int y = image.height() - 1; y >= 0; --y) {
                bool ink = false;
                for (int x = 0; x < image.width() && !ink; ++x)
                    ink = image.pixel(x, y) != background;
                if (!ink) continue;
                return y;  // the label's lowest inked row
            }
            return -1;
        };
        QCOMPARE(labelTop(named<ToolbarButton>(toolbar, "tool_new_scan")),
                 labelTop(named<ToolbarButton>(toolbar, "tool_collapse")));
        const QColor page = colorsOf(dark).background;
        for (const char* name : {"tool_expand", "tool_collapse", "settings_about"}) {
            auto* button = named<QToolButton>(toolbar, name);
            const QImage image = button->icon().pixmap(button->iconSize()).toImage();
            int contrasting = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // Counts pixels that are nearly opaque and differ clearly in lightness from
                    // the page, by more than 96 of 255. Faint edges do not count, and more than
                    // eight such pixels are required for the icon to be seen.
                    if (pixel.alpha() > 200 && std::abs(pixel.lightness() - page.lightness()) > 96)
                        ++contrasting;
                }
            }
            QVERIFY2(contrasting > 8, name);
        }
    }

    // Task cards and the settings page's cards are drawn in the card colour of the theme.
    void cardsUseTheCardColour_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void cardsUseTheCardColour() {
        QFETCH(bool, dark);
        applyTheme(*qApp, dark);
        const auto light = qScopeGuard([] { applyTheme(*qApp, false); });
        addTask(7, "recovery", 5, "完成的任务");
        makeShell();
        QTRY_VERIFY(card(7));
        // Placed in the window without joining its layout, so it has to be sized and shown by
        // hand. The window owns and deletes it.
        auto* settings = new SettingsPage(window_.get());
        settings->resize(600, 500);
        settings->show();
        QCoreApplication::processEvents();
        // Written out here rather than taken from colorsOf(), so that a change to the theme's card
        // colour is noticed.
        const QColor expected = dark ? QColor(0x2C, 0x30, 0x38) : QColor(0xF5, 0xF5, 0xF5);
        QList<QWidget*> cards{card(7)};
        for (const char* name : {"settings_save_card", "settings_work_card"})
            cards << settings->findChild<QWidget*>(name);
        for (QWidget* found : cards) {
            QVERIFY(found);
            // Inside the rounded corner and the outline, above any text.
            const QImage image = found->grab().toImage();
            // The image counts device pixels. Two logical pixels below the top edge are row 2 on a
            // plain screen and row 4 at a ratio of 2.
            QCOMPARE(image.pixelColor(image.width() / 2, 2 * image.devicePixelRatio()).rgb(),
                     expected.rgb());
        }
    }

    void noPollWhileAProgressDialogIsOpenOrTheWindowCloses() {
        addTask(7, "recovery", 1, "a");
        // Set before the shell exists, so that even its very first load has to respect it.
        progressDialogOpen() = true;
        makeShell();
        QTRY_COMPARE(shell_->entries().size(), 1);
        settle();
        QVERIFY(!shell_->pollRunning());
        progressDialogOpen() = false;
        // Closing the dialog does not start the poll by itself in this test; the next refresh
        // finds the running task and does.
        blockingWait(shell_->refreshTasks());
        QVERIFY(shell_->pollRunning());
        // A tick while the dialog is open does nothing.
        progressDialogOpen() = true;
        // The poll is in its pause here. The tick resumes it, and with the dialog open it must not
        // ask for the list.
        const int lists = api_->lists;
        tick();
        QCOMPARE(api_->lists, lists);
        progressDialogOpen() = false;
        appClosing() = true;
        tick();
        // With the window closing not even a refresh asked for explicitly reaches the service, so
        // the count is still the one taken before the dialog opened.
        blockingWait(shell_->refreshTasks());
        QCOMPARE(api_->lists, lists);
    }

    void staleAnswersAreDropped() {
        addTask(7, "recovery", 2, "a");
        makeShell();
        QTRY_COMPARE(shell_->entries().size(), 1);
        api_->holdLists = true;
        // Started as a screen task because the answer is held: waiting for it here would block
        // before the gate could be released.
        startScreenTask(shell_, [this] { return shell_->refreshTasks(); });  // answers 7
        settle();
        // Added between the two refreshes, so their answers differ: the first knows one task, the
        // second knows two.
        addTask(8, "recovery", 2, "b");
        startScreenTask(shell_, [this] { return shell_->refreshTasks(); });  // answers 7, 8
        QTRY_COMPARE(api_->heldLists.size(), size_t(2));
        // The later request is answered first and the earlier one after it. If the old answer were
        // applied, the list would drop back from two entries to one.
        api_->heldLists[1]->release();
        QTRY_COMPARE(shell_->entries().size(), 2);
        api_->heldLists[0]->release();
        settle();
        QCOMPARE(shell_->entries().size(), 2);

        // After the shell closed, a held answer changes nothing and breaks nothing.
        startScreenTask(shell_, [this] { return shell_->refreshTasks(); });
        QTRY_COMPARE(api_->heldLists.size(), size_t(3));
        // Destroys the shell while its refresh is suspended in the facade. The answer then arrives
        // with no shell to receive it, and resuming must not touch the deleted object.
        window_.reset();
        api_->heldLists[2]->release();
        settle();
        QVERIFY(!shell_);
    }

    void failingListEmptiesTheListQuietly() {
        addTask(7, "recovery", 2, "a");
        makeShell();
        QTRY_COMPARE(shell_->entries().size(), 1);
        api_->failLists = true;
        blockingWait(shell_->refreshTasks());
        QCOMPARE(shell_->entries().size(), 0);
        // The failed load must also end the loading state; otherwise the text for an empty list
        // could not take the spinner's place.
        QVERIFY(!shell_->isLoading());
        QVERIFY(notice().isEmpty());
        QVERIFY(named<QLabel>(shell_, "task_list_empty")->isVisible());
        QCOMPARE(named<QLabel>(shell_, "task_list_empty")->text(),
                 QString("暂无任务，请新建恢复或扫描任务。"));
        QVERIFY(!named<QWidget>(shell_, "link_select_all")->isVisible());
    }

    void selectionTicksAndStatusBar() {
        addTask(7, "recovery", 2, "恢复任务");
        makeShell();
        QTRY_VERIFY(card(7));
        TableListView* list = openDatabase(7, 16384);
        QVERIFY(list && list->isVisible());
        QCOMPARE(list->model()->rowCount(), 3);
        QCOMPARE(list->model()->index(1, 0).data().toString(), QString("order_data"));
        QWidget* row = databaseRow(7, 16384);
        QCOMPARE(named<QLabel>(row, "database_name")->text(), QString("shop"));
        auto* status = named<QLabel>(shell_, "status_selection");
        QCOMPARE(status->text(), QString("未选表"));

        // A tick at the row's tick box, then the database box of a partly ticked database.
        QRect rect = list->visualRect(list->model()->index(0, 0));
        // The delegate is asked where it draws the tick box, so the click hits the box whatever
        // its size. A click elsewhere in the row opens the preview instead.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          TableRowDelegate::checkRect(rect).center());
        QCOMPARE(shell_->selectedTableIds(), QSet<QString>{uiId(7, "t1")});
        QCOMPARE(status->text(), QString("已选 1 张表"));
        auto* box = named<DatabaseCheckBox>(row, "database_box");
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        // One of three tables is ticked. A click on the half-ticked box clears the database and
        // does not fill it; only the next click ticks all three.
        box->click();
        QVERIFY(shell_->selectedTableIds().isEmpty());
        QCOMPARE(box->checkState(), Qt::Unchecked);
        box->click();
        QCOMPARE(shell_->selectedTableIds().size(), 3);
        QCOMPARE(box->checkState(), Qt::Checked);

        // Select All and Invert reach every ready database, fetched or not.
        press(named<QWidget>(shell_, "link_invert"));
        // Three tables of the first database were ticked and the single one of the second was not.
        // Inverting leaves exactly that one, t4, although its database was never opened.
        QCOMPARE(shell_->selectedTableIds(), QSet<QString>{uiId(7, "t4")});
        press(named<QWidget>(shell_, "link_select_all"));
        QCOMPARE(shell_->selectedTableIds().size(), 4);
        QCOMPARE(status->text(), QString("已选 4 张表"));
        press(named<QWidget>(shell_, "link_invert"));
        QVERIFY(shell_->selectedTableIds().isEmpty());
        QVERIFY(!shell_->pollRunning());  // ticks never start the poll

        // A click beside the tick opens the preview; the row is then the current one.
        rect = list->visualRect(list->model()->index(1, 0));
        // 20 px right of the middle is well away from the tick box, so this counts as a click on
        // the row and not as a tick.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center() + QPoint(20, 0));
        settle();
        QCOMPARE(shell_->location(), "/preview/" + encodeUriComponent(uiId(7, "t2")));
        QCOMPARE(callsOf("makePreviewPage").back().args, QStringList{uiId(7, "t2")});
        QVERIFY(list->model()->index(1, 0).data(TableListModel::CurrentRole).toBool());
        QCOMPARE(named<QLabel>(shell_, "crumb_1")->text(), QString("shop:order_data"));
        shot("shell_expanded");
        press(named<QWidget>(shell_, "crumb_0"));
        QCOMPARE(shell_->location(), QString("/"));
    }

    void unchangedPollAnswerTouchesNothing() {
        addTask(7, "recovery", 2, "a");
        // Twenty more cards in a window only 500 px high make the list long enough to scroll.
        for (qint64 id = 20; id < 40; ++id) addTask(id, "recovery", 2, QString("t%1").arg(id));
        // A task that is still running keeps the poll alive; all the others wait for a selection
        // and would not.
        addTask(9, "scan", 1, "running", 5);
        makeShell(1280, 500);
        QTRY_VERIFY(shell_->pollRunning());
        TableListView* list = openDatabase(7, 16384);
        QWidget* before = card(7);
        QScrollBar* bar = shell_->taskList()->scrollArea()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        // Set to the middle, because a list that was rebuilt would most likely jump back to the
        // top, and position 0 could not show that.
        bar->setValue(bar->maximum() / 2);
        const int scrolled = bar->value();
        int published = 0;
        connect(shell_, &MainShell::entriesChanged, this, [&published] { ++published; });
        const QList<TaskListEntry> entries = shell_->entries();
        tick();
        tick();
        QCOMPARE(published, 0);
        // Stronger than equal contents: both lists still share one block of data, so the shell has
        // neither replaced nor modified its own. The unchanged widget pointers below show the same
        // for the cards.
        QVERIFY(shell_->entries().isSharedWith(entries));
        QCOMPARE(card(7), before);
        QCOMPARE(named<TableListView>(databaseRow(7, 16384), "table_list"), list);
        QCOMPARE(bar->value(), scrolled);
        QVERIFY(list->isVisible());
    }

    void deleteHidesTheTaskAndDropsLoadsUnderWay() {
        addTask(7, "recovery", 2, "要删除的任务");
        addTask(8, "recovery", 2, "留下");
        makeShell();
        QTRY_VERIFY(card(7));
        TableListView* list = openDatabase(7, 16384);
        // Opens the preview of a table of the task that is about to be deleted, so that the shell
        // is on a page which has to go with it.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualRect(list->model()->index(0, 0)).center() + QPoint(20, 0));
        press(named<QWidget>(card(8), "task_header"));
        // Select All ticks only tables whose nodes are there. Waiting for the second task's fetch
        // makes the expected total 2 * 4 = 8.
        QTRY_VERIFY(!shell_->taskList()->loadingTaskIds().contains("8"));
        press(named<QWidget>(shell_, "link_select_all"));
        QCOMPARE(shell_->selectedTableIds().size(), 8);
        QVERIFY(shell_->location().startsWith("/preview/"));

        api_->holdLists = true;
        // This listing was made before the delete and still contains both tasks. It is kept back
        // to arrive at the worst moment, when the card has already gone.
        startScreenTask(shell_, [this] { return shell_->refreshTasks(); });  // lists 7 and 8
        QTRY_COMPARE(api_->heldLists.size(), size_t(1));
        api_->holdEnds = true;
        QTest::mousePress(named<QWidget>(card(7), "task_header"), Qt::RightButton);
        QCOMPARE(popupEntries().last(), QString("menu_delete_task"));
        choose("menu_delete_task");
        QWidget* dialog = overlay();
        QVERIFY(dialog);
        QCOMPARE(named<QLabel>(dialog, "confirm_message")->text(),
                 deleteTaskConfirmText(true, "要删除的任务"));
        QCOMPARE(named<QPushButton>(dialog, "confirm_ok")->text(), QString("删除"));
        QCOMPARE(named<QPushButton>(dialog, "confirm_ok")->property("role").toString(),
                 QString("destructive"));
        shot("shell_delete_confirm");
        named<QPushButton>(dialog, "confirm_ok")->click();
        // The facade notes the call and then holds it. What follows is therefore checked while the
        // task still exists in the service: the card, the preview and the ticks must go at once
        // and not wait for the result.
        QTRY_COMPARE(api_->deletes, QStringList{"7"});
        settle();
        QVERIFY(!card(7));
        QCOMPARE(shell_->location(), QString("/"));
        QCOMPARE(shell_->selectedTableIds().size(), 4);  // the other task's ticks stay
        QVERIFY(shell_->hiddenTaskIds().contains("7"));
        // The refresh that was under way, and a poll answer, still list the task: dropped.
        api_->heldLists[0]->release();
        settle();
        QVERIFY(!card(7));
        // A second late answer, this time from the poll. The service still lists the task because
        // the delete has not run, so only the set of hidden ids keeps the card away.
        startScreenTask(shell_, [this] { return shell_->pollActiveTasks(); });
        QTRY_COMPARE(api_->heldLists.size(), size_t(2));
        api_->heldLists[1]->release();
        settle();
        QVERIFY(!card(7));

        // The reload that follows the delete must get through. Turning the hold off does not
        // affect the delete itself, which waits behind its own gate.
        api_->holdLists = false;
        api_->heldEnds[0]->release();
        // The id is hidden only for as long as the delete runs; afterwards the service's list no
        // longer contains the task and nothing needs hiding.
        QTRY_VERIFY(!shell_->hiddenTaskIds().contains("7"));
        QTRY_COMPARE(shell_->entries().size(), 1);
        QVERIFY(!QFileInfo::exists(root_ + "/tasks/7"));
        QVERIFY(notice().isEmpty());
    }

    void failedEndsAreReportedAndRefresh_data() {
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("message");
        QTest::newRow("delete") << false << "删除失败";
        QTest::newRow("cancel") << true << "取消失败，请重试。";
    }
    void failedEndsAreReportedAndRefresh() {
        QFETCH(bool, cancel);
        QFETCH(QString, message);
        // A scan has to be running to be cancelled, so the state depends on the case: 1 for
        // cancel, 2 for delete.
        addTask(7, "scan", cancel ? 1 : 2, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        api_->failEnds = true;
        const int lists = api_->lists;
        if (cancel) {
            blockingWait(shell_->cancelTask("7"));
        } else {
            blockingWait(shell_->deleteTask("7"));
        }
        QCOMPARE(notice(), message);
        // The shell hid the card when the call began, so a failure has to be followed by a new
        // listing that brings it back.
        QVERIFY(api_->lists > lists);
        QTRY_VERIFY(card(7));  // still there after the refresh
        // The facade threw before it asked the service, so the file is still there. A card without
        // its file would mean that the failure was only half handled.
        QVERIFY(QFileInfo::exists(root_ + "/tasks/7/task.db"));
    }

    void menusFollowTheTaskAndItsDatabases_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("state");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("running recovery") << "recovery" << 1 << QStringList{"menu_delete_task"};
        QTest::newRow("running scan")
            << "scan" << 1 << QStringList{"menu_cancel_scan", "menu_delete_task"};
        QTest::newRow("ready recovery") << "recovery" << 2
                                        << QStringList{"menu_export_all", "menu_export_selected",
                                                       "menu_edit", "menu_delete_task"};
    }
    void menusFollowTheTaskAndItsDatabases() {
        QFETCH(QString, type);
        QFETCH(int, state);
        QFETCH(QStringList, entries);
        addTask(7, type, state, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        // The export entries need tables that have been fetched, so a ready task is opened first.
        // A running one has none to fetch.
        if (state == 2) openDatabase(7, 16384);
        QTest::mousePress(named<QWidget>(card(7), "task_header"), Qt::RightButton);
        QTRY_VERIFY(popup());
        QCOMPARE(popup()->objectName(), QString("task_menu"));
        QCOMPARE(popupEntries(), entries);
        if (entries.contains("menu_edit")) {
            choose("menu_edit");
            QCOMPARE(callsOf("onEditTask").back().args, QStringList{"7"});
        } else {
            // An open popup would take the mouse events of whatever comes next, so it is closed
            // even where nothing is chosen from it.
            popup()->hide();
        }
        settle();
    }

    void oneFetchPerTaskAndAFailedFetchKeepsTheEntry() {
        addTask(7, "recovery", 2, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        api_->holdGets = true;
        QWidget* header = named<QWidget>(card(7), "task_header");
        press(header);
        QCOMPARE(api_->gets, 1);
        QVERIFY(shell_->taskList()->loadingTaskIds().contains("7"));
        QVERIFY(named<QWidget>(card(7), "task_spinner")->isVisible());
        // The listing already knows that the database has three tables; none of the nodes has
        // arrived, hence 0 of 3.
        QCOMPARE(named<QLabel>(databaseRow(7, 16384), "database_count")->text(),
                 QString("（0/3）"));
        // A finished database without its nodes: it opens, lists nothing, ticks nothing.
        press(named<QWidget>(databaseRow(7, 16384), "database_line"));
        QVERIFY(!named<TableListView>(databaseRow(7, 16384), "table_list")->model()->rowCount());
        // Ticks are kept as table ids, and without nodes there are no ids to add, so the click
        // must leave the selection empty.
        named<DatabaseCheckBox>(databaseRow(7, 16384), "database_box")->click();
        QVERIFY(shell_->selectedTableIds().isEmpty());
        QTest::mousePress(named<QWidget>(databaseRow(7, 16384), "database_line"), Qt::RightButton);
        settle();
        QVERIFY(!popup());
        // Closes the card and opens it again while the fetch is still held. Opening would normally
        // start a fetch, and the count shows that the one under way is reused.
        press(header);
        press(header);
        QCOMPARE(api_->gets, 1);  // the fetch under way is the only one
        api_->failGets = true;
        api_->heldGets[0]->release();
        QTRY_VERIFY(!shell_->taskList()->loadingTaskIds().contains("7"));
        // The failed fetch leaves the entry as the listing gave it: the database is still there,
        // only without its tables, and no message is shown.
        QVERIFY(shell_->entries().first().databases.first().tables.isEmpty());
        QVERIFY(notice().isEmpty());
        QVERIFY(!named<QWidget>(card(7), "task_spinner")->isVisible());
        // A refresh brings the entry back without nodes; the open card fetches again.
        api_->holdGets = false;
        api_->failGets = false;
        blockingWait(shell_->refreshTasks());
        QTRY_COMPARE(shell_->entries().first().databases.first().tables.size(), 3);
        // One failed call and two after the refresh make three.
        QCOMPARE(api_->gets, 3);  // the fetch and its background repeat
    }

    void finishedDatabaseWithoutNodesOffersNothing() {
        addTask(7, "recovery", 2, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        // Closed card: the list answer carries no table nodes.
        shell_->setExpandAll(false);
        TaskListEntry entry = shell_->entries().first();
        QVERIFY(!entry.databases.isEmpty());
        QVERIFY(entry.databases.first().tables.isEmpty());
        // Opened with the fetch held back, the database shows its count with n = 0.
        QTest::mousePress(named<QWidget>(card(7), "task_header"), Qt::LeftButton);
        QWidget* row = databaseRow(7, 16384);
        QVERIFY(row);
        // Nothing is held in this test, so the fetch may already have ended by now. The
        // intermediate state is checked only if it can still be seen; the final state below is
        // checked in either case.
        if (shell_->taskList()->loadingTaskIds().contains("7")) {
            QCOMPARE(named<QLabel>(row, "database_count")->text(), QString("（0/3）"));
            QVERIFY(named<QWidget>(card(7), "task_spinner")->isVisible());
        }
        QTRY_VERIFY(!named<QLabel>(databaseRow(7, 16384), "database_count")->isVisible());
        QCOMPARE(named<QLabel>(databaseRow(7, 16385), "database_count")->isVisible(), false);
    }

    void tableAndDatabaseMenusHandTheRightTables() {
        addTask(7, "recovery", 2, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        TableListView* list = openDatabase(7, 16384);
        const QRect second = list->visualRect(list->model()->index(1, 0));
        QTest::mousePress(list->viewport(), Qt::RightButton, {}, second.center());
        QTRY_VERIFY(popup());
        QCOMPARE(popupEntries(), (QStringList{"menu_export_sql", "menu_table_structure"}));
        choose("menu_export_sql");
        // RecordingFlows writes the ids first, then "|", then the names. From this menu the export
        // gets the shown name "order_data", while the structure view further down gets the raw
        // "order  data".
        QCOMPARE(callsOf("onTaskListExport").back().args,
                 (QStringList{uiId(7, "t2"), "|", "order_data"}));
        QTest::mousePress(list->viewport(), Qt::RightButton, {}, second.center());
        QTRY_VERIFY(popup());
        choose("menu_table_structure");
        QCOMPARE(callsOf("showTableStructure").back().args,
                 (QStringList{uiId(7, "t2"), "order  data"}));

        // The database menu: every table, then only the ticked ones (none: a message).
        QWidget* line = named<QWidget>(databaseRow(7, 16384), "database_line");
        QTest::mousePress(line, Qt::RightButton);
        QTRY_VERIFY(popup());
        QCOMPARE(popup()->objectName(), QString("database_menu"));
        choose("menu_export_selected");
        // Nothing is ticked, so the entry answers with a message and starts no export. The count
        // taken next is therefore still the one from the table menu.
        QCOMPARE(notice(), QString("请选择要导出的表"));
        const size_t exports = callsOf("onTaskListExport").size();
        QTest::mousePress(line, Qt::RightButton);
        QTRY_VERIFY(popup());
        choose("menu_export_all");
        QCOMPARE(callsOf("onTaskListExport").size(), exports + 1);
        QCOMPARE(callsOf("onTaskListExport").back().args,
                 (QStringList{uiId(7, "t1"), uiId(7, "t2"), uiId(7, "t3"), "|", "orders",
                              "order_data", "items"}));

        // A menu whose panel went away does nothing.
        QTest::mousePress(line, Qt::RightButton);
        QTRY_VERIFY(popup());
        QPointer<QMenu> menu = popup();
        // Closes the shell underneath an open menu. The menu must be deleted along with it, since
        // its actions refer to the panel and could otherwise be chosen later.
        window_.reset();
        QVERIFY(!menu);
        QCOMPARE(callsOf("onTaskListExport").size(), exports + 1);
    }

    void cancelConfirmations_data() {
        QTest::addColumn<bool>("fromButton");
        QTest::addColumn<QString>("message");
        QTest::newRow("task menu") << false << "是否确认取消当前扫描？";
        QTest::newRow("row button") << true << "是否确认取消当前扫描？当前处理将停止。";
    }
    void cancelConfirmations() {
        QFETCH(bool, fromButton);
        QFETCH(QString, message);
        addTask(7, "scan", 1, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        press(named<QWidget>(card(7), "task_header"));
        if (fromButton) {
            named<QPushButton>(card(7), "cancel_scan_button")->click();
        } else {
            QTest::mousePress(named<QWidget>(card(7), "task_header"), Qt::RightButton);
            QTRY_VERIFY(popup());
            choose("menu_cancel_scan");
        }
        QTRY_VERIFY(overlay());
        QCOMPARE(named<QLabel>(overlay(), "confirm_message")->text(), message);
        QCOMPARE(named<QPushButton>(overlay(), "confirm_cancel")->text(), QString("继续"));
        QCOMPARE(named<QPushButton>(overlay(), "confirm_ok")->text(), QString("确认取消"));
        // First round: the confirmation is dismissed and nothing may be cancelled. The second
        // round asks again and confirms, which also shows that dismissing leaves the scan in a
        // state where it can be cancelled.
        named<QPushButton>(overlay(), "confirm_cancel")->click();
        settle();
        QVERIFY(api_->cancels.isEmpty());
        if (fromButton) {
            named<QPushButton>(card(7), "cancel_scan_button")->click();
        } else {
            QTest::mousePress(named<QWidget>(card(7), "task_header"), Qt::RightButton);
            QTRY_VERIFY(popup());
            choose("menu_cancel_scan");
        }
        QTRY_VERIFY(overlay());
        // Set before confirming, so the cancel finds the engine already done with the task and can
        // go on to remove its folder without waiting.
        setState(7, 5);  // the engine settles at once
        named<QPushButton>(overlay(), "confirm_ok")->click();
        QTRY_COMPARE(api_->cancels, QStringList{"7"});
        QTRY_VERIFY(!card(7));
        QTRY_VERIFY(shell_->hiddenTaskIds().isEmpty());
        QTRY_VERIFY(!QFileInfo::exists(root_ + "/tasks/7"));
    }

    void rowCancelOfATaskThatFinishedMeanwhileDoesNothing() {
        addTask(7, "scan", 1, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        press(named<QWidget>(card(7), "task_header"));
        named<QPushButton>(card(7), "cancel_scan_button")->click();
        QTRY_VERIFY(overlay());
        // The scan finishes while the question is still on the screen. The refresh makes the shell
        // aware of it, and confirming must then look at the present state and not at the one when
        // the dialog opened.
        setState(7, 2);
        blockingWait(shell_->refreshTasks());
        QTRY_VERIFY(!named<QPushButton>(card(7), "cancel_scan_button")->isVisible());
        named<QPushButton>(overlay(), "confirm_ok")->click();
        settle();
        QVERIFY(api_->cancels.isEmpty());
        QVERIFY(card(7));
    }

    void toolbarTilesAndSettings() {
        addTask(7, "recovery", 2, "t");
        makeShell();
        QTRY_VERIFY(card(7));
        // The two arrays belong together by position, and their order is also the order on the
        // screen: each tile must begin further right than the one before, starting from the logo's
        // right edge.
        const char* tiles[] = {"tool_new_recovery", "tool_new_scan", "tool_export",  "tool_refresh",
                               "tool_expand",       "tool_collapse", "tool_history", "tool_help"};
        const char* labels[] = {"新建恢复", "新建扫描", "导出",     "刷新",
                                "展开",     "折叠",     "历史任务", "帮助"};
        auto* toolbar = shell_->toolbar();
        int left = named<QWidget>(toolbar, "toolbar_logo")->geometry().right();
        for (int i = 0; i < 8; ++i) {
            auto* tile = named<ToolbarButton>(toolbar, tiles[i]);
            QVERIFY2(tile, tiles[i]);
            QCOMPARE(tile->size(), QSize(60, 60));
            QVERIFY(tile->isEnabled());
            QCOMPARE(tile->label(), QString::fromUtf8(labels[i]));
            QVERIFY(tile->geometry().left() > left);
            left = tile->geometry().left();
        }
        QCOMPARE(toolbar->height(), 76);

        // Export with nothing ticked: the message and no flow.
        auto* exportTile = named<ToolbarButton>(toolbar, "tool_export");
        // The tile stays enabled with nothing ticked. Its tooltip gives the reason, and a click
        // repeats it as a notice without starting a flow.
        QCOMPARE(exportTile->toolTip(), QString("请选择要导出的表"));
        exportTile->click();
        settle();
        QCOMPARE(notice(), QString("请选择要导出的表"));
        QVERIFY(callsOf("onTaskListExport").empty());
        openDatabase(7, 16384);
        press(named<QWidget>(shell_, "link_select_all"));
        QVERIFY(exportTile->toolTip().isEmpty());
        exportTile->click();
        settle();
        QCOMPARE(callsOf("onTaskListExport").size(), size_t(1));
        const QStringList args = callsOf("onTaskListExport").front().args;
        // Tables come in the order of the databases and not in the order of ticking. Unlike the
        // table menu, the toolbar hands over the raw names, with both spaces in "order  data".
        QCOMPARE(args, (QStringList{uiId(7, "t1"), uiId(7, "t2"), uiId(7, "t3"), uiId(7, "t4"), "|",
                                    "orders", "order  data", "items", "users"}));

        // Refresh and the History dialog's after-open action reload the list.
        int lists = api_->lists;
        named<ToolbarButton>(toolbar, "tool_refresh")->click();
        QTRY_COMPARE(api_->lists, lists + 1);
        named<ToolbarButton>(toolbar, "tool_history")->click();
        settle();
        // The History flow is told which source files belong to tasks that are already in the
        // list.
        QCOMPARE(callsOf("openHistory").back().args, QStringList{root_ + "/tasks/7/task.db"});
        named<ToolbarButton>(toolbar, "tool_new_recovery")->click();
        named<ToolbarButton>(toolbar, "tool_new_scan")->click();
        settle();
        QCOMPARE(callsOf("onNewRecovery").size(), size_t(1));
        QCOMPARE(callsOf("onNewScan").size(), size_t(1));

        // Expand and Collapse open and close everything.
        named<ToolbarButton>(toolbar, "tool_expand")->click();
        QTRY_VERIFY(databaseRow(7, 16385) && databaseRow(7, 16385)->isVisible());
        QVERIFY(shell_->taskList()->expandedDatabaseIds().size() == 2);
        named<ToolbarButton>(toolbar, "tool_collapse")->click();
        QVERIFY(shell_->taskList()->expandedTaskIds().isEmpty());
        // Collapsing hides the row and does not delete it, so it can still be found and asked
        // whether it is visible.
        QVERIFY(!databaseRow(7, 16385)->isVisible());

        // Settings, theme and language.
        named<QToolButton>(toolbar, "settings_page")->click();
        QCOMPARE(shell_->location(), QString("/settings"));
        QCOMPARE(named<QLabel>(shell_, "crumb_1")->text(), QString("设置"));
        named<QToolButton>(toolbar, "settings_theme")->click();
        QTRY_VERIFY(popup());
        QCOMPARE(popup()->objectName(), QString("theme_menu"));
        QCOMPARE(popup()->actions().size(), 3);
        QAction* dark = popup()->actions().at(1);
        QCOMPARE(dark->text(), QString("深色"));
        // Closed before the action is triggered, as in choose(); these actions are taken by
        // position because the menu's entries are checked by their texts.
        popup()->hide();
        dark->trigger();
        QCOMPARE(scope_->themeMode(), ThemeMode::Dark);
        QVERIFY(named<QToolButton>(toolbar, "settings_theme")->property("darkIcon").toBool());
        named<QToolButton>(toolbar, "settings_language")->click();
        QTRY_VERIFY(popup());
        QAction* english = popup()->actions().at(0);
        QCOMPARE(english->text(), QString("English"));
        popup()->hide();
        english->trigger();
        QVERIFY(!scope_->isChinese());
        QCOMPARE(named<ToolbarButton>(toolbar, "tool_new_recovery")->label(),
                 QString("New Recovery"));
        scope_->setThemeMode(ThemeMode::Light);
    }

    void historyAfterOpenRefreshes() {
        addTask(7, "recovery", 2, "t");
        auto flows = std::make_unique<RecordingFlows>(&calls_);
        // The shell takes ownership of the flows. This plain pointer keeps them within reach and
        // is valid for as long as the shell lives.
        RecordingFlows* recording = flows.get();
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 800);
        auto* layout = new QVBoxLayout(window_.get());
        shell_ = new MainShell(api_, std::move(flows), window_.get());
        layout->addWidget(shell_);
        window_->show();
        QTRY_VERIFY(card(7));
        named<ToolbarButton>(shell_->toolbar(), "tool_history")->click();
        settle();
        QVERIFY(recording->afterOpen);
        const int lists = api_->lists;
        // Runs the callback that the shell handed to the History flow, as the dialog would after
        // opening a task. The list must be loaded exactly once more.
        recording->afterOpen();
        QTRY_COMPARE(api_->lists, lists + 1);
    }

    void newRecoveryPageStartsItsFlowOnly() {
        makeShell();
        QTRY_VERIFY(named<QLabel>(shell_, "task_list_empty")->isVisible());
        QVERIFY(shell_->go("/new-recovery"));
        QCOMPARE(named<QLabel>(shell_, "crumb_0")->text(), QString("首页"));
        QCOMPARE(named<QLabel>(shell_, "crumb_1")->text(), QString("新建恢复任务"));
        QVERIFY(named<QLabel>(shell_, "crumb_1")->property("last").toBool());
        auto* button = named<QPushButton>(shell_, "new_recovery_button");
        QCOMPARE(button->text(), QString("新建恢复"));
        QCOMPARE(
            named<QLabel>(shell_, "new_recovery_hint")->text(),
            QString(
                "选择数据文件（可多选）或文件夹，确定后先分析数据库，再选择要恢复的模式与表。"));
        const int lists = api_->lists;
        button->click();
        settle();
        QCOMPARE(callsOf("onNewRecoveryPage").size(), size_t(1));
        // The page only starts its flow; reloading the list is not its business, so no listing may
        // have been made by the click.
        QCOMPARE(api_->lists, lists);
        shot("shell_new_recovery");
        scope_->setChinese(false);
        // The same button object as before the switch: texts change in place, without the page
        // being built again.
        QCOMPARE(button->text(), QString("New Recovery"));
        QCOMPARE(named<QLabel>(shell_, "crumb_1")->text(), QString("New Recovery Task"));
    }

    void everyTextSwitchesLive() {
        addTask(7, "recovery", 2, "恢复任务");
        addTask(8, "scan", 1, "扫描任务", 12.5);
        makeShell();
        QTRY_VERIFY(card(8));
        openDatabase(7, 16384);
        press(named<QWidget>(card(8), "task_header"));
        press(named<QWidget>(shell_, "link_select_all"));
        QCOMPARE(named<QLabel>(shell_, "status_selection")->text(), QString("已选 4 张表"));
        shot("shell_chinese_light");
        scope_->setChinese(false);
        settle();
        QCOMPARE(named<QLabel>(shell_, "status_ready")->text(), QString("Ready"));
        QCOMPARE(named<QLabel>(shell_, "status_selection")->text(), QString("4 table(s) selected"));
        QCOMPARE(named<QLabel>(shell_, "task_list_title")->text(), QString("Task List"));
        QCOMPARE(named<QPushButton>(shell_, "link_select_all")->text(), QString("Select All"));
        QCOMPARE(named<QLabel>(card(7), "task_kind")->text(), QString("Recovery"));
        QCOMPARE(named<QLabel>(card(8), "task_kind")->text(), QString("Scan"));
        // The scan is still running and has no database number, so its row is found through the
        // card by name.
        QCOMPARE(named<QLabel>(named<QWidget>(card(8), "database_row"), "database_name")->text(),
                 QString("Scanning"));
        QCOMPARE(named<QLabel>(shell_, "crumb_0")->text(), QString("Home"));
        QCOMPARE(named<QLabel>(shell_, "home_hint")->text(),
                 QString("Select a table from the left to view fields and data"));
        QCOMPARE(named<ToolbarButton>(shell_->toolbar(), "tool_history")->label(),
                 QString("History"));
        QCOMPARE(named<QToolButton>(shell_->toolbar(), "settings_theme")->toolTip(),
                 QString("Theme"));
        shot("shell_english_light");
        applyTheme(*qApp, true);
        settle();
        shot("shell_english_dark");
        scope_->setChinese(true);
        settle();
        shot("shell_chinese_dark");
        // Back to light before the last picture, which shows the panel with nothing ticked and
        // everything closed.
        applyTheme(*qApp, false);
        shell_->setSelection({});
        shell_->setExpandAll(false);
        shot("shell_collapsed");
    }

    // The shell's sizes follow the window's width; in dark its texts are the theme's body
    // (14 px; a card's task kind small body, 13 px), while the crumbs keep the width's size.
    void sizesFollowTheWindowWidth_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("font");
        QTest::addColumn<int>("header");
        QTest::addColumn<int>("statusHeight");
        QTest::addColumn<int>("statusMargin");
        // The columns after the theme are the font size, the height of the two headers, and the
        // height and side margin of the status bar. The dark rows repeat the light ones because
        // only the body text changes with the theme.
        QTest::newRow("1280") << 1280 << false << 13 << 48 << 28 << 16;
        QTest::newRow("2560") << 2560 << false << 14 << 48 << 28 << 20;
        QTest::newRow("3840") << 3840 << false << 15 << 52 << 32 << 24;
        QTest::newRow("1280 dark") << 1280 << true << 13 << 48 << 28 << 16;
        QTest::newRow("3840 dark") << 3840 << true << 15 << 52 << 32 << 24;
    }
    void sizesFollowTheWindowWidth() {
        QFETCH(int, width);
        QFETCH(bool, dark);
        QFETCH(int, font);
        QFETCH(int, header);
        QFETCH(int, statusHeight);
        QFETCH(int, statusMargin);
        applyTheme(*qApp, dark);
        const auto light = qScopeGuard([] { applyTheme(*qApp, false); });
        addTask(7, "recovery", 2, "任务");
        makeShell(width, width / 2);
        QTRY_VERIFY(card(7));
        openDatabase(7, 16384);
        settle();
        // In dark the theme's 14 px replaces the size that follows the width: at 3840 the body is
        // 15 px in light and 14 px in dark, while the crumbs stay at 15 px in both.
        const int body = dark ? 14 : font;
        QCOMPARE(shell_->font().pixelSize(), body);
        // QFontInfo gives the size really used for drawing. The font object alone may hold no
        // pixel size of its own, for instance when its size was given in points.
        const QFontInfo name(named<QLabel>(card(7), "task_name")->font());
        const QFontInfo kind(named<QLabel>(card(7), "task_kind")->font());
        const QFont title = named<QLabel>(shell_, "task_list_title")->font();
        QCOMPARE(title.weight(), QFont::Bold);
        if (dark) {
            QCOMPARE(name.pixelSize(), 14);
            QCOMPARE(kind.pixelSize(), 13);
            QCOMPARE(QFontInfo(title).pixelSize(), 14);
        } else {
            QCOMPARE(kind.pixelSize(), name.pixelSize());
        }
        QCOMPARE(named<QWidget>(shell_, "task_list_header")->height(), header);
        QCOMPARE(shell_->breadcrumbs()->height(), header);
        QCOMPARE(shell_->breadcrumbs()->fontSize(), font);
        QCOMPARE(shell_->statusBar()->height(), statusHeight);
        QCOMPARE(shell_->statusBar()->layout()->contentsMargins().left(), statusMargin);
        // 28% of the width again: 358.4 px at 1280 and 1075.2 px at 3840, each within one pixel.
        QVERIFY(std::abs(shell_->taskList()->width() - 0.28 * width) <= 1);
        shot(QString("shell_width_%1%2").arg(width).arg(dark ? "_dark" : ""));
    }
};

// Creates the application object and runs all the cases. The moc include after it is needed
// because the classes with Q_OBJECT are defined in this source file and not in a header.
QTEST_MAIN(MainShellTest)
#include "main_shell_test.moc"

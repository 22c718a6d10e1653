// The task list panel opening a database of 10,000 tables and "Select All", beside a QListView
// over a QStandardItemModel of the same 10,000 checkable rows; and one unchanged poll cycle of
// the main shell over 200 running tasks, beside the same service calls alone (the task list
// and the progress queries, over the real service and the fake engine). Memory growth is the
// heap in use after the step minus before it (mallinfo2), as a counter.
#include "fake_engine_control.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/engine_bridge.h"
#include "ui/bridge/task_session.h"
#include "ui/bridge/task_session_store.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/shell/main_shell.h"
#include "ui/screens/shell/placeholder_flows.h"
#include "ui/screens/shell/task_list_panel.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"
#include "ui/service/table_tree.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QStandardItemModel>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <malloc.h>

using namespace varnholt::ui;

namespace {

// Sizes both the panel's database and the standard model, which keeps their times comparable.
constexpr int kTables = 10'000;
// Number of running tasks the fixture creates; each one costs a poll one progress query.
constexpr int kTasks = 200;

size_t heapInUse() { return mallinfo2().uordblks; }

// One finished database in a task that awaits selection. tableCount is set from the same constant
// as the loop, so the stated count matches the nodes. The task id "1" is also part of each node
// id.
TaskListEntry bigEntry() {
    TaskListEntry entry;
    entry.id = "1";
    entry.name = "big";
    entry.type = "recovery";
    entry.status = "awaiting_selection";
    DatabaseNode database;
    database.id = makeDatabaseNodeId(16384, "1");
    database.name = "shop";
    database.status = "finished";
    database.tableCount = kTables;
    for (int i = 0; i < kTables; ++i) {
        database.tables.append(
            {makeUiTableId(QString("t%1").arg(i), "1"), QString("table_%1").arg(i)});
    }
    entry.databases = {database};
    return entry;
}

// Plays the panel's owner: the panel reports a selection through a callback, and the owner stores
// it and passes it back with setInput. The timed step therefore includes the round trip of 10,000
// ids, not just the click.
void panelExpandAndSelectAll(benchmark::State& state) {
    const TaskListEntry entry = bigEntry();
    for (auto _ : state) {
        const size_t before = heapInUse();
        // The callbacks must exist before the panel that takes them, yet one of them needs the
        // panel. It captures this pointer by reference, and the pointer is filled before anything
        // can be selected.
        TaskListPanel* panelPtr = nullptr;
        TaskListCallbacks callbacks;
        TaskListInput input;
        callbacks.onSelectionChanged = [&](QSet<QString> selected) {
            input.selectedTableIds = std::move(selected);
            panelPtr->setInput(input);
        };
        // Captures nothing, so the coroutine does not depend on the closure object staying alive.
        callbacks.onLoadTask = [](QString) -> QCoro::Task<std::optional<TaskListEntry>> {
            co_return std::nullopt;
        };
        callbacks.onTaskEntryUpdated = [](TaskListEntry) {};
        TaskListPanel panel(callbacks);
        panelPtr = &panel;
        panel.resize(400, 800);
        panel.show();
        input.tasks = {entry};
        // Opens the database's rows without a click, so that the step covers expansion as well as
        // selection.
        input.expandAll = true;
        panel.setInput(input);
        panel.selectAll();
        QCoreApplication::processEvents();
        state.counters["heap_growth_bytes"] = double(heapInUse() - before);
        benchmark::DoNotOptimize(panel.input().selectedTableIds.size());
    }
}

// The peer for the panel. Each item also stores a table id, so that it carries the same kind of
// data as a panel row.
void standardModelCheckAll(benchmark::State& state) {
    for (auto _ : state) {
        const size_t before = heapInUse();
        QStandardItemModel model;
        for (int i = 0; i < kTables; ++i) {
            auto* item = new QStandardItem(QString("table_%1").arg(i));
            item->setCheckable(true);
            item->setData(makeUiTableId(QString("t%1").arg(i), "1"), Qt::UserRole);
            model.appendRow(item);
        }
        QListView view;
        // Lets the view measure one row and reuse its size for the others instead of asking for
        // 10,000 size hints.
        view.setUniformItemSizes(true);
        view.setModel(&model);
        view.resize(400, 800);
        view.show();
        // Checked one by one after the view is attached and shown, so each change is signalled to
        // a live view.
        for (int i = 0; i < kTables; ++i) model.item(i)->setCheckState(Qt::Checked);
        QCoreApplication::processEvents();
        state.counters["heap_growth_bytes"] = double(heapInUse() - before);
        benchmark::DoNotOptimize(model.rowCount());
    }
}

// 200 running tasks in this run's records, each held by the fake engine.
struct PollFixture {
    QTemporaryDir temp;
    QString root;
    std::unique_ptr<RecoveryService> service;
    PollFixture() {
        // The work root is set before the library is opened and the service initialised, so a root
        // read by either is the temporary folder and not the user's own.
        root = temp.path() + "/root";
        qputenv("VARNHOLT_WORK_ROOT", root.toUtf8());
        EngineBridge::instance().openLibrary();
        // RTLD_NOLOAD loads nothing: it yields a handle only if this library is already in the
        // process. The control found through it thus belongs to the same engine instance that the
        // bridge opened.
        void* handle = ::dlopen(
            QFile::encodeName(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so")
                .constData(),
            RTLD_NOW | RTLD_NOLOAD);
        // decltype only names the function's type and creates no link dependency on it. A null
        // handle skips dlsym and leaves the pointer null.
        auto* get = reinterpret_cast<decltype(&fake_engine_control)>(
            handle ? ::dlsym(handle, "fake_engine_control") : nullptr);
        // Without the control the 200 tasks could not be set up, and the poll figures would mean
        // nothing, so the program stops here.
        if (!get) std::abort();
        service = std::make_unique<RecoveryService>();
        blockingWait(service->initialize());
        // Held across the whole loop, so other threads that take this mutex cannot see a partly
        // filled task table.
        std::lock_guard<std::recursive_mutex> lock(get()->mutex);
        // Ids run from 100 to 299. Each gets a folder, a small file, a saved session record and an
        // entry in the fake engine, all under the same id.
        for (qint64 id = 100; id < 100 + kTasks; ++id) {
            const QString text = QString::number(id);
            QDir().mkpath(root + "/tasks/" + text);
            QFile db(root + "/tasks/" + text + "/task.db");
            db.open(QIODevice::WriteOnly);
            db.write("db");
            db.close();
            TaskSessionFields fields;
            fields.id = text;
            fields.name = "task " + text;
            fields.type = "scan";
            fields.mode = "scan_v2";
            fields.pgVersion = "16";
            fields.status = "running";
            // The record names the database file, whereas the engine's attach answer below is
            // keyed by its folder: root/tasks/100 answers 100. The two paths must be built from
            // the same root and id.
            fields.sourceDbPath = root + "/tasks/" + text + "/task.db";
            blockingWait(service->sessionStore()->save(TaskSession(fields)));
            get()->state.tasks[id].statuses = {1};
            get()->state.tasks[id].progress = {varnholt::fake::FakeProgress{0, 0, 40, 1}};
            get()->state.attachAnswers[(root + "/tasks/" + text).toStdString()] = id;
        }
    }
    ~PollFixture() {
        blockingWait(service->awaitPendingWork());
        blockingWait(service->shutdownOnce());
    }
};

// Built at the first call and shared by both poll benchmarks, so they query the same service and
// tasks. The first call has to come after QApplication exists, because the fixture asks for the
// application's folder.
PollFixture& pollFixture() {
    static PollFixture* fixture = new PollFixture();
    return *fixture;
}

// Times repeated polls whose answers do not change. The shell is made and filled before the loop,
// so neither its construction nor the first listing is counted.
void shellUnchangedPollCycle(benchmark::State& state) {
    PollFixture& fixture = pollFixture();
    MainShell shell(std::make_shared<RecoveryApi>(*fixture.service), makePlaceholderFlows());
    blockingWait(shell.pollActiveTasks());  // the first answer fills the list
    for (auto _ : state) {
        blockingWait(shell.pollActiveTasks());
        benchmark::DoNotOptimize(shell.entries().size());
    }
    // Called while the shell, its facade and the service are all still alive.
    shell.dispose();
}

// The service work of one poll without any widgets: one listing, then one progress query per
// listed task. Returns how many queries gave a report. The facade is held by reference and must
// outlive the task.
QCoro::Task<size_t> serviceCallsAlone(RecoveryApi& api) {
    QCoro::Task<QList<TaskListEntry>> listing = api.listTasks();
    const QList<TaskListEntry> entries = co_await listing;
    std::vector<QCoro::Task<std::optional<TaskProgressReport>>> running;
    // QCoro tasks start running when they are called, so all queries are under way before the
    // first is awaited; awaiting inside this loop would run them one after another.
    for (const TaskListEntry& entry : entries) running.push_back(api.getTaskProgress(entry.id));
    size_t answered = 0;
    for (auto& task : running) {
        const std::optional<TaskProgressReport> report = co_await task;
        if (report) ++answered;
    }
    co_return answered;
}

// Uses the same fixture as the shell benchmark, so the difference between the two times is what
// the shell adds to its service calls.
void serviceCallsOfOnePoll(benchmark::State& state) {
    PollFixture& fixture = pollFixture();
    RecoveryApi api(*fixture.service);
    for (auto _ : state) benchmark::DoNotOptimize(blockingWait(serviceCallsAlone(api)));
}

}  // namespace

BENCHMARK(panelExpandAndSelectAll)->Unit(benchmark::kMillisecond);
BENCHMARK(standardModelCheckAll)->Unit(benchmark::kMillisecond);
BENCHMARK(shellUnchangedPollCycle)->Unit(benchmark::kMillisecond);
BENCHMARK(serviceCallsOfOnePoll)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Must be set before QApplication is constructed, as that is when the platform plugin is
    // chosen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppScope scope(std::nullopt);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

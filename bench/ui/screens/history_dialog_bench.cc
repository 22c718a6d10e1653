// The History dialog over 2,000 listed past tasks, from its opening to the first painted frame
// of the list, beside a QListWidget of the same 2,000 checkable items shown and painted. The
// listing itself is answered from memory: its own cost is the listing benchmark's
// (bench/ui/service/). Memory growth is the heap in use after the step minus before it.
#include "ui/screens/history/history_tasks_dialog.h"
#include "ui/screens/kit/app_scope.h"
#include "ui/screens/shell/shell_flows.h"
#include "ui/service/recovery_api.h"
#include "ui/service/recovery_service.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QListWidget>
#include <QMainWindow>

#include <malloc.h>

using namespace varnholt::ui;

namespace {

// Both benchmarks take their rows from listedTasks, so changing this number resizes the dialog's
// list and the plain widget's list alike.
constexpr int kTasks = 2'000;

// Reads malloc's count of bytes in live blocks, so memory that was freed but is kept by the
// allocator is not counted.
size_t heapInUse() { return mallinfo2().uordblks; }

// Counts down, so the ids run from 3000 to 1001, highest first.
QList<HistoryTaskInfo> listedTasks() {
    QList<HistoryTaskInfo> tasks;
    for (int i = kTasks; i > 0; --i) {
        HistoryTaskInfo task;
        task.taskId = QString::number(1000 + i);
        task.path = "/work/root/tasks/" + task.taskId + "/task.db";
        task.taskName = "PostgreSQL 恢复 #" + task.taskId;
        task.pgVersion = "16";
        // Every tenth task is incompatible: i = 2000 gives id 3000 with an error code, i = 1999
        // gives id 2999 without one. That makes 200 of the 2,000 rows carry an error.
        task.versionCompatible = i % 10 != 0;
        if (!task.versionCompatible) task.versionError = "cancelled_task_unavailable";
        tasks.append(task);
    }
    return tasks;
}

class ListedApi : public RecoveryApi {
  public:
    using RecoveryApi::RecoveryApi;
    QList<HistoryTaskInfo> tasks;
    QCoro::Task<QList<HistoryTaskInfo>> listHistoryTasks() override {
        // Hands over a temporary copy, so the member stays filled for the next iteration. Nothing
        // is awaited here, so the answer needs no I/O.
        co_return QList<HistoryTaskInfo>(tasks);
    }
};

// The least a dialog needs from its shell. Both pointers are borrowed and start null; facade must
// be set before api() is called, since api() dereferences it.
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

// Each iteration builds a new window and shell, opens the dialog, waits for its listing and forces
// a paint. The service and facade are made once and outlive every dialog.
void historyDialogOpenToPaint(benchmark::State& state) {
    RecoveryService service;  // never initialised: the facade answers the listing itself
    ListedApi api(service);
    api.tasks = listedTasks();
    for (auto _ : state) {
        const size_t before = heapInUse();
        QMainWindow window;
        window.setCentralWidget(new QWidget);
        window.resize(1100, 760);
        window.show();
        auto shell = std::make_shared<Shell>();
        shell->facade = &api;
        shell->host = window.centralWidget();
        // The task is kept but not awaited, because the loop below must turn the event loop itself
        // until the dialog is ready.
        QCoro::Task<> showing = showHistoryDialog(shell, {}, [] {});
        HistoryTasksBody* body = nullptr;
        // The body is looked up again on each turn, as it may not exist yet; the || keeps
        // loading() from being called on null. Polling without a sleep adds no fixed delay to the
        // measured time.
        while (!(body = window.findChild<HistoryTasksBody*>("history_dialog")) || body->loading()) {
            QCoreApplication::processEvents();
        }
        // One more turn delivers the events still posted once loading ends; repaint() then paints
        // at once instead of waiting for a later paint event.
        QCoreApplication::processEvents();
        window.repaint();
        state.counters["heap_growth_bytes"] = double(heapInUse() - before);
        benchmark::DoNotOptimize(body->tasks().size());
        // Closing the dialog is not part of opening it, so it is left out of the time. The extra
        // turn lets the events it posts run while the shell and window still exist.
        state.PauseTiming();
        body->close();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}

void listWidgetShowAndPaint(benchmark::State& state) {
    const QList<HistoryTaskInfo> tasks = listedTasks();
    for (auto _ : state) {
        const size_t before = heapInUse();
        QMainWindow window;
        auto* list = new QListWidget;
        window.setCentralWidget(list);
        window.resize(1100, 760);
        for (const HistoryTaskInfo& task : tasks) {
            // Passing the list as parent appends the item and gives the list ownership; the window
            // in turn owns the list as its central widget.
            auto* item = new QListWidgetItem(task.taskName, list);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            // A box is drawn only once an item has a check state, so the state is set even though
            // it is the unchecked one.
            item->setCheckState(Qt::Unchecked);
        }
        window.show();
        QCoreApplication::processEvents();
        window.repaint();
        state.counters["heap_growth_bytes"] = double(heapInUse() - before);
        benchmark::DoNotOptimize(list->count());
    }
}

}  // namespace

BENCHMARK(historyDialogOpenToPaint)->Unit(benchmark::kMillisecond);
BENCHMARK(listWidgetShowAndPaint)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The platform plugin is chosen while QApplication is constructed, so this has to come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppScope scope(std::nullopt);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The task service's hot paths on the fake engine (this program runs from <tree>/bin-fake/),
// each beside a peer in the same run:
//   a full task-list entry over a tables document of 10,000 tables in 50 databases, its 50
//   record saves included, beside QJsonDocument::fromJson of the same text;
//   20 progress polls of a task whose input is a folder of 150,000 files beside 20 polls of a
//   one-file task: the longest gap of the event loop meanwhile (counter max_gap_ms);
//   the input-size walk of that folder beside `du -sb --apparent-size`.
#include "fake_engine_control.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/bridge/ui_files.h"
#include "ui/service/recovery_service.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include <dlfcn.h>

using namespace varnholt::ui;

namespace {

// Reaches the control object of the engine that the bridge itself uses. The bridge must open the
// library first, since RTLD_NOLOAD below yields null for a library that is not in the process yet.
varnholt::fake::FakeEngineControl& fake() {
    EngineBridge::instance().openLibrary();
    void* handle =
        ::dlopen(qPrintable(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so"),
                 RTLD_NOW | RTLD_NOLOAD);
    auto get = handle ? reinterpret_cast<decltype(&fake_engine_control)>(
                            ::dlsym(handle, "fake_engine_control"))
                      : nullptr;
    if (!get) std::abort();  // not beside the fake engine
    return *get();
}

// Holds three tasks on one service: task 1 carries the large tables document, task 2 has the
// folder of 150,000 files as input and task 3 a single file. `temp` comes first because the path
// members are initialised from it.
struct Fixture {
    QTemporaryDir temp;
    QString root = temp.path() + "/root";
    QString bigInput = temp.path() + "/big";
    QString smallInput = temp.path() + "/small";
    QByteArray document;
    RecoveryService service;

    Fixture() {
        qputenv("VARNHOLT_WORK_ROOT", root.toUtf8());
        blockingWait(service.initialize());
        QDir().mkpath(bigInput);
        // Makes 150 folders of 1,000 empty files each, 150,000 in all. `xargs` hands many names to
        // one `touch`, which keeps the set-up short; the path stands in single quotes, so it must
        // not contain one.
        QProcess::execute("sh", {"-c", "cd '" + bigInput +
                                           "' && for i in $(seq 1 150); do mkdir d$i && "
                                           "(cd d$i && seq 1 1000 | xargs touch); done"});
        QFile small(smallInput);
        small.open(QIODevice::WriteOnly);
        small.write("x");
        small.close();
        QJsonArray databases;
        for (int d = 0; d < 50; ++d) {
            QJsonArray tables;
            for (int t = 0; t < 200; ++t) {
                tables.append(QJsonObject{
                    {"table_id", QString("db_%1__rel_%2").arg(16384 + d).arg(16384 + t)},
                    {"name", QString("table_%1").arg(t)},
                    {"descriptor_complete", true},
                    {"schema_proof_kind", "catalog"},
                    {"relation_mapping_source", "catalog"},
                    {"row_estimate", t * 10},
                    {"ddl", QString("CREATE TABLE public.table_%1 (id integer);").arg(t)}});
            }
            databases.append(QJsonObject{
                {"name", QString("db%1").arg(d)},
                {"oid", 16384 + d},
                {"schemas", QJsonArray{QJsonObject{{"name", "public"}, {"tables", tables}}}}});
        }
        // Kept as a member because the JSON peer parses exactly the text that the fake engine is
        // given for task 1.
        document =
            QJsonDocument(QJsonObject{{"databases", databases}}).toJson(QJsonDocument::Compact);
        // Tasks 2 and 3 are set up alike except for their input path, so a difference between
        // their polls comes from the size of the input.
        addTask(1, {}, 2);
        fake().state.tasks[1].tablesJson = document.toStdString();
        addTask(2, {bigInput}, 1);
        addTask(3, {smallInput}, 1);
    }

    // Sets up one task on both sides: a folder with an empty task.db and a saved record for the
    // service, and the scripted state for the fake engine under the same id.
    void addTask(qint64 id, const QStringList& inputs, int32_t state) {
        const QString folder = root + "/tasks/" + QString::number(id);
        QDir().mkpath(folder);
        QFile db(folder + "/task.db");
        db.open(QIODevice::WriteOnly);
        db.close();
        TaskSessionFields fields;
        fields.id = QString::number(id);
        fields.name = "bench";
        fields.type = "recovery";
        fields.sourcePaths = inputs;
        fields.pgVersion = "16";
        // Task 1 is recorded as waiting for a selection and the others as running; the `state`
        // argument given for each id has to fit this choice.
        fields.status = id == 1 ? "awaiting_selection" : "running";
        fields.sourceDbPath = folder + "/task.db";
        // Waited for before the mutex is taken, so the lock is not held while the save is under
        // way.
        blockingWait(service.sessionStore()->save(TaskSession(fields)));
        std::lock_guard lock(fake().mutex);
        fake().state.tasks[id].statuses = {state};
        fake().state.tasks[id].progress = {{0, 0, 0, 0}};
        // The folder path is the key and the id the value, the same id under which the statuses
        // and progress were stored above.
        fake().state.attachAnswers[folder.toStdString()] = id;
    }
};

Fixture& fixture() {
    // Left undeleted on purpose of lifetime: the service stays valid for each benchmark and is not
    // torn down after main() has destroyed the application object.
    static Fixture* shared = new Fixture();
    return *shared;
}

void BM_TaskListEntryAllTables(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto entry = blockingWait(f.service.getTaskListEntry("1", true));
        // Inside the timed loop, so the saves count towards the entry that caused them and do not
        // run on into the next iteration.
        blockingWait(f.service.awaitPendingWork());  // the record saves
        benchmark::DoNotOptimize(entry);
    }
}
BENCHMARK(BM_TaskListEntryAllTables)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JsonParseOfTheSameDocument(benchmark::State& state) {
    Fixture& f = fixture();
    // Parsing alone is the yardstick: what the entry takes beyond it goes to the remaining work,
    // the record saves included.
    for (auto _ : state) benchmark::DoNotOptimize(QJsonDocument::fromJson(f.document));
}
BENCHMARK(BM_JsonParseOfTheSameDocument)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs the polls strictly one after another, since each is awaited before the next begins. `id` is
// taken by value so that the coroutine owns its copy across suspensions; `service` is a reference
// and must outlive the task.
QCoro::Task<> twentyPolls(RecoveryService& service, QString id) {
    for (int i = 0; i < 20; ++i) {
        QCoro::Task<std::optional<TaskProgressReport>> poll = service.getTaskProgress(id);
        co_await poll;
    }
}

// The longest interval between two turns of a 1 ms timer while the polls run.
void pollsWithGapCounter(benchmark::State& state, const QString& id) {
    Fixture& f = fixture();
    double longest = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        // Zero stands for the start of the clock, so the wait until the first tick counts as an
        // interval too.
        qint64 last = 0;
        qint64 gap = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            // With ticks at 1, 2 and 9 ms the intervals are 1, 1 and 7 ms, and 7 ms is kept. A
            // poll that walked the input folder on this thread would delay a tick and show up
            // here.
            gap = std::max(gap, now - last);
            last = now;
        });
        tick.start();
        blockingWait(twentyPolls(f.service, id));
        tick.stop();
        longest = std::max(longest, double(gap) / 1e6);
    }
    // The worst gap over the iterations, not a mean, so a single stall stays visible.
    state.counters["max_gap_ms"] = longest;
}

// "2" is the fixture's task with the large folder, and "3" below the one with the single file.
void BM_TwentyPollsOfALargeFolderTask(benchmark::State& state) { pollsWithGapCounter(state, "2"); }
BENCHMARK(BM_TwentyPollsOfALargeFolderTask)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TwentyPollsOfAOneFileTask(benchmark::State& state) { pollsWithGapCounter(state, "3"); }
BENCHMARK(BM_TwentyPollsOfAOneFileTask)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InputSizeWalk(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(measureInputSize({f.bigInput}));
}
BENCHMARK(BM_InputSizeWalk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DuApparentSize(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        QProcess du;
        // `-s` prints one total for the folder, and `-b` counts apparent size in bytes rather than
        // disk blocks.
        du.start("du", {"-sb", "--apparent-size", f.bigInput});
        // Waits without QProcess's default limit of 30 seconds.
        du.waitForFinished(-1);
        benchmark::DoNotOptimize(du.readAllStandardOutput());
    }
}
BENCHMARK(BM_DuApparentSize)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Created before any benchmark runs, since the fixture needs the program's folder to find the
    // fake engine and an event loop for its waits.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

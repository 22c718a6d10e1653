// The past-task listing and the export's publishing on the fake engine (this program runs
// from <tree>/bin-fake/), each beside a peer in the same run:
//   listHistoryTasks over 2,000 task folders beside
//   `find tasks -name tessivo_meta.json -exec cat {} +`;
//   an export of 1,000 small SQL files, the engine's part being one rename of a prepared
//   folder, beside `cp -r` of that folder plus `mv`, and beside the same with `sync -f`
//   before and after the move (durable as the export is);
//   the longest gap of the event loop (counter max_gap_ms) while exporting one 256 MiB file
//   beside that while exporting one small file.
#include "fake_engine_control.h"
#include "ui/bridge/blocking_wait.h"
#include "ui/service/recovery_service.h"

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

using namespace varnholt::ui;

namespace {

// The fixture creates this many task folders, and the listing benchmark aborts when the returned
// count differs, so both must keep using this constant.
constexpr int kHistoryTasks = 2000;
// Sets the size of the scripted task and of the thousand-file benchmarks. The one-file benchmarks
// use the same task and ask for its table 0, so this must stay at least 1.
constexpr int kExportFiles = 1000;

// Gives access to the control object inside the engine library the bridge has loaded.
// openLibrary() has to come first, because the lookup below finds a library only when it is
// already in the process.
varnholt::fake::FakeEngineControl& fake() {
    EngineBridge::instance().openLibrary();
    // RTLD_NOLOAD returns a handle to the loaded library and never loads one itself. What a
    // benchmark scripts here therefore lands in the same state the service's engine calls use.
    void* handle =
        ::dlopen(qPrintable(QCoreApplication::applicationDirPath() + "/libvarnholt_core.so"),
                 RTLD_NOW | RTLD_NOLOAD);
    auto get = handle ? reinterpret_cast<decltype(&fake_engine_control)>(
                            ::dlsym(handle, "fake_engine_control"))
                      : nullptr;
    if (!get) std::abort();  // not beside the fake engine
    return *get();
}

// Aborts when the file cannot be opened or takes fewer bytes than given, so that no benchmark
// times a half-built input.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) std::abort();
}

// The table id as the UI side gives it: uiId(7) is "zediz::1::t7", while the engine's tables
// document and manifest call the same table "t7".
QString uiId(int table) { return QStringLiteral("zediz::1::t%1").arg(table); }

// Shared input of the benchmarks, with one service per work root. `temp` must stay the first
// member: the path members take their values from it in declaration order, and as the first member
// it is also destroyed last.
struct Fixture {
    QTemporaryDir temp;
    QString root = temp.path() + "/root";
    QString history = temp.path() + "/history";
    QString prepared = temp.path() + "/prepared";
    QString save = temp.path() + "/save";
    RecoveryService service;
    RecoveryService historyService;

    Fixture() {
        // The history root: 2,000 finished tasks of an earlier run.
        qputenv("VARNHOLT_WORK_ROOT", history.toUtf8());
        // VARNHOLT_WORK_ROOT belongs to the whole process and is changed further down for the
        // other service, so this initialisation is waited for while it still names the history
        // root.
        blockingWait(historyService.initialize());
        for (int i = 1; i <= kHistoryTasks; ++i) {
            // Ids run from 1700000000001 to 1700000002000. Each is used both as folder name and as
            // record id, so the two agree and no folder is written twice.
            const QString id = QString::number(1'700'000'000'000 + i);
            const QString folder = history + "/tasks/" + id;
            QDir().mkpath(folder);
            writeBytes(folder + "/task.db", "db");
            TaskSessionFields fields;
            fields.id = id;
            fields.name = QStringLiteral("task %1").arg(i);
            fields.type = "recovery";
            fields.pgVersion = "16";
            fields.status = "finished";
            fields.sourcePaths = {"/data/cluster/base", "/data/cluster/global"};
            // The record is written as plain file bytes, without a session store. The file name is
            // also the one the `find` peer searches for, so both benchmarks read the same 2,000
            // records.
            writeBytes(folder + "/tessivo_meta.json", TaskSession(fields).toFileBytes());
        }
        // The export root: one task of 1,000 tables in one database.
        qputenv("VARNHOLT_WORK_ROOT", root.toUtf8());
        // From here on the variable names the export root, and `service` is initialised under it.
        blockingWait(service.initialize());
        const QString folder = root + "/tasks/1";
        QDir().mkpath(folder);
        writeBytes(folder + "/task.db", "db");
        QJsonArray tables;
        TaskSessionFields fields;
        fields.id = "1";
        fields.name = "bench";
        fields.type = "recovery";
        fields.pgVersion = "16";
        fields.status = "finished";
        for (int t = 0; t < kExportFiles; ++t) {
            tables.append(QJsonObject{{"table_id", QStringLiteral("t%1").arg(t)},
                                      {"name", QStringLiteral("table_%1").arg(t)},
                                      {"descriptor_complete", true},
                                      {"schema_proof_kind", "catalog"},
                                      {"relation_mapping_source", "catalog"}});
            // Pairs the UI id with the engine id, for example "zediz::1::t7" with "t7".
            // exportTables() below asks with the first form and the scripted manifest answers with
            // the second, so the two have to stay in step with `tables`.
            fields.nativeTableIds.append({uiId(t), QStringLiteral("t%1").arg(t)});
        }
        blockingWait(service.sessionStore()->save(TaskSession(fields)));
        const QJsonArray databases{QJsonObject{
            {"name", "shop"},
            {"oid", 16384},
            {"schemas", QJsonArray{QJsonObject{{"name", "public"}, {"tables", tables}}}}}};
        // Taken after the last blocking wait of this constructor, so the mutex is not held while
        // the service still has work to finish.
        std::lock_guard lock(fake().mutex);
        fake().state.tasks[1].statuses = {5};
        fake().state.tasks[1].tablesJson =
            QJsonDocument(QJsonObject{{"databases", databases}}).toJson().toStdString();
        // Keyed by the task's folder path; the value 1 is the key under which the task was
        // scripted just above.
        fake().state.attachAnswers[folder.toStdString()] = 1;
    }

    // The engine's folder of `files` SQL files of `bytes` bytes each, in `prepared`.
    void prepare(int files, qsizetype bytes) {
        // An export renames this folder away, but the copy benchmarks leave it in place. Without
        // the removal, the one-file benchmarks that follow them would start with t1.sql to
        // t999.sql still lying beside their own t0.sql.
        QDir(prepared).removeRecursively();
        QDir().mkpath(prepared);
        const QByteArray body(bytes, 'x');
        for (int t = 0; t < files; ++t)
            writeBytes(prepared + QStringLiteral("/t%1.sql").arg(t), body);
    }

    // The fake's export moves the prepared folder into its output folder.
    void scriptExport(int files) {
        // Built once per call and captured by the callback, so `files` must equal the number given
        // to prepare() and to exportTables().
        QJsonArray entries;
        for (int t = 0; t < files; ++t) {
            entries.append(QJsonObject{{"table_id", QStringLiteral("t%1").arg(t)},
                                       {"file", QStringLiteral("t%1.sql").arg(t)}});
        }
        const QString source = prepared;
        std::lock_guard lock(fake().mutex);
        // `source` and `entries` are captured by value because the callback is stored in the fake
        // and runs after this function has returned.
        fake().state.onExport = [source, entries](const std::string& out) {
            const QString target = QString::fromStdString(out) + "/engine";
            // A rename moves the folder without copying its contents, but works only within one
            // file system; `prepared` and `save` therefore share one temporary folder. It also
            // uses `prepared` up, so each further export needs a new prepare().
            if (std::rename(QFile::encodeName(source).constData(),
                            QFile::encodeName(target).constData()) != 0) {
                std::abort();
            }
            // The result can be composed only now, since it names the folder as it stands after
            // the move; the manifest entries carry bare file names such as "t7.sql".
            const QJsonObject result{{"directory", target},
                                     {"manifest", QJsonObject{{"tables", entries}}}};
            std::lock_guard inner(fake().mutex);
            fake().state.exportResult =
                QJsonDocument(result).toJson(QJsonDocument::Compact).toStdString();
        };
    }

    // Exports the first `files` tables of the scripted task into `save` and returns when the
    // service is done. Asking for 1 gives just uiId(0), which matches the single t0.sql of the
    // one-file benchmarks.
    QVariantMap exportTables(int files) {
        QStringList ids;
        for (int t = 0; t < files; ++t) ids.append(uiId(t));
        return blockingWait(service.exportTables("structure_and_data", {}, save, ids));
    }
};

Fixture& fixture() {
    // Built at the first call, which comes from a benchmark and so after main() has created the
    // application object. It is never deleted, so no service destructor runs after that object is
    // gone.
    static Fixture* shared = new Fixture();
    return *shared;
}

void BM_ListHistoryTasks(benchmark::State& state) {
    // Fetched before the loop, so that building the fixture is not part of the measured time.
    Fixture& f = fixture();
    for (auto _ : state) {
        const QList<HistoryTaskInfo> listed = blockingWait(f.historyService.listHistoryTasks());
        if (listed.size() != kHistoryTasks) std::abort();
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListHistoryTasks)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FindCatMetadata(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        QProcess find;
        // With "+" `find` passes many paths to one `cat`, so the peer costs a few processes and
        // not one per record.
        find.start("find",
                   {f.history + "/tasks", "-name", "tessivo_meta.json", "-exec", "cat", "{}", "+"});
        // -1 removes QProcess's default limit of 30 seconds, so a slow run is measured to its end.
        find.waitForFinished(-1);
        benchmark::DoNotOptimize(find.readAllStandardOutput());
    }
}
// Real time is needed here: the work happens in child processes, whose CPU time the benchmark's
// own thread does not show.
BENCHMARK(BM_FindCatMetadata)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExportOfAThousandSmallFiles(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Each export consumes the prepared folder and fills `save`, so both are rebuilt for each
        // iteration with the clock stopped.
        state.PauseTiming();
        QDir(f.save).removeRecursively();
        f.prepare(kExportFiles, 200);
        f.scriptExport(kExportFiles);
        state.ResumeTiming();
        benchmark::DoNotOptimize(f.exportTables(kExportFiles));
    }
}
BENCHMARK(BM_ExportOfAThousandSmallFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CopyAndMoveOfTheSameFolder(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        QDir(f.save).removeRecursively();
        // `cp` does not create missing parent folders, so `save` is made here; the export
        // benchmark leaves that to the service.
        QDir().mkpath(f.save);
        f.prepare(kExportFiles, 200);
        state.ResumeTiming();
        // `.staging` must not exist yet: `cp -r` would otherwise put the copy inside it. The same
        // holds for `mv` and `bench`, which is why `save` is emptied in each iteration.
        QProcess::execute("cp", {"-r", f.prepared, f.save + "/.staging"});
        QProcess::execute("mv", {f.save + "/.staging", f.save + "/bench"});
    }
}
BENCHMARK(BM_CopyAndMoveOfTheSameFolder)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same made durable as the export makes it: the file system flushed before the move.
void BM_CopySyncAndMoveOfTheSameFolder(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        state.PauseTiming();
        QDir(f.save).removeRecursively();
        QDir().mkpath(f.save);
        f.prepare(kExportFiles, 200);
        state.ResumeTiming();
        QProcess::execute("cp", {"-r", f.prepared, f.save + "/.staging"});
        // `sync -f` flushes the whole file system that holds the path, so the freshly prepared
        // source files are written out within the measured time too.
        QProcess::execute("sync", {"-f", f.save + "/.staging"});
        QProcess::execute("mv", {f.save + "/.staging", f.save + "/bench"});
        // The second flush covers the rename itself, which the first one came too early for.
        QProcess::execute("sync", {"-f", f.save});
    }
}
BENCHMARK(BM_CopySyncAndMoveOfTheSameFolder)->UseRealTime()->Unit(benchmark::kMillisecond);

// The longest interval between two turns of a 1 ms timer while one file of `bytes` exports.
void exportWithGapCounter(benchmark::State& state, qsizetype bytes) {
    Fixture& f = fixture();
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QDir(f.save).removeRecursively();
        f.prepare(1, bytes);
        f.scriptExport(1);
        state.ResumeTiming();
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 gap = 0;
        QTimer tick;
        tick.setInterval(1);
        // The timer can fire only when this thread returns to its event loop, so any stretch in
        // which the export keeps the thread busy shows up as a long interval. Ticks at 1, 2 and 9
        // ms give a gap of 7 ms.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            gap = std::max(gap, now - last);
            last = now;
        });
        tick.start();
        benchmark::DoNotOptimize(f.exportTables(1));
        tick.stop();
        // Nanoseconds become milliseconds, and the worst iteration is kept rather than an average:
        // one long stall is what the counter should show.
        longest = std::max(longest, double(gap) / 1e6);
    }
    state.counters["max_gap_ms"] = longest;
}

// 256 << 20 is 268,435,456 bytes. The file is written anew for each iteration outside the measured
// time, and the fixed count of three keeps that cost bounded.
void BM_ExportOfOneLargeFile(benchmark::State& state) { exportWithGapCounter(state, 256 << 20); }
BENCHMARK(BM_ExportOfOneLargeFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportOfOneSmallFile(benchmark::State& state) { exportWithGapCounter(state, 100); }
BENCHMARK(BM_ExportOfOneSmallFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Must exist before the benchmarks run: fake() asks it for the program's folder, and the
    // blocking waits and the 1 ms timer depend on Qt's event handling.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// End-to-end export of one table through the exported interface (recover, render, write and
// flush the file), run on a stopped cluster given as ZEDIZ_BENCH_CLUSTER (a copy of the
// row_limit fixture's data folder: table at_cap of 1,000,000 narrow rows), or the table
// named by ZEDIZ_BENCH_TABLE in its database (export_memory.sh: the mixed tables). The peer,
// the server's own COPY of the same table to a file, is timed by export_table_bench.sh and
// export_memory.sh, which run both and print the ratio. Also reports the peak RSS of the
// process, and the file's size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace {

namespace fs = std::filesystem;

void BM_ExportTableEndToEnd(benchmark::State& state) {
    const char* cluster = std::getenv("ZEDIZ_BENCH_CLUSTER");
    if (cluster == nullptr) {
        state.SkipWithError("ZEDIZ_BENCH_CLUSTER not set");
        return;
    }
    const fs::path root =
        fs::temp_directory_path() / ("zediz_export_table_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    if (zediz_init(root.c_str()) != 0) {
        state.SkipWithError("init");
        return;
    }
    const char* paths[] = {cluster};
    TaskParams params{};
    params.paths = paths;
    params.path_count = 1;
    params.pg_version = 16;
    params.kind = 1;
    const std::int64_t id = zediz_task_create(&params);
    while (zediz_task_get_status(id) <= 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const char* wanted_env = std::getenv("ZEDIZ_BENCH_TABLE");
    const std::string wanted = wanted_env != nullptr ? wanted_env : "at_cap";
    std::string table;
    const auto task = zediz::internal::TaskManager::instance().find_task(id);
    for (const auto& [tid, d] : zediz::internal::copy_task_tables(*task)) {
        if (d.relation_name == wanted) table = tid;
    }
    if (table.empty()) {
        state.SkipWithError(("no table " + wanted).c_str());
        return;
    }
    std::uintmax_t file_bytes = 0;
    int run = 0;
    for (auto _ : state) {
        const fs::path out = root / ("out_" + std::to_string(run++));
        if (zediz_task_export_table(id, table.c_str(), out.c_str(), nullptr, nullptr) != 0) {
            state.SkipWithError(zediz_last_error_message());
            break;
        }
        state.PauseTiming();
        file_bytes = 0;
        for (const auto& e : fs::directory_iterator(out)) file_bytes += fs::file_size(e.path());
        fs::remove_all(out);
        state.ResumeTiming();
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.counters["file_mib"] = static_cast<double>(file_bytes) / (1024.0 * 1024.0);
    zediz_task_release(id);
    zediz_shutdown();
    fs::remove_all(root);
}
BENCHMARK(BM_ExportTableEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

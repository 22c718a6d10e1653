// The version-3 export request of 100 tables beside its peer, the list export of the same
// tables through zediz_task_export_tables_v2, on a stopped cluster given as
// ZEDIZ_BENCH_CLUSTER (the data folder that make_export_100_cluster.sh builds: 100 tables of
// 2,000 rows). Each iteration runs both into fresh folders; the time reported is the
// version-3 call's, with both times and their ratio as counters (aim: 1.0, the request's
// checks, the result sizing and its document being all it adds).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_ExportV3BesideV2(benchmark::State& state) {
    const char* cluster = std::getenv("ZEDIZ_BENCH_CLUSTER");
    if (cluster == nullptr) {
        state.SkipWithError("ZEDIZ_BENCH_CLUSTER not set");
        return;
    }
    const fs::path root =
        fs::temp_directory_path() / ("zediz_export_v3_bench_" + std::to_string(::getpid()));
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
    // Statuses 0 and 1 count as unfinished; any higher value ends the wait, and the table check
    // below then decides whether the task is usable.
    while (zediz_task_get_status(id) <= 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::string> ids;
    const auto task = zediz::internal::TaskManager::instance().find_task(id);
    for (const auto& [tid, d] : zediz::internal::copy_task_tables(*task)) {
        // Matches only names that begin with t_, and keeps the table's id, which is what both
        // export calls take.
        if (d.relation_name.rfind("t_", 0) == 0) ids.push_back(tid);
    }
    if (ids.size() != 100) {
        state.SkipWithError("the cluster does not hold 100 tables t_<n>");
        return;
    }
    // Built in a second pass because the pointers refer to the strings' own storage. Adding to ids
    // afterwards could move the strings and leave the pointers dangling, so ids must stay
    // unchanged until the last export.
    std::vector<const char*> pointers;
    for (const std::string& s : ids) pointers.push_back(s.c_str());
    const auto count = static_cast<std::uint32_t>(pointers.size());

    double v2_seconds = 0.0;
    double v3_seconds = 0.0;
    int run = 0;
    for (auto _ : state) {
        // Each run has two new folders, so neither call meets output from the other or from an
        // earlier run.
        const fs::path v2_out = root / ("v2_" + std::to_string(run));
        const fs::path v3_out = root / ("v3_" + std::to_string(run));
        ExportRequestV3 request{};
        request.struct_size = 64;
        request.abi_version = 3;
        request.task_id = id;
        request.mode = 3;
        request.table_ids = pointers.data();
        request.table_count = count;
        // The request borrows this pointer and the id array, so v3_out and pointers have to
        // outlive the call.
        request.output_root = v3_out.c_str();
        char* document = nullptr;
        std::int32_t v2 = -1;
        std::int32_t v3 = -1;
        Clock::duration v2_time{};
        Clock::duration v3_time{};
        // The two alternate in first place, so neither always finds the other's flushes.
        const auto run_v2 = [&] {
            const auto start = Clock::now();
            v2 = zediz_task_export_tables_v2(id, pointers.data(), count, v2_out.c_str(), nullptr,
                                             nullptr);
            v2_time = Clock::now() - start;
        };
        const auto run_v3 = [&] {
            const auto start = Clock::now();
            v3 = zediz_task_export_v3(&request, &document);
            v3_time = Clock::now() - start;
        };
        // Runs 0, 2 and 4 start with the list export and runs 1, 3 and 5 with the version-3
        // request, so over six iterations each goes first three times.
        if (run % 2 == 0) {
            run_v2();
            run_v3();
        } else {
            run_v3();
            run_v2();
        }
        // A zero return code is not enough: the returned document must also report the completed
        // state, or the time could belong to a partial export.
        const bool completed =
            v3 == 0 && document != nullptr &&
            std::string(document).find("\"terminal_state\":\"completed\"") != std::string::npos;
        // Freed after the search above has read it and before the failure exit below, so both
        // paths release it.
        zediz_free_string(document);
        if (v2 != 0 || !completed) {
            state.SkipWithError("an export did not complete");
            break;
        }
        v2_seconds += std::chrono::duration<double>(v2_time).count();
        v3_seconds += std::chrono::duration<double>(v3_time).count();
        // Manual time hands only the version-3 duration to the benchmark; the list export and the
        // folder removal do not count.
        state.SetIterationTime(std::chrono::duration<double>(v3_time).count());
        fs::remove_all(v2_out);
        fs::remove_all(v3_out);
        // Raised only at the end of a successful iteration, so run is also the number of samples
        // in both sums.
        ++run;
    }
    // Guards the averages when the first iteration already failed and there is nothing to divide
    // by.
    if (run > 0) {
        state.counters["v2_ms"] = v2_seconds * 1000.0 / run;
        state.counters["v3_ms"] = v3_seconds * 1000.0 / run;
        // The ratio is taken from the sums, so 1.2 s against 1.0 s in total gives 1.2 and longer
        // runs weigh more.
        state.counters["ratio_v3_over_v2"] = v2_seconds > 0.0 ? v3_seconds / v2_seconds : 0.0;
    }
    state.counters["tables"] = static_cast<double>(count);
    // The task is released before the library is shut down, and the folder given to zediz_init is
    // removed last, once nothing should be using it.
    zediz_task_release(id);
    zediz_shutdown();
    fs::remove_all(root);
}
// Keep the iteration count even, or one of the two calls goes first more often.
BENCHMARK(BM_ExportV3BesideV2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

BENCHMARK_MAIN();

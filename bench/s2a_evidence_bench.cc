// Stage S2a over carved WAL beside the server's own reading of the same WAL:
//   BM_S2aEvidence: the WAL segments of a cluster made by bench/make_wal_cluster.sh, written
//     into a raw image and carved by stage S1 once; each iteration builds the S2a evidence
//     anew. Counters: records, rss_growth_mib (peak resident growth, VmHWM, over the stage),
//     bytes_per_record (that growth per record), server_ms (the server's
//     pg_get_wal_block_info over the same WAL, from the cluster's oracle) and ratio (stage
//     time over server time).
// The cluster folder: VARNHOLT_BENCH_WAL_CLUSTER (e.g. build/release/bench_fixtures/
// wal_256mib). The temp folder is removed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "export/export_reverification.h"
#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

fs::path g_cluster;
fs::path g_folder;
double g_server_ms = 0;

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

// Lets the kernel's peak resident mark start again from the present size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_S2aEvidence(benchmark::State& state) {
    if (g_cluster.empty()) {
        state.SkipWithError("VARNHOLT_BENCH_WAL_CLUSTER is not set");
        return;
    }
    fs::create_directories(g_folder / "task");
    const fs::path image = g_folder / "wal.img";
    {
        std::vector<fs::path> segments;
        for (const auto& e : fs::directory_iterator(g_cluster / "data" / "pg_wal")) {
            if (e.is_regular_file() && e.path().filename().string().size() == 24)
                segments.push_back(e.path());
        }
        std::sort(segments.begin(), segments.end());
        std::ofstream out(image, std::ios::binary);
        out << std::string(3 * 512, '\0');  // the pages start at an odd sector
        for (const fs::path& s : segments) out << std::ifstream(s, std::ios::binary).rdbuf();
    }
    WorkStore store((g_folder / "task" / "task.db").string());
    std::string error;
    if (!store.open() || !store.lock_task_pg_identity(16, "native_create", &error)) {
        state.SkipWithError("task store");
        return;
    }
    const S1ScanResult s1 = run_scan_stage_s1_on_paths(store, {image.string()}, {}, {});
    fs::remove(image);
    if (!s1.ok) {
        state.SkipWithError(s1.error.c_str());
        return;
    }
    double growth = 0;
    int32_t records = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Another algorithm's row: the next run builds the evidence anew.
        sqlite3_exec(store.connection(), "UPDATE scan_s2_generation SET algorithm_version='old';",
                     nullptr, nullptr, nullptr);
        reset_peak_rss();
        const double before = peak_rss_mib();
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();
        const S2aEvidenceResult r = run_scan_stage_s2a(store, s1.generation, {}, {});
        state.PauseTiming();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.ok) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        growth = std::max(growth, peak_rss_mib() - before);
        records = r.wal_records;
        state.ResumeTiming();
    }
    state.counters["wal_artifacts"] = s1.wal_candidates;
    state.counters["records"] = records;
    state.counters["rss_growth_mib"] = growth;
    state.counters["bytes_per_record"] = records > 0 ? growth * 1048576.0 / records : 0;
    state.counters["server_ms"] = g_server_ms;
    state.counters["ratio"] = g_server_ms > 0 ? seconds * 1000.0 / g_server_ms : 0;
}

}  // namespace

BENCHMARK(BM_S2aEvidence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv) {
    install_export_reverification();
    if (const char* cluster = std::getenv("VARNHOLT_BENCH_WAL_CLUSTER")) {
        g_cluster = cluster;
        std::ifstream timing(g_cluster / "oracle" / "server_block_info.tsv");
        timing >> g_server_ms;
    }
    g_folder = fs::temp_directory_path() / ("varnholt_s2a_bench_" + std::to_string(::getpid()));
    fs::create_directories(g_folder);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_folder);
    return 0;
}

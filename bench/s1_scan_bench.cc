// Stage S1 carving beside its peers, on the same warm files in the benchmark's temp folder:
//   BM_CatRaw / BM_S1RawNoHits: a raw image of random bytes (no page is found) read by
//     `cat file > /dev/null` and scanned by the stage (every sector tested);
//   BM_DdFsyncPages / BM_S1WriteArtifacts: 256 pages written as new files of one folder by
//     `dd bs=8192 count=1 conv=fsync` and by the stage's artifact writer (create, write,
//     flush, hash from disk, rename, folder flush, seal);
//   BM_S1SparseVmdk: a 16 GiB monolithicSparse VMDK (qemu-img) holding a few pages far
//     apart; counter rss_growth_mib is the peak resident growth (VmHWM) over the scan.
// Size of the raw image: VARNHOLT_BENCH_GIB (default 4). The temp folder is removed at the end.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "export/export_reverification.h"
#include "scan/s1_artifact_files.h"
#include "scan/s1_stage.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

fs::path g_folder;
fs::path g_raw;
fs::path g_sparse;
uint64_t g_bytes = 0;
int g_task = 0;

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A new task folder with a task.db that has a PostgreSQL 16 identity.
std::unique_ptr<WorkStore> new_task() {
    const fs::path folder = g_folder / ("task" + std::to_string(g_task++));
    fs::create_directories(folder);
    auto store = std::make_unique<WorkStore>((folder / "task.db").string());
    std::string error;
    if (!store->open() || !store->lock_task_pg_identity(16, "native_create", &error))
        return nullptr;
    return store;
}

// A page that passes the relation-page header test: pd_lower 24, pd_upper = pd_special 8192,
// page size and layout version 8192 | 4.
std::string relation_page(uint8_t fill) {
    std::string page(8192, static_cast<char>(fill));
    const auto put16 = [&](size_t at, uint16_t v) {
        page[at] = static_cast<char>(v & 0xFF);
        page[at + 1] = static_cast<char>(v >> 8);
    };
    for (size_t i = 0; i < 24; ++i) page[i] = 0;
    put16(12, 24);
    put16(14, 8192);
    put16(16, 8192);
    put16(18, 8192 | 4);
    return page;
}

void BM_CatRaw(benchmark::State& state) {
    const std::string command = "cat '" + g_raw.string() + "' > /dev/null";
    for (auto _ : state) {
        if (!run(command)) state.SkipWithError("cat failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void scan(benchmark::State& state, const fs::path& image) {
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto store = new_task();
        if (!store) {
            state.SkipWithError("task store");
            return;
        }
        const double before = peak_rss_mib();
        state.ResumeTiming();
        const S1ScanResult result = run_scan_stage_s1_on_paths(*store, {image.string()}, {}, {});
        if (!result.ok) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        growth = std::max(growth, peak_rss_mib() - before);
        state.counters["artifacts"] = result.relation_candidates + result.wal_candidates;
        state.counters["peak_buffer"] = static_cast<double>(result.peak_scan_buffer_bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(image)));
    state.counters["rss_growth_mib"] = growth;
}

void BM_S1RawNoHits(benchmark::State& state) { scan(state, g_raw); }
void BM_S1SparseVmdk(benchmark::State& state) { scan(state, g_sparse); }

constexpr int kPages = 256;

void BM_DdFsyncPages(benchmark::State& state) {
    const fs::path page = g_folder / "page.bin";
    std::ofstream(page, std::ios::binary) << relation_page(0x5A);
    int round = 0;
    for (auto _ : state) {
        const fs::path out = g_folder / ("dd" + std::to_string(round++));
        fs::create_directories(out);
        const std::string command = "for i in $(seq 1 " + std::to_string(kPages) + "); do dd if='" +
                                    page.string() + "' of='" + out.string() +
                                    "'/p$i bs=8192 count=1 conv=fsync status=none; done";
        if (!run(command)) state.SkipWithError("dd failed");
    }
    state.SetItemsProcessed(state.iterations() * kPages);
}

void BM_S1WriteArtifacts(benchmark::State& state) {
    const std::string page = relation_page(0x5A);
    for (auto _ : state) {
        state.PauseTiming();
        auto store = new_task();
        S1ArtifactFolder folder;
        int64_t source = 0;
        std::string error;
        ScanSourceRow row;
        row.source_path = "bench";
        row.source_format = "raw";
        row.capacity_sectors = row.sector_count = 1 << 20;
        if (!store || !store->begin_scan_generation("G") ||
            !store->insert_scan_source("G", row, source) ||
            !open_s1_artifact_folder(*store, "G", folder, &error)) {
            state.SkipWithError("setup");
            return;
        }
        state.ResumeTiming();
        for (int i = 0; i < kPages; ++i) {
            if (!write_scan_artifact(*store, folder, 0, source, 16ULL * static_cast<uint64_t>(i),
                                     "relation", reinterpret_cast<const uint8_t*>(page.data()),
                                     &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kPages);
}

}  // namespace

BENCHMARK(BM_CatRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_S1RawNoHits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DdFsyncPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_S1WriteArtifacts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_S1SparseVmdk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
    install_export_reverification();
    const char* gib = std::getenv("VARNHOLT_BENCH_GIB");
    g_bytes = (gib != nullptr ? std::strtoull(gib, nullptr, 10) : 4) << 30;
    g_folder = fs::temp_directory_path() / ("varnholt_s1_bench_" + std::to_string(::getpid()));
    fs::create_directories(g_folder);
    g_raw = g_folder / "random.img";
    {
        std::ofstream out(g_raw, std::ios::binary);
        std::mt19937_64 generator(1);
        std::vector<uint64_t> block(1 << 17);
        for (uint64_t written = 0; written < g_bytes; written += block.size() * 8) {
            for (uint64_t& v : block) v = generator();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    // 16 GiB disk of zeros holding one page every 4 GiB, then made a sparse VMDK.
    const fs::path sparse_raw = g_folder / "sparse.raw";
    {
        std::ofstream out(sparse_raw, std::ios::binary);
        const std::string page = relation_page(0x33);
        for (uint64_t at = 4096; at < (16ULL << 30); at += 4ULL << 30) {
            out.seekp(static_cast<std::streamoff>(at));
            out.write(page.data(), static_cast<std::streamsize>(page.size()));
        }
    }
    fs::resize_file(sparse_raw, 16ULL << 30);
    g_sparse = g_folder / "sparse.vmdk";
    const bool have_vmdk =
        run("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse '" +
            sparse_raw.string() + "' '" + g_sparse.string() + "' > /dev/null 2>&1");
    fs::remove(sparse_raw);
    if (!have_vmdk) fs::remove(g_sparse);
    run("cat '" + g_raw.string() + "' > /dev/null");  // warm

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_folder);
    return 0;
}

// Stage S1 carving beside its peers, on the same warm files in the benchmark's temp folder,
// with a progress callback as the scan task passes one:
//   BM_Cat/random, BM_S1/random: a raw image of random bytes read by `cat file > /dev/null`
//     and scanned by the stage (every sector tested, a few false hits);
//   BM_Cat/sparse_clean, BM_S1/sparse_clean: a sparse raw image of the same size holding
//     clean.img (the scan_source cluster's ext4 image, some 5,000 pages) at 1 GiB;
//   BM_DdFsyncPages / BM_S1BatchArtifacts: 256 pages written as new files of one folder by a
//     loop of `dd bs=8192 count=1 conv=fsync` and by one artifact batch of the stage (create,
//     write, one data flush, hash from disk, rename, one folder flush, seal);
//   BM_S1SparseVmdk: a 16 GiB monolithicSparse VMDK (qemu-img) holding a few pages far apart.
// Counter rss_growth_mib is the peak resident growth (VmHWM) over a scan. At the end the ratios
// of one run are printed: cat time / S1 time per image, and the stage's artifacts per second
// beside dd's pages per second.
// Size of the images: VARNHOLT_BENCH_GIB (default 4). clean.img: VARNHOLT_BENCH_CLEAN_IMG, else
// <tree>/fixtures/scan/clean.img (ctest -R scan_images makes it). The temp folder is removed
// at the end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "export/export_reverification.h"
#include "scan/s1_artifact_batch.h"
#include "scan/s1_artifact_files.h"
#include "scan/s1_stage.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

fs::path g_folder;
fs::path g_sparse_vmdk;
std::map<std::string, fs::path> g_images;  // "random", "sparse_clean"
uint64_t g_bytes = 0;
int g_task = 0;

// Seconds per iteration and counters of the last run of each benchmark, for the ratios.
std::map<std::string, double> g_seconds;
double g_artifacts_per_second = 0;
double g_dd_pages_per_second = 0;
double g_batch_pages_per_second = 0;

double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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

void BM_Cat(benchmark::State& state, const std::string& name) {
    const fs::path& image = g_images[name];
    if (image.empty()) {
        state.SkipWithError("image missing");
        return;
    }
    const std::string command = "cat '" + image.string() + "' > /dev/null";
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!run(command)) state.SkipWithError("cat failed");
        seconds += seconds_since(start);
    }
    g_seconds["cat/" + name] = seconds / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(image)));
}

void scan(benchmark::State& state, const fs::path& image, const std::string& key) {
    if (image.empty()) {
        state.SkipWithError("image missing");
        return;
    }
    double growth = 0;
    double seconds = 0;
    double artifacts = 0;
    const ProgressCallback progress = [](double, const char*) {};
    for (auto _ : state) {
        state.PauseTiming();
        auto store = new_task();
        if (!store) {
            state.SkipWithError("task store");
            return;
        }
        const double before = peak_rss_mib();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const S1ScanResult result =
            run_scan_stage_s1_on_paths(*store, {image.string()}, progress, {});
        seconds += seconds_since(start);
        if (!result.ok) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        growth = std::max(growth, peak_rss_mib() - before);
        artifacts = result.relation_candidates + result.wal_candidates;
        state.counters["artifacts"] = artifacts;
        state.counters["peak_buffer"] = static_cast<double>(result.peak_scan_buffer_bytes);
    }
    const double per_iteration = seconds / static_cast<double>(state.iterations());
    g_seconds[key] = per_iteration;
    if (key == "s1/sparse_clean") g_artifacts_per_second = artifacts / per_iteration;
    state.counters["artifacts_per_second"] = artifacts / per_iteration;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(image)));
    state.counters["rss_growth_mib"] = growth;
}

void BM_S1(benchmark::State& state, const std::string& name) {
    scan(state, g_images[name], "s1/" + name);
}
void BM_S1SparseVmdk(benchmark::State& state) { scan(state, g_sparse_vmdk, "s1/sparse_vmdk"); }

constexpr int kPages = 256;

void BM_DdFsyncPages(benchmark::State& state) {
    const fs::path page = g_folder / "page.bin";
    std::ofstream(page, std::ios::binary) << relation_page(0x5A);
    int round = 0;
    double seconds = 0;
    for (auto _ : state) {
        const fs::path out = g_folder / ("dd" + std::to_string(round++));
        fs::create_directories(out);
        const std::string command = "for i in $(seq 1 " + std::to_string(kPages) + "); do dd if='" +
                                    page.string() + "' of='" + out.string() +
                                    "'/p$i bs=8192 count=1 conv=fsync status=none; done";
        const auto start = std::chrono::steady_clock::now();
        if (!run(command)) state.SkipWithError("dd failed");
        seconds += seconds_since(start);
    }
    g_dd_pages_per_second = kPages * static_cast<double>(state.iterations()) / seconds;
    state.SetItemsProcessed(state.iterations() * kPages);
}

void BM_S1BatchArtifacts(benchmark::State& state) {
    const std::string page = relation_page(0x5A);
    double seconds = 0;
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
        const auto start = std::chrono::steady_clock::now();
        S1ArtifactBatch batch(*store, folder);
        for (int i = 0; i < kPages; ++i) {
            if ((batch.full() && !batch.seal(&error)) ||
                !batch.add(0, source, 16ULL * static_cast<uint64_t>(i), "relation",
                           reinterpret_cast<const uint8_t*>(page.data()), &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
        if (!batch.seal(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        seconds += seconds_since(start);
    }
    g_batch_pages_per_second = kPages * static_cast<double>(state.iterations()) / seconds;
    state.SetItemsProcessed(state.iterations() * kPages);
}

fs::path clean_image(const char* program) {
    if (const char* named = std::getenv("VARNHOLT_BENCH_CLEAN_IMG")) return named;
    std::error_code ignored;
    const fs::path self = fs::canonical(fs::path(program), ignored);
    return self.parent_path().parent_path() / "fixtures" / "scan" / "clean.img";
}

void print_ratios() {
    std::printf("\nOne run's ratios (cat time / S1 time; aim 0.8 or more):\n");
    for (const char* name : {"random", "sparse_clean"}) {
        const double cat = g_seconds["cat/" + std::string(name)];
        const double s1 = g_seconds["s1/" + std::string(name)];
        if (cat > 0 && s1 > 0) std::printf("  %-13s %.2f\n", name, cat / s1);
    }
    std::printf(
        "Artifacts per second: S1 on sparse_clean %.0f, one batch of %d %.0f, "
        "dd conv=fsync loop %.0f\n",
        g_artifacts_per_second, kPages, g_batch_pages_per_second, g_dd_pages_per_second);
    std::printf("Peak resident memory of the process: %.1f MiB\n", peak_rss_mib());
}

}  // namespace

BENCHMARK_CAPTURE(BM_Cat, random, std::string("random"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_S1, random, std::string("random"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Cat, sparse_clean, std::string("sparse_clean"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_S1, sparse_clean, std::string("sparse_clean"))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_DdFsyncPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_S1BatchArtifacts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_S1SparseVmdk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv) {
    install_export_reverification();
    const char* gib = std::getenv("VARNHOLT_BENCH_GIB");
    g_bytes = (gib != nullptr ? std::strtoull(gib, nullptr, 10) : 4) << 30;
    g_folder = fs::temp_directory_path() / ("varnholt_s1_bench_" + std::to_string(::getpid()));
    fs::create_directories(g_folder);
    const fs::path random = g_folder / "random.img";
    {
        std::ofstream out(random, std::ios::binary);
        std::mt19937_64 generator(1);
        std::vector<uint64_t> block(1 << 17);
        for (uint64_t written = 0; written < g_bytes; written += block.size() * 8) {
            for (uint64_t& v : block) v = generator();
            out.write(reinterpret_cast<const char*>(block.data()),
                      static_cast<std::streamsize>(block.size() * 8));
        }
    }
    g_images["random"] = random;
    // The sparse image: holes, and clean.img's bytes at 1 GiB.
    const fs::path clean = clean_image(argv[0]);
    if (fs::exists(clean) && g_bytes > (1ULL << 30) + fs::file_size(clean)) {
        const fs::path sparse = g_folder / "sparse_clean.img";
        if (run("dd if='" + clean.string() + "' of='" + sparse.string() +
                "' bs=1M seek=1024 conv=sparse status=none")) {
            fs::resize_file(sparse, g_bytes);
            g_images["sparse_clean"] = sparse;
        }
    } else {
        std::fprintf(stderr, "no %s (ctest -R scan_images makes it): sparse_clean skipped\n",
                     clean.c_str());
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
    g_sparse_vmdk = g_folder / "sparse.vmdk";
    const bool have_vmdk =
        run("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse '" +
            sparse_raw.string() + "' '" + g_sparse_vmdk.string() + "' > /dev/null 2>&1");
    fs::remove(sparse_raw);
    if (!have_vmdk) {
        fs::remove(g_sparse_vmdk);
        g_sparse_vmdk.clear();
    }
    for (const auto& [name, image] : g_images) run("cat '" + image.string() + "' > /dev/null");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_ratios();
    fs::remove_all(g_folder);
    return 0;
}

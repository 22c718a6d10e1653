// Sequential read throughput of the sector streams beside `cat file > /dev/null` on the same
// warm files: a raw image of random data and the monolithicSparse VMDK qemu-img makes from
// it (every grain allocated). Reads are S1-sized (32,783 sectors). The files are made in the
// benchmark's own temp folder and removed at the end. Size: VARNHOLT_BENCH_GIB (default 4).
// The counter peak_rss_mib is the process's peak resident size after the run.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sources/source_open.h"

namespace {

namespace fs = std::filesystem;
using zediz::internal::open_scan_source;
using zediz::internal::ScanSourceSpec;

// Set in main before the benchmarks run, and only read by them.
fs::path g_folder;
fs::path g_raw;
fs::path g_vmdk;
uint64_t g_bytes = 0;

// Reads the kernel's high-water mark, given in kB, and converts it to MiB; returns -1 if the line
// is absent. The mark covers the whole process and does not fall between benchmarks, so a later
// figure includes earlier peaks.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return -1;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

void cat_file(benchmark::State& state, const fs::path& path) {
    const std::string command = "cat '" + path.string() + "' > /dev/null";
    for (auto _ : state) {
        if (!run(command)) state.SkipWithError("cat failed");
    }
    // Counts raw image bytes for the VMDK as well, so all four rates share one unit although the
    // files differ in size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
}

void read_stream(benchmark::State& state, const fs::path& path) {
    constexpr uint32_t kChunk = 32783;
    std::vector<uint8_t> bytes;
    std::string error;
    for (auto _ : state) {
        // The stream is opened afresh in every iteration, so the cost of opening is part of the
        // measured time.
        auto stream = open_scan_source(ScanSourceSpec{0, path.string(), 0, 0}, &error);
        if (!stream) {
            state.SkipWithError(error.c_str());
            return;
        }
        const uint64_t total = stream->sector_count();
        for (uint64_t first = 0; first < total; first += kChunk) {
            // Shortens the last read to what is left. At 4 GiB and 512 bytes a sector, 255 full
            // chunks leave 28,943 of the 8,388,608 sectors.
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, total - first));
            if (!stream->read_sectors(first, n, bytes, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            benchmark::DoNotOptimize(bytes.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_bytes));
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_CatRaw(benchmark::State& s) { cat_file(s, g_raw); }
void BM_RawStream(benchmark::State& s) { read_stream(s, g_raw); }
void BM_CatSparseVmdk(benchmark::State& s) { cat_file(s, g_vmdk); }
void BM_SparseVmdkStream(benchmark::State& s) { read_stream(s, g_vmdk); }

}  // namespace

// Wall time is needed because cat works in a child process, whose CPU time would not show up in
// this process's own.
BENCHMARK(BM_CatRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RawStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CatSparseVmdk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SparseVmdkStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    const char* gib = std::getenv("VARNHOLT_BENCH_GIB");
    // The shift turns GiB into bytes, so a setting of "2" gives 2,147,483,648.
    g_bytes = (gib != nullptr ? std::strtoull(gib, nullptr, 10) : 4) << 30;
    std::string pattern = (fs::temp_directory_path() / "varnholt_sector_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    g_folder = pattern;
    g_raw = g_folder / "random.raw";
    g_vmdk = g_folder / "random.vmdk";
    // The chain stops at the first command that fails, and the benchmarks then do not run. The
    // closing cat reads both files so that the first benchmark does not pay for a cold cache.
    const bool made =
        run("head -c " + std::to_string(g_bytes) + " /dev/urandom > '" + g_raw.string() + "'") &&
        run("qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse '" + g_raw.string() +
            "' '" + g_vmdk.string() + "'") &&
        run("cat '" + g_raw.string() + "' '" + g_vmdk.string() + "' > /dev/null");  // warm
    int rc = 1;
    if (made) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        rc = 0;
    } else {
        std::fprintf(stderr, "could not make the benchmark files (head, qemu-img)\n");
    }
    // Reached on success and on failure alike, so partly made files are removed too.
    std::error_code ec;
    fs::remove_all(g_folder, ec);
    return rc;
}

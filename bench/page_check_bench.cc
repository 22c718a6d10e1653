// Page checks per second over a 1 GiB relation file (one full segment of 131072 heap pages)
// generated here: each iteration reads the next 8 KiB block from the file and judges it, as
// the ingest and the raw scan do. Items per second is the figure to read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <fcntl.h>
#include <vector>

#include "pgformat/heap_page.h"
#include "pgformat/page_header.h"

namespace {

using namespace zediz::internal;

constexpr std::size_t kBlocks = 131072;

// A heap page holding `tuples` tuples of 60 bytes with a few redirect and dead pointers,
// shaped as the server leaves a page after HOT pruning.
std::vector<std::uint8_t> heap_page(std::mt19937& rng) {
    std::vector<std::uint8_t> p(8192, 0);
    const std::uint16_t tuples = 100 + rng() % 20;
    std::uint16_t upper = 8192;
    std::vector<std::uint32_t> lps;
    for (std::uint16_t i = 0; i < tuples; ++i) {
        if (i % 17 == 3 && i + 1 < tuples) {
            lps.push_back((i + 2) | (2u << 15));  // redirect to the next item
        } else if (i % 23 == 5) {
            lps.push_back(3u << 15);  // dead without storage
        } else {
            upper = static_cast<std::uint16_t>(upper - 64);
            lps.push_back(upper | (1u << 15) | (60u << 17));
            for (int b = 0; b < 60; ++b) p[upper + b] = static_cast<std::uint8_t>(rng());
        }
    }
    const std::uint16_t lower = static_cast<std::uint16_t>(24 + 4 * lps.size());
    auto put16 = [&](std::size_t at, std::uint16_t v) { p[at] = v & 0xFF; p[at + 1] = v >> 8; };
    put16(12, lower);
    put16(14, upper);
    put16(16, 8192);
    put16(18, 8196);
    for (std::size_t i = 0; i < lps.size(); ++i) {
        for (int b = 0; b < 4; ++b) p[24 + 4 * i + b] = static_cast<std::uint8_t>(lps[i] >> (8 * b));
    }
    return p;
}

class RelationFile {
public:
    RelationFile() {
        path_ = std::filesystem::temp_directory_path() / ("page_check_bench_" + std::to_string(getpid()));
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::mt19937 rng(7);
        std::vector<std::vector<std::uint8_t>> samples;
        for (int i = 0; i < 64; ++i) samples.push_back(heap_page(rng));
        for (std::size_t b = 0; b < kBlocks; ++b) std::fwrite(samples[b % 64].data(), 1, 8192, f);
        std::fclose(f);
        fd_ = ::open(path_.c_str(), O_RDONLY);
    }
    ~RelationFile() {
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    int fd() const { return fd_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

RelationFile& relation() {
    static RelationFile file;
    return file;
}

template <typename Check>
void run(benchmark::State& state, Check check) {
    const int fd = relation().fd();
    std::vector<std::uint8_t> page(8192);
    std::size_t block = 0;
    for (auto _ : state) {
        if (::pread(fd, page.data(), 8192, static_cast<off_t>(block * 8192)) != 8192) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(check(page.data(), page.size()));
        block = (block + 1) % kBlocks;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}

// The same checks on 64 pages already in memory: the cost of the check without the read.
template <typename Check>
void run_in_memory(benchmark::State& state, Check check) {
    std::mt19937 rng(7);
    std::vector<std::vector<std::uint8_t>> pages;
    for (int i = 0; i < 64; ++i) pages.push_back(heap_page(rng));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(check(pages[i].data(), pages[i].size()));
        i = (i + 1) % pages.size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_CheckCatalogPageInMemory(benchmark::State& state) {
    run_in_memory(state, [](const std::uint8_t* p, std::size_t n) { return check_catalog_page(p, n).ok; });
}
void BM_IsValidHeapPageInMemory(benchmark::State& state) {
    run_in_memory(state, [](const std::uint8_t* p, std::size_t n) { return is_valid_heap_page(p, n); });
}

void BM_ClassifyBlock(benchmark::State& state) {
    run(state, [](const std::uint8_t* p, std::size_t n) { return classify_block(p, n); });
}
void BM_IsValidHeapPage(benchmark::State& state) {
    run(state, [](const std::uint8_t* p, std::size_t n) { return is_valid_heap_page(p, n); });
}
void BM_ListNormalLinePointers(benchmark::State& state) {
    run(state, [](const std::uint8_t* p, std::size_t n) { return list_normal_line_pointers(p, n).size(); });
}
void BM_CheckCatalogPage(benchmark::State& state) {
    run(state, [](const std::uint8_t* p, std::size_t n) { return check_catalog_page(p, n).ok; });
}

BENCHMARK(BM_ClassifyBlock)->Name("page_check/1GiB/classify_block");
BENCHMARK(BM_IsValidHeapPage)->Name("page_check/1GiB/is_valid_heap_page");
BENCHMARK(BM_ListNormalLinePointers)->Name("page_check/1GiB/list_normal_line_pointers");
BENCHMARK(BM_CheckCatalogPage)->Name("page_check/1GiB/check_catalog_page");
BENCHMARK(BM_IsValidHeapPageInMemory)->Name("page_check/memory/is_valid_heap_page");
BENCHMARK(BM_CheckCatalogPageInMemory)->Name("page_check/memory/check_catalog_page");

}  // namespace

BENCHMARK_MAIN();

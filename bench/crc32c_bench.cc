// CRC-32C throughput over 8 KiB pages: the dispatching entry, the instruction form and the
// portable form. Bytes per second is the figure to read.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "pgformat/crc32c.h"

namespace {

using zediz::internal::crc32c_update;
using zediz::internal::crc32c_update_hardware;
using zediz::internal::crc32c_update_portable;

// 256 distinct pages (2 MiB), walked in turn so the data is not one hot page.
const std::vector<std::uint8_t>& pages() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(256 * 8192);
        std::mt19937_64 rng(42);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    return bytes;
}

template <std::uint32_t (*Update)(std::uint32_t, const void*, std::size_t)>
void BM_Crc32cPage(benchmark::State& state) {
    if (Update == &crc32c_update_hardware && !zediz::internal::crc32c_hardware_available()) {
        state.SkipWithError("no CRC32 instruction on this CPU");
        return;
    }
    const auto& b = pages();
    std::size_t page = 0;
    for (auto _ : state) {
        std::uint32_t crc = Update(0xFFFFFFFFu, b.data() + page * 8192, 8192);
        benchmark::DoNotOptimize(crc);
        page = (page + 1) % 256;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 8192);
}

BENCHMARK(BM_Crc32cPage<crc32c_update>)->Name("crc32c/page_8k/dispatch");
BENCHMARK(BM_Crc32cPage<crc32c_update_hardware>)->Name("crc32c/page_8k/instruction");
BENCHMARK(BM_Crc32cPage<crc32c_update_portable>)->Name("crc32c/page_8k/portable");

}  // namespace

BENCHMARK_MAIN();

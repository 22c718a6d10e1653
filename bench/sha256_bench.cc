// SHA-256 throughput on 1 MiB buffers: the streaming object on the selected compression
// (SHA extensions when present) and on the portable one alone.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "foundation/sha256.h"

namespace {

using namespace zediz::internal;

// Both benchmarks hash one shared pseudo-random buffer, so their rates compare the same input. It
// is built on the first call, made ahead of the timed loop, and the fixed seed gives the same
// bytes in every run. One benchmark goes through the string-to-hex call, the other hands raw
// blocks to the portable compression.
const std::string& one_mebibyte() {
    static const std::string buffer = [] {
        std::mt19937 gen(1);
        std::string bytes(1 << 20, '\0');
        for (char& c : bytes) c = static_cast<char>(gen());
        return bytes;
    }();
    return buffer;
}

void BM_Sha256Hex_1MiB(benchmark::State& state) {
    const std::string& buffer = one_mebibyte();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256_hex(buffer));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buffer.size()));
    state.SetLabel(sha256_accelerated_available() ? "sha-extensions" : "portable");
}
BENCHMARK(BM_Sha256Hex_1MiB);

void BM_Sha256Portable_1MiB(benchmark::State& state) {
    const std::string& buffer = one_mebibyte();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
    for (auto _ : state) {
        std::uint32_t words[8];
        std::copy(kSha256InitialState.begin(), kSha256InitialState.end(), words);
        // 1048576 / 64 = 16384 whole blocks with no remainder, so the full buffer is compressed.
        // No padding block is added, so words does not end as the SHA-256 digest.
        sha256_blocks_portable(words, bytes, buffer.size() / 64);
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(buffer.size()));
}
BENCHMARK(BM_Sha256Portable_1MiB);

}  // namespace

BENCHMARK_MAIN();

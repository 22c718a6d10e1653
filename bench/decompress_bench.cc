// Decompression throughput of the engine's strict pglz and LZ4 decoders, and the engine's LZ4
// beside liblz4's LZ4_decompress_safe on the same blocks. liblz4 (the system's liblz4.so.1)
// is loaded at run time and only here; the LZ4 comparison is skipped without it. pglz streams
// come from a small greedy compressor below (the decoder's cost depends on the stream's mix of
// literals and references, not on who wrote it).

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstring>
#include <random>
#include <vector>

#include "pgformat/lz4.h"
#include "pgformat/pglz.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text-like input: words from a small vocabulary with random numbers, as table text is.
Bytes sample_input(std::size_t size) {
    // The fixed seed makes the bytes depend on size alone, so benchmarks run at the same size work
    // on identical input and their figures can be compared.
    static const char* words[] = {"order ", "customer ", "shipped ", "pending ", "2024-01-", "total ", "EUR ", "note: "};
    std::mt19937 rng(7);
    Bytes b;
    while (b.size() < size) {
        const char* w = words[rng() % 8];
        b.insert(b.end(), w, w + std::strlen(w));
        const std::string n = std::to_string(rng() % 100000);
        b.insert(b.end(), n.begin(), n.end());
    }
    // The loop stops only after passing size, since it appends a whole word and number at a time;
    // the cut gives the exact length and may end in the middle of a word.
    b.resize(size);
    return b;
}

// Greedy pglz: a 4096-entry hash of 3-byte prefixes, references of 3..273 bytes within 4095.
Bytes pglz_compress(const Bytes& in) {
    // The output is a series of groups, each a control byte followed by up to eight items. A clear
    // bit stands for one literal byte, a set bit for a two- or three-byte back reference, with the
    // lowest bit describing the first item. Empty input gives an empty stream.
    Bytes out;
    // Holds the latest input position seen for each hash. Empty slots are -1 because position 0 is
    // a valid candidate.
    std::vector<std::int64_t> head(4096, -1);
    std::size_t i = 0;
    while (i < in.size()) {
        // The control byte is reserved now and filled in as the items are chosen. It is kept as an
        // index because later push_back calls may reallocate the buffer.
        const std::size_t control_at = out.size();
        out.push_back(0);
        for (int item = 0; item < 8 && i < in.size(); ++item) {
            std::size_t best_len = 0, best_off = 0;
            // Fewer than three bytes at the end cannot form a reference, so they skip the hash and
            // go out as literals.
            if (i + 3 <= in.size()) {
                const unsigned h = (in[i] * 131u + in[i + 1] * 17u + in[i + 2]) & 4095u;
                const std::int64_t cand = head[h];
                head[h] = static_cast<std::int64_t>(i);
                // An offset has twelve bits in the stream, so an older candidate cannot be encoded
                // and is ignored.
                if (cand >= 0 && i - static_cast<std::size_t>(cand) <= 4095) {
                    // Different prefixes can share a hash slot, so the bytes themselves are
                    // compared. The match may run past i into the bytes it is producing: for
                    // "aaaaaa" with the candidate one byte back, the reference has offset 1 and
                    // covers the rest of the run.
                    std::size_t len = 0;
                    while (len < 273 && i + len < in.size() && in[static_cast<std::size_t>(cand) + len] == in[i + len]) ++len;
                    if (len >= 3) {
                        best_len = len;
                        best_off = i - static_cast<std::size_t>(cand);
                    }
                }
            }
            if (best_len >= 3) {
                out[control_at] |= static_cast<std::uint8_t>(1 << item);
                // The low nibble holds length minus 3, and its value 15 announces a third byte
                // with length minus 18, which is why matches stop at 18 + 255 = 273. With offset
                // 300 (0x12C), length 10 is written as 17 2C and length 20 as 1F 2C 02 in
                // hexadecimal.
                if (best_len >= 18) {
                    out.push_back(static_cast<std::uint8_t>(((best_off >> 8) << 4) | 0x0F));
                    out.push_back(static_cast<std::uint8_t>(best_off & 0xFF));
                    out.push_back(static_cast<std::uint8_t>(best_len - 18));
                } else {
                    out.push_back(static_cast<std::uint8_t>(((best_off >> 8) << 4) | (best_len - 3)));
                    out.push_back(static_cast<std::uint8_t>(best_off & 0xFF));
                }
                // The whole match is skipped, so positions inside it are never entered in the hash
                // table; only item starts are.
                i += best_len;
            } else {
                out.push_back(in[i++]);
            }
        }
    }
    return out;
}

// The three entry points stay null when the library or a symbol is absent, so ok() must be true
// before block() or decompress is used. The library handle is not closed, which keeps the pointers
// valid until the process ends.
struct Liblz4 {
    int (*compress)(const char*, char*, int, int) = nullptr;
    int (*bound)(int) = nullptr;
    int (*decompress)(const char*, char*, int, int) = nullptr;
    Liblz4() {
        if (void* h = dlopen("liblz4.so.1", RTLD_NOW | RTLD_LOCAL)) {
            compress = reinterpret_cast<decltype(compress)>(dlsym(h, "LZ4_compress_default"));
            bound = reinterpret_cast<decltype(bound)>(dlsym(h, "LZ4_compressBound"));
            decompress = reinterpret_cast<decltype(decompress)>(dlsym(h, "LZ4_decompress_safe"));
        }
    }
    bool ok() const { return compress && bound && decompress; }
    Bytes block(const Bytes& in) const {
        // The buffer starts at the library's worst-case size, then shrinks to the length that
        // compress returns.
        Bytes out(static_cast<std::size_t>(bound(static_cast<int>(in.size()))));
        out.resize(static_cast<std::size_t>(compress(reinterpret_cast<const char*>(in.data()),
                                                     reinterpret_cast<char*>(out.data()),
                                                     static_cast<int>(in.size()), static_cast<int>(out.size()))));
        return out;
    }
};

const Liblz4& liblz4() {
    static const Liblz4 lib;
    return lib;
}

void BM_PglzDecompress(benchmark::State& state) {
    const Bytes input = sample_input(static_cast<std::size_t>(state.range(0)));
    const Bytes stream = pglz_compress(input);
    // The stream comes from the compressor above, so one untimed decode proves that it restores
    // the input before its speed is measured.
    if (zediz::internal::pglz_decompress_exact(stream.data(), static_cast<int>(stream.size()), static_cast<int>(input.size())) != input) {
        state.SkipWithError("pglz round trip failed");
        return;
    }
    for (auto _ : state) {
        auto out = zediz::internal::pglz_decompress_exact(stream.data(), static_cast<int>(stream.size()), static_cast<int>(input.size()));
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts the decompressed bytes, not the smaller compressed stream.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Lz4Decompress(benchmark::State& state) {
    if (!liblz4().ok()) {
        state.SkipWithError("liblz4 not installed");
        return;
    }
    const Bytes input = sample_input(static_cast<std::size_t>(state.range(0)));
    // Only the decoder differs from the liblz4 benchmark: the block is made by the same compressor
    // from the same input.
    const Bytes block = liblz4().block(input);
    for (auto _ : state) {
        auto out = zediz::internal::lz4_decompress_exact(block.data(), static_cast<int>(block.size()), static_cast<int>(input.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_Liblz4DecompressSafe(benchmark::State& state) {
    if (!liblz4().ok()) {
        state.SkipWithError("liblz4 not installed");
        return;
    }
    const Bytes input = sample_input(static_cast<std::size_t>(state.range(0)));
    const Bytes block = liblz4().block(input);
    for (auto _ : state) {
        // Same work as the engine's call: a fresh output buffer of the raw size per value.
        Bytes out(input.size());
        const int n = liblz4().decompress(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                          static_cast<int>(block.size()), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

}  // namespace

// The sizes are 4 KiB and 1 MiB of raw data, the same for all three so their rows line up.
BENCHMARK(BM_PglzDecompress)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Lz4Decompress)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Liblz4DecompressSafe)->Arg(4096)->Arg(1 << 20);
BENCHMARK_MAIN();

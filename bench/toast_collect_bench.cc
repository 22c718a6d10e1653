// External TOAST values of a whole table: one index of the TOAST relation, then each value's
// own chunks, against a full scan of the relation per value (what a collector without the
// index does). Run at two table sizes: the indexed time grows linearly with the number of
// values, the full-scan time quadratically.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "pgformat/toast_relation_index.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kChunksPerPage = 4;

template <typename T>
void put(Bytes& b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Pages of chunk tuples as the server writes them: values of 5000 bytes (chunks of 1996,
// 1996 and 1008 bytes), four tuples per page, frozen xmin, t_ctid pointing at themselves.
std::vector<Bytes> toast_pages(std::uint32_t values) {
    std::vector<Bytes> pages;
    std::uint32_t slot = 0;
    for (std::uint32_t v = 1; v <= values; ++v) {
        for (std::int32_t seq = 0; seq < 3; ++seq, ++slot) {
            const std::uint32_t block = slot / kChunksPerPage;
            const std::uint16_t item = static_cast<std::uint16_t>(slot % kChunksPerPage + 1);
            if (item == 1) {
                pages.emplace_back(8192, 0);
                put<std::uint16_t>(pages.back(), 12, 24);     // pd_lower
                put<std::uint16_t>(pages.back(), 14, 8192);   // pd_upper
                put<std::uint16_t>(pages.back(), 16, 8192);   // pd_special
                put<std::uint16_t>(pages.back(), 18, 8192 | 4);
            }
            Bytes& page = pages.back();
            const std::uint32_t data = seq < 2 ? 1996 : 1008;
            const std::uint32_t length = 24 + 8 + 4 + data;
            std::uint16_t upper;
            std::memcpy(&upper, page.data() + 14, 2);
            const std::uint16_t at = static_cast<std::uint16_t>((upper - length) & ~7u);
            put<std::uint32_t>(page, at + 0, 2);  // xmin
            put<std::uint16_t>(page, at + 12, static_cast<std::uint16_t>(block >> 16));
            put<std::uint16_t>(page, at + 14, static_cast<std::uint16_t>(block & 0xFFFF));
            put<std::uint16_t>(page, at + 16, item);
            put<std::uint16_t>(page, at + 18, 3);
            put<std::uint16_t>(page, at + 20, 0x0300 | 0x0800);
            page[at + 22] = 24;
            put<std::uint32_t>(page, at + 24, v);
            put<std::int32_t>(page, at + 28, seq);
            put<std::uint32_t>(page, at + 32, (data + 4) << 2);
            std::memset(page.data() + at + 36, 'a' + static_cast<int>(v % 26), data);
            put<std::uint32_t>(page, 24 + 4 * (item - 1), at | (1u << 15) | (length << 17));
            put<std::uint16_t>(page, 12, static_cast<std::uint16_t>(24 + 4 * item));
            put<std::uint16_t>(page, 14, at);
        }
    }
    return pages;
}

struct Table {
    std::vector<Bytes> pages;
    std::vector<zediz::internal::ToastPageSource> sources;
    zediz::internal::ToastPageReader reader;
    explicit Table(std::uint32_t values) : pages(toast_pages(values)) {
        sources.resize(pages.size(), zediz::internal::ToastPageSource{true, false, "valid_pg"});
        reader = [this](std::uint32_t block, Bytes& page) {
            if (block >= pages.size()) return false;
            page = pages[block];
            return true;
        };
    }
};

void BM_IndexedValues(benchmark::State& state) {
    const std::uint32_t values = static_cast<std::uint32_t>(state.range(0));
    Table table(values);
    if (!zediz::internal::ToastRelationIndex::build(table.sources, table.reader).failure().empty()) {
        state.SkipWithError("synthetic pages refused");
        return;
    }
    for (auto _ : state) {
        const auto index = zediz::internal::ToastRelationIndex::build(table.sources, table.reader);
        for (std::uint32_t v = 1; v <= values; ++v) {
            const auto r = index.collect(v, 5000, table.reader);
            if (!r.ok) state.SkipWithError(r.reason.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * values);
}

void BM_FullScanPerValue(benchmark::State& state) {
    const std::uint32_t values = static_cast<std::uint32_t>(state.range(0));
    Table table(values);
    for (auto _ : state) {
        for (std::uint32_t v = 1; v <= values; ++v) {
            const auto index = zediz::internal::ToastRelationIndex::build(table.sources, table.reader);
            benchmark::DoNotOptimize(index.collect(v, 5000, table.reader).ok);
        }
    }
    state.SetItemsProcessed(state.iterations() * values);
}

}  // namespace

BENCHMARK(BM_IndexedValues)->Arg(500)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanPerValue)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

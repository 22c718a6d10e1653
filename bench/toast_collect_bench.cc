// External TOAST values of a whole table: one index of the TOAST relation, then each value's
// own chunks, against a full scan of the relation per value (what a collector without the
// index does). Run at two table sizes: the indexed time grows linearly with the number of
// values, the full-scan time quadratically.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "manifest/verified_file.h"
#include "recovery/toast_collect.h"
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

// A leased copy held in memory: the relation's pages back to back.
class MemoryFile : public zediz::internal::VerifiedFile {
  public:
    explicit MemoryFile(const std::vector<Bytes>& pages) {
        for (const Bytes& p : pages) bytes_.insert(bytes_.end(), p.begin(), p.end());
    }
    bool read_at(std::int64_t offset, std::int32_t length, Bytes& out, std::string*) override {
        out.clear();
        if (offset < 0 || length < 0 || offset + length > static_cast<std::int64_t>(bytes_.size())) return false;
        out.assign(bytes_.begin() + offset, bytes_.begin() + offset + length);
        return true;
    }
    std::int64_t size() const override { return static_cast<std::int64_t>(bytes_.size()); }
    std::int64_t manifest_id() const override { return 1; }

  private:
    Bytes bytes_;
};

// Every value of a table through the direct-source collector, as the decoder calls it: the
// first value builds the index kept with the relation's resolution, each later one finds it
// there and reads its own chunks through the lease.
void BM_CollectorPerValue(benchmark::State& state) {
    using namespace zediz::internal;
    const std::uint32_t values = static_cast<std::uint32_t>(state.range(0));
    Table table(values);
    auto lease = std::make_shared<MemoryFile>(table.pages);
    ParentTupleLineage lineage;
    lineage.source_identity = "bench";
    lineage.source_generation = lineage.materialization_generation = "ZeDIZ.direct.1.0";
    lineage.system_identifier = 1;
    lineage.timeline = 1;
    lineage.database_oid = 5;
    lineage.proven = true;
    std::vector<FilenodePageRecord> records(table.pages.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        FilenodePageRecord& r = records[i];
        r.id = static_cast<std::int64_t>(i + 1);
        r.source_identity = lineage.source_identity;
        r.source_generation = r.materialization_generation = lineage.source_generation;
        r.relation_manifest_id = 1;
        r.content_state = "valid_pg";
        r.locator_known = r.block_known = true;
        r.system_identifier = 1;
        r.timeline = 1;
        r.tablespace_oid = 1663;
        r.database_oid = 5;
        r.relation_number = 7;
        r.absolute_block_number = static_cast<std::int64_t>(i);
        r.materialized_offset = static_cast<std::int64_t>(i) * 8192;
        r.proof_kind = "direct_file";
        r.lease = lease;
    }
    const auto n = static_cast<std::uint32_t>(records.size());
    for (auto _ : state) {
        ToastIndexSlot slot;  // a fresh resolution's
        for (std::uint32_t v = 1; v <= values; ++v) {
            const auto r = collect_toast_chunks_from_pages(records, lineage, n, v, 5000, &slot);
            if (!r.ok) state.SkipWithError(r.reason.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * values);
}

}  // namespace

BENCHMARK(BM_CollectorPerValue)->Arg(500)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexedValues)->Arg(500)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullScanPerValue)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

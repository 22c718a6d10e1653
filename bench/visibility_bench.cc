// Transaction-status reads per second through a snapshot's pg_xact lease, and the parent
// tuple classifier over every tuple of the largest user table of a stopped cluster (the
// 1,000,000-row unhinted table that visibility_bench.sh builds; that script also times the
// server's own first count(*) of it). The cluster folder comes from
// VARNHOLT_VISIBILITY_BENCH_PGDATA; it is copied and ingested by the data-directory road.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_visibility_direct.h"
#include "manifest/datadir_ingest.h"
#include "manifest/filenode_page_record.h"
#include "manifest/verified_file.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

// One normal line pointer of the table. `page` is an index into both IngestedTable::pages and
// IngestedTable::bytes, not a block number, and `offset` counts from the start of that page.
struct Tuple {
    std::size_t page;
    std::uint16_t line_pointer;
    std::uint32_t offset, length;
};

// The fixture all three benchmarks share. `bytes[i]` holds the 8192 bytes of `pages[i]`, so the
// two vectors must grow together. A non-empty `error` means the table is not usable, and each
// benchmark then skips itself.
struct IngestedTable {
    fs::path root;
    std::unique_ptr<WorkStore> store;
    CatalogVisibilitySnapshotHandle snapshot;
    std::vector<FilenodePageRecord> pages;  // of the table, in list order
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<Tuple> tuples;
    std::uint32_t relation_pages = 0;
    std::string error;

    IngestedTable() {
        const char* source = std::getenv("VARNHOLT_VISIBILITY_BENCH_PGDATA");
        if (source == nullptr) {
            error = "set VARNHOLT_VISIBILITY_BENCH_PGDATA (see visibility_bench.sh)";
            return;
        }
        // The process id in the name keeps runs at the same time out of each other's folders.
        root = fs::temp_directory_path() / ("visibility_bench_" + std::to_string(::getpid()));
        fs::create_directories(root / "task");
        // The ingest reads this copy, so the source cluster itself is only read.
        fs::copy(source, root / "pgdata", fs::copy_options::recursive);
        store = std::make_unique<WorkStore>((root / "task" / "task.db").string());
        // The store must be open before the ingest writes to it; the short circuit skips the
        // ingest when the open fails.
        if (!store->open() ||
            load_base_global_into_db(*store, {(root / "pgdata").string()}, {}, {}) <= 0) {
            error = "ingest failed";
            return;
        }
        snapshot = build_catalog_visibility_snapshot(*store, &error);
        if (!snapshot) return;
        bool listed = false;
        auto all = store->list_verified_filenode_pages(listed);
        std::map<std::uint32_t, std::size_t> counts;
        // Only main forks in database 5 count, and relation numbers from 16384 up are taken as
        // user tables. Each record is one page, so the count is the table's size in pages.
        for (const auto& p : all)
            if (p.relation_number >= 16384 && p.fork == 0 && p.database_oid == 5)
                ++counts[p.relation_number];
        std::uint32_t largest = 0;
        // The test for 0 comes first, so `counts[largest]` is looked up only for a key already in
        // the map and adds nothing during the loop. On a tie the lower relation number stays.
        for (const auto& [relation, count] : counts)
            if (largest == 0 || count > counts[largest]) largest = relation;
        for (auto& p : all)
            if (p.relation_number == largest && p.fork == 0 && p.database_oid == 5) {
                std::vector<std::uint8_t> page;
                if (!p.lease || !p.lease->read_at(p.materialized_offset, 8192, page, &error))
                    return;
                // The highest block number plus one, whatever the list order: blocks 0, 2 and 1
                // give 3. The classifier takes it as the relation's page count.
                relation_pages = std::max<std::uint32_t>(
                    relation_pages, static_cast<std::uint32_t>(p.absolute_block_number + 1));
                const std::size_t index = pages.size();
                // Bytes 12 and 13 of a PostgreSQL page header are pd_lower, the end of the line
                // pointer array. The array starts at byte 24 with 4 bytes per entry, so a `lower`
                // of 32 gives line pointers 1 and 2, and a `lower` of 0 gives none.
                const auto lower = static_cast<std::uint16_t>(page[12] | (page[13] << 8));
                for (std::uint16_t lp = 1; 24u + 4u * lp <= lower; ++lp) {
                    const std::size_t at = 24 + 4 * (lp - 1);
                    const std::uint32_t item = page[at] | (page[at + 1] << 8) |
                                               (page[at + 2] << 16) |
                                               (static_cast<std::uint32_t>(page[at + 3]) << 24);
                    // An item packs the offset in bits 0-14, the state in bits 15-16 and the
                    // length in bits 17-31. 0x00389FE0 gives offset 8160, state 1 and length 28.
                    // State 1 is a normal pointer; the others are passed over, as they lead to no
                    // tuple of their own.
                    if (((item >> 15) & 3) == 1)
                        tuples.push_back({index, lp, item & 0x7FFF, item >> 17});
                }
                // The record is moved only after its lease and block number have been used. A page
                // without tuples is stored too, which keeps `index` right for the pages after it.
                pages.push_back(std::move(p));
                bytes.push_back(std::move(page));
            }
        if (tuples.empty()) error = "no user table in database 5";
    }
    ~IngestedTable() {
        // The snapshot was built from the store, so it goes first, and the store is closed before
        // the folder that holds its task.db is removed. `root` is still empty when the environment
        // variable was not set.
        snapshot.reset();
        store.reset();
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
};

// The static is built at the first call and shared from then on. Each benchmark calls this before
// its timed loop, so the copy and the ingest stay out of the measured time.
IngestedTable& table() {
    static IngestedTable t;
    return t;
}

void BM_XactStatusRead(benchmark::State& state) {
    IngestedTable& t = table();
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    const CatalogVisibilitySnapshot& s = *t.snapshot;
    std::uint32_t xid = s.oldest_xid;
    for (auto _ : state) {
        XactStatus status;
        benchmark::DoNotOptimize(s.read_xact_status(xid, status, nullptr));
        // Walks the ids from `oldest_xid` up to but not including `next_xid`, then starts again:
        // with 730 and 733 it reads 730, 731, 732, 730.
        if (++xid == s.next_xid) xid = s.oldest_xid;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_XactStatusRead);

// The status reads alone that the classifier makes for the table: its tuples' xmins, in table
// order (the rows are unhinted and not deleted, so the xmin is the one id read per row). Set
// beside BM_ParentClassifyWholeTable, it gives the share of status reads in the whole.
void BM_XactStatusReadOfEveryRow(benchmark::State& state) {
    IngestedTable& t = table();
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    const CatalogVisibilitySnapshot& s = *t.snapshot;
    for (auto _ : state) {
        for (const Tuple& tuple : t.tuples) {
            const std::uint8_t* header = t.bytes[tuple.page].data() + tuple.offset;
            // The xmin is the first four bytes of the tuple header, low byte first: E8 02 00 00 is
            // 744. The top byte is widened before its shift so that it cannot run into the sign
            // bit of an int.
            const std::uint32_t xmin = header[0] | (header[1] << 8) | (header[2] << 16) |
                                       (static_cast<std::uint32_t>(header[3]) << 24);
            XactStatus status;
            benchmark::DoNotOptimize(s.read_xact_status(xmin, status, nullptr));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.tuples.size()));
}
BENCHMARK(BM_XactStatusReadOfEveryRow)->Unit(benchmark::kMillisecond);

// One iteration classifies every tuple of the table once.
void BM_ParentClassifyWholeTable(benchmark::State& state) {
    IngestedTable& t = table();
    if (!t.error.empty()) {
        state.SkipWithError(t.error.c_str());
        return;
    }
    std::int64_t visible = 0;
    for (auto _ : state) {
        for (const Tuple& tuple : t.tuples) {
            ParentTupleLineage lineage;
            visible +=
                classify_parent_tuple_visibility(t.snapshot.get(), t.pages[tuple.page],
                                                 t.bytes[tuple.page].data() + tuple.offset,
                                                 tuple.length, t.relation_pages, tuple.line_pointer,
                                                 &lineage, nullptr) == TupleVisibility::visible;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(t.tuples.size()));
    state.counters["rows"] = static_cast<double>(t.tuples.size());
    // `visible` adds up over all iterations, so it is divided by their number: 3 passes with
    // 3,000,000 hits report 1,000,000 rows.
    state.counters["visible"] = static_cast<double>(visible / state.iterations());
}
BENCHMARK(BM_ParentClassifyWholeTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

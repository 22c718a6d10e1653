// Rows recovered per second by recover_table_rows from a narrow table of 131,072 pages (one
// int4 column, or the page count given to table_rows_bench.sh, which builds it, sets its hint bits
// with one count(*), stops the cluster fast and times its peer, the server's own COPY t TO
// '/dev/null', on a restarted copy). Both roads: the proven direct copy (the data folder ingested
// whole) and the base fragments (base/5 ingested alone, visibility from hint bits). The cluster
// folder and the table's oids come from VARNHOLT_TABLE_ROWS_BENCH_PGDATA, _REL_OID and _FILENODE;
// the table lives in database 5. The cap is the exports' (1,000,001): beyond it rows are decoded
// and dropped, as an export's refusal of a larger table needs.
//
// The same cluster holds "toasted": 10,000 rows whose text value (about 3 KB, storage
// external) lies in the TOAST relation. Its descriptor is the catalog rebuild's on each road;
// the fragment road's time is given beside the direct road's (`ratio_to_direct`, aim: within
// 2x) with the fragment generation proofs loaded for the table's values (`proof_loads`: 1).
//
// And "mixed": 1,000,000 rows of six columns with external values (see table_rows_bench.sh),
// recovered by the direct road with each row dropped as it comes, as the server's COPY to
// '/dev/null' drops its text. `ratio` is the server's time over ours (above 1: faster), for
// the narrow table's direct road and for mixed, from VARNHOLT_TABLE_ROWS_BENCH_COPY_MS and
// _MIXED_COPY_MS.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "catalog/catalog_rebuild.h"
#include "catalog/catalog_tree.h"
#include "catalog/table_descriptor.h"
#include "manifest/base_fragment_ingest.h"
#include "manifest/catalog_snapshot_proof.h"
#include "manifest/datadir_ingest.h"
#include "manifest/fragment_catalog_generation.h"
#include "pgformat/type_label.h"
#include "recovery/table_rows_recovery.h"
#include "recovery/toast_collect.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

constexpr std::uint32_t kDatabase = 5;
constexpr std::int32_t kExportCap = 1000001;

std::uint32_t env_oid(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
}

// The descriptor the catalog rebuild gives the table (one int4 column "id").
TableDescriptor narrow_table(std::uint32_t rel_oid, std::uint32_t filenode) {
    TableDescriptor d;
    d.schema_name = "public";
    d.relation_name = "t";
    d.database_oid = kDatabase;
    d.rel_oid = rel_oid;
    d.namespace_oid = 2200;
    d.effective_tablespace_oid = 1663;
    d.relfilenode = filenode;
    d.expected_natts = 1;
    d.descriptor_verified = d.descriptor_complete = d.schema_metadata_proven = true;
    d.encoding = 6;
    d.encoding_proven = true;
    d.byte_order = "little";
    ColumnDescriptor c;
    c.name = "id";
    c.type_oid = 23;
    c.attlen = 4;
    c.attnum = 1;
    c.attalign = 'i';
    c.attbyval = true;
    c.metadata_verified = true;
    c.type = type_label_for_oid(23, 4, -1);
    d.columns.push_back(c);
    return d;
}

struct IngestedCopy {
    fs::path root;
    std::unique_ptr<WorkStore> store;
    TableDescriptor descriptor;
    std::string error;

    explicit IngestedCopy(bool fragments) {
        const char* source = std::getenv("VARNHOLT_TABLE_ROWS_BENCH_PGDATA");
        const std::uint32_t rel_oid = env_oid("VARNHOLT_TABLE_ROWS_BENCH_REL_OID");
        const std::uint32_t filenode = env_oid("VARNHOLT_TABLE_ROWS_BENCH_FILENODE");
        if (source == nullptr || rel_oid == 0 || filenode == 0) {
            error =
                "set VARNHOLT_TABLE_ROWS_BENCH_PGDATA, _REL_OID, _FILENODE (table_rows_bench.sh)";
            return;
        }
        root = fs::temp_directory_path() /
               ("table_rows_bench_" + std::to_string(::getpid()) + (fragments ? "_f" : "_d"));
        fs::create_directories(root / "task");
        fs::copy(source, root / "pgdata", fs::copy_options::recursive);
        store = std::make_unique<WorkStore>((root / "task" / "task.db").string());
        if (!store->open()) {
            error = "store open failed";
            return;
        }
        descriptor = narrow_table(rel_oid, filenode);
        if (fragments) {
            const fs::path base = root / "pgdata" / "base";
            FragmentCatalogGeneration generation;
            if (load_base_fragments_into_db(*store, {base.string()}, {}, {}) <= 0 ||
                !store->load_fragment_catalog_generation(generation, &error)) {
                error = "fragment ingest failed " + error;
                return;
            }
            descriptor.source_identity = generation.source_identity;
            descriptor.source_generation = generation.generation;
            descriptor.proof_kind = "verified_fragment";
            descriptor.fragment_proof = true;
            descriptor.visibility_kind = "fragment_hint";
            descriptor.recovery_state = "recoverable";
        } else {
            CatalogSnapshotProof proof;
            if (load_base_global_into_db(*store, {(root / "pgdata").string()}, {}, {}) <= 0 ||
                !store->load_catalog_snapshot_proof(proof, &error)) {
                error = "ingest failed " + error;
                return;
            }
            descriptor.source_identity = proof.source_identity;
            descriptor.source_generation = proof.generation;
            descriptor.proof_kind = "verified_direct";
            descriptor.direct_proof = true;
            descriptor.byte_order_proven = true;
        }
        descriptor.materialization_generation = descriptor.source_generation;
    }
    ~IngestedCopy() {
        store.reset();
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
};

IngestedCopy* copies[2] = {nullptr, nullptr};

// The copy of a road, made once and kept until exit. It is removed by a function registered
// after the engine's own statics were made, so it runs before they go (its store announces
// a cache drop as it closes); otherwise each run would leave its copies behind.
IngestedCopy& ingested(bool fragments) {
    IngestedCopy*& copy = copies[fragments ? 1 : 0];
    if (copy == nullptr) {
        static const bool removed_at_exit = [] {
            std::atexit([] {
                for (IngestedCopy*& c : copies) {
                    delete c;
                    c = nullptr;
                }
            });
            return true;
        }();
        (void)removed_at_exit;
        copy = new IngestedCopy(fragments);
    }
    return *copy;
}

// The server's time (milliseconds in `variable`) over `seconds`.
void add_ratio(benchmark::State& state, const char* variable, double seconds) {
    const char* text = std::getenv(variable);
    if (text != nullptr && seconds > 0) {
        state.counters["ratio"] = std::strtod(text, nullptr) / 1000.0 / seconds;
    }
}

// One iteration recovers the whole table once.
void recover_whole_table(benchmark::State& state, bool fragments) {
    IngestedCopy* copy = &ingested(fragments);
    if (!copy->error.empty()) {
        state.SkipWithError(copy->error.c_str());
        return;
    }
    std::uint64_t rows = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const TableRowsResult r = recover_table_rows(*copy->store, copy->descriptor, kExportCap);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.ok) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        rows = fragments ? r.visible_rows : 0;
        benchmark::DoNotOptimize(r.rows.data());
    }
    const char* expected = std::getenv("VARNHOLT_TABLE_ROWS_BENCH_ROWS");
    const std::uint64_t total =
        fragments ? rows : (expected ? std::strtoull(expected, nullptr, 10) : 0);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(total));
    state.counters["rows"] = static_cast<double>(total);
    if (!fragments) add_ratio(state, "VARNHOLT_TABLE_ROWS_BENCH_COPY_MS", seconds);
}

// The catalog rebuild's descriptor of `name` on the copy's road (rebuilt once per copy).
std::optional<TableDescriptor> rebuilt_table(IngestedCopy& copy, const char* name) {
    static bool rebuilt[2] = {false, false};
    bool& done = rebuilt[&copy == copies[1] ? 1 : 0];
    if (!done && !build_catalog_from_scan(*copy.store, 16, {})) return std::nullopt;
    done = true;
    for (const CatalogDatabaseEntry& database : load_catalog_tree(*copy.store)) {
        for (const TableDescriptor& table : database.tables) {
            if (table.relation_name == name) return table;
        }
    }
    return std::nullopt;
}

std::optional<TableDescriptor> toasted_table(IngestedCopy& copy) {
    return rebuilt_table(copy, "toasted");
}

// Drops every row it is handed, counting them.
struct DroppingSink final : RecoveredRowSink {
    std::uint64_t rows = 0;
    void take(RecoveredRow&& row) override {
        const RecoveredRow dropped = std::move(row);
        benchmark::DoNotOptimize(dropped.data());
        ++rows;
    }
};

// One iteration recovers the mixed table once by the direct road.
void BM_RecoverMixedDirect(benchmark::State& state) {
    IngestedCopy& copy = ingested(false);
    if (!copy.error.empty()) {
        state.SkipWithError(copy.error.c_str());
        return;
    }
    static const std::optional<TableDescriptor> table = rebuilt_table(copy, "mixed");
    if (!table) {
        state.SkipWithError("no table mixed in the rebuilt catalog");
        return;
    }
    double seconds = 0;
    std::uint64_t rows = 0;
    for (auto _ : state) {
        DroppingSink sink;
        const auto start = std::chrono::steady_clock::now();
        const TableRowsResult r = recover_table_rows(*copy.store, *table, kExportCap, &sink);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r.ok) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        rows = sink.rows;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
    state.counters["rows"] = static_cast<double>(rows);
    add_ratio(state, "VARNHOLT_TABLE_ROWS_BENCH_MIXED_COPY_MS", seconds);
}

constexpr std::size_t kToastedRows = 10000;
double direct_toasted_seconds = 0;  // of the direct road's last iteration

// One iteration recovers the table of external values once.
void recover_toasted(benchmark::State& state, bool fragments) {
    IngestedCopy& copy = ingested(fragments);
    if (!copy.error.empty()) {
        state.SkipWithError(copy.error.c_str());
        return;
    }
    static std::optional<TableDescriptor> tables[2];
    std::optional<TableDescriptor>& table = tables[fragments ? 1 : 0];
    if (!table) table = toasted_table(copy);
    if (!table) {
        state.SkipWithError("no table toasted in the rebuilt catalog");
        return;
    }
    double seconds = 0;
    std::uint64_t loads = 0;
    for (auto _ : state) {
        const std::uint64_t before = toast_fragment_proof_loads();
        const auto start = std::chrono::steady_clock::now();
        const TableRowsResult r = recover_table_rows(*copy.store, *table, kExportCap);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        loads = toast_fragment_proof_loads() - before;
        if (!r.ok || r.rows.size() != kToastedRows || r.toast_skipped_rows != 0) {
            state.SkipWithError(r.ok ? "not every row with its external value" : r.error.c_str());
            return;
        }
        benchmark::DoNotOptimize(r.rows.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kToastedRows));
    state.counters["values"] = static_cast<double>(kToastedRows);
    state.counters["proof_loads"] = static_cast<double>(loads);
    if (!fragments) {
        direct_toasted_seconds = seconds;
    } else if (direct_toasted_seconds > 0) {
        state.counters["ratio_to_direct"] = seconds / direct_toasted_seconds;
    }
}

void BM_RecoverTableRowsDirect(benchmark::State& state) { recover_whole_table(state, false); }
void BM_RecoverTableRowsFragments(benchmark::State& state) { recover_whole_table(state, true); }

void BM_RecoverToastedDirect(benchmark::State& state) { recover_toasted(state, false); }
void BM_RecoverToastedFragments(benchmark::State& state) { recover_toasted(state, true); }

BENCHMARK(BM_RecoverTableRowsDirect)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecoverTableRowsFragments)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecoverToastedDirect)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecoverToastedFragments)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RecoverMixedDirect)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

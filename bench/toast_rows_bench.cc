// Rows per second of recover_table_rows on two tables of one external 2,560-byte text value per
// row (5,000 and 40,000 rows, made by toast_rows_bench.sh, which also times the server's own
// COPY of each as the peer). The direct road: the data folder ingested whole and its catalog
// rebuilt once. `us_per_row` of each table, `per_row_to_5k` (aim: below 1.25, the values of a
// big table cost what those of a small one do) and `ratio_to_server` (server time / ours).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalog/catalog_rebuild.h"
#include "catalog/catalog_tree.h"
#include "manifest/datadir_ingest.h"
#include "recovery/table_rows_recovery.h"
#include "recovery/toast_collect.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

constexpr std::int32_t kExportCap = 1000001;

// The copied data folder, ingested whole, with its rebuilt catalog's descriptors by name.
struct Copy {
    fs::path root;
    std::unique_ptr<WorkStore> store;
    std::map<std::string, TableDescriptor> tables;
    std::string error;

    Copy() {
        const char* source = std::getenv("VARNHOLT_TOAST_ROWS_BENCH_PGDATA");
        if (source == nullptr) {
            error = "set VARNHOLT_TOAST_ROWS_BENCH_PGDATA (toast_rows_bench.sh)";
            return;
        }
        root = fs::temp_directory_path() / ("toast_rows_bench_" + std::to_string(::getpid()));
        fs::create_directories(root / "task");
        fs::copy(source, root / "pgdata", fs::copy_options::recursive);
        store = std::make_unique<WorkStore>((root / "task" / "task.db").string());
        if (!store->open() ||
            load_base_global_into_db(*store, {(root / "pgdata").string()}, {}, {}) <= 0 ||
            !build_catalog_from_scan(*store, 16, {})) {
            error = "ingest or catalog rebuild failed";
            return;
        }
        for (const CatalogDatabaseEntry& database : load_catalog_tree(*store)) {
            for (const TableDescriptor& table : database.tables) {
                tables[table.relation_name] = table;
            }
        }
    }
    ~Copy() {
        store.reset();
        std::error_code ignored;
        if (!root.empty()) fs::remove_all(root, ignored);
    }
};

Copy* copy = nullptr;

// Made once; removed by a function registered after the engine's statics were made, so it
// runs before they go (its store announces a cache drop as it closes).
Copy& ingested() {
    if (copy == nullptr) {
        std::atexit([] {
            delete copy;
            copy = nullptr;
        });
        copy = new Copy();
    }
    return *copy;
}

double per_row_5k = 0;  // seconds per row of the 5,000-row table

void BM_RecoverToastRows(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    Copy& c = ingested();
    const std::string name = rows == 5000 ? "toast5k" : "toast40k";
    if (!c.error.empty() || c.tables.count(name) == 0) {
        state.SkipWithError(c.error.empty() ? "table missing from the rebuilt catalog"
                                            : c.error.c_str());
        return;
    }
    const TableDescriptor& table = c.tables.at(name);
    double seconds = 0;
    std::uint64_t builds = 0;
    for (auto _ : state) {
        drop_toast_relation_memo();
        const std::uint64_t before = toast_relation_index_builds();
        const auto start = std::chrono::steady_clock::now();
        const TableRowsResult r = recover_table_rows(*c.store, table, kExportCap);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        builds = toast_relation_index_builds() - before;
        if (!r.ok || r.rows.size() != rows || r.toast_skipped_rows != 0) {
            const std::string why =
                r.ok ? "not every row with its external value: " + std::to_string(r.rows.size()) +
                           " rows, " + std::to_string(r.toast_skipped_rows) + " TOAST skips, " +
                           std::to_string(r.visible_rows) + " visible, " +
                           std::to_string(r.invisible_rows) + " invisible, " +
                           std::to_string(r.unproven_rows) + " unproven, " +
                           std::to_string(r.skipped_rows) + " skipped"
                     : r.error;
            state.SkipWithError(why.c_str());
            return;
        }
        benchmark::DoNotOptimize(r.rows.data());
    }
    const double per_row = seconds / static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
    state.counters["us_per_row"] = per_row * 1e6;
    state.counters["index_builds"] = static_cast<double>(builds);
    if (rows == 5000) per_row_5k = per_row;
    if (rows != 5000 && per_row_5k > 0) state.counters["per_row_to_5k"] = per_row / per_row_5k;
    const std::string server_env = "VARNHOLT_TOAST_ROWS_BENCH_SERVER_MS_" + std::to_string(rows);
    if (const char* ms = std::getenv(server_env.c_str()); ms != nullptr && seconds > 0) {
        state.counters["ratio_to_server"] = std::strtod(ms, nullptr) / 1000.0 / seconds;
    }
}

}  // namespace

BENCHMARK(BM_RecoverToastRows)->Arg(5000)->Arg(40000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();

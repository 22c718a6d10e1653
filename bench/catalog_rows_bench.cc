// Catalog rows per second on the 10,000-table cluster that bench/make_catalog_10k_cluster.sh
// makes (run it first; VARNHOLT_CATALOG_10K names its folder, default
// bench_fixtures/catalog_10k under the current folder):
//  - exact decode and row build of every stored pg_class and pg_attribute tuple of database
//    "bench" (items located by the cluster's heap_items oracle);
//  - load_catalog_tree of a task store holding those rows as the rebuild publishes them.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog_rows.h"
#include "catalog/catalog_tree.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace {

using namespace zediz::internal;
namespace fs = std::filesystem;

struct Items {
    std::vector<std::string> classes, attributes;
    std::uint32_t database = 0;
};

std::vector<std::vector<std::string>> tsv(const fs::path& file) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string f;
        while (std::getline(s, f, '\t')) fields.push_back(f);
        rows.push_back(std::move(fields));
    }
    return rows;
}

const Items& items() {
    static const Items loaded = [] {
        Items out;
        const char* env = std::getenv("VARNHOLT_CATALOG_10K");
        const fs::path root = env ? env : "bench_fixtures/catalog_10k";
        for (const auto& row : tsv(root / "oracle" / "databases.tsv")) {
            if (row.size() > 1 && row[1] == "bench") out.database = std::stoul(row[0]);
        }
        const fs::path dir = root / "oracle" / std::to_string(out.database);
        std::map<std::string, std::string> kind;
        for (const auto& row : tsv(dir / "relations.tsv")) {
            if (row[0] == "1259") kind[row[6]] = "c";
            if (row[0] == "1249") kind[row[6]] = "a";
        }
        std::map<std::string, std::string> files;
        for (const auto& row : tsv(dir / "heap_items.tsv")) {
            const auto k = kind.find(row[0]);
            if (k == kind.end() || row[4] != "1") continue;
            auto& bytes = files[row[0]];
            if (bytes.empty()) {
                std::ifstream in(root / "data" / row[0], std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
            const std::size_t off = std::stoull(row[1]) * 8192 + std::stoull(row[3]);
            (k->second == "c" ? out.classes : out.attributes)
                .push_back(bytes.substr(off, std::stoull(row[5])));
        }
        return out;
    }();
    return loaded;
}

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

void BM_DecodeAndBuildCatalogRows(benchmark::State& state) {
    const Items& in = items();
    if (in.classes.size() < 10000) {
        state.SkipWithError("run bench/make_catalog_10k_cluster.sh first");
        return;
    }
    for (auto _ : state) {
        std::size_t built = 0;
        for (const std::string& t : in.classes) {
            built += catalog_class_row_from_tuple(in.database, u8(t), t.size()).has_value();
        }
        for (const std::string& t : in.attributes) {
            const auto decoded = decode_pg_attribute_tuple(u8(t), t.size(), 16);
            built += decoded && catalog_attribute_row_from_tuple(in.database, *decoded);
        }
        benchmark::DoNotOptimize(built);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(in.classes.size() + in.attributes.size()));
}
BENCHMARK(BM_DecodeAndBuildCatalogRows)->Unit(benchmark::kMillisecond);

void BM_LoadCatalogTree(benchmark::State& state) {
    const Items& in = items();
    if (in.classes.size() < 10000) {
        state.SkipWithError("run bench/make_catalog_10k_cluster.sh first");
        return;
    }
    const fs::path folder = fs::temp_directory_path() / ("catalog_tree_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        WorkStore store((folder / "task.db").string());
        if (!store.open()) {
            state.SkipWithError("work store did not open");
            return;
        }
        exec_sql(store.connection(), "BEGIN");
        store.upsert_cat_database(in.database, "bench", true, "pg_database", 6, true);
        store.upsert_cat_namespace(in.database, 2200, "public", true);
        for (const std::string& t : in.classes) {
            const auto row = catalog_class_row_from_tuple(in.database, u8(t), t.size());
            if (row && row->oid >= 16384 && row->relkind == 'r') {
                store.upsert_cat_class(in.database, row->oid, row->relnamespace, row->relname,
                                       row->relfilenode, row->relnatts, true, true, "");
            }
        }
        for (const std::string& t : in.attributes) {
            const auto decoded = decode_pg_attribute_tuple(u8(t), t.size(), 16);
            if (!decoded) continue;
            const auto row = catalog_attribute_row_from_tuple(in.database, *decoded);
            if (row && row->attrelid >= 16384) store.upsert_cat_attribute(cat_attribute_row_of(*row));
        }
        exec_sql(store.connection(), "COMMIT");
        std::size_t tables = 0;
        for (auto _ : state) {
            const auto tree = load_catalog_tree(store);
            tables = tree.empty() ? 0 : tree[0].tables.size();
            benchmark::DoNotOptimize(tables);
        }
        state.counters["tables"] = static_cast<double>(tables);
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadCatalogTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

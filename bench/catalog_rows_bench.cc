// Catalog rows per second on the 10,000-table cluster that bench/make_catalog_10k_cluster.sh
// makes (run it first; VARNHOLT_CATALOG_10K names its folder, default
// bench_fixtures/catalog_10k under the current folder; VARNHOLT_SOURCE_ROOT the checkout,
// default the current folder's ../..), each beside its peer in the same run:
//  - exact decode and row build of every stored pg_class and pg_attribute tuple of database
//    "bench" (items located by the cluster's heap_items oracle), beside the server's own
//    COPY (SELECT * FROM pg_attribute / pg_class) TO '/dev/null' on a restarted copy
//    (bench/catalog_server_copy.sh); counter `vs_server` = our rows per second / the server's
//    (aim: at least 1);
//  - load_catalog_tree of a task store holding those rows as the rebuild publishes them,
//    beside the sqlite3 CLI running the loader's statements for every table; counter
//    `vs_sqlite3` = our time / the CLI's (aim: at most 1.5).

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <chrono>
#include <cstdio>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

// Measures two stages of catalog reading on tuples taken from a prepared cluster. items() follows
// the cluster's TSV listings to the raw pg_class and pg_attribute tuples, cuts them out of the
// data files once and keeps them in memory for both benchmarks. The first decodes them and builds
// rows, with no file reading in its loop; the second stores the rows in a temporary work store and
// times load_catalog_tree on it. Each runs its peer after its own loop and reports the ratio as a
// counter. With fewer than 10,000 pg_class tuples, as when the cluster has not been made, both
// skip.
struct Items {
    std::vector<std::string> classes, attributes;
    std::uint32_t database = 0;
};

// A file that cannot be opened gives no rows, which is how a missing cluster ends up as an empty
// Items. An empty field between two tabs is kept, but one after the last tab is dropped: "a", tab,
// tab, "b" gives three fields, while "a", tab gives one. Callers that index a row rely on the
// columns up to that one being filled.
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

fs::path cluster_root() {
    const char* env = std::getenv("VARNHOLT_CATALOG_10K");
    return env ? env : "bench_fixtures/catalog_10k";
}

fs::path source_root() {
    const char* env = std::getenv("VARNHOLT_SOURCE_ROOT");
    return env ? fs::path(env) : fs::current_path() / ".." / "..";
}

// Rows per second of the server's own COPY of pg_attribute and pg_class; 0 when it failed.
double server_rows_per_second() {
    const std::string command = "'" +
                                (source_root() / "bench" / "catalog_server_copy.sh").string() +
                                "' '" + cluster_root().string() + "' bench 5";
    // The script is expected to print three numbers: attribute rows, class rows and seconds.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    double attributes = 0, classes = 0, seconds = 0;
    const int read = std::fscanf(pipe, "%lf %lf %lf", &attributes, &classes, &seconds);
    ::pclose(pipe);
    // Fewer than three numbers read means the script failed. With 60,000 attributes, 10,000
    // classes and 0.035 seconds the result is 2,000,000 rows per second; the check on seconds also
    // keeps the division off zero.
    return read == 3 && seconds > 0 ? (attributes + classes) / seconds : 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const Items& items() {
    static const Items loaded = [] {
        Items out;
        const fs::path root = cluster_root();
        for (const auto& row : tsv(root / "oracle" / "databases.tsv")) {
            // The row named "bench" gives the database OID, which also names the oracle folder
            // read next.
            if (row.size() > 1 && row[1] == "bench") out.database = std::stoul(row[0]);
        }
        const fs::path dir = root / "oracle" / std::to_string(out.database);
        std::map<std::string, std::string> kind;
        for (const auto& row : tsv(dir / "relations.tsv")) {
            // 1259 and 1249 are the fixed OIDs of pg_class and pg_attribute in PostgreSQL. The map
            // goes from a relation's file path to its kind, since heap_items.tsv names its items
            // by that path.
            if (row[0] == "1259") kind[row[6]] = "c";
            if (row[0] == "1249") kind[row[6]] = "a";
        }
        std::map<std::string, std::string> files;
        for (const auto& row : tsv(dir / "heap_items.tsv")) {
            const auto k = kind.find(row[0]);
            if (k == kind.end() || row[4] != "1") continue;
            auto& bytes = files[row[0]];
            // Each file is read whole when its first wanted item comes up, and later items are cut
            // from the copy in memory.
            if (bytes.empty()) {
                std::ifstream in(root / "data" / row[0], std::ios::binary);
                bytes.assign(std::istreambuf_iterator<char>(in), {});
            }
            // Block number times the 8192-byte page, plus the offset inside the page: block 3 with
            // offset 8000 starts at byte 32,576. The listings and the data folder must describe
            // the same state, as substr throws when the start lies past the end of the file.
            const std::size_t off = std::stoull(row[1]) * 8192 + std::stoull(row[3]);
            (k->second == "c" ? out.classes : out.attributes)
                .push_back(bytes.substr(off, std::stoull(row[5])));
        }
        return out;
    }();
    return loaded;
}

// A view into the string's own buffer, not a copy. It holds here because items() keeps the strings
// unchanged until the process ends.
const std::uint8_t* u8(const std::string& s) {
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

void BM_DecodeAndBuildCatalogRows(benchmark::State& state) {
    const Items& in = items();
    if (in.classes.size() < 10000) {
        state.SkipWithError("run bench/make_catalog_10k_cluster.sh first");
        return;
    }
    // Kept apart from the library's own timing, because the ratio to the server is worked out
    // inside this function.
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t built = 0;
        for (const std::string& t : in.classes) {
            // Adds 1 for a row that was built and 0 otherwise; passing the total to DoNotOptimize
            // keeps the compiler from dropping the work.
            built += catalog_class_row_from_tuple(in.database, u8(t), t.size()).has_value();
        }
        for (const std::string& t : in.attributes) {
            const auto decoded = decode_pg_attribute_tuple(u8(t), t.size(), 16);
            // The row is built just when the decode succeeded, so a tuple that fails to decode
            // adds 0.
            built += decoded && catalog_attribute_row_from_tuple(in.database, *decoded);
        }
        benchmark::DoNotOptimize(built);
        seconds += seconds_since(start);
    }
    // Counts the tuples gone through, whether or not a row came out of them.
    const double rows = static_cast<double>(in.classes.size() + in.attributes.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(rows));
    // Runs after the loop, so the server's time does not enter ours.
    const double server = server_rows_per_second();
    state.counters["server_rows_per_second"] = server;
    // 70,000 rows over 10 iterations in 0.35 seconds give 2,000,000 rows per second; against a
    // server at 1,000,000 the ratio is 2. A failed server run leaves the ratio at 0.
    const double ours = rows * static_cast<double>(state.iterations()) / seconds;
    state.counters["vs_server"] = server > 0 ? ours / server : 0;
}
BENCHMARK(BM_DecodeAndBuildCatalogRows)->Unit(benchmark::kMillisecond);

void BM_LoadCatalogTree(benchmark::State& state) {
    const Items& in = items();
    if (in.classes.size() < 10000) {
        state.SkipWithError("run bench/make_catalog_10k_cluster.sh first");
        return;
    }
    const fs::path folder =
        fs::temp_directory_path() / ("catalog_tree_bench_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    {
        // The store lives in an inner block so that it goes out of scope before the folder is
        // removed below.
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
            // OIDs from 16384 up belong to objects made after the cluster was set up, and relkind
            // 'r' is an ordinary table, so system catalogs, indexes and TOAST tables stay out.
            if (row && row->oid >= 16384 && row->relkind == 'r') {
                store.upsert_cat_class(in.database, row->oid, row->relnamespace, row->relname,
                                       row->relfilenode, row->relnatts, true, true, "");
            }
        }
        for (const std::string& t : in.attributes) {
            const auto decoded = decode_pg_attribute_tuple(u8(t), t.size(), 16);
            if (!decoded) continue;
            const auto row = catalog_attribute_row_from_tuple(in.database, *decoded);
            // Filtered by OID but not by kind, so columns of user indexes and TOAST tables are
            // stored as well, though no cat_class row made here points to them.
            if (row && row->attrelid >= 16384)
                store.upsert_cat_attribute(cat_attribute_row_of(*row));
        }
        // Must come before the peer runs, as another process sees committed rows only.
        exec_sql(store.connection(), "COMMIT");
        // The loader's statements for every table, for the sqlite3 CLI.
        const fs::path statements = folder / "statements.sql";
        {
            // The inner block closes this stream before the CLI reads the file.
            std::ofstream sql(statements);
            const std::string db = std::to_string(in.database);
            // Two statements for the whole database, then three for each table found in cat_class:
            // 10,000 tables make 30,002 statements.
            sql << "SELECT oid,datname,name_known,name_source,encoding,encoding_proven FROM "
                   "cat_database ORDER BY name_known DESC,datname,oid;\n"
                << "SELECT c.oid,c.relnamespace,c.relname,c.relfilenode,n.nspname,n.proof_verified,"
                   "c.relnatts,c.descriptor_verified,c.descriptor_complete,"
                   "c.descriptor_degradation_reason FROM cat_class c LEFT JOIN cat_namespace n ON "
                   "n.db_oid=c.db_oid AND n.oid=c.relnamespace WHERE c.db_oid="
                << db << " ORDER BY n.nspname,c.relname,c.oid;\n";
            StatementGuard oids;
            oids.prepare(store.connection(), "SELECT oid FROM cat_class");
            while (sqlite3_step(oids.get()) == SQLITE_ROW) {
                const std::string rel = std::to_string(sqlite3_column_int64(oids.get(), 0));
                sql << "SELECT relnamespace,reltablespace,effective_tablespace_oid,reltoastrelid,"
                       "source_identity,source_generation,materialization_generation,target_lsn,"
                       "proof_verified,proof_kind FROM cat_relation_internal WHERE database_oid="
                    << db << " AND oid=" << rel
                    << " AND relkind IN ('r','p') ORDER BY target_lsn DESC;\n"
                    << "SELECT attname,atttypid,attnum,attstattarget,attlen,atttypmod,attndims,"
                       "attcollation,attalign,attstorage,attcompression,attidentity,attgenerated,"
                       "attbyval,attnotnull,atthasmissing,attisdropped,attmissingval_hex,"
                       "missing_value_proven,metadata_verified FROM cat_attribute WHERE db_oid="
                    << db << " AND attrelid=" << rel << " AND attnum>0 ORDER BY attnum;\n"
                    << "SELECT state,reason,proof_kind,visibility_kind,expected_pages,bound_pages "
                       "FROM table_recovery_availability WHERE db_oid="
                    << db << " AND rel_oid=" << rel << ";\n";
            }
        }
        std::size_t tables = 0;
        double ours = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const auto tree = load_catalog_tree(store);
            // Taken before the tree is destroyed at the end of the pass, so freeing it is left out
            // of this figure.
            ours += seconds_since(start);
            // The store holds the one database put in above, so its tables are those of the first
            // entry.
            tables = tree.empty() ? 0 : tree[0].tables.size();
            benchmark::DoNotOptimize(tables);
        }
        ours /= static_cast<double>(state.iterations());
        double best_cli = 0;
        for (int run = 0; run < 3; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const int rc = std::system(("sqlite3 '" + (folder / "task.db").string() + "' < '" +
                                        statements.string() + "' > /dev/null")
                                           .c_str());
            const double took = seconds_since(start);
            // Keeps the fastest successful run, with 0 meaning none yet: 0.30 seconds, a failure
            // and 0.25 seconds give 0.25. Our side is the mean of its iterations, so 0.30 seconds
            // there would give a ratio of 1.2.
            if (rc == 0 && (best_cli == 0 || took < best_cli)) best_cli = took;
        }
        state.counters["tables"] = static_cast<double>(tables);
        state.counters["sqlite3_cli_seconds"] = best_cli;
        state.counters["vs_sqlite3"] = best_cli > 0 ? ours / best_cli : 0;
    }
    // The library may call this function several times while it settles on an iteration count, and
    // the folder name stays the same within a process, so removing it lets the next call start
    // with an empty store.
    fs::remove_all(folder);
}
BENCHMARK(BM_LoadCatalogTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

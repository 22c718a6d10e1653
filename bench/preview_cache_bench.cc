// The sealed preview cache's source fingerprint over a store of N cat_filenode_page rows
// (100,000 and 1,000,000), beside the sqlite3 CLI reading the same rows into sha256sum; and
// the preview databases of a selection of 1,000 small tables, in ms per table, beside the
// sqlite3 CLI writing the same files with the same statements (one process per file).
//
// Memory mode, used by preview_cache_memory.sh (one process per step, so that each peak RSS is
// its own):
//   preview_cache_bench --fill <task folder> <rows>   creates the store and its rows
//   preview_cache_bench --fingerprint <task folder>   fingerprints it, prints "peak_rss_kib <n>"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/preview_database.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

// Physical page rows, each with its own offset so the unique indexes hold.
bool fill_store(const fs::path& folder, std::int64_t rows) {
    fs::create_directories(folder);
    // The database lands at <folder>/task.db, the path that store_of, both fingerprint benchmarks
    // and --fingerprint build again by hand, so the name must change in all of them together.
    WorkStore store((folder / "task.db").string());
    if (!store.open()) return false;
    sqlite3* db = store.connection();
    // One transaction holds the whole fill; without it each INSERT would commit on its own, which
    // is far slower at 1,000,000 rows.
    if (!exec_sql(db, "BEGIN")) return false;
    // Declared after store, so an early return destroys the statement before the store whose
    // connection it was prepared on.
    StatementGuard insert;
    if (!insert.prepare(db,
                        "INSERT INTO cat_filenode_page(identity_kind,source_identity,"
                        "locator_known,system_identifier,timeline,tablespace_oid,"
                        "database_oid,relation_number,fork,block_known,"
                        "absolute_block_number,img_path,materialized_offset,score) "
                        "VALUES('physical','source-1',1,7318,1,1663,16384,?,0,1,?,"
                        "'/images/disk.img',?,?)")) {
        return false;
    }
    for (std::int64_t i = 0; i < rows; ++i) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset. Reset
        // keeps the old bindings, but the four lines below replace every one.
        sqlite3_reset(insert.get());
        // Relation and block split the row index: row 99,999 is block 99999 of relation 16385, row
        // 100,000 is block 0 of 16386, and row 250,000 is block 50000 of 16387. No pair repeats,
        // and the offset below grows with i, so it does not repeat either.
        sqlite3_bind_int64(insert.get(), 1, 16385 + i / 100000);
        sqlite3_bind_int64(insert.get(), 2, i % 100000);
        sqlite3_bind_int64(insert.get(), 3, i * 8192);
        sqlite3_bind_int64(insert.get(), 4, i % 97);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) return false;
    }
    insert.finalize_statement();
    return exec_sql(db, "COMMIT");
}

const fs::path& bench_root() {
    // The static is set up once, on the first call, and later calls return the same path. The
    // process id in the name keeps runs at the same time apart.
    static const fs::path root = [] {
        const fs::path p = fs::temp_directory_path() /
                           ("varnholt_preview_cache_bench_" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return root;
}

// Fills a store on the first request for a row count and reuses it afterwards, so the fingerprint
// benchmark and its CLI peer read the same file, and repeated calls by the benchmark library do
// not fill it again. A failed fill ends the process, as the returned path has no way to report it.
fs::path store_of(std::int64_t rows) {
    const fs::path folder = bench_root() / ("rows_" + std::to_string(rows));
    if (!fs::exists(folder / "task.db") && !fill_store(folder, rows)) {
        std::fprintf(stderr, "store fill failed\n");
        std::exit(1);
    }
    return folder;
}

void BM_SourceFingerprint(benchmark::State& state) {
    // Filling and opening happen before the loop, so neither is part of the measured time.
    WorkStore store((store_of(state.range(0)) / "task.db").string());
    if (!store.open()) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        std::string fingerprint;
        if (!store.compute_preview_source_fingerprint(fingerprint)) {
            state.SkipWithError("fingerprint failed");
            return;
        }
        // Makes the compiler treat the result as used, so the work behind it cannot be dropped.
        benchmark::DoNotOptimize(fingerprint);
    }
    // Counts rows as items, which gives a rows-per-second rate: 10 iterations at 100,000 rows
    // report 1,000,000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SourceFingerprint)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The peer: the CLI prints the same rows and sha256sum hashes the text.
void BM_Sqlite3CliSha256sum(benchmark::State& state) {
    const fs::path db = store_of(state.range(0)) / "task.db";
    // ORDER BY id fixes the row order, so the hashed text does not depend on the query plan.
    const std::string command = "sqlite3 '" + db.string() +
                                "' 'SELECT * FROM cat_filenode_page ORDER BY id' | sha256sum "
                                ">/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 | sha256sum failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The work runs in child processes, whose CPU time is not charged to this one, so the result has
// to rest on wall-clock time.
BENCHMARK(BM_Sqlite3CliSha256sum)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Preview databases of a selection of small tables -----------------------------------

constexpr int kTables = 1000;

// Derives the names and oids from i: table 0 is t0 with rel_oid 20000, table 999 is t999 with
// rel_oid 20999. The distinct table_id matters because the output file name is made from it.
TableDescriptor small_table(int i) {
    TableDescriptor d;
    d.table_id = "db_16384__rel_" + std::to_string(20000 + i);
    d.schema_name = "public";
    d.relation_name = "t" + std::to_string(i);
    d.database_oid = 16384;
    d.rel_oid = static_cast<std::uint32_t>(20000 + i);
    d.namespace_oid = 2200;
    d.expected_natts = 2;
    d.descriptor_complete = true;
    ColumnDescriptor id;
    id.name = "id";
    id.type = "int4";
    id.attnum = 1;
    // Starts as a copy of id, so a field set on id later also reaches v unless it is overridden
    // here.
    ColumnDescriptor v = id;
    v.name = "v";
    v.type = "text";
    v.attnum = 2;
    d.columns = {id, v};
    return d;
}

// The CLI peer does not call this: it writes the same five rows from its own loop and states
// row_count 5 in its script, so a change here must be made there too.
std::vector<RecoveredRow> small_rows() {
    std::vector<RecoveredRow> rows;
    for (int r = 0; r < 5; ++r)
        rows.push_back({{"id", std::to_string(r)}, {"v", "value " + std::to_string(r)}});
    return rows;
}

// Divides the wall time since start by tables and iterations: 2,000,000 us over one iteration is
// 2000 ms, or 2 ms for each of the 1000 tables. The clock is read inside, so call it right after
// the loop.
double ms_per_table(std::chrono::steady_clock::time_point start, benchmark::IterationCount n) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    return static_cast<double>(us) / 1000.0 / (kTables * static_cast<double>(n));
}

void BM_WritePreviewDatabases(benchmark::State& state) {
    const fs::path folder = bench_root() / "previews";
    fs::create_directories(folder);
    const auto rows = small_rows();
    std::vector<TableDescriptor> tables;
    for (int i = 0; i < kTables; ++i) tables.push_back(small_table(i));
    // Taken once descriptors and rows are ready, so ms_per_table covers the writes and not the
    // setup.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const TableDescriptor& d : tables) {
            if (!write_preview_database((folder / preview_file_name(d.table_id)).string(), d,
                                        rows)) {
                state.SkipWithError("write failed");
                return;
            }
        }
    }
    state.counters["ms_per_table"] = ms_per_table(start, state.iterations());
}
// One iteration already writes 1000 files; fixing the count stops the library from choosing a
// larger one.
BENCHMARK(BM_WritePreviewDatabases)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The peer: one sqlite3 CLI process per file, reading a script holding the writer's statements in
// its order, in one transaction.
void BM_Sqlite3CliWritesPreviews(benchmark::State& state) {
    const fs::path folder = bench_root() / "cli_previews";
    fs::create_directories(folder);
    std::vector<std::string> scripts;
    for (int i = 0; i < kTables; ++i) {
        const TableDescriptor d = small_table(i);
        // Double quotes make the name an SQL identifier; the text values further down take single
        // quotes.
        const std::string table = "\"" + preview_table_name(d) + "\"";
        // The literals repeat what small_table and small_rows produce: database 16384, namespace
        // 2200, two columns, five rows. They are not derived from the descriptor and must be kept
        // in step with it.
        std::string sql =
            "BEGIN;CREATE TABLE " + table +
            " (\"id\" TEXT, \"v\" TEXT);CREATE TABLE ZeDIZ_identity(database_oid "
            "INTEGER,namespace_oid INTEGER,relation_oid INTEGER,schema_name TEXT,"
            "relation_name TEXT,schema_metadata_proven INTEGER,column_count "
            "INTEGER,row_count INTEGER);INSERT INTO ZeDIZ_identity VALUES(16384,2200," +
            std::to_string(d.rel_oid) + ",'public','" + d.relation_name + "',0,2,5);";
        for (int r = 0; r < 5; ++r) {
            sql += "INSERT INTO " + table + " (\"id\", \"v\") VALUES ('" + std::to_string(r) +
                   "', 'value " + std::to_string(r) + "');";
        }
        scripts.push_back(sql + "COMMIT;");
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (int i = 0; i < kTables; ++i) {
            const fs::path file = folder / ("cli_" + std::to_string(i) + ".db");
            // CREATE TABLE would fail on a file left by an earlier pass, so each process starts
            // without one.
            fs::remove(file);
            const fs::path script = folder / "script.sql";
            // The stream is a temporary, destroyed at the end of this statement, so the script is
            // flushed and closed before the shell opens it. Opening truncates, which lets one
            // script file serve every table.
            std::ofstream(script) << scripts[static_cast<std::size_t>(i)];
            const std::string command =
                "sqlite3 '" + file.string() + "' < '" + script.string() + "'";
            if (std::system(command.c_str()) != 0) {
                state.SkipWithError("sqlite3 failed");
                return;
            }
        }
    }
    state.counters["ms_per_table"] = ms_per_table(start, state.iterations());
}
BENCHMARK(BM_Sqlite3CliWritesPreviews)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Needs argv[1], which main has checked. Returns 0 on success, 1 when the store work fails and 2
// for an unknown mode or a wrong argument count.
int memory_mode(int argc, char** argv) {
    if (std::strcmp(argv[1], "--fill") == 0 && argc == 4) {
        return fill_store(argv[2], std::atoll(argv[3])) ? 0 : 1;
    }
    if (std::strcmp(argv[1], "--fingerprint") == 0 && argc == 3) {
        WorkStore store((fs::path(argv[2]) / "task.db").string());
        std::string fingerprint;
        if (!store.open() || !store.compute_preview_source_fingerprint(fingerprint)) {
            std::fprintf(stderr, "fingerprint failed\n");
            return 1;
        }
        // ru_maxrss is the high-water mark of the whole process, in KiB on Linux, so it is read
        // after the fingerprint and also includes opening the store.
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
        return 0;
    }
    std::fprintf(stderr, "usage: --fill <task folder> <rows> | --fingerprint <task folder>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Flags starting with the 11 characters of --benchmark go to the library; another first
    // argument with two dashes selects memory mode. So --benchmark_filter=x runs benchmarks, while
    // --help prints the usage line above. Memory mode returns before bench_root is called and
    // leaves the caller's folder in place.
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 &&
        std::strncmp(argv[1], "--benchmark", 11) != 0) {
        return memory_mode(argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // If the filter ran nothing, this call creates the folder and removes it at once. The
    // error_code overload reports a failed removal without throwing.
    fs::remove_all(bench_root(), ec);
    return 0;
}

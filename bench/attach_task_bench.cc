// The verified restore an attach makes of a stored selection: a task of 1,000 previewed tables
// whose store holds 1,000,000 cat_filenode_page rows, its sealed preview cache verified and
// every preview database read back (restore_sealed_preview_cache: the source fingerprint, two
// hashes and one read of each file). Beside it the peer doing the same reading with the
// tools: sha256sum twice over the same preview files, and the sqlite3 CLI printing the rows of
// the 22 fingerprinted queries. One run each; compare the two times.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/preview_database.h"
#include "recovery/preview_page.h"
#include "tasks/preview_cache.h"
#include "tasks/task_state.h"
#include "workstore/preview_fingerprint.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

// Builds one sealed task in a temporary folder and times two ways of reading it back.
// sealed_task() writes the task store and the preview files on its first call; both benchmarks
// take their paths from that one result, and the making falls outside their timed loops. The first
// benchmark opens the store anew and restores the previews in this process, the second runs shell
// commands over the same files. A failed setup shows as ok false, and both then skip with an
// error. main removes the folder after the runs.
constexpr int kTables = 1000;
constexpr std::int64_t kPageRows = 1000000;

// Made on the first call and kept for the life of the process; the process id in the name keeps
// two runs at the same time apart. The static holds just the path, so main has to remove the
// folder itself.
const fs::path& bench_root() {
    static const fs::path root = [] {
        const fs::path p =
            fs::temp_directory_path() / ("varnholt_attach_bench_" + std::to_string(::getpid()));
        fs::create_directories(p);
        return p;
    }();
    return root;
}

// Physical page rows, each with its own offset so the unique indexes hold.
bool fill_pages(WorkStore& store) {
    sqlite3* db = store.connection();
    // One transaction holds the million inserts, as a commit per row would make the setup far
    // slower. After a false return sealed_task gives up with ok false.
    if (!exec_sql(db, "BEGIN")) return false;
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
    for (std::int64_t i = 0; i < kPageRows; ++i) {
        // SQLite refuses new bindings on a stepped statement until it is reset; on the first pass
        // the reset changes nothing.
        sqlite3_reset(insert.get());
        // Row 250,000 gets relation 16385 + 2 = 16387, block 50,000, offset 2,048,000,000 and
        // score 31. Blocks start again at 0 with the next relation while the offset keeps growing,
        // so no two rows share a relation and block, or an offset.
        sqlite3_bind_int64(insert.get(), 1, 16385 + i / 100000);
        sqlite3_bind_int64(insert.get(), 2, i % 100000);
        sqlite3_bind_int64(insert.get(), 3, i * 8192);
        sqlite3_bind_int64(insert.get(), 4, i % 97);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) return false;
    }
    insert.finalize_statement();
    return exec_sql(db, "COMMIT");
}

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
    // Copied from id, so what is set on id above carries over unless it is set again here.
    ColumnDescriptor v = id;
    v.name = "v";
    v.type = "text";
    v.attnum = 2;
    d.columns = {id, v};
    return d;
}

// A sealed selection of kTables tables of 100 rows each, made once per process.
struct SealedTask {
    fs::path folder;
    fs::path preview;
    TableMap tables;
    bool ok = false;
};

// Runs the setup once, however often the benchmarks ask. An early return hands back ok still
// false, and the callers must check it before they use the paths.
const SealedTask& sealed_task() {
    static const SealedTask task = [] {
        SealedTask t;
        t.folder = bench_root() / "task";
        t.preview = t.folder / "preview";
        fs::create_directories(t.preview);
        WorkStore store((t.folder / "task.db").string());
        if (!store.open() || !fill_pages(store)) return t;
        PreviewRows rows;
        // The keys match the column names of small_table; the same 100 rows go into each preview.
        for (int r = 0; r < 100; ++r)
            rows.push_back({{"id", std::to_string(r)}, {"v", "value " + std::to_string(r)}});
        PreviewRowsMap previews;
        std::vector<std::string> ids;
        std::string report = "{\"operation\":\"selection\",\"succeeded_table_ids\":[";
        for (int i = 0; i < kTables; ++i) {
            TableDescriptor d = small_table(i);
            if (!write_preview_database((t.preview / preview_file_name(d.table_id)).string(), d,
                                        rows)) {
                return t;
            }
            report += (i == 0 ? "\"" : ",\"") + d.table_id + "\"";
            ids.push_back(d.table_id);
            previews[d.table_id] = rows;
            // Moved last, because the file name, the report, ids and previews above still read
            // d.table_id.
            t.tables[d.table_id] = std::move(d);
        }
        report += "]}";
        // The report is stored first and the same string is then passed to the seal; if storing it
        // fails, the seal is not tried and ok stays false.
        t.ok = store.set_task_metadata("selection_batch_report_json", report) &&
               seal_preview_cache_generation(store, t.preview.string(), t.tables, previews, ids,
                                             report);
        return t;
    }();
    return task;
}

void BM_AttachRestoresSealedPreviews(benchmark::State& state) {
    const SealedTask& task = sealed_task();
    if (!task.ok) {
        state.SkipWithError("sealed task not made");
        return;
    }
    WorkStore store((task.folder / "task.db").string());
    if (!store.open()) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        // Fresh containers for each pass, so nothing restored earlier can count towards the ids
        // checked below.
        PreviewRowsMap rows;
        std::vector<std::string> ids;
        std::string reason;
        // A restore that succeeds with fewer or more than 1,000 ids counts as a failure too, since
        // its time would not stand for the whole selection.
        if (!restore_sealed_preview_cache(store, task.preview.string(), task.tables, rows, ids,
                                          reason) ||
            ids.size() != kTables) {
            state.SkipWithError(("restore failed: " + reason).c_str());
            return;
        }
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kTables);
}
// Wall time is used because the peer's work runs in child processes, which this process's own CPU
// time leaves out.
BENCHMARK(BM_AttachRestoresSealedPreviews)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// The peer: the same files hashed twice by sha256sum and the same 22 queries' rows printed by
// the sqlite3 CLI.
void BM_Sha256sumTwiceAndSqlite3Dumps(benchmark::State& state) {
    const SealedTask& task = sealed_task();
    if (!task.ok) {
        state.SkipWithError("sealed task not made");
        return;
    }
    const fs::path script = bench_root() / "queries.sql";
    {
        // The inner block closes the stream, so the whole script is on disk before sqlite3 reads
        // it.
        std::ofstream out(script);
        std::size_t count = 0;
        const char* const* queries = preview_source_fingerprint_queries(count);
        for (std::size_t i = 0; i < count; ++i) out << queries[i] << ";\n";
    }
    const std::string hash = "sha256sum '" + task.preview.string() + "'/*.db >/dev/null";
    const std::string dump = "sqlite3 '" + (task.folder / "task.db").string() + "' < '" +
                             script.string() + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(hash.c_str()) != 0 || std::system(dump.c_str()) != 0 ||
            std::system(hash.c_str()) != 0) {
            state.SkipWithError("sha256sum or sqlite3 failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kTables);
}
BENCHMARK(BM_Sha256sumTwiceAndSqlite3Dumps)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the folder can be removed after the last run. The
// error_code form keeps a failed removal from throwing.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(bench_root(), ec);
    return 0;
}

// Cost of WorkStore::open on a task.db that already holds a large page index: every open
// migrates (probes, trigger and index re-creation) and runs a full PRAGMA integrity_check,
// which reads the whole file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace {

using zediz::internal::StatementGuard;
using zediz::internal::WorkStore;
using zediz::internal::exec_sql;

// Builds (once per size) a migrated task.db with `rows` physical page rows outside any
// generation, spread over 1000 relation files as an ingest would write them.
std::string prepare_task_db(int64_t rows) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("varnholt_open_bench_" + std::to_string(rows));
    const std::filesystem::path db = dir / "task.db";
    if (std::filesystem::exists(db)) return db.string();
    std::filesystem::create_directories(dir);
    WorkStore store(db.string());
    if (!store.open()) return {};
    sqlite3* c = store.connection();
    exec_sql(c, "BEGIN IMMEDIATE;");
    StatementGuard insert;
    insert.prepare(c, "INSERT INTO cat_filenode_page(identity_kind,source_identity,locator_known,"
                      "system_identifier,timeline,tablespace_oid,database_oid,relation_number,"
                      "fork,block_known,absolute_block_number,img_path,materialized_offset,score,"
                      "content_state) VALUES('physical',?,1,0,0,1663,5,?,0,1,?,?,?,100,"
                      "'valid_pg')");
    for (int64_t i = 0; i < rows; ++i) {
        const int64_t relation = 16384 + i % 1000;
        const int64_t block = i / 1000;
        const std::string path = "/data/base/5/" + std::to_string(relation);
        zediz::internal::bind_text(insert.get(), 1, "path:" + path);
        sqlite3_bind_int64(insert.get(), 2, relation);
        sqlite3_bind_int64(insert.get(), 3, block);
        zediz::internal::bind_text(insert.get(), 4, path);
        sqlite3_bind_int64(insert.get(), 5, block * 8192);
        sqlite3_step(insert.get());
        sqlite3_reset(insert.get());
    }
    insert.finalize_statement();
    exec_sql(c, "COMMIT;");
    exec_sql(c, "PRAGMA wal_checkpoint(TRUNCATE);");
    return db.string();
}

void BM_WorkStoreOpen(benchmark::State& state) {
    const std::string path = prepare_task_db(state.range(0));
    if (path.empty()) {
        state.SkipWithError("could not build the task.db");
        return;
    }
    state.counters["file_MiB"] =
        static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
    for (auto _ : state) {
        WorkStore store(path);
        if (!store.open()) {
            state.SkipWithError("open failed");
            return;
        }
        benchmark::DoNotOptimize(store.connection());
    }
}
BENCHMARK(BM_WorkStoreOpen)->Arg(0)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

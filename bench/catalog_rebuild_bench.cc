// The catalog rebuild on the 10,000-table cluster that bench/make_catalog_10k_cluster.sh makes
// (run it first; VARNHOLT_CATALOG_10K names its folder, default bench_fixtures/catalog_10k
// under the current folder; VARNHOLT_SOURCE_ROOT the checkout, default the current folder's
// ../..), beside its peer in the same run: the server's own COPY (SELECT * FROM pg_attribute /
// pg_class) TO '/dev/null' on a restarted copy (bench/catalog_server_copy.sh).
//
// The cluster is copied and ingested whole into a fresh task once; every iteration rebuilds
// its catalog (build_catalog_from_scan, one publication each). Counters:
//   vs_server         our seconds / the server's two COPYs (aim: at most 20);
//   binds_per_table   manifest bindings (WorkStore::bind_relation_pages, counted by their
//                     statement through the connection's trace) per published table.

#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_rebuild.h"
#include "manifest/datadir_ingest.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace {

using namespace zediz::internal;
namespace fs = std::filesystem;

fs::path cluster_root() {
    const char* env = std::getenv("VARNHOLT_CATALOG_10K");
    return env ? env : "bench_fixtures/catalog_10k";
}

fs::path source_root() {
    const char* env = std::getenv("VARNHOLT_SOURCE_ROOT");
    return env ? fs::path(env) : fs::current_path() / ".." / "..";
}

// Best seconds of the server's two COPYs; 0 when it failed.
double server_seconds() {
    const std::string command = "'" +
                                (source_root() / "bench" / "catalog_server_copy.sh").string() +
                                "' '" + cluster_root().string() + "' bench 5";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    double attributes = 0, classes = 0, seconds = 0;
    const int read = std::fscanf(pipe, "%lf %lf %lf", &attributes, &classes, &seconds);
    ::pclose(pipe);
    return read == 3 ? seconds : 0;
}

// A copy of the cluster ingested into a task folder, removed at exit.
struct IngestedTask {
    fs::path folder;
    std::unique_ptr<WorkStore> store;
    bool ok = false;

    IngestedTask() {
        char pattern[] = "/tmp/varnholt_rebuild_bench_XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return;
        folder = pattern;
        std::error_code error;
        fs::copy(cluster_root() / "data", folder / "pgdata", fs::copy_options::recursive, error);
        fs::create_directories(folder / "task", error);
        if (error) return;
        store = std::make_unique<WorkStore>((folder / "task" / "task.db").string());
        ok = store->open() &&
             load_base_global_into_db(*store, {(folder / "pgdata").string()}, {}, {}) > 0;
    }
    ~IngestedTask() {
        store.reset();
        std::error_code error;
        if (!folder.empty()) fs::remove_all(folder, error);
    }
};

// Counts the manifest queries of bind_relation_pages.
int count_bindings(unsigned, void* context, void* statement, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    static const std::string kBinding = "SELECT m.id,m.source_generation,m.source_identity,";
    if (sql != nullptr && std::string(sql).rfind(kBinding, 0) == 0)
        ++*static_cast<std::int64_t*>(context);
    return 0;
}

void BM_BuildCatalogFromScan(benchmark::State& state) {
    if (!fs::exists(cluster_root() / "data")) {
        state.SkipWithError("run bench/make_catalog_10k_cluster.sh first");
        return;
    }
    static IngestedTask task;
    if (!task.ok) {
        state.SkipWithError("the cluster could not be ingested");
        return;
    }
    std::int64_t bindings = 0;
    sqlite3_trace_v2(task.store->connection(), SQLITE_TRACE_STMT, &count_bindings, &bindings);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!build_catalog_from_scan(*task.store, 16, {})) {
            state.SkipWithError("the rebuild failed");
            break;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    sqlite3_trace_v2(task.store->connection(), 0, nullptr, nullptr);
    StatementGuard tables;
    std::int64_t table_count = 0;
    if (tables.prepare(task.store->connection(), "SELECT count(*) FROM cat_class") &&
        sqlite3_step(tables.get()) == SQLITE_ROW)
        table_count = sqlite3_column_int64(tables.get(), 0);
    const double per_rebuild = state.iterations() > 0 ? seconds / state.iterations() : 0;
    const double server = server_seconds();
    state.counters["tables"] = static_cast<double>(table_count);
    state.counters["server_seconds"] = server;
    state.counters["vs_server"] = server > 0 ? per_rebuild / server : 0;
    state.counters["binds_per_table"] = table_count > 0 && state.iterations() > 0
                                            ? static_cast<double>(bindings) /
                                                  static_cast<double>(state.iterations()) /
                                                  static_cast<double>(table_count)
                                            : 0;
}
BENCHMARK(BM_BuildCatalogFromScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// The memory pair's two steps, each in a process of its own: --ingest <pgdata> <task folder>
// ingests a data directory; --rebuild <task folder> rebuilds its catalog and prints the
// seconds at each progress report and the peak RSS ("peak_rss_kib <n>").
int memory_mode(int argc, char** argv) {
    if (std::strcmp(argv[1], "--ingest") == 0 && argc == 4) {
        fs::create_directories(argv[3]);
        WorkStore store((fs::path(argv[3]) / "task.db").string());
        if (!store.open() || load_base_global_into_db(store, {argv[2]}, {}, {}) <= 0) {
            std::fprintf(stderr, "ingest failed\n");
            return 1;
        }
        return 0;
    }
    if (std::strcmp(argv[1], "--rebuild") == 0 && argc == 3) {
        WorkStore store((fs::path(argv[2]) / "task.db").string());
        const auto start = std::chrono::steady_clock::now();
        const auto since = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        double last = -1;
        const bool ok = store.open() &&
                        build_catalog_from_scan(store, 16, [&](double p, const std::string& t) {
                            if (p == last) return;
                            last = p;
                            if (p == 5 || p == 78 || p == 88 || p == 100) {
                                rusage now{};
                                getrusage(RUSAGE_SELF, &now);
                                std::printf("at %.0f %s: %.3f s, peak %ld KiB\n", p, t.c_str(),
                                            since(), now.ru_maxrss);
                            }
                        });
        if (!ok) {
            std::fprintf(stderr, "rebuild failed: %s\n", last_catalog_load_error_text().c_str());
            return 1;
        }
        std::printf("done: %.3f s\n", since());
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("peak_rss_kib %ld\n", usage.ru_maxrss);
        return 0;
    }
    std::fprintf(stderr, "usage: --ingest <pgdata> <task folder> | --rebuild <task folder>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 &&
        std::strncmp(argv[1], "--benchmark", 11) != 0)
        return memory_mode(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

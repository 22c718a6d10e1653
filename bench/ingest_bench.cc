// Ingests of a stopped PostgreSQL 16 cluster into a proven direct generation, beside a plain
// copy of the same tree. Run by hand; the ratio of the two wall times is the figure of
// interest.
//
// BM_IngestDataDirectory / BM_CopyThenSha256sum: a 2 GiB cluster (one table of random rows)
// beside `cp -r` followed by `sha256sum` of every copied file. The cluster is built once, with
// the fixture server of tools/pg16, into $VARNHOLT_INGEST_BENCH_DIR/pgdata (default
// /tmp/varnholt_ingest_bench) and reused by later runs. Each iteration works in a fresh task
// folder and removes it afterwards (untimed).
//
// BM_IngestCatalog10kBesideCopy: the 10,000-table cluster of bench/make_catalog_10k_cluster.sh
// (run it first; VARNHOLT_CATALOG_10K names its folder, default bench_fixtures/catalog_10k
// under the current folder), a catalog of many small files, beside `cp -r` of the same data
// directory, both timed in each iteration into fresh folders of one file system; the time is
// the ingest's, the counters ingest_s and copy_s the best of the iterations each and vs_copy
// their ratio (aim: at most 3).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "manifest/datadir_ingest.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;

std::string quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

fs::path bench_dir() {
    const char* dir = std::getenv("VARNHOLT_INGEST_BENCH_DIR");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/tmp/varnholt_ingest_bench");
}

fs::path source_root() { return fs::path(__FILE__).parent_path().parent_path(); }

// Builds the cluster when it is not there yet; false when that fails.
bool ensure_cluster(const fs::path& pgdata) {
    if (fs::exists(pgdata / "global" / "pg_control")) return true;
    fs::create_directories(pgdata.parent_path());
    const std::string script =
        "set -e\n"
        "bin=$(" + quote((source_root() / "tools/pg16/install.sh").string()) + " --print)\n"
        "data=" + quote(pgdata.string()) + "\n"
        "sock=$(mktemp -d /tmp/varnholt_bench_pg.XXXXXX)\n"
        "as_pg=()\n"
        "rm -rf \"$data\"\n"
        "if [[ $(id -u) -eq 0 ]]; then\n"  // the server refuses to run as root
        "  id varnholt_pg >/dev/null 2>&1 || useradd --system --no-create-home varnholt_pg\n"
        "  mkdir -p \"$data\"; chown varnholt_pg \"$sock\" \"$data\" \"$(dirname \"$data\")\"\n"
        "  as_pg=(runuser -u varnholt_pg --)\n"
        "fi\n"
        "trap '\"${as_pg[@]}\" \"$bin/pg_ctl\" -D \"$data\" -m immediate -w stop >/dev/null 2>&1 "
        "|| true; rm -rf \"$sock\"' EXIT\n"
        "\"${as_pg[@]}\" \"$bin/initdb\" -D \"$data\" -U postgres -A trust --locale=C --encoding=UTF8 "
        "--no-sync --no-instructions >/dev/null\n"
        "printf \"listen_addresses = ''\\nunix_socket_directories = '%s'\\nfsync = off\\n"
        "autovacuum = off\\nmax_wal_size = 4GB\\n\" \"$sock\" >> \"$data/postgresql.conf\"\n"
        "\"${as_pg[@]}\" \"$bin/pg_ctl\" -D \"$data\" -l \"$sock/server.log\" -w -t 120 start "
        ">/dev/null\n"
        "psql -X -q -v ON_ERROR_STOP=1 -h \"$sock\" -U postgres -d postgres -c "
        "\"create table random_rows as select g as id, md5(g::text || random()::text) as a, "
        "md5(random()::text) as b, random() as c from generate_series(1, 19800000) g\"\n"
        "\"${as_pg[@]}\" \"$bin/pg_ctl\" -D \"$data\" -m fast -w -t 300 stop >/dev/null\n"
        "trap 'rm -rf \"$sock\"' EXIT\n";
    std::cerr << "building the 2 GiB benchmark cluster in " << pgdata << " (once)\n";
    return std::system(("bash -c " + quote(script)).c_str()) == 0 &&
           fs::exists(pgdata / "global" / "pg_control");
}

void BM_IngestDataDirectory(benchmark::State& state) {
    const fs::path pgdata = bench_dir() / "pgdata";
    if (!ensure_cluster(pgdata)) {
        state.SkipWithError("benchmark cluster could not be built");
        return;
    }
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path task = bench_dir() / ("task" + std::to_string(run++));
        fs::remove_all(task);
        fs::create_directories(task);
        zediz::internal::WorkStore store((task / "task.db").string());
        if (!store.open()) {
            state.SkipWithError("work store did not open");
            return;
        }
        state.ResumeTiming();
        const std::int32_t pages =
            zediz::internal::load_base_global_into_db(store, {pgdata.string()}, {}, {});
        state.PauseTiming();
        if (pages <= 0) state.SkipWithError("ingest failed");
        state.counters["valid_pages"] = pages;
        fs::remove_all(task);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IngestDataDirectory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CopyThenSha256sum(benchmark::State& state) {
    const fs::path pgdata = bench_dir() / "pgdata";
    if (!ensure_cluster(pgdata)) {
        state.SkipWithError("benchmark cluster could not be built");
        return;
    }
    const fs::path copy = bench_dir() / "plain_copy";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(copy);
        state.ResumeTiming();
        const std::string command = "cp -r " + quote(pgdata.string()) + " " + quote(copy.string()) +
                                    " && find " + quote(copy.string()) +
                                    " -type f -print0 | xargs -0 sha256sum > /dev/null";
        if (std::system(command.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
        state.PauseTiming();
        fs::remove_all(copy);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CopyThenSha256sum)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

fs::path catalog_10k_data() {
    const char* dir = std::getenv("VARNHOLT_CATALOG_10K");
    return (dir != nullptr && *dir != '\0' ? fs::path(dir)
                                           : fs::path("bench_fixtures/catalog_10k")) /
           "data";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_IngestCatalog10kBesideCopy(benchmark::State& state) {
    const fs::path pgdata = catalog_10k_data();
    if (!fs::exists(pgdata / "global" / "pg_control")) {
        state.SkipWithError("run bench/make_catalog_10k_cluster.sh first");
        return;
    }
    // Both outputs in one folder beside the cluster, so both write one file system; each
    // replaces its own output of the iteration before (removed untimed), so both follow a
    // removal of as many files.
    const fs::path work = fs::absolute(pgdata).parent_path().parent_path() / "ingest_bench_work";
    fs::remove_all(work);
    double best_ingest = 0, best_copy = 0;
    for (auto _ : state) {
        fs::remove_all(work / "task");
        fs::create_directories(work / "task");
        double ingest = 0;
        {
            zediz::internal::WorkStore store((work / "task" / "task.db").string());
            if (!store.open()) {
                state.SkipWithError("work store did not open");
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            const std::int32_t pages =
                zediz::internal::load_base_global_into_db(store, {pgdata.string()}, {}, {});
            ingest = seconds_since(start);
            if (pages <= 0) {
                state.SkipWithError("ingest failed");
                return;
            }
        }
        fs::remove_all(work / "plain_copy");
        const std::string command =
            "cp -r " + quote(pgdata.string()) + " " + quote((work / "plain_copy").string());
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            return;
        }
        const double copy = seconds_since(start);
        best_ingest = best_ingest == 0 ? ingest : std::min(best_ingest, ingest);
        best_copy = best_copy == 0 ? copy : std::min(best_copy, copy);
        state.SetIterationTime(ingest);
    }
    fs::remove_all(work);
    state.counters["ingest_s"] = best_ingest;
    state.counters["copy_s"] = best_copy;
    state.counters["vs_copy"] = best_copy > 0 ? best_ingest / best_copy : 0;
}
BENCHMARK(BM_IngestCatalog10kBesideCopy)->Iterations(3)->Unit(benchmark::kSecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

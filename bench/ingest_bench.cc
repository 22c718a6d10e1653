// Ingest of a stopped 2 GiB PostgreSQL 16 cluster (one table of random rows) into a proven
// direct generation, beside the plain baseline of the same tree: `cp -r` followed by
// `sha256sum` of every copied file. Run by hand; the ratio of the two wall times is the
// figure of interest.
//
// The cluster is built once, with the fixture server of tools/pg16, into
// $VARNHOLT_INGEST_BENCH_DIR/pgdata (default /tmp/varnholt_ingest_bench) and reused by later
// runs. Each iteration works in a fresh task folder and removes it afterwards (untimed).

#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();

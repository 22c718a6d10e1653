// The pair task on PostgreSQL 16 relation files, each beside its peer in the same run:
//  - the whole task (seal both files, decode, preview) on one 1 GiB segment (131072 pages),
//    beside `cp` plus three `sha256sum` of the same file (the reads and the write the seal
//    must do at the least), with the ratio as a counter;
//  - tuples decoded per second over a 128 MiB source, beside the server's own
//    `COPY (... the same pages ...) TO '/dev/null'`;
//  - the task's peak resident memory on a 128 MiB and on the 1 GiB source, each measured in
//    a child process of its own; the two must be equal within 16 MiB (memory follows the
//    work, never the file's size).
// The relation is written by a throw-away server (tools/pg16/install.sh; as root it runs as
// the harness's user varnholt_pg) and copied out after a checkpoint, so nothing the server
// does later can change the source. Without a server every benchmark reports an error.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "recovery/explicit_pair.h"
#include "recovery/user_ddl.h"
#include "tasks/pair_task.h"
#include "varnholt_core.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSegmentBytes = 1ull << 30;
constexpr std::uint64_t kSmallBytes = 128ull << 20;
constexpr const char* kDdl =
    "CREATE TABLE public.t (id integer, name text, amount numeric(12,2), note text);\n";

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string first_line(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    char line[4096] = {};
    if (p == nullptr) return {};
    if (std::fgets(line, sizeof line, p) == nullptr) line[0] = 0;
    pclose(p);
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A throw-away cluster holding table t of a little over 1 GiB, and copies of its first
// segment (whole, and its first 128 MiB) in a private folder. Built once per run.
class Sources {
  public:
    static Sources& get() {
        static Sources sources;
        return sources;
    }
    bool ready() const { return ready_; }
    const std::string& segment() const { return segment_; }
    const std::string& small() const { return small_; }
    const std::string& ddl() const { return ddl_; }
    const std::string& dir() const { return dir_; }
    int psql(const std::string& sql) const {
        return run("psql -X -q -v ON_ERROR_STOP=1 -h " + quote(dir_) +
                   " -p 5432 -U postgres -d postgres -c " + quote(sql) + " >/dev/null");
    }
    ~Sources() {
        if (running_) {
            run(as_user_ + quote(bin_ + "/pg_ctl") + " -D " + quote(dir_ + "/data") +
                " -m immediate -w stop >/dev/null 2>&1");
        }
        if (!dir_.empty()) fs::remove_all(dir_);
    }

  private:
    Sources() {
        char pattern[] = "/tmp/varnholt_pair_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        dir_ = pattern;
        const auto install =
            fs::path(__FILE__).parent_path().parent_path() / "tools/pg16/install.sh";
        bin_ = first_line(quote(install.string()) + " --print");
        if (bin_.empty()) return;
        if (geteuid() == 0) {
            as_user_ = "runuser -u varnholt_pg -- ";
            if (run("chown varnholt_pg " + quote(dir_)) != 0) return;
        }
        const std::string data = dir_ + "/data";
        if (run(as_user_ + quote(bin_ + "/initdb") + " -D " + quote(data) +
                " -U postgres -A trust --locale=C --encoding=UTF8 >/dev/null 2>&1") != 0) {
            return;
        }
        std::ofstream conf(data + "/postgresql.conf", std::ios::app);
        conf << "\nlisten_addresses = ''\nunix_socket_directories = '" << dir_
             << "'\nport = 5432\nautovacuum = off\nfsync = off\nshared_buffers = 128MB\n"
                "max_wal_size = 8GB\n";
        conf.close();
        running_ = run(as_user_ + quote(bin_ + "/pg_ctl") + " -D " + quote(data) + " -l " +
                       quote(dir_ + "/server.log") + " -w -t 60 start >/dev/null 2>&1") == 0;
        if (!running_) return;
        // About 135 tuples a page: 21 million rows fill more than one 1 GiB segment.
        if (psql("create table t (id int4, name text, amount numeric(12,2), note text)") != 0 ||
            psql("insert into t select i, 'customer ' || i, ((i * 37) % 100000) / 100.0,"
                 " case when i % 10 = 0 then 'a note' else null end"
                 " from generate_series(1, 21000000) i") != 0 ||
            psql("vacuum freeze t") != 0 || psql("checkpoint") != 0) {
            return;
        }
        const std::string relative =
            first_line("psql -X -q -A -t -h " + quote(dir_) +
                       " -p 5432 -U postgres -d postgres -c \"select pg_relation_filepath('t')\"");
        const std::string file = data + "/" + relative;
        std::error_code ec;
        if (fs::file_size(file, ec) != kSegmentBytes) {
            std::fprintf(stderr, "first segment %s is not 1 GiB\n", file.c_str());
            return;
        }
        segment_ = dir_ + "/segment.heap";
        small_ = dir_ + "/small.heap";
        ddl_ = dir_ + "/t.sql";
        if (run("cp " + quote(file) + " " + quote(segment_)) != 0) return;
        if (run("head -c " + std::to_string(kSmallBytes) + " " + quote(segment_) + " > " +
                quote(small_)) != 0) {
            return;
        }
        std::ofstream(ddl_) << kDdl;
        ready_ = true;
    }

    std::string dir_;
    std::string bin_;
    std::string as_user_;
    std::string segment_;
    std::string small_;
    std::string ddl_;
    bool running_ = false;
    bool ready_ = false;
};

// One pair task through the exported interface; true when it finished.
bool run_pair_task(const std::string& work_root, const std::string& ddl, const std::string& heap) {
    if (zediz_init(work_root.c_str()) != 0) return false;
    PairParams p{};
    p.ddl_path = ddl.c_str();
    p.heap_path = heap.c_str();
    p.pg_major = 16;
    p.source_encoding = "UTF-8";
    const std::int64_t id = zediz_pair_task_create(&p);
    if (id <= 0) return false;
    std::int32_t status = zediz_task_get_status(id);
    while (status == 0 || status == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = zediz_task_get_status(id);
    }
    zediz_task_release(id);
    return status == 5;
}

// Peak resident memory of a child process that runs one pair task, in MiB; -1 on failure.
// Forked before the engine starts any thread in this process.
double child_peak_rss_mib(const std::string& heap) {
    const Sources& s = Sources::get();
    const std::string root = s.dir() + "/rss_root_" + std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) _exit(run_pair_task(root, s.ddl(), heap) ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    fs::remove_all(root);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_PairTaskPeakRss(benchmark::State& state) {
    const Sources& s = Sources::get();
    if (!s.ready()) {
        state.SkipWithError("no PostgreSQL 16 server or no 1 GiB segment");
        return;
    }
    double small = 0;
    double large = 0;
    for (auto _ : state) {
        small = child_peak_rss_mib(s.small());
        large = child_peak_rss_mib(s.segment());
    }
    if (small < 0 || large < 0) {
        state.SkipWithError("a pair task did not finish");
        return;
    }
    state.counters["rss_128MiB_MiB"] = small;
    state.counters["rss_1GiB_MiB"] = large;
    state.counters["difference_MiB"] = large - small;
    if (large - small > 16.0 || small - large > 16.0) {
        state.SkipWithError("peak memory grows with the source's size");
    }
}

void BM_PairTaskOneSegment(benchmark::State& state) {
    const Sources& s = Sources::get();
    if (!s.ready()) {
        state.SkipWithError("no PostgreSQL 16 server or no 1 GiB segment");
        return;
    }
    double task_seconds = 0;
    double peer_seconds = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string root = s.dir() + "/task_root";
        auto start = std::chrono::steady_clock::now();
        const bool ok = run_pair_task(root, s.ddl(), s.segment());
        const double task =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove_all(root);
        if (!ok) {
            state.SkipWithError("the pair task did not finish");
            return;
        }
        const std::string copy = s.dir() + "/peer.copy";
        start = std::chrono::steady_clock::now();
        const int rc =
            run("cp " + quote(s.segment()) + " " + quote(copy) + " && sha256sum " +
                quote(s.segment()) + " " + quote(s.segment()) + " " + quote(copy) + " >/dev/null");
        const double peer =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove(copy);
        if (rc != 0) {
            state.SkipWithError("cp or sha256sum failed");
            return;
        }
        state.SetIterationTime(task);
        task_seconds += task;
        peer_seconds += peer;
        ++n;
    }
    state.counters["task_s"] = task_seconds / n;
    state.counters["cp_3sha256sum_s"] = peer_seconds / n;
    state.counters["ratio"] = task_seconds / peer_seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSegmentBytes));
}

void BM_PairDecodeRows(benchmark::State& state) {
    const Sources& s = Sources::get();
    if (!s.ready()) {
        state.SkipWithError("no PostgreSQL 16 server or no 1 GiB segment");
        return;
    }
    const zediz::internal::ParsedDdl parsed = zediz::internal::parse_create_table_statements(kDdl);
    const zediz::internal::TableDescriptor d = zediz::internal::make_pair_table_descriptor(
        parsed.tables.at(0), "00000000000000000000000000000000");
    std::uint64_t decoded = 0;
    for (auto _ : state) {
        const auto result = zediz::internal::recover_explicit_pair_rows(s.small(), d, 100, {}, {});
        if (!result.ok) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        decoded = result.report.decoded_tuple_versions;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * decoded));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmallBytes));
}

void BM_ServerCopyDevNull(benchmark::State& state) {
    const Sources& s = Sources::get();
    if (!s.ready()) {
        state.SkipWithError("no PostgreSQL 16 server or no 1 GiB segment");
        return;
    }
    const std::string pages = std::to_string(kSmallBytes / 8192);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (s.psql("copy (select * from t where ctid < '(" + pages + ",0)') to '/dev/null'") != 0) {
            state.SkipWithError("copy failed");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The same pages hold the same tuples the decoder reads.
    const std::string rows = first_line(
        "psql -X -q -A -t -h " + quote(s.dir()) + " -p 5432 -U postgres -d postgres -c " +
        quote("select count(*) from t where ctid < '(" + pages + ",0)'"));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                            std::atoll(rows.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSmallBytes));
}

}  // namespace

// Peak memory first: its children fork before this process has started any engine thread.
BENCHMARK(BM_PairTaskPeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PairTaskOneSegment)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_PairDecodeRows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ServerCopyDevNull)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_MAIN();

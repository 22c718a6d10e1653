// Peak memory of reading a user definition file: a 255 MiB file of one-column CREATE TABLE
// lines (about 10 million tables) parsed the way its callers do, each in a child process of
// its own, beside the peer, a plain read of the same file into memory. A pair or a scan
// table needs exactly one table (the parse stops at the second), a catalog table only the
// definitions of its name (every statement is still checked). The counter `ratio` is each
// child's peak resident size over the plain read's (aim: at most 1.5). The file is made in
// the temporary folder, or taken from VARNHOLT_USER_DDL_BENCH_FILE. Run by hand.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "recovery/user_ddl.h"

namespace {

namespace fs = std::filesystem;
using zediz::internal::DdlParseScope;
using zediz::internal::parse_ddl_file;

constexpr std::uint64_t kFileBytes = 255ULL << 20;

struct Run {
    double peak_mib = 0;
    double seconds = 0;
    bool ok = false;
};

// The definition file: lines "create table t<n> (a int);" up to kFileBytes, removed at exit
// unless it was given.
struct DdlFile {
    std::string path;
    bool made = false;
    DdlFile() {
        if (const char* given = std::getenv("VARNHOLT_USER_DDL_BENCH_FILE")) {
            path = given;
            return;
        }
        path =
            (fs::temp_directory_path() / ("user_ddl_bench_" + std::to_string(::getpid()) + ".sql"))
                .string();
        made = true;
        std::ofstream out(path, std::ios::binary);
        std::string chunk;
        std::uint64_t written = 0;
        for (std::uint64_t n = 1;; ++n) {
            const std::string line = "create table t" + std::to_string(n) + " (a int);\n";
            if (written + line.size() > kFileBytes) break;
            written += line.size();
            chunk += line;
            if (chunk.size() > (1u << 20)) {
                out << chunk;
                chunk.clear();
            }
        }
        out << chunk;
    }
    ~DdlFile() {
        std::error_code ignored;
        if (made) fs::remove(path, ignored);
    }
};

const std::string& ddl_file() {
    static const DdlFile file;
    return file.path;
}

// Runs `work` in a child process; its peak resident size and time. The child exits 0 when
// `work` answers true.
Run in_child(const std::function<bool()>& work) {
    Run run;
    ddl_file();  // made here, once: never in a child
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) _exit(work() ? 0 : 1);
    int status = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The peer: the whole file read into one string of its size, every page touched.
const Run& plain_read() {
    static const Run run = in_child([] {
        std::ifstream in(ddl_file(), std::ios::binary);
        std::string bytes;
        bytes.resize(static_cast<std::size_t>(fs::file_size(ddl_file())));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < bytes.size(); i += 4096)
            sum += static_cast<unsigned char>(bytes[i]);
        benchmark::DoNotOptimize(sum);
        return in.gcount() == static_cast<std::streamsize>(bytes.size());
    });
    return run;
}

void report(benchmark::State& state, const Run& run) {
    if (!run.ok || !plain_read().ok) {
        state.SkipWithError("a child failed");
        return;
    }
    state.counters["peak_mib"] = run.peak_mib;
    state.counters["plain_read_mib"] = plain_read().peak_mib;
    state.counters["ratio"] = run.peak_mib / plain_read().peak_mib;
    state.counters["seconds"] = run.seconds;
    state.counters["plain_read_seconds"] = plain_read().seconds;
}

// A pair or a scan table's file: stops at the second statement, which decides.
void BM_OneTableWanted(benchmark::State& state) {
    for (auto _ : state) {
        report(state, in_child([] {
                   const auto parsed = parse_ddl_file(ddl_file(), nullptr, DdlParseScope::up_to(2));
                   return parsed.ok && parsed.tables.size() == 2;
               }));
    }
}

// A catalog table's file: every statement checked, only those named t5000000 kept.
void BM_OneNameWanted(benchmark::State& state) {
    for (auto _ : state) {
        report(state, in_child([] {
                   const auto parsed =
                       parse_ddl_file(ddl_file(), nullptr, DdlParseScope::named("t5000000"));
                   return parsed.ok && parsed.tables.size() == 1;
               }));
    }
}

BENCHMARK(BM_OneTableWanted)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OneNameWanted)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

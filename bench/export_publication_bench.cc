// Publication of an export generation of 1 GiB of SQL in 50 spooled files (stream from the
// spool into the stage, both hashes, every flush, the verification), beside its peer on the
// same files: `cp -r`, `sync` and `sha256sum`. Reports both times, their ratio, and the peak
// RSS of the publishing process, which must stay below 64 MiB plus the largest entry.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "export/export_publish.h"
#include "export/export_spool.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 50;
constexpr std::size_t kTotalBytes = std::size_t{1} << 30;
// The division rounds down to 21,474,836 bytes, so the fifty files together hold 24 bytes less
// than kTotalBytes.
constexpr std::size_t kFileBytes = kTotalBytes / kFiles;

std::string insert_lines(std::size_t bytes) {
    std::string sql = "CREATE TABLE \"public\".\"t\" (\"id\" integer, \"label\" text);\n";
    for (int i = 0; sql.size() < bytes; ++i) {
        sql += "INSERT INTO \"public\".\"t\" (\"id\", \"label\") VALUES ('" + std::to_string(i) +
               "', 'label " + std::to_string(i * 7919) + "');\n";
    }
    // Cuts the text to the exact size, which can leave the last statement incomplete; here the
    // text serves as bytes to be moved and hashed.
    sql.resize(bytes);
    return sql;
}

// On Linux ru_maxrss is in KiB and is the high-water mark of the whole process life. It never
// falls, so memory used while preparing the spool counts as well as that used by the publication.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_PublishSpooledGeneration(benchmark::State& state) {
    // The process id keeps simultaneous runs apart, and the removal clears what an earlier process
    // with the same id may have left.
    const fs::path root =
        fs::temp_directory_path() / ("zediz_export_bench_" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "task");
    WorkStore store((root / "task" / "task.db").string());
    if (!store.open()) {
        state.SkipWithError("store");
        return;
    }
    ExportIdentityRules rules;
    // Fixed answers stand in for the identity rules: exact recovery is allowed for every table and
    // none has user DDL identity, so all fifty entries are treated alike.
    rules.allows_exact_recovery = [](const TableDescriptor&) { return true; };
    rules.has_user_ddl_sql_identity = [](const TableDescriptor&) { return false; };

    double publish_seconds = 0;
    double peer_seconds = 0;
    long rss = 0;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round has its own generation name, "1_0" first, which also keeps the spool folder
        // and the peer's copy of different rounds apart.
        const std::string generation = "1_" + std::to_string(round++);
        ExportSqlSpool spool;
        std::vector<ExportTableEntry> entries;
        {
            // The inner block frees this string of about 20 MiB before the publication starts, so
            // the two do not add up in the peak. The spool and the entries are declared outside it
            // because the publication and the peer still need them.
            const std::string text = insert_lines(kFileBytes);  // the largest entry, once
            if (!spool.open(root / "task", generation)) {
                state.SkipWithError("spool");
                return;
            }
            for (int i = 0; i < kFiles; ++i) {
                ExportTableEntry e;
                e.descriptor.table_id = "db_5__rel_" + std::to_string(1000 + i);
                e.descriptor.database_oid = 5;
                e.descriptor.namespace_oid = 2200;
                e.descriptor.rel_oid = 1000 + i;
                e.spooled = spool.spool(text);
                if (!e.spooled) {
                    state.SkipWithError("spooling");
                    return;
                }
                entries.push_back(std::move(e));
            }
        }
        state.ResumeTiming();
        // The benchmark's own timer covers the publication and the peer together, so separate
        // clock readings are taken to tell them apart.
        const auto start = std::chrono::steady_clock::now();
        NativePath folder;
        std::string error;
        if (!publish_export_generation(store, root / "out", 1, generation, entries, rules, folder,
                                       nullptr, &error, nullptr)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto published = std::chrono::steady_clock::now();
        // Read before the peer is started. RUSAGE_SELF leaves out child processes, so cp and
        // sha256sum could not raise it in any case.
        rss = peak_rss_kib();
        // This must be the folder the spool created for the generation, or cp finds nothing and
        // the run ends with the peer error.
        const std::string spool_folder =
            (root / "task" / ("ZeDIZ_export_spool_" + generation)).string();
        const std::string copy = (root / ("peer_" + generation)).string();
        // The commands are chained with &&, so a failure in any of them gives a nonzero status and
        // no time is recorded for the peer.
        const std::string peer = "cp -r '" + spool_folder + "' '" + copy +
                                 "' && sync && sha256sum '" + copy + "'/* > /dev/null";
        if (std::system(peer.c_str()) != 0) {
            state.SkipWithError("peer");
            return;
        }
        const auto peered = std::chrono::steady_clock::now();
        publish_seconds += std::chrono::duration<double>(published - start).count();
        peer_seconds += std::chrono::duration<double>(peered - published).count();
        state.PauseTiming();
        fs::remove_all(copy);
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["publish_s"] = publish_seconds / round;
    state.counters["peer_s"] = peer_seconds / round;
    // A ratio above 1 means the publication took longer than the peer.
    state.counters["ratio"] = peer_seconds > 0 ? publish_seconds / peer_seconds : 0;
    state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024.0;
    // In KiB this is 65,536 + 20,971.5, about 84.5 MiB; reaching it marks the benchmark as failed.
    const double bound_kib = 64.0 * 1024 + static_cast<double>(kFileBytes) / 1024.0;
    if (static_cast<double>(rss) >= bound_kib)
        state.SkipWithError("peak RSS above 64 MiB + largest entry");
    state.SetBytesProcessed(static_cast<int64_t>(kTotalBytes) * round);
    fs::remove_all(root);
}
BENCHMARK(BM_PublishSpooledGeneration)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace zediz::internal

BENCHMARK_MAIN();

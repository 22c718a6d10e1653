// The rescue catalog search over a rescue pool of 100,000 page contents: real pages of the
// build tree's "fresh" cluster (the pg_class, pg_attribute, pg_namespace and pg_database
// pages of database 5 and global, and its other heap pages), each with its own LSN, spread
// over 64 relation sets of database 5. Beside it, sha256sum over the generation's pack files
// in the same run. The search runs in a child process whose peak RSS, less the parent's
// resident size at the fork, is reported per relation set and per page.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/s2b_catalog_candidates.h"
#include "foundation/sha256.h"
#include "pgformat/heap_page.h"
#include "s2b_bench_world.h"
#include "scan/s2b_stage.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;

// Every valid heap page of the fresh cluster's database 5 and global files.
std::vector<std::string> real_pages() {
    std::error_code ignored;
    const fs::path tree = fs::read_symlink("/proc/self/exe", ignored).parent_path().parent_path();
    const fs::path data = tree / "fixtures" / "pg16" / "fresh" / "data";
    std::vector<std::string> pages;
    for (const char* folder : {"base/5", "global"}) {
        for (const auto& e : fs::directory_iterator(data / folder, ignored)) {
            const std::string name = e.path().filename().string();
            if (!e.is_regular_file() || name.find('_') != std::string::npos) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::string page(8192, '\0');
            while (in.read(page.data(), 8192)) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(page.data());
                if (!list_normal_line_pointers(bytes, page.size()).empty()) pages.push_back(page);
            }
        }
    }
    return pages;
}

using namespace s2b_bench;

void BM_S2bCatalogSearch100kBesideSha256sum(benchmark::State& state) {
    constexpr uint32_t kContents = 100000;
    constexpr uint32_t kRelations = 64;
    const std::vector<std::string> pages = real_pages();
    if (pages.empty()) {
        state.SkipWithError("no fixture pages (build the pg16_clusters fixture)");
        return;
    }
    std::vector<Claim> claims;
    claims.reserve(kContents);
    const uint64_t base = (1ULL << 32) | 0x100000ULL;
    for (uint32_t i = 0; i < kContents; ++i) {
        claims.push_back(
            {base + 8ULL * i, i / kRelations, 16384 + i % kRelations, i % pages.size()});
    }
    World world(claims, pages, "varnholt_s2b_catalog_bench_");
    if (!run_scan_stage_s2b(*world.store, "G1", {}, {}).ok) {
        state.SkipWithError("rescue stage failed");
        return;
    }
    for (auto _ : state) {
        const auto hash_start = std::chrono::steady_clock::now();
        const std::string command = "find " + world.folder.string() +
                                    " -name '*.pack' -type f -print0 | xargs -0 -r sha256sum "
                                    ">/dev/null";
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
        const double sha256sum_seconds = seconds_since(hash_start);
        const long parent_kb = resident_kb();
        const auto start = std::chrono::steady_clock::now();
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) state.SkipWithError("pipe");
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_fds[0]);
            // The child starts with the parent's resident pages; its growth is what the
            // search itself holds at its peak.
            const long start_kb = resident_kb();
            WorkStore store(world.store->path());
            if (!store.open()) _exit(2);
            S2bCatalogCandidates out;
            std::string error;
            const bool ok = collect_s2b_catalog_candidates(store, "G1", 16, out, &error);
            if (!ok) std::fprintf(stderr, "search failed: %s\n", error.c_str());
            const long growth_kb = peak_kb() - start_kb;
            if (write(pipe_fds[1], &growth_kb, sizeof growth_kb) != sizeof growth_kb) _exit(3);
            _exit(ok && out.relation_sets_examined == kRelations ? 0 : 1);
        }
        close(pipe_fds[1]);
        long growth_kb = -1;
        if (read(pipe_fds[0], &growth_kb, sizeof growth_kb) != sizeof growth_kb) growth_kb = -1;
        close(pipe_fds[0]);
        int status = 0;
        struct rusage usage {};
        wait4(child, &status, 0, &usage);
        const double seconds = seconds_since(start);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("search failed");
        state.SetIterationTime(seconds);
        state.counters["search_s"] = seconds;
        state.counters["pages_per_s"] = kContents / seconds;
        state.counters["sha256sum_s"] = sha256sum_seconds;
        state.counters["ratio"] = seconds / sha256sum_seconds;
        state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
        state.counters["parent_rss_kb"] = static_cast<double>(parent_kb);
        state.counters["search_growth_kb"] = static_cast<double>(growth_kb);
        state.counters["growth_kb_per_relation_set"] = static_cast<double>(growth_kb) / kRelations;
    }
}
BENCHMARK(BM_S2bCatalogSearch100kBesideSha256sum)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zediz::internal

BENCHMARK_MAIN();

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
#include "scan/s2b_stage.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kSystemId = 7000000000000000001ULL;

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

std::string page_of(const std::string& base, uint64_t lsn) {
    std::string page = base;
    const uint32_t high = static_cast<uint32_t>(lsn >> 32);
    const uint32_t low = static_cast<uint32_t>(lsn);
    std::memcpy(&page[0], &high, 4);
    std::memcpy(&page[4], &low, 4);
    return page;
}

// The peak resident size of this process (VmHWM), in KiB.
long peak_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Claim {
    uint64_t lsn;
    uint32_t block;
    uint32_t rel;
    size_t page;  // index into the real pages
};

// A task folder with complete stage-1 and stage-2a generations "G1" of the given pages.
struct World {
    fs::path folder;
    std::unique_ptr<WorkStore> store;
    fs::path artifacts;

    World(const std::vector<Claim>& claims, const std::vector<std::string>& pages) {
        char pattern[] = "/tmp/varnholt_s2b_catalog_bench_XXXXXX";
        folder = mkdtemp(pattern);
        store = std::make_unique<WorkStore>((folder / "task.db").string());
        if (!store->open()) throw std::runtime_error("open");
        std::string error;
        store->lock_task_pg_identity(16, "native_create", &error);
        store->begin_scan_generation("G1");
        TaskPgIdentity identity;
        store->read_task_pg_identity(identity, &error);
        store->record_scan_generation_version("G1", identity.identity_fingerprint, &error);
        ScanSourceRow source{0, 1, "/images/disk0.img", "raw", 1ULL << 40, 0, 1ULL << 40};
        int64_t source_id = 0;
        store->insert_scan_source("G1", source, source_id);
        artifacts = folder / "scan_inventory" / "G1" / "artifacts";
        fs::create_directories(artifacts);
        const auto seal = [&](int64_t sector, const char* kind, const std::string& bytes) {
            const std::string name =
                std::string("ZeDIZ_p_0_") + std::to_string(sector) + "_" + kind[0] + ".page";
            std::ofstream(artifacts / name, std::ios::binary).write(bytes.data(), 8192);
            ScanArtifactRow row{source_id, sector,
                                kind,      "scan_inventory/G1/artifacts/" + name,
                                8192,      sha256_hex(bytes)};
            store->seal_scan_artifact("G1", row);
        };
        seal(0, "wal", std::string(8192, 'W'));
        for (size_t i = 0; i < claims.size(); ++i) {
            seal(static_cast<int64_t>(16 * (i + 1)), "relation",
                 page_of(pages[claims[i].page], claims[i].lsn));
        }
        store->finish_scan_generation("G1", "complete", "{\"known_non_pg16_wal_pages\":0}");
        std::string inventory;
        store->compute_s1_inventory_fingerprint("G1", inventory, &error);

        S2aEvidenceBundle bundle;
        WalPageEvidence wal;
        wal.artifact_id = 1;
        wal.identity_resolved = true;
        wal.system_id = kSystemId;
        wal.timeline = 1;
        wal.page_addr = 1ULL << 32;
        wal.validation_state = "accepted";
        wal.reason_token = "wal_page_valid";
        bundle.page_evidence.push_back(wal);
        std::map<std::pair<uint64_t, uint32_t>, int64_t> refs;  // (lsn, block) -> ref local id
        std::map<uint64_t, int64_t> records;
        for (size_t i = 0; i < claims.size(); ++i) {
            const Claim& c = claims[i];
            auto record = records.find(c.lsn);
            if (record == records.end()) {
                WalRecordEvidence r;
                r.local_id = static_cast<int64_t>(bundle.records.size()) + 1;
                r.island_id = 1;
                r.system_id = kSystemId;
                r.timeline = 1;
                r.start = c.lsn - 0x28;
                r.end = c.lsn;
                r.total_length = 0x28;
                r.artifact_ids = {1};
                bundle.records.push_back(r);
                record = records.emplace(c.lsn, r.local_id).first;
            }
            auto ref = refs.find({c.lsn, c.block + 1000000u * c.rel});
            if (ref == refs.end()) {
                WalBlockRefEvidence b;
                b.local_id = static_cast<int64_t>(bundle.block_refs.size()) + 1;
                b.record_id = record->second;
                b.system_id = kSystemId;
                b.timeline = 1;
                b.end = c.lsn;
                b.block_id = 0;
                b.tablespace_oid = 1663;
                b.database_oid = 5;
                b.relation_number = c.rel;
                b.block_number = c.block;
                bundle.block_refs.push_back(b);
                ref = refs.emplace(std::make_pair(c.lsn, c.block + 1000000u * c.rel), b.local_id)
                          .first;
            }
            const int64_t candidate = static_cast<int64_t>(i) + 2;
            bundle.relation_links.push_back({candidate, ref->second, c.lsn});
            bundle.rescue_evidence.push_back({candidate, c.lsn, 1, "endrecptr_match"});
        }
        bundle.islands.push_back({1, kSystemId, 1, bundle.records.front().start,
                                  bundle.records.back().end,
                                  static_cast<int32_t>(bundle.records.size())});
        std::string report = "{}";
        if (!store->publish_s2a_generation("G1", "zediz16.s2a.wal_evidence.v2", inventory, bundle,
                                           report, nullptr, &error)) {
            throw std::runtime_error("s2a " + error);
        }
    }
    ~World() {
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    World world(claims, pages);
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

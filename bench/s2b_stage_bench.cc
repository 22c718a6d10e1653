// The rescue stage over a scan generation of 100,000 relation candidates (a third of them
// repeat an earlier page, as copies on a disk do), each page a real relation page of the
// build tree's "fresh" cluster (global/1262, when built) with its LSN and a few bytes made
// distinct, each linked to one WAL block reference. Beside it, sha256sum over the same
// artifact files in the same run: the ratio says what the stage costs beyond reading and
// hashing its input once. The stage runs in a child process whose peak RSS, less the parent's
// resident size at the fork, is reported per candidate. Then the stage over relation forks
// with 1,000 and 10,000 scattered conflict blocks (two contents each), whose rows stay linear
// in the blocks.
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

#include "foundation/sha256.h"
#include "scan/s2b_stage.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kSystemId = 7000000000000000001ULL;

// Looks for the cluster two directory levels above the running executable. If the page cannot be
// read, bytes 24 onward get a fixed pattern instead: byte 24 is 24 * 31 = 744, which is 232 in one
// byte. The benchmark therefore also runs without the fixture, on made-up page bodies.
std::string template_page() {
    std::error_code ignored;
    const fs::path tree = fs::read_symlink("/proc/self/exe", ignored).parent_path().parent_path();
    const fs::path real = tree / "fixtures" / "pg16" / "fresh" / "data" / "global" / "1262";
    std::ifstream in(real, std::ios::binary);
    std::string page(8192, '\0');
    if (!in.read(page.data(), 8192)) {
        for (size_t i = 24; i < page.size(); ++i) page[i] = static_cast<char>(i * 31);
    }
    return page;
}

// Stamps a copy of the base page. The LSN goes in as two 32-bit halves, high half first, which is
// PostgreSQL's page layout, and the salt fills bytes 8,100 to 8,107. Equal LSN and salt give
// identical bytes, and a different salt gives a different content.
std::string page_of(const std::string& base, uint64_t lsn, uint64_t salt) {
    std::string page = base;
    const uint32_t high = static_cast<uint32_t>(lsn >> 32);
    const uint32_t low = static_cast<uint32_t>(lsn);
    std::memcpy(&page[0], &high, 4);
    std::memcpy(&page[4], &low, 4);
    std::memcpy(&page[8100], &salt, sizeof salt);
    return page;
}

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // The second field of statm counts pages, so it is scaled by the page size in KiB; with
    // 4,096-byte pages the factor is 4.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One relation page to build. Only lsn and salt reach the page bytes; the block number appears
// solely in the WAL block reference, so that link is what places the page in the relation.
struct Claim {
    uint64_t lsn;
    uint32_t block;
    uint64_t salt;
};

// A task folder with complete stage-1 and stage-2a generations "G1" of the given pages.
struct World {
    fs::path folder;
    std::unique_ptr<WorkStore> store;
    fs::path artifacts;

    // The steps build on each other: the identity is locked and read back before its fingerprint
    // is recorded for the generation, artifacts are sealed before the generation is finished, and
    // the inventory fingerprint is taken after that for the stage 2a publication. Claims must not
    // be empty and must bring new LSNs in rising order, because the island bounds come from the
    // first and last record.
    explicit World(const std::vector<Claim>& claims) {
        char pattern[] = "/tmp/varnholt_s2b_stage_bench_XXXXXX";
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
        const std::string base = template_page();
        // Writes the page file, then seals a row with its relative path and digest. The name
        // combines the sector with the first letter of the kind, so sector 16 of a relation
        // becomes "ZeDIZ_p_0_16_r.page"; a sector must therefore not be used twice for one kind.
        const auto seal = [&](int64_t sector, const char* kind, const std::string& bytes) {
            const std::string name =
                std::string("ZeDIZ_p_0_") + std::to_string(sector) + "_" + kind[0] + ".page";
            std::ofstream(artifacts / name, std::ios::binary).write(bytes.data(), 8192);
            ScanArtifactRow row{source_id, sector,
                                kind,      "scan_inventory/G1/artifacts/" + name,
                                8192,      sha256_hex(bytes)};
            store->seal_scan_artifact("G1", row);
        };
        // The WAL page is sealed before any relation page because the evidence below calls it
        // artifact 1 and counts the relation candidates from 2.
        seal(0, "wal", std::string(8192, 'W'));
        for (size_t i = 0; i < claims.size(); ++i) {
            // Sector 0 belongs to the WAL page, so claim i goes to sector 16 * (i + 1).
            seal(static_cast<int64_t>(16 * (i + 1)), "relation",
                 page_of(base, claims[i].lsn, claims[i].salt));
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
        // These two maps let repeated claims share their evidence: one record per LSN, and one
        // block reference per pair of LSN and block.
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
                // The record ends exactly at the claim's LSN, the value stamped into the page,
                // which is what the "endrecptr_match" evidence below states.
                r.end = c.lsn;
                r.total_length = 0x28;
                r.artifact_ids = {1};
                bundle.records.push_back(r);
                record = records.emplace(c.lsn, r.local_id).first;
            }
            // A copied page finds the reference of its original here and adds only its own link.
            // Two claims on one block with different LSNs get two references.
            auto ref = refs.find({c.lsn, c.block});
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
                b.relation_number = 16384;
                b.block_number = c.block;
                bundle.block_refs.push_back(b);
                ref = refs.emplace(std::make_pair(c.lsn, c.block), b.local_id).first;
            }
            // Id 1 is the WAL page, so claim 0 is candidate 2.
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
        // Releases the store before its folder is deleted underneath it.
        store.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct StageRun {
    double seconds = 0;
    long peak_kb = -1;             // -1: the stage failed
    double phases[3] = {0, 0, 0};  // up to the first report, the candidate loop, the rest
};

// Runs the stage in a child; its peak RSS comes from wait4, its phase times through a pipe.
StageRun stage_in_child(World& world) {
    StageRun run;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return run;
    // Taken before the fork, so the total also covers process start, opening the store and exit.
    // The three phases cover only the stage call and can add up to less.
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // Opens its own connection by path, since an SQLite connection must not be used across a
        // fork.
        WorkStore store(world.store->path());
        if (!store.open()) _exit(2);
        double marks[2] = {0, 0};
        const auto begin = std::chrono::steady_clock::now();
        // Matches two exact percentages, so the phase split depends on the stage reporting
        // precisely 0 and 35. A percentage that is not reported leaves its mark at 0.
        ProgressCallback progress = [&](double percentage, const char*) {
            if (percentage == 0.0) marks[0] = seconds_since(begin);
            if (percentage == 35.0) marks[1] = seconds_since(begin);
        };
        const S2bRescueResult r = run_scan_stage_s2b(store, "G1", progress, {});
        // With marks at 2 s and 7 s and the stage returning at 9 s, the phases are 2, 5 and 2
        // seconds.
        const double phases[3] = {marks[0], marks[1] - marks[0], seconds_since(begin) - marks[1]};
        if (write(pipe_fds[1], phases, sizeof phases) != static_cast<ssize_t>(sizeof phases))
            _exit(3);
        if (!r.ok) std::fprintf(stderr, "stage failed: %s\n", r.error.c_str());
        // Leaves through _exit instead of returning. A return would unwind into the caller and run
        // the destructor of the child's copy of World, deleting the folder that the parent still
        // uses.
        _exit(r.ok ? 0 : 1);
    }
    // The parent must drop its write end first. Otherwise a child that dies without writing would
    // leave the read below waiting for an end of file that cannot come.
    close(pipe_fds[1]);
    if (read(pipe_fds[0], run.phases, sizeof run.phases) !=
        static_cast<ssize_t>(sizeof run.phases)) {
        run.phases[0] = run.phases[1] = run.phases[2] = 0;
    }
    close(pipe_fds[0]);
    int status = 0;
    struct rusage usage {};
    // Reaps this one child and returns its own usage; on Linux ru_maxrss is in KiB.
    wait4(child, &status, 0, &usage);
    run.seconds = seconds_since(start);
    // A nonzero exit code or death by a signal leaves peak_kb at -1.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) run.peak_kb = usage.ru_maxrss;
    return run;
}

void BM_S2bStage100kBesideSha256sum(benchmark::State& state) {
    constexpr uint32_t kCandidates = 100000;
    std::vector<Claim> claims;
    claims.reserve(kCandidates);
    const uint64_t base = (1ULL << 32) | 0x100000ULL;
    for (uint32_t i = 0; i < kCandidates; ++i) {
        // Every third candidate repeats the page two before it (same bytes, same LSN).
        if (i % 3 == 2) {
            // Claim 2 repeats claim 0 and claim 5 repeats claim 3. The source index is always a
            // multiple of three, so it is never itself a repeat. That makes 33,333 copies and
            // 66,667 distinct pages.
            claims.push_back(claims[i - 2]);
        } else {
            claims.push_back({base + 8ULL * i, i, i});
        }
    }
    World world(claims);
    for (auto _ : state) {
        const auto hash_start = std::chrono::steady_clock::now();
        // Null-separated names let xargs spread the 100,001 files over as many sha256sum calls as
        // needed. The pass runs before the stage, so both read files that are likely to be in the
        // page cache.
        const std::string command =
            "find " + world.artifacts.string() + " -type f -print0 | xargs -0 sha256sum >/dev/null";
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
        const double sha256sum_seconds = seconds_since(hash_start);
        // Measured just before the fork because the child starts with the parent's resident pages,
        // which would otherwise count as memory used by the stage.
        const long parent_kb = resident_kb();
        const StageRun run = stage_in_child(world);
        const double stage_seconds = run.seconds;
        const long peak_kb = run.peak_kb;
        if (peak_kb < 0) state.SkipWithError("stage failed");
        state.counters["proofs_s"] = run.phases[0];
        state.counters["loop_s"] = run.phases[1];
        state.counters["publish_audit_s"] = run.phases[2];
        // Reports the stage time alone as the iteration time; the sha256sum pass stays outside it.
        state.SetIterationTime(stage_seconds);
        state.counters["stage_s"] = stage_seconds;
        state.counters["sha256sum_s"] = sha256sum_seconds;
        state.counters["ratio"] = stage_seconds / sha256sum_seconds;
        state.counters["peak_rss_kb"] = static_cast<double>(peak_kb);
        // Growth in KiB is turned into bytes and shared out: 200,000 KiB over 100,000 candidates
        // is 2,048 bytes each.
        state.counters["rss_bytes_per_candidate"] =
            static_cast<double>(peak_kb - parent_kb) * 1024.0 / static_cast<double>(kCandidates);
    }
}
BENCHMARK(BM_S2bStage100kBesideSha256sum)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_S2bStageScatteredConflicts(benchmark::State& state) {
    const uint32_t blocks = static_cast<uint32_t>(state.range(0));
    std::vector<Claim> claims;
    const uint64_t base = (1ULL << 32) | 0x100000ULL;
    for (uint32_t i = 0; i < blocks; ++i) {
        // Each block gets two claims that differ in LSN and salt, and blocks are seven apart so
        // that no two conflicts touch. For i = 1 both claims name block 7, at base + 16 with salt
        // 2 and at base + 24 with salt 3.
        claims.push_back({base + 16ULL * i, 7 * i, 2ULL * i});
        claims.push_back({base + 16ULL * i + 8, 7 * i, 2ULL * i + 1});
    }
    World world(claims);
    for (auto _ : state) {
        const StageRun run = stage_in_child(world);
        if (run.peak_kb < 0) state.SkipWithError("stage failed");
        state.SetIterationTime(run.seconds);
        state.counters["publish_audit_s"] = run.phases[2];
        sqlite3_stmt* count = nullptr;
        // Reads through the parent's own connection once the child has exited, so it sees the rows
        // that the child committed.
        sqlite3_prepare_v2(world.store->connection(),
                           "SELECT COUNT(*) FROM scan_s2b_v2_missing_range", -1, &count, nullptr);
        sqlite3_step(count);
        state.counters["missing_ranges"] = static_cast<double>(sqlite3_column_int64(count, 0));
        sqlite3_finalize(count);
        // A similar value at 1,000 and 10,000 blocks shows that the range rows grow linearly.
        state.counters["ranges_per_block"] = state.counters["missing_ranges"] / blocks;
    }
}
BENCHMARK(BM_S2bStageScatteredConflicts)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zediz::internal

BENCHMARK_MAIN();

// A rescue branch decoded by recover_s2b_branch_rows beside the pairing road over the same
// pages: N real heap pages of the build tree's scan_source cluster (heap_rows, each copy with
// its own LSN, one WAL claim per block of one relation) published as a rescue generation, and
// the same pages written back to back as one heap file for recover_explicit_pair_rows. Both
// keep 100 rows (the preview's cap), so what they hold beyond that is the road itself. Each
// run is a child process whose peak RSS, less its resident size at the fork, is reported; the
// growth must not depend on N (compare the 16,384- and 131,072-page runs).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "recovery/explicit_pair.h"
#include "recovery/user_ddl.h"
#include "scan/s2b_stage.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_state.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
// One identity shared by the WAL page, records, block references and island built below, so that
// they all describe the same cluster.
constexpr uint64_t kSystemId = 7000000000000000001ULL;

// Goes two levels up from the running binary, so <tree>/bench/<binary> gives <tree>. If the link
// cannot be read the result is an empty path, and the fixture is then looked for relative to the
// working directory.
fs::path build_tree() {
    std::error_code ignored;
    return fs::read_symlink("/proc/self/exe", ignored).parent_path().parent_path();
}

// The pages of heap_rows in the scan_source cluster (its file from the oracle).
std::vector<std::string> heap_rows_pages() {
    const fs::path cluster = build_tree() / "fixtures" / "pg16" / "scan_source";
    std::ifstream relations(cluster / "oracle" / "16384" / "relations.tsv");
    std::string file;
    for (std::string line; std::getline(relations, line);) {
        std::vector<std::string> f;
        // Splits at tabs and keeps empty fields, so the column numbers used below stay fixed: "a",
        // tab, tab, "b" gives three fields. At the last field no tab is found, and substr takes
        // the rest of the line.
        for (size_t at = 0;;) {
            const size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // Needs seven columns before the seventh, the file's path under the data folder, may be
        // read. If several lines match, the last one wins.
        if (f.size() >= 7 && f[1] == "public" && f[2] == "heap_rows") file = f[6];
    }
    std::vector<std::string> pages;
    if (file.empty()) return pages;
    std::ifstream in(cluster / "data" / file, std::ios::binary);
    // One buffer is reused, and push_back copies it. A tail shorter than 8192 bytes fails the read
    // and is left out.
    std::string page(8192, '\0');
    while (in.read(page.data(), 8192)) pages.push_back(page);
    return pages;
}

// Stamps the LSN into the page header, high 32 bits first and then the low 32 bits. The benchmark
// reuses a few real pages many times over, so this stamp is what makes copies of the same base
// page differ.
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

// The second number in statm is the resident size in memory pages; multiplying by the page size in
// KiB gives the same unit as peak_kb, so the two can be subtracted.
long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Places one page copy: the LSN is stamped into the page and repeated as the end of its WAL
// record, while block and relation are stated by the block reference alone.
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
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/varnholt_s2b_branch_bench_XXXXXX";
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
        // Sealed before the relation pages because the evidence below calls it artifact 1. Its
        // bytes are mere filler: nothing here parses them, and the accepted verdict is set by
        // hand.
        seal(0, "wal", std::string(8192, 'W'));
        for (size_t i = 0; i < claims.size(); ++i) {
            seal(static_cast<int64_t>(16 * (i + 1)), "relation",
                 page_of(pages[claims[i].page], claims[i].lsn));
        }
        store->finish_scan_generation("G1", "complete", "{\"known_non_pg16_wal_pages\":0}");
        std::string inventory;
        // Taken after the generation is finished, when no more artifacts are added, and handed to
        // the publish call below with the evidence.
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
            // Claims with the same LSN share one WAL record, and those that also agree on block
            // and relation share one block reference. Each claim still gets its own relation link.
            auto record = records.find(c.lsn);
            if (record == records.end()) {
                WalRecordEvidence r;
                r.local_id = static_cast<int64_t>(bundle.records.size()) + 1;
                r.island_id = 1;
                r.system_id = kSystemId;
                r.timeline = 1;
                // The page LSN is the end of the record, so the start is found by going back its
                // 0x28 bytes: an end of 0x100100000 gives a start of 0x1000FFFD8.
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
            // Relation pages were sealed in claim order after the WAL page, so claim 0 is artifact
            // 2. Changing the sealing order would attach the evidence to the wrong pages.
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

// Runs `body` in a child process; its seconds and its peak RSS growth in KiB.
bool in_child(const std::function<bool()>& body, double& seconds, long& growth_kb) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    // The clock starts before the fork and is read after waitpid, so the seconds include starting
    // the child and its exit as well as the body.
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // What the child inherits from the parent, such as the loaded fixture pages, is already
        // resident here and is subtracted, so it is not charged to the body.
        const long start_kb = resident_kb();
        const bool ok = body();
        const long growth = peak_kb() - start_kb;
        if (write(pipe_fds[1], &growth, sizeof growth) != sizeof growth) _exit(3);
        // _exit ends the child without returning to the caller, where World's destructor would
        // delete the folder the parent still uses. It also skips exit handlers and the flushing of
        // inherited stdio buffers.
        _exit(ok ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read below
    // return end of file, recorded as -1, instead of blocking forever.
    close(pipe_fds[1]);
    if (read(pipe_fds[0], &growth_kb, sizeof growth_kb) != sizeof growth_kb) growth_kb = -1;
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    seconds = seconds_since(start);
    // A child killed by a signal counts as failed, as do exit code 1 from the body and 3 from the
    // pipe write.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_S2bBranchBesidePairRoad(benchmark::State& state) {
    const uint32_t count = static_cast<uint32_t>(state.range(0));
    const std::vector<std::string> pages = heap_rows_pages();
    if (pages.empty()) {
        state.SkipWithError("no heap_rows pages (build the pg16_clusters fixture)");
        return;
    }
    std::vector<Claim> claims;
    claims.reserve(count);
    // Claim i gets this base plus 8 * i, so LSNs ascend and are distinct: claim 3 has 0x100100018.
    // Block numbers equal i, so no two claims compete for a block.
    const uint64_t base = (1ULL << 32) | 0x100000ULL;
    for (uint32_t i = 0; i < count; ++i)
        claims.push_back({base + 8ULL * i, i, 16384, i % pages.size()});
    World world(claims, pages);
    if (!run_scan_stage_s2b(*world.store, "G1", {}, {}).ok) {
        state.SkipWithError("rescue stage failed");
        return;
    }
    world.store->set_task_metadata("scan_active_generation", "G1");
    std::vector<S2bRelationSetRow> sets;
    std::vector<S2bBranchRow> branches;
    std::string error;
    world.store->page_s2b_relation_sets("G1", 0, 16, sets, &error);
    std::string table_id;
    for (const S2bRelationSetRow& set : sets) {
        branches.clear();
        world.store->list_s2b_branches(set.id, branches, &error);
        // The table id joins the relation set and the branch, so both must come from the same pass
        // of the loop. Should several branches qualify, the last one is kept.
        for (const S2bBranchRow& b : branches)
            if (b.kind == "confirmed_candidate_base") table_id = make_s2b_table_id(set.id, b.id);
    }
    if (table_id.empty()) {
        state.SkipWithError("no confirmed branch");
        return;
    }
    const ParsedDdl ddl =
        parse_create_table_statements("create table heap_rows (id int4, v text, w int4);");
    TableDescriptor branch_base;
    branch_base.table_id = table_id;
    const TableDescriptor branch =
        apply_user_ddl_to_s2b_branch_descriptor(ddl.tables.front(), branch_base);
    // Copied from the branch descriptor so that both roads decode the same columns; only the
    // mapping source differs.
    TableDescriptor pair = branch;
    pair.relation_mapping_source = "user_explicit_pair";
    const fs::path heap = world.folder / "pages.heap";
    {
        // Claims are written in block order, so block i lies at offset 8192 * i, with the same LSN
        // stamp as the sealed copy. The enclosing braces close the stream before a child reads the
        // file.
        std::ofstream out(heap, std::ios::binary);
        for (const Claim& c : claims) out.write(page_of(pages[c.page], c.lsn).data(), 8192);
    }
    for (auto _ : state) {
        double branch_s = 0, pair_s = 0;
        long branch_kb = -1, pair_kb = -1;
        const bool branch_ok = in_child(
            [&] {
                // The child opens its own store because an SQLite connection must not be carried
                // across a fork.
                TaskState task;
                task.store = std::make_unique<WorkStore>(world.store->path());
                if (!task.store->open()) return false;
                // The cap of 100 limits the rows kept, not the pages read: requiring valid_pages
                // to equal count rejects a run that stopped early and would look too fast.
                const PairRowsResult r = recover_s2b_branch_rows(task, branch, 100, {});
                return r.ok && r.report.valid_pages == count;
            },
            branch_s, branch_kb);
        // Starts after the first child has been waited for, so the two roads do not compete for
        // processor or disk.
        const bool pair_ok = in_child(
            [&] {
                const PairRowsResult r =
                    recover_explicit_pair_rows(heap.string(), pair, 100, {}, {});
                return r.ok && r.report.valid_pages == count;
            },
            pair_s, pair_kb);
        if (!branch_ok || !pair_ok) state.SkipWithError("a road failed");
        // The benchmark's own time is that of the branch road alone; the pairing road appears in
        // the counters. A ratio of 1.25 means the branch took a quarter longer.
        state.SetIterationTime(branch_s);
        state.counters["branch_s"] = branch_s;
        state.counters["pair_s"] = pair_s;
        state.counters["ratio"] = branch_s / pair_s;
        state.counters["branch_growth_kb"] = static_cast<double>(branch_kb);
        state.counters["pair_growth_kb"] = static_cast<double>(pair_kb);
        state.counters["pages_per_s"] = count / branch_s;
    }
}
// The two sizes are 128 MiB and 1 GiB of pages, a factor of eight, so growth that follows the page
// count would stand out. Manual time is used because the setup and the pairing road must stay out
// of the result.
BENCHMARK(BM_S2bBranchBesidePairRoad)
    ->Arg(16384)
    ->Arg(131072)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zediz::internal

BENCHMARK_MAIN();

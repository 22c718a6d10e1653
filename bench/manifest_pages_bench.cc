// Page rows of one full relation segment (1 GiB, 131072 pages): insert_filenode_pages for
// every block, one statement per page as the ingests write them, then every page read back
// through a lease. Reports pages per second. Run by hand; it writes 2 GiB under the temp
// folder (source and proven copy) and removes them.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "manifest/filenode_page_record.h"
#include "manifest/immutable_copy.h"
#include "manifest/relation_manifest.h"
#include "workstore/work_store.h"

namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

// 131072 pages of 8192 bytes make exactly 1073741824 bytes. File size, page rows and the reported
// rates all depend on this count.
constexpr std::int64_t kPages = 131072;

// An empty PostgreSQL 16 heap page: header only, lower 24, upper and special 8192.
std::string empty_heap_page(std::uint32_t block) {
    // Starts from zeros, so header fields not written below, such as the checksum and the flags,
    // stay 0.
    std::string page(8192, '\0');
    // The last value packs page size and layout version into one field: 8192 + 4 = 8196.
    const std::uint16_t lower = 24, upper = 8192, special = 8192, version = 8196;
    // Offset 4 is the low half of the LSN; the high half stays 0. Block 7 thus gets LSN 0/7, and
    // no two pages of the file are identical.
    std::memcpy(&page[4], &block, 4);  // a distinct LSN per page
    std::memcpy(&page[12], &lower, 2);
    std::memcpy(&page[14], &upper, 2);
    std::memcpy(&page[16], &special, 2);
    std::memcpy(&page[18], &version, 2);
    return page;
}

// Prepares a segment up to its manifest entry and stops there. Page rows and the seal are left to
// the benchmarks, which insert and time them in different ways.
struct Segment {
    fs::path root;
    std::unique_ptr<WorkStore> store;
    RelationFileManifestEntry entry;
    std::int64_t manifest_id = 0;

    Segment() {
        root = fs::temp_directory_path() / ("manifest_pages_bench_" + std::to_string(::getpid()));
        fs::create_directories(root / "src" / "base" / "5");
        fs::create_directories(root / "task");
        {
            // The stream has to be closed by the end of this block, or the copy below could miss
            // bytes still held in its buffer.
            std::ofstream out(root / "src/base/5/16384", std::ios::binary);
            for (std::int64_t b = 0; b < kPages; ++b)
                out << empty_heap_page(static_cast<std::uint32_t>(b));
        }
        store = std::make_unique<WorkStore>((root / "task" / "task.db").string());
        if (!store->open()) throw std::runtime_error("open");
        const std::string generation = "ZeDIZ.fragment.1.0";
        // The entry and its page rows carry this same string, and the seal is asked for by it
        // together with the generation, so all of them must agree.
        const std::string source = "fragment:" + (root / "src/base").string() + "#bench";
        if (!store->insert_manifest_generation(generation, source, "", "", "", 8192, 131072, 0, 0,
                                               0, 0, 0, 0, 0, "base_fragment")) {
            throw std::runtime_error("generation");
        }
        NativeFileIdentity src, copy;
        std::string digest;
        // Fills the source identity first, since the copy step takes it as input; the digest and
        // the copy's identity then go into the entry.
        if (!native_identity_of_path(root / "src/base/5/16384", src) ||
            !make_immutable_copy(root / "src/base/5/16384",
                                 root / "task" / generation / "base/5/16384", src, digest, copy)) {
            throw std::runtime_error("copy");
        }
        entry.proof_kind = "direct_file";
        entry.source_generation = entry.materialization_generation = generation;
        entry.source_identity = source;
        entry.inode_identity = copy.identity_text;
        entry.tablespace_oid = 1663;
        entry.database_oid = 5;
        entry.relation_number = 16384;
        entry.relative_path = "base/5/16384";
        entry.file_size = kPages * 8192;
        entry.expected_pages = kPages;
        entry.checksum_ok = entry.mapping_complete = entry.source_snapshot_stable =
            entry.full_read_complete = true;
        entry.content_sha256 = digest;
        entry.materialization_status = "materialized_complete";
        if (!store->insert_relation_manifest_entry(entry)) throw std::runtime_error("entry");
    }
    ~Segment() {
        // The database must be closed before its folder is deleted.
        store.reset();
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing
        // out of the destructor.
        fs::remove_all(root, ec);
    }

    // Builds the row for one block without touching the store. Identity and generation come from
    // the entry, so a row cannot drift from the entry it belongs to; block 2 gets offset 16384.
    FilenodePageRecord row(std::int64_t block) const {
        FilenodePageRecord r;
        r.source_identity = entry.source_identity;
        r.source_generation = r.materialization_generation = entry.source_generation;
        r.locator_known = r.block_known = true;
        r.tablespace_oid = 1663;
        r.database_oid = 5;
        r.relation_number = 16384;
        r.absolute_block_number = block;
        // Must resolve to the file the constructor copied to, which lies under the task folder,
        // then the generation, then the relative path.
        r.img_path =
            (fs::path(store->task_folder()) / entry.source_generation / entry.relative_path)
                .string();
        r.materialized_offset = block * 8192;
        r.score = 100;
        return r;
    }
};

void BM_InsertFilenodePagesOfAFullSegment(benchmark::State& state) {
    for (auto _ : state) {
        // Writing and copying 1 GiB is setup, so the clock stands still until the segment is
        // ready.
        state.PauseTiming();
        Segment segment;
        state.ResumeTiming();
        for (std::int64_t b = 0; b < kPages; ++b) {
            // Building the row is inside the timed part too, along with the insert itself.
            if (!segment.store->insert_filenode_pages(segment.row(b))) {
                state.SkipWithError("insert refused");
                break;
            }
        }
        // Sealing is kept out of the insert figure; the seal has its own counter in the last
        // benchmark.
        state.PauseTiming();
        if (!segment.store->seal_manifest_generation(segment.entry.source_generation,
                                                     segment.entry.source_identity)) {
            state.SkipWithError("seal refused");
        }
        state.ResumeTiming();
    }
    // The rate divides all inserted pages by the measured time: one iteration of 4 seconds would
    // show 32768 pages per second.
    state.counters["pages_per_s"] = benchmark::Counter(
        static_cast<double>(kPages) * state.iterations(), benchmark::Counter::kIsRate);
}
// One fixed iteration, because each one builds a new segment on disk. Real time is used so that
// waiting for the disk counts, which CPU time would leave out.
BENCHMARK(BM_InsertFilenodePagesOfAFullSegment)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// For comparison only (the ingests commit each row on its own): the same rows inside one
// transaction, which shows how much of the cost above is the per-row commit.
void BM_InsertFilenodePagesInOneTransaction(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Segment segment;
        state.ResumeTiming();
        // Sent over the store's own connection, because a SQLite transaction covers only
        // statements made on the connection that began it. IMMEDIATE takes the write lock here
        // rather than at the first insert.
        sqlite3_exec(segment.store->connection(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (std::int64_t b = 0; b < kPages; ++b) {
            if (!segment.store->insert_filenode_pages(segment.row(b))) {
                state.SkipWithError("insert refused");
                break;
            }
        }
        // The commit stays inside the timed part, so the single large commit is weighed against
        // the many small ones above.
        sqlite3_exec(segment.store->connection(), "COMMIT", nullptr, nullptr, nullptr);
    }
    state.counters["pages_per_s"] = benchmark::Counter(
        static_cast<double>(kPages) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertFilenodePagesInOneTransaction)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Works in three phases: inserts that are not reported, a seal timed by hand, then the benchmark
// loop with the lease and the reads. The seal must come before the lease is opened.
void BM_SealAndReadEveryPageThroughALease(benchmark::State& state) {
    Segment segment;
    for (std::int64_t b = 0; b < kPages; ++b) {
        if (!segment.store->insert_filenode_pages(segment.row(b))) {
            state.SkipWithError("insert refused");
            return;
        }
    }
    // The library's clock runs only in the loop below, so the seal needs its own; a steady clock
    // is not moved by changes to the system time.
    const auto seal_start = std::chrono::steady_clock::now();
    if (!segment.store->seal_manifest_generation(segment.entry.source_generation,
                                                 segment.entry.source_identity)) {
        state.SkipWithError("seal refused");
        return;
    }
    const double seal_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - seal_start).count();
    // Relies on the segment's only entry having the first id in its new database.
    const std::int64_t id = 1;
    std::vector<std::uint8_t> page;
    for (auto _ : state) {
        // Opened inside the loop, so the grant is part of the measured time and lowers the pages
        // per second accordingly.
        auto lease = segment.store->open_relation_file_lease(id, nullptr, {}, {});
        if (!lease) {
            state.SkipWithError("lease refused");
            return;
        }
        for (std::int64_t b = 0; b < kPages; ++b) {
            // Reads in block order through one reused buffer. The last block, 131071, starts at
            // 1073733632 and ends exactly at the end of the file.
            if (!lease->read_at(b * 8192, 8192, page, nullptr)) {
                state.SkipWithError("read failed");
                return;
            }
        }
    }
    state.counters["pages_per_s"] = benchmark::Counter(
        static_cast<double>(kPages) * state.iterations(), benchmark::Counter::kIsRate);
    // A plain value in seconds, not a rate, so the library does not divide it by the loop's time.
    state.counters["seal_s"] = seal_seconds;
}
BENCHMARK(BM_SealAndReadEveryPageThroughALease)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Status reads on a real cluster copy whose checkpoint was moved so that three patterned
// segments (the last one short) are retained: every answer equals the pattern across many
// pages, each answer is one read through the segment's lease, ids past the end of a short
// segment are refused at every read, and a copy or a generation row changed after a first read
// makes the next read of that same page fail with the lease's token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "manifest/datadir_ingest.h"
#include "manifest/verified_file.h"
#include "support/moved_checkpoint_fixtures.h"
#include "workstore/store_cache_drops.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

constexpr std::uint32_t kIdsPerPage = 32768;
constexpr std::uint32_t kSegment1 = 0x00100000u;
constexpr std::uint32_t kSegment3 = 0x00300000u;
// Segment 3 holds three pages (pg_xact grows by whole pages); the checkpoint's next id lies in
// its fourth page, 1000 ids in, so the ids before it in that page are retained but past the
// file's end.
constexpr std::size_t kShortSegmentSize = 3 * 8192;
constexpr std::uint32_t kFourthPageOfSegment3 = kSegment3 + 3 * kIdsPerPage;
constexpr std::uint64_t kNextFullXid = kFourthPageOfSegment3 + 1000;

std::unique_ptr<MovedCheckpointCopy> patterned_copy() {
    return ingest_with_moved_checkpoint("tuple_visibility_direct", kNextFullXid, 3,
                                        {{"0001", patterned_xact_segment(1, 262144)},
                                         {"0002", patterned_xact_segment(2, 262144)},
                                         {"0003", patterned_xact_segment(3, kShortSegmentSize)}});
}

// The status as a number, or the refusal token.
std::string answer(const CatalogVisibilitySnapshot& snapshot, std::uint32_t xid) {
    XactStatus status = XactStatus::in_progress;
    std::string error;
    if (!snapshot.read_xact_status(xid, status, &error)) return error;
    return std::to_string(static_cast<unsigned>(status));
}

std::string expected(std::uint32_t xid) { return std::to_string(patterned_xact_status(xid)); }

class PatternedSnapshot : public ::testing::Test {
  public:
    void SetUp() override {
        copy = patterned_copy();
        ASSERT_GT(copy->ingest_result, 0);
        std::string error;
        snapshot = build_catalog_visibility_snapshot(*copy->task.store, &error);
        ASSERT_TRUE(snapshot) << error;
        // Lease every segment first, so that the counts below are status reads only; segment
        // 0 is the cluster's own (initdb's ids are committed).
        ASSERT_EQ(answer(*snapshot, 3), "1");
        for (std::uint32_t segment = 1; segment <= 3; ++segment)
            ASSERT_EQ(answer(*snapshot, segment << 20), expected(segment << 20));
    }
    std::uint64_t lease_reads() const {
        return copy->task.store->verified_lease_counters().reads.load();
    }
    // The task's copy of pg_xact segment `segment`, which the snapshot's lease reads.
    fs::path segment_copy(std::uint32_t segment) const {
        return copy->task.folder / snapshot->proof.generation / snapshot->xact_segments.at(segment);
    }
    fs::path task_db() const { return copy->task.folder / "task.db"; }

    std::unique_ptr<MovedCheckpointCopy> copy;
    CatalogVisibilitySnapshotHandle snapshot;
};

TEST_F(PatternedSnapshot, EveryAnswerIsThePatternAndEachIsOneReadThroughTheLease) {
    struct Pass {
        const char* what;
        std::vector<std::uint32_t> pages;  // global page numbers (xid >> 15), in read order
        std::vector<std::uint32_t> ids_in_page;
        int rounds;
    };
    std::vector<std::uint32_t> every_id;
    for (std::uint32_t i = 0; i < kIdsPerPage; ++i) every_id.push_back(i);
    // Pages 32 to 98 are whole in segments 1 to 3.
    std::vector<std::uint32_t> all_whole;
    for (std::uint32_t p = 32; p <= 98; ++p) all_whole.push_back(p);
    const Pass passes[] = {
        {"every id of one page", {32}, every_id, 1},
        {"67 pages, two rounds", all_whole, {0, 1, 2, 3, 4097, 20000, 32766, 32767}, 2},
        {"67 pages backwards", {all_whole.rbegin(), all_whole.rend()}, {32767, 3}, 1},
    };
    for (const Pass& pass : passes) {
        const std::uint64_t before = lease_reads();
        for (int round = 0; round < pass.rounds; ++round)
            for (const std::uint32_t page : pass.pages)
                for (const std::uint32_t id : pass.ids_in_page) {
                    const std::uint32_t xid = (page << 15) + id;
                    ASSERT_EQ(answer(*snapshot, xid), expected(xid)) << pass.what << " " << xid;
                }
        EXPECT_EQ(lease_reads() - before, pass.rounds * pass.pages.size() * pass.ids_in_page.size())
            << pass.what;
    }
}

TEST_F(PatternedSnapshot, RetainedIdsPastAShortSegmentAreRefusedAtEveryRead) {
    const std::uint32_t last_stored = kFourthPageOfSegment3 - 1;
    const std::uint32_t past_end[] = {kFourthPageOfSegment3, kFourthPageOfSegment3 + 999,
                                      kIdsPerPage};  // segment 0 holds one page
    ASSERT_EQ(answer(*snapshot, last_stored), expected(last_stored));
    const std::uint64_t before = lease_reads();
    for (int round = 0; round < 2; ++round)
        for (const std::uint32_t xid : past_end)
            EXPECT_EQ(answer(*snapshot, xid), "pg_xact_entry_outside_segment") << xid;
    EXPECT_EQ(lease_reads(), before);
    EXPECT_EQ(answer(*snapshot, last_stored), expected(last_stored));
    EXPECT_EQ(answer(*snapshot, static_cast<std::uint32_t>(kNextFullXid)),
              "xid_outside_retained_pg_xact");
}

TEST_F(PatternedSnapshot, AStoreCacheDropChangesNoAnswerAndASecondIngestMakesReadsStale) {
    const std::uint32_t xid = kSegment1 + 12345;
    ASSERT_EQ(answer(*snapshot, xid), expected(xid));
    announce_store_cache_drop(copy->task.store->token());
    EXPECT_EQ(answer(*snapshot, xid), expected(xid));
    EXPECT_EQ(answer(*snapshot, kSegment3 + 5), expected(kSegment3 + 5));

    // A second ingest of the same copy seals a new generation and announces its drop; the
    // snapshot's generation is no longer active, and its leases say so.
    ASSERT_GT(load_base_global_into_db(*copy->task.store, {copy->pgdata.string()}, {}, {}), 0);
    EXPECT_EQ(answer(*snapshot, xid), "stale_generation");
    EXPECT_EQ(answer(*snapshot, kSegment3 + 5), "stale_generation");
}

// Rewrites one status byte of the copy in place (as root, through its read-only mode) and sets
// the mtime back, until the status-change time has moved: only that time shows the write.
void rewrite_in_place_restoring_mtime(const fs::path& file, std::int64_t offset) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const std::string bytes = read_file(file);
    const char flipped = static_cast<char>(bytes.at(static_cast<std::size_t>(offset)) ^ 0xFF);
    struct stat after {};
    do {
        const int fd = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &flipped, 1, offset), 1);
        ASSERT_EQ(::close(fd), 0);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
}

// A change after a first read of a page; the next read of any id of that page fails with the
// lease's token, and so does every read after it. A kept copy of the page would go on
// answering the old statuses.
struct ChangeAfterARead {
    const char* what;
    void (*apply)(const PatternedSnapshot& test, std::uint32_t segment, std::int64_t offset);
    const char* token;
};

class StatusReadAfterAChange : public PatternedSnapshot,
                               public ::testing::WithParamInterface<ChangeAfterARead> {};

const ChangeAfterARead kChangesAfterARead[] = {
    {"rewritten_in_place_mtime_restored",
     [](const PatternedSnapshot& t, std::uint32_t segment, std::int64_t offset) {
         rewrite_in_place_restoring_mtime(t.segment_copy(segment), offset);
     },
     "artifact_mutated"},
    {"made_writable",
     [](const PatternedSnapshot& t, std::uint32_t segment, std::int64_t) {
         fs::permissions(t.segment_copy(segment), fs::perms::owner_write, fs::perm_options::add);
     },
     "artifact_mutated"},
    {"replaced_by_a_copy_of_the_same_bytes",
     [](const PatternedSnapshot& t, std::uint32_t segment, std::int64_t) {
         const fs::path file = t.segment_copy(segment);
         fs::copy_file(file, file.string() + ".tmp");
         fs::rename(file.string() + ".tmp", file);
     },
     "artifact_mutated"},
    {"generation_retired_by_another_connection",
     [](const PatternedSnapshot& t, std::uint32_t, std::int64_t) {
         // The sqlite3 CLI: a writer on a connection of its own.
         const CommandResult result = run_command(
             "sqlite3 " + shell_quote(t.task_db().string()) + " " +
             shell_quote("UPDATE relation_manifest_generation SET active=0 WHERE generation='" +
                         t.snapshot->proof.generation + "'; SELECT changes();"));
         ASSERT_EQ(result.exit_code, 0);
         ASSERT_EQ(result.output, "1\n");
     },
     "stale_generation"},
};

TEST_P(StatusReadAfterAChange, TheNextReadOfThatPageFailsWithTheLeasesToken) {
    const ChangeAfterARead& change = GetParam();
    const std::uint32_t first = kSegment1 + 5 * kIdsPerPage + 1234;
    const std::uint32_t same_page = kSegment1 + 5 * kIdsPerPage + 30001;
    const std::int64_t offset = 5 * 8192 + (1234 >> 2);
    ASSERT_EQ(answer(*snapshot, first), expected(first));
    ASSERT_EQ(answer(*snapshot, same_page), expected(same_page));
    change.apply(*this, 1, offset);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(answer(*snapshot, first), change.token) << round;
        EXPECT_EQ(answer(*snapshot, same_page), change.token) << round;
    }
}

INSTANTIATE_TEST_SUITE_P(XactStatus, StatusReadAfterAChange,
                         ::testing::ValuesIn(kChangesAfterARead),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace zediz::internal

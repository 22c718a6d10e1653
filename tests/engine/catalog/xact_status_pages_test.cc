// Status reads answered from the snapshot's kept pg_xact pages, on a real cluster copy whose
// checkpoint was moved so that three patterned segments (the last one short) are retained:
// every answer equals the pattern however the pages come and go, a page read once serves
// the later reads of its ids, the kept pages stay bounded, ids past the end of a short
// segment are refused at every read, and after a store cache drop the next read meets the
// lease's checks again.
#include <gtest/gtest.h>

#include <cstdint>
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
  protected:
    void SetUp() override {
        copy = patterned_copy();
        ASSERT_GT(copy->ingest_result, 0);
        std::string error;
        snapshot = build_catalog_visibility_snapshot(*copy->task.store, &error);
        ASSERT_TRUE(snapshot) << error;
        // Lease every segment first, so that the counts below are page reads only; segment 0
        // is the cluster's own (initdb's ids are committed).
        ASSERT_EQ(answer(*snapshot, 3), "1");
        for (std::uint32_t segment = 1; segment <= 3; ++segment)
            ASSERT_EQ(answer(*snapshot, segment << 20), expected(segment << 20));
    }
    std::uint64_t lease_reads() const {
        return copy->task.store->verified_lease_counters().reads.load();
    }

    std::unique_ptr<MovedCheckpointCopy> copy;
    CatalogVisibilitySnapshotHandle snapshot;
};

TEST_F(PatternedSnapshot, EveryAnswerIsThePatternAndAKeptPageServesItsLaterReads) {
    struct Pass {
        const char* what;
        std::vector<std::uint32_t> pages;  // global page numbers (xid >> 15), in read order
        std::vector<std::uint32_t> ids_in_page;
        int rounds;
        std::int64_t page_reads;  // lease reads of the whole pass; -1: not fixed
    };
    std::vector<std::uint32_t> every_id;
    for (std::uint32_t i = 0; i < kIdsPerPage; ++i) every_id.push_back(i);
    // Pages 32 to 98 are whole in segments 1 to 3; SetUp kept 0, 32, 64 and 96.
    std::vector<std::uint32_t> forty, all_whole;
    for (std::uint32_t p = 33; p <= 73; ++p)
        if (p != 64) forty.push_back(p);
    for (std::uint32_t p = 32; p <= 98; ++p) all_whole.push_back(p);
    const Pass passes[] = {
        {"every id of a kept page", {32}, every_id, 1, 0},
        {"forty pages, three rounds", forty, {0, 1, 2, 3, 4097, 32767}, 3, 40},
        // More pages than are kept: answers stay right, the kept pages stay bounded.
        {"67 pages, two rounds", all_whole, {7, 20000, 32766}, 2, -1},
        {"67 pages backwards", {all_whole.rbegin(), all_whole.rend()}, {32767, 3}, 1, -1},
    };
    for (const Pass& pass : passes) {
        const std::uint64_t before = lease_reads();
        for (int round = 0; round < pass.rounds; ++round)
            for (const std::uint32_t page : pass.pages)
                for (const std::uint32_t id : pass.ids_in_page) {
                    const std::uint32_t xid = (page << 15) + id;
                    ASSERT_EQ(answer(*snapshot, xid), expected(xid)) << pass.what << " " << xid;
                }
        if (pass.page_reads >= 0) {
            EXPECT_EQ(lease_reads() - before, static_cast<std::uint64_t>(pass.page_reads))
                << pass.what;
        }
        EXPECT_LE(snapshot->xact_page_cache.size(), CatalogVisibilitySnapshot::kXactPageCacheSlots)
            << pass.what;
    }
}

TEST_F(PatternedSnapshot, RetainedIdsPastAShortSegmentAreRefusedAtEveryRead) {
    const std::uint32_t last_stored = kFourthPageOfSegment3 - 1;
    const std::uint32_t past_end[] = {kFourthPageOfSegment3, kFourthPageOfSegment3 + 999,
                                      kIdsPerPage};  // segment 0 holds one page
    ASSERT_EQ(answer(*snapshot, last_stored), expected(last_stored));
    const std::size_t kept = snapshot->xact_page_cache.size();
    const std::uint64_t before = lease_reads();
    for (int round = 0; round < 2; ++round)
        for (const std::uint32_t xid : past_end)
            EXPECT_EQ(answer(*snapshot, xid), "pg_xact_entry_outside_segment") << xid;
    EXPECT_EQ(lease_reads(), before);
    EXPECT_EQ(snapshot->xact_page_cache.size(), kept);
    EXPECT_EQ(answer(*snapshot, last_stored), expected(last_stored));
    EXPECT_EQ(answer(*snapshot, static_cast<std::uint32_t>(kNextFullXid)),
              "xid_outside_retained_pg_xact");
}

TEST_F(PatternedSnapshot, AfterAStoreCacheDropTheNextReadMeetsTheLeaseAgain) {
    const std::uint32_t xid = kSegment1 + 12345;
    ASSERT_EQ(answer(*snapshot, xid), expected(xid));
    const std::uint64_t kept = lease_reads();
    EXPECT_EQ(answer(*snapshot, xid), expected(xid));
    EXPECT_EQ(lease_reads(), kept);

    announce_store_cache_drop(copy->task.store->token());
    EXPECT_EQ(answer(*snapshot, xid), expected(xid));
    EXPECT_EQ(lease_reads(), kept + 1);

    // A second ingest of the same copy seals a new generation and announces its drop; the
    // snapshot's generation is no longer active, and its leases say so.
    ASSERT_GT(load_base_global_into_db(*copy->task.store, {copy->pgdata.string()}, {}, {}), 0);
    EXPECT_EQ(answer(*snapshot, xid), "stale_generation");
    EXPECT_EQ(answer(*snapshot, kSegment3 + 5), "stale_generation");
}

}  // namespace
}  // namespace zediz::internal

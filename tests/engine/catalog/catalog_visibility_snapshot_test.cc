// The retention, segment-path and multixact judgements of the visibility snapshot, as tables
// of bounds and ids, including the epoch and wrap cases a real cluster reaches only after
// billions of transactions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "catalog/catalog_visibility_snapshot.h"

namespace zediz::internal {
namespace {

// Feeds hand-picked bounds and ids to the snapshot's pure judgements, then drives a snapshot that
// has no store to see which refusal comes first. The tables hold inputs next to the expected
// verdict, and the loops name the failing row in the message. Full ids are built as epoch times
// this constant plus a 32-bit low word, so a wrap takes no real transactions. Snapshots are local
// to their test, and the status test changes its bounds midway, so its two halves must stay in
// order.
constexpr std::uint64_t kEpoch = 1ull << 32;

struct RetentionCase {
    const char* what;
    std::uint64_t next_full, oldest_full;
    std::uint32_t xid;
    XidRetention expected;
};

TEST(XidRetention, PlacesIdsAgainstFullBounds) {
    const auto R = XidRetention::retained, O = XidRetention::older, X = XidRetention::outside;
    // Next sits at epoch 2, low word 16, so oldest falls back into epoch 1 at low word 0xFFFFFF10.
    // Id 0xFFFFFF80 is then 144 behind next and retained, while 0xFFFFFE00 is 528 behind, past the
    // 256 kept, and therefore older.
    const std::uint64_t next = 2 * kEpoch + 16, oldest = next - 256;
    const RetentionCase cases[] = {
        {"special 0", 1000, 500, 0, X},
        {"special 1", 1000, 500, 1, X},
        {"special 2", 1000, 500, 2, X},
        {"the next id itself", 1000, 500, 1000, X},
        {"just below next", 1000, 500, 999, R},
        {"the oldest id", 1000, 500, 500, R},
        {"just below the oldest", 1000, 500, 499, O},
        {"first normal id, older", 1000, 500, 3, O},
        {"not yet assigned", 1000, 500, 1001, X},
        {"half the range away", 1000, 500, 1000u + 0x80000000u, X},
        {"epoch 0 cannot go back", 1000, 500, 0xFFFFFF00u, X},
        {"bounds inverted", 500, 1000, 700, X},
        {"bounds too far apart", 3ull * kEpoch, 3ull * kEpoch - 0x80000000ull, 0x7FFFFFF0u, X},
        // Next id in epoch 2 at low word 16, oldest 256 ids earlier in epoch 1.
        {"epoch 1, retained", next, oldest, 0xFFFFFFFFu - 127, R},
        {"epoch 2, not yet assigned", next, oldest, 32, X},
        {"epoch 1, older", next, oldest, 0xFFFFFFFFu - 511, O},
        {"epoch 2, retained", next, oldest, 15, R},
        {"epoch 1, the oldest", next, oldest, static_cast<std::uint32_t>(oldest), R},
        {"last epoch cannot go forward", 0xFFFFFFFFull * kEpoch + 0xFFFFFF00u,
         0xFFFFFFFFull * kEpoch + 0xFFFFF000u, 5, X},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_xid_retention(c.next_full, c.oldest_full, c.xid), c.expected) << c.what;
}

TEST(XactSegmentPath, AcceptsExactlyFourUpperCaseHexDigitsAfterThePrefix) {
    struct Case {
        const char* path;
        bool ok;
        std::uint32_t segment;
    };
    const Case cases[] = {
        {"pg_xact/0000", true, 0},  {"pg_xact/00A1", true, 0xA1},   {"pg_xact/FFFF", true, 0xFFFF},
        {"pg_xact/00a1", false, 0}, {"pg_xact/00001", false, 0},    {"pg_xact/000", false, 0},
        {"pg_xacT/0000", false, 0}, {"pg_subtrans/0000", false, 0}, {"pg_xact/00G0", false, 0},
        {"pg_xact/ 000", false, 0}, {"pg_xact/0000/", false, 0},    {"", false, 0},
    };
    for (const auto& c : cases) {
        // The preset is wider than four hex digits can express, so finding it afterwards proves
        // that a refused path leaves the output untouched.
        std::uint32_t segment = 0x12345;
        EXPECT_EQ(parse_xact_segment_path(c.path, "pg_xact/", segment), c.ok) << c.path;
        EXPECT_EQ(segment, c.ok ? c.segment : 0x12345u) << c.path;
    }
}

TEST(MultixactRange, RetainedBetweenOldestAndNext) {
    struct Case {
        std::uint32_t oldest, next, multi;
        bool retained;
    };
    // Next is exclusive, so equal bounds hold nothing, and a zero in either bound or in the id is
    // refused. In the wrapped rows distances count from oldest: next 5 lies 21 ids after
    // 0xFFFFFFF0, id 2 lies 18 after and is inside, id 6 lies 22 after and is outside.
    const Case cases[] = {
        {1, 4, 1, true},
        {1, 4, 3, true},
        {1, 4, 4, false},
        {1, 4, 0, false},
        {1, 4, 5, false},
        {10, 20, 9, false},
        {7, 7, 7, false},
        {7, 7, 6, false},
        {0, 4, 2, false},
        {1, 0, 2, false},
        {0xFFFFFFF0u, 5, 2, true},
        {0xFFFFFFF0u, 5, 0xFFFFFFF8u, true},
        {0xFFFFFFF0u, 5, 6, false},
        {0xFFFFFFF0u, 5, 0xFFFFFFEFu, false},
    };
    for (const auto& c : cases) {
        CatalogVisibilitySnapshot snapshot;
        snapshot.oldest_multi = c.oldest;
        snapshot.next_multi = c.next;
        EXPECT_EQ(snapshot.multixact_in_retained_range(c.multi), c.retained)
            << c.oldest << " " << c.next << " " << c.multi;
    }
}

TEST(SnapshotStatusRead, SpecialAndUnretainedIdsAreRefusedBeforeAnyLease) {
    CatalogVisibilitySnapshot snapshot;  // no store: a lease would fail
    snapshot.next_full_xid = 1000;
    snapshot.oldest_full_xid = 500;
    // Id 700 belongs to segment 0, so with this entry it passes both the range check and the
    // segment lookup and fails at the lease. The other ids must stop earlier, with the range
    // token.
    snapshot.xact_segments[0] = "pg_xact/0000";
    struct Case {
        std::uint32_t xid;
        const char* token;
    } const cases[] = {
        {0, "xid_outside_retained_pg_xact"},    {1, "xid_outside_retained_pg_xact"},
        {2, "xid_outside_retained_pg_xact"},    {499, "xid_outside_retained_pg_xact"},
        {1000, "xid_outside_retained_pg_xact"}, {700, "pg_xact_lease_failed"}};
    for (const auto& c : cases) {
        XactStatus status = XactStatus::committed;
        std::string error;
        EXPECT_FALSE(snapshot.read_xact_status(c.xid, status, &error)) << c.xid;
        EXPECT_EQ(error, c.token) << c.xid;
    }
    EXPECT_TRUE(snapshot.xact_lease_cache.empty());  // a failed lease is not kept

    // A pg_xact segment covers 0x100000 ids, so 0x200001 divides to segment 2. It lies inside the
    // new bounds, which leaves the absent map entry as the reason for refusal.
    snapshot.next_full_xid = 0x200005;  // the range reaches segment 2, which is not mapped
    snapshot.oldest_full_xid = 0x100000;
    XactStatus status;
    std::string error;
    EXPECT_FALSE(snapshot.read_xact_status(0x200001, status, &error));
    EXPECT_EQ(error, "pg_xact_segment_missing");
}

TEST(SnapshotGenerationProof, EmptyHandleGivesOneEmptyProof) {
    const CatalogSnapshotProof& a = CatalogVisibilitySnapshot::generation_proof(nullptr);
    const CatalogSnapshotProof& b = CatalogVisibilitySnapshot::generation_proof(nullptr);
    // Comparing addresses shows that a null handle yields one lasting object, so the returned
    // reference does not dangle.
    EXPECT_EQ(&a, &b);
    EXPECT_TRUE(a.source_identity.empty());
    EXPECT_TRUE(a.generation.empty());
    CatalogVisibilitySnapshot snapshot;
    snapshot.proof.generation = "g1";
    EXPECT_EQ(CatalogVisibilitySnapshot::generation_proof(&snapshot).generation, "g1");
}

}  // namespace
}  // namespace zediz::internal

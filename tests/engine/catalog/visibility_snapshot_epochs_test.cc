// Snapshots of a real cluster whose checkpoint was moved to other transaction-id epochs, with
// the zero-filled pg_xact segments that range needs (support/moved_checkpoint_fixtures.h).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "support/moved_checkpoint_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// One moved checkpoint and what the snapshot builder must make of it. The cases that expect an
// error list no reads, since a refused build leaves no snapshot to ask.
struct EpochCase {
    const char* what;
    // Full 64-bit id, epoch in the high 32 bits, whereas `oldest` is a bare 32-bit id whose epoch
    // has to be derived from the distance between the two.
    std::uint64_t next_full;
    std::uint32_t oldest;
    std::vector<const char*> extra_segments;  // zero-filled pg_xact files to add
    const char* error;                        // "" when the snapshot builds
    // Status reads of the snapshot: id, then the status word or the refusal token.
    std::vector<std::pair<std::uint32_t, const char*>> reads;
};

// Folds both outcomes of a read into one string, so a case can list refused ids beside answered
// ones. `status` is looked at only after a successful read.
std::string read_word(const CatalogVisibilitySnapshot& snapshot, std::uint32_t xid) {
    XactStatus status;
    std::string error;
    if (!snapshot.read_xact_status(xid, status, &error)) return error;
    switch (status) {
        case XactStatus::committed:
            return "committed";
        case XactStatus::aborted:
            return "aborted";
        case XactStatus::in_progress:
            return "in progress";
        // Leaves the switch for the return below it, which keeps every enumerator listed without a
        // default.
        case XactStatus::sub_committed:
            break;
    }
    return "sub-committed";
}

TEST(VisibilitySnapshotEpochs, CheckpointIdsInOtherEpochsNeedTheirWholeRetainedRange) {
    // With next at epoch2 | 16 and oldest at 0xFFFFFF10, the 32-bit distance is 0x100, so the
    // retained ids run from 0xFFFFFF10 through the wrap up to 15; 16 itself is excluded.
    const std::uint64_t epoch2 = 2ull << 32;
    const EpochCase cases[] = {
        // The cluster's own segment 0000 holds initdb's committed ids and is one page long.
        {"epoch 2, range wraps from epoch 1",
         epoch2 | 16,
         0xFFFFFF10u,
         {"0FFF"},
         "",
         {{0xFFFFFF10u, "in progress"},
          {0xFFFFFFFFu, "in progress"},
          {3, "committed"},
          {15, "committed"},
          {0xFFFFFF0Fu, "xid_outside_retained_pg_xact"},
          {16, "xid_outside_retained_pg_xact"},
          {2, "xid_outside_retained_pg_xact"}}},
        {"wrap without the last segment",
         epoch2 | 16,
         0xFFFFFF10u,
         {},
         "pg_xact_retained_coverage_incomplete",
         {}},
        {"next equals oldest (nothing retained)",
         epoch2 | 0x00500000u,
         0x00500000u,
         {},
         "",
         {{0x00500000u, "xid_outside_retained_pg_xact"},
          {0x004FFFFFu, "xid_outside_retained_pg_xact"}}},
        {"range across a segment boundary",
         0x00100010u,
         0x000FFFF0u,
         {"0001"},
         "",
         {{0x000FFFF0u, "pg_xact_entry_outside_segment"},  // past the short segment's end
          {0x00100000u, "in progress"},
          {0x0010000Fu, "in progress"}}},
        {"boundary range without its second segment",
         0x00100010u,
         0x000FFFF0u,
         {},
         "pg_xact_retained_coverage_incomplete",
         {}},
        {"full next id below the distance",
         16,
         0xFFFFFF10u,
         {"0FFF"},
         "pg16_clean_control_proof_invalid",
         {}},
        {"distance of half the id space",
         epoch2 | 0x80000010u,
         0x10u,
         {},
         "pg16_clean_control_proof_invalid",
         {}},
    };
    for (const EpochCase& c : cases) {
        std::vector<std::pair<std::string, std::string>> segments;
        // A whole segment: 32 pages of 8192 bytes at four statuses per byte, or 0x100000 ids. Two
        // zero bits mean in progress, hence that word for ids in the added files.
        for (const char* segment : c.extra_segments)
            segments.emplace_back(segment, std::string(262144, '\0'));
        const auto copy = ingest_with_moved_checkpoint("tuple_visibility_direct", c.next_full,
                                                       c.oldest, segments);
        // Ingest has to succeed even in the refused cases, so that the refusal comes from the
        // snapshot build.
        ASSERT_GT(copy->ingest_result, 0) << c.what;
        WorkStore& store = *copy->task.store;
        std::string error;
        const auto snapshot = build_catalog_visibility_snapshot(store, &error);
        EXPECT_EQ(error, c.error) << c.what;
        // A null handle and an error token must go together.
        EXPECT_EQ(snapshot != nullptr, std::string(c.error).empty()) << c.what;
        if (!snapshot) continue;
        EXPECT_EQ(snapshot->next_full_xid, c.next_full) << c.what;
        EXPECT_EQ(snapshot->oldest_xid, c.oldest) << c.what;
        // The unsigned 32-bit subtraction handles the wrap: 0x200000010 - 0x100 gives 0x1FFFFFF10,
        // which lies in epoch 1. When next equals oldest the distance is 0 and both full ids
        // coincide.
        EXPECT_EQ(snapshot->oldest_full_xid,
                  c.next_full - static_cast<std::uint32_t>(c.next_full - c.oldest))
            << c.what;
        for (const auto& [xid, word] : c.reads)
            EXPECT_EQ(read_word(*snapshot, xid), word) << c.what << " xid " << xid;
    }
}

}  // namespace
}  // namespace zediz::internal

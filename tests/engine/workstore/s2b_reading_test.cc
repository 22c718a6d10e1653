// Stage-2b rescue store reading: paging limits, branch resolution, and page reads proven
// against the pack's whole-file digest (once per store life) and the page's own digest.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scan_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::build_published_scan_world;
using zediz::testing::build_rescue_world;
using zediz::testing::read_file;
using zediz::testing::RescueWorld;
using zediz::testing::ScanTask;
using zediz::testing::ScanWorld;
using zediz::testing::write_file;

class S2bReading : public ::testing::Test {
protected:
    void SetUp() override {
        scan = build_published_scan_world(task);
        rescue = build_rescue_world(task, scan);
        std::string error;
        ASSERT_TRUE(task.store().publish_s2b_generation("G1", rescue.row, rescue.collections, nullptr, &error))
            << error;
    }
    int64_t content_at(int index) {
        return task.count("SELECT id FROM scan_s2b_v2_page_content WHERE pack_offset=" + std::to_string(index * 8192));
    }
    std::string read(int64_t content_id, std::vector<uint8_t>* out = nullptr) {
        RescuedPage page;
        std::vector<uint8_t> bytes;
        std::string error;
        const bool ok = task.store().read_rescued_page("G1", content_id, page, bytes, &error);
        if (out != nullptr) *out = bytes;
        if (!ok) {
            EXPECT_TRUE(bytes.empty());
            EXPECT_EQ(page.page_length, 8192);
            EXPECT_TRUE(page.sha256.empty());
            return error;
        }
        return "ok";
    }
    void flip_pack_byte(int64_t offset) {
        std::string bytes = read_file(rescue.pack_path);
        bytes[static_cast<size_t>(offset)] ^= 0x01;
        write_file(rescue.pack_path, bytes);
    }
    int64_t branch(const std::string& key) {
        return task.count("SELECT id FROM scan_s2b_v2_branch WHERE branch_key='" + key + "'");
    }
    std::string resolve(int64_t branch_id, std::string* blocks = nullptr,
                        S2bBranchVerdict* verdict = nullptr) {
        std::vector<S2bBranchPageRef> pages;
        std::string error;
        if (!task.store().resolve_s2b_branch_pages(branch_id, 0, false, 4096, pages, &error, verdict))
            return error;
        if (blocks != nullptr) {
            blocks->clear();
            for (const S2bBranchPageRef& p : pages) *blocks += std::to_string(p.absolute_block) + p.role[0];
        }
        return "ok";
    }
    ScanTask task;
    ScanWorld scan;
    RescueWorld rescue;
};

TEST_F(S2bReading, ReadsEveryPageWithItsRow) {
    for (int i = 0; i < 4; ++i) {
        RescuedPage page;
        std::vector<uint8_t> bytes;
        std::string error;
        ASSERT_TRUE(task.store().read_rescued_page("G1", content_at(i), page, bytes, &error)) << error;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), rescue.pages[i]);
        EXPECT_EQ(page.sha256, rescue.page_sha256[i]);
        EXPECT_EQ(page.pd_lsn, i == 2 ? ScanWorld::kLsn2 : ScanWorld::kLsn1);
    }
    // The last page of the pack sits at byte size - 8192; one past it is refused.
    task.cli("UPDATE scan_s2b_v2_page_content SET pack_offset=32768 WHERE pack_offset=24576;");
    EXPECT_EQ(read(content_at(4)), "s2b_v2_pack_path_invalid");
}

TEST_F(S2bReading, FlippedPackByteBeforeFirstReadFailsForTheStoreLife) {
    flip_pack_byte(10000);
    EXPECT_EQ(read(content_at(0)), "s2b_v2_pack_integrity_failed");
    EXPECT_EQ(read(content_at(3)), "s2b_v2_pack_integrity_failed");
    flip_pack_byte(10000);  // restored on disk; the store remembers the failure
    EXPECT_EQ(read(content_at(0)), "s2b_v2_pack_integrity_failed");
}

TEST_F(S2bReading, FlippedPackByteAfterFirstReadIsCaughtPerPage) {
    ASSERT_EQ(read(content_at(0)), "ok");
    flip_pack_byte(8192 + 300);
    EXPECT_EQ(read(content_at(1)), "s2b_v2_content_hash_mismatch");
    EXPECT_EQ(read(content_at(0)), "ok");
    EXPECT_EQ(read(content_at(2)), "ok");
}

TEST_F(S2bReading, PackPathLeavingTheTaskFolderIsRefused) {
    const std::filesystem::path outside = task.folder().parent_path() / (task.folder().filename().string() + "_x");
    std::filesystem::create_directories(outside);
    std::filesystem::copy_file(rescue.pack_path, outside / "p.pack");
    std::filesystem::create_directory_symlink(outside, task.folder() / "scan_s2b_v2" / "link");
    const std::string paths[] = {"../" + outside.filename().string() + "/p.pack",
                                 (outside / "p.pack").string(),
                                 "C:\\scan_s2b_v2\\G1\\packs\\ZeDIZ_pages_000000.pack",
                                 "scan_s2b_v2/link/p.pack",
                                 "scan_s2b_v2/./G1/packs/ZeDIZ_pages_000000.pack",
                                 "scan_s2b_v2//G1/packs/ZeDIZ_pages_000000.pack",
                                 ""};
    for (const std::string& path : paths) {
        task.cli("UPDATE scan_s2b_v2_pack SET relative_path='" + path + "';");
        EXPECT_EQ(read(content_at(0)), "s2b_v2_pack_path_invalid") << path;
        std::string report;
        std::string error;
        EXPECT_FALSE(task.store().audit_s2b_generation("G1", report, &error)) << path;
        EXPECT_EQ(error, "s2b_v2_pack_integrity_failed") << path;
    }
    std::filesystem::remove_all(outside);
}

TEST_F(S2bReading, ContentOfAnInactiveGenerationIsMissing) {
    task.cli("UPDATE scan_s2b_v2_generation SET active=0;");
    EXPECT_EQ(read(content_at(0)), "s2b_v2_content_missing");
    EXPECT_EQ(read(999), "s2b_v2_content_missing");
}

TEST_F(S2bReading, PagingLimitsAndUnassignedSources) {
    std::vector<S2bPageSourceRow> sources;
    std::vector<S2bRelationSetRow> sets;
    std::string error;
    for (uint64_t limit : {0ULL, 4097ULL}) {
        EXPECT_FALSE(task.store().page_s2b_unassigned_sources("G1", 0, limit, sources, &error));
        EXPECT_EQ(error, "s2b_v2_page_limit_invalid");
        EXPECT_FALSE(task.store().page_s2b_relation_sets("G1", 0, limit, sets, &error));
        EXPECT_EQ(error, "s2b_v2_page_limit_invalid");
    }
    ASSERT_TRUE(task.store().page_s2b_unassigned_sources("G1", 0, 4096, sources, &error));
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].candidate_id, scan.relation_candidates[4]);
    EXPECT_EQ(sources[0].assignment_state, "none");
    ASSERT_TRUE(task.store().page_s2b_unassigned_sources("G1", sources[0].id, 1, sources, &error));
    EXPECT_TRUE(sources.empty());
    ASSERT_TRUE(task.store().page_s2b_relation_sets("G1", 0, 1, sets, &error));
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].system_id, ScanWorld::kSystemId);
    EXPECT_EQ(sets[0].assigned_block_count, 3u);

    std::vector<S2bBranchRow> branches;
    ASSERT_TRUE(task.store().list_s2b_branches(sets[0].id, branches, &error));
    ASSERT_EQ(branches.size(), 4u);
    EXPECT_EQ(branches[0].kind, "confirmed_candidate_base");
    EXPECT_EQ(branches[1].kind, "rescue_nonconflict_base");
    EXPECT_FALSE(branches[1].has_parent);
    EXPECT_TRUE(branches[2].has_parent && branches[2].has_overlay_block && branches[2].has_overlay_variant);
    EXPECT_EQ(branches[2].overlay_block, 8u);
    std::vector<S2bBlockVariantRow> variants;
    ASSERT_TRUE(task.store().list_s2b_block_variants(sets[0].id, variants, &error));
    ASSERT_EQ(variants.size(), 4u);
    EXPECT_EQ(variants[1].absolute_block, 8u);
    EXPECT_EQ(variants[2].absolute_block, 8u);
    EXPECT_EQ(variants[2].min_lsn, ScanWorld::kLsn2);
    ASSERT_TRUE(task.store().list_s2b_branches(999, branches, &error));
    EXPECT_TRUE(branches.empty());
}

TEST_F(S2bReading, OverlayResolvesToItsParentsPagesAndItsOwn) {
    std::string blocks;
    ASSERT_EQ(resolve(branch("overlay:8:2"), &blocks), "ok");
    EXPECT_EQ(blocks, "7b8o9b");
    ASSERT_EQ(resolve(branch("base:confirmed"), &blocks), "ok");
    EXPECT_EQ(blocks, "7b9b");
    std::vector<S2bBranchPageRef> pages;
    std::string error;
    ASSERT_TRUE(task.store().resolve_s2b_branch_pages(branch("overlay:8:2"), 7, true, 1, pages, &error));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].absolute_block, 8);
    EXPECT_FALSE(task.store().resolve_s2b_branch_pages(branch("overlay:8:2"), 0, false, 0, pages, &error));
    EXPECT_EQ(error, "s2b_v2_page_limit_invalid");
    EXPECT_EQ(resolve(999), "s2b_v2_branch_missing");
}

// A read keeps the whole-branch verdict of its first call for its later batches; the verdict
// serves only the branch it was proven for, and a refusal is never kept.
TEST_F(S2bReading, AKeptBranchVerdictServesItsOwnBranchOnly) {
    const int64_t overlay = branch("overlay:8:2");
    const int64_t rescue_base = branch("base:rescue");
    S2bBranchVerdict verdict;
    std::string blocks;
    ASSERT_EQ(resolve(overlay, &blocks, &verdict), "ok");
    EXPECT_EQ(blocks, "7b8o9b");
    EXPECT_TRUE(verdict.proven);
    EXPECT_EQ(verdict.branch_id, overlay);
    // Another branch with the overlay's verdict: proven again, its own pages only.
    ASSERT_EQ(resolve(branch("base:confirmed"), &blocks, &verdict), "ok");
    EXPECT_EQ(blocks, "7b9b");
    EXPECT_EQ(verdict.branch_id, branch("base:confirmed"));

    // The parent also holds the overlay block: the first call refuses and keeps nothing.
    task.cli("INSERT INTO scan_s2b_v2_branch_page VALUES(" + std::to_string(rescue_base) + ",8," +
             std::to_string(task.count("SELECT overlay_variant_id FROM scan_s2b_v2_branch WHERE id=" +
                                       std::to_string(overlay))) +
             ",'base');");
    S2bBranchVerdict refused;
    EXPECT_EQ(resolve(overlay, nullptr, &refused), "s2b_v2_branch_duplicate_block");
    EXPECT_EQ(resolve(overlay, nullptr, &refused), "s2b_v2_branch_duplicate_block");
    EXPECT_FALSE(refused.proven);
}

TEST_F(S2bReading, OverlayBreakingItsShapeIsRefused) {
    const int64_t overlay = branch("overlay:8:2");
    const int64_t rescue_base = branch("base:rescue");
    // The parent also holds a page at the overlay block.
    task.cli("INSERT INTO scan_s2b_v2_branch_page VALUES(" + std::to_string(rescue_base) + ",8," +
             std::to_string(task.count("SELECT overlay_variant_id FROM scan_s2b_v2_branch WHERE id=" +
                                       std::to_string(overlay))) +
             ",'base');");
    EXPECT_EQ(resolve(overlay), "s2b_v2_branch_duplicate_block");
    task.cli("DELETE FROM scan_s2b_v2_branch_page WHERE branch_id=" + std::to_string(rescue_base) +
             " AND absolute_block=8;");
    // Two pages of its own.
    task.cli("INSERT INTO scan_s2b_v2_branch_page VALUES(" + std::to_string(overlay) + ",10,1,'overlay');");
    EXPECT_EQ(resolve(overlay), "s2b_v2_branch_invariant_failed");
    task.cli("DELETE FROM scan_s2b_v2_branch_page WHERE branch_id=" + std::to_string(overlay) +
             " AND absolute_block=10;");
    // A parent in another relation set.
    task.cli("INSERT INTO scan_s2b_v2_relation_set(scan_generation,system_hi,system_lo,timeline,spc,db,rel,fork,"
             "observed_min_block,observed_max_block,assigned_block_count,upper_bound_known,state,reason_token) "
             "VALUES('G1',0,1,1,1663,5,99999,0,0,0,1,0,'x','y');");
    task.cli("UPDATE scan_s2b_v2_branch SET relation_set_id=(SELECT MAX(id) FROM scan_s2b_v2_relation_set) WHERE id=" +
             std::to_string(rescue_base) + ";");
    EXPECT_EQ(resolve(overlay), "s2b_v2_branch_invariant_failed");
}

}  // namespace
}  // namespace zediz::internal

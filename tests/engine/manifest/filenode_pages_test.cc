// Page rows: what the writer refuses, how it classifies a page of a generation, and how it
// merges a row it already has.

#include <gtest/gtest.h>

#include <cstring>

#include "manifest/filenode_page_record.h"
#include "manifest/immutable_copy.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using internal::FilenodePageRecord;
using internal::RelationFileManifestEntry;

// A page starts with its LSN as two 32-bit halves, the high one first, each in the machine's byte
// order. With hi = 1 and lo = 0x20 the result is 0x100000020. The page must hold at least 8 bytes.
std::uint64_t lsn_of(const std::string& page) {
    std::uint32_t hi = 0, lo = 0;
    std::memcpy(&hi, page.data(), 4);
    std::memcpy(&lo, page.data() + 4, 4);
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// A collecting generation with one proven copy "base/5/16384.1" (segment 1 of relation
// 16384): page 0 a real heap page, page 1 zeros, page 2 zeros but one byte, pages 3 to 6 real.
class PageRows : public ::testing::Test {
  protected:
    // A base/ fragment comes without a control file, so its generation is recorded with system
    // identifier 0 and timeline 0.
    void SetUp() override { begin(0, 0, "base_fragment", "ZeDIZ.fragment.1.0"); }

    // Builds the state a page row is checked against, in the order the checks need: the source
    // file, the generation, the proven copy inside the task folder, then the manifest entry that
    // describes the copy. Every ASSERT returns from this function only, so a caller that did more
    // after it would carry on.
    void begin(std::uint64_t system_identifier, std::uint32_t timeline, const std::string& scope,
               const std::string& generation) {
        real_ = read_file(pg16_cluster_data("fresh") / "base/5/1259").substr(0, 8192);
        std::string content = real_ + std::string(8192, '\0') + std::string(8192, '\0');
        // Byte 16484 of the file. One non-zero byte keeps page 2 from counting as an all-zero
        // page, while its header is still no valid one.
        content[2 * 8192 + 100] = 1;
        // Brings the file to 7 pages, or 57344 bytes, so the blocks within the segment run from 0
        // to 6.
        for (int i = 0; i < 4; ++i) content += real_;
        write_file(src_ / "16384.1", content);
        entry_.source_generation = entry_.materialization_generation = generation;
        entry_.source_identity = "fragment:" + src_.path().string() + "#1:0:1";
        // 8192 is the page size and 131072 the number of pages in a segment, which together make 1
        // GiB. Block numbers in segment 1 therefore start at 131072.
        ASSERT_TRUE(store().insert_manifest_generation(generation, entry_.source_identity, "", "",
                                                       "", 8192, 131072, system_identifier,
                                                       timeline, 0, 0, 0, 0, 0, scope));
        internal::NativeFileIdentity source, copy;
        std::string digest;
        // The identity is taken before the copy because make_immutable_copy compares the source
        // with it and refuses a file that has changed since.
        ASSERT_TRUE(internal::native_identity_of_path(src_ / "16384.1", source));
        ASSERT_TRUE(internal::make_immutable_copy(src_ / "16384.1",
                                                  task_.folder() / generation / "base/5/16384.1",
                                                  source, digest, copy));
        entry_.proof_kind = "direct_file";
        // The entry carries the identity of the copy, not of the source: page rows point into the
        // copy.
        entry_.inode_identity = copy.identity_text;
        // 1663 is the OID of pg_default, the tablespace whose files live under base/.
        entry_.tablespace_oid = 1663;
        entry_.database_oid = 5;
        entry_.relation_number = 16384;
        entry_.segment_no = 1;
        entry_.relative_path = "base/5/16384.1";
        entry_.file_size = static_cast<std::int64_t>(content.size());
        // 57344 / 8192 = 7, the bound that the "block_beyond_the_file" case steps over.
        entry_.expected_pages = entry_.file_size / 8192;
        entry_.checksum_ok = entry_.mapping_complete = entry_.source_snapshot_stable =
            entry_.full_read_complete = true;
        entry_.content_sha256 = digest;
        entry_.materialization_status = "materialized_complete";
        ASSERT_TRUE(store().insert_relation_manifest_entry(entry_));
        // The table holds just the entry inserted above, so the query needs no condition.
        manifest_id_ = query_int(store(), "SELECT id FROM relation_file_manifest");
    }

    internal::WorkStore& store() { return task_.store(); }
    // The block counts from the start of the segment file, not of the relation: row(5) is block
    // 131077.
    FilenodePageRecord row(std::int64_t block) { return page_row_for(store(), entry_, block); }
    std::int64_t rows() { return query_int(store(), "SELECT COUNT(*) FROM cat_filenode_page"); }

    TempDir src_;
    TaskFolderStore task_;
    RelationFileManifestEntry entry_;
    std::int64_t manifest_id_ = 0;
    // Kept so that the cluster tests can read the LSN of the page they insert.
    std::string real_;
};

TEST_F(PageRows, ABlockOfSegmentOneIsBoundToItsManifestRowAndClassified) {
    FilenodePageRecord r = row(5);
    // One whole segment before it, then five pages: 131072 + 5.
    EXPECT_EQ(r.absolute_block_number, 131077);
    // The offset counts within the segment file: 5 * 8192.
    EXPECT_EQ(r.materialized_offset, 40960);
    // Another spelling of the same file. The writer has to resolve "/./", "//" and ".." before it
    // compares and stores the path, or one file could appear under several names.
    r.img_path = task_.folder().string() + "/./" + entry_.materialization_generation +
                 "//base/5/../5/16384.1";
    ASSERT_TRUE(store().insert_filenode_pages(r));
    EXPECT_EQ(query_int(store(), "SELECT relation_manifest_id FROM cat_filenode_page"),
              manifest_id_);
    // The stored path must equal the plain one that page_row_for gives, not the spelling passed
    // in.
    EXPECT_EQ(query_text(store(), "SELECT content_state||' '||img_path FROM cat_filenode_page"),
              "valid_pg " + row(5).img_path);
    // Inserted after block 5, so insertion order and block order differ.
    for (std::int64_t b : {0, 1, 2}) ASSERT_TRUE(store().insert_filenode_pages(row(b)));
    // The inner query orders the rows for group_concat. The result covers blocks 0, 1, 2 and 5: a
    // real page, zeros, zeros with one stray byte, and a real page.
    EXPECT_EQ(query_text(store(),
                         "SELECT group_concat(content_state,',') FROM (SELECT content_state FROM "
                         "cat_filenode_page ORDER BY absolute_block_number)"),
              "valid_pg,new_zero,corrupt,valid_pg");
}

// Rows the writer must refuse; the table stays as it was.
struct PageRefusal {
    const char* name;
    // A plain function pointer, so a case cannot capture anything and can work only on the row it
    // is given.
    void (*change)(FilenodePageRecord& r);
};

// Every case edits the row of block 5, which is accepted when left alone.
// "offset_of_another_block" keeps a page-aligned offset inside the file, but 8192 belongs to block
// 1. "block_in_another_segment" turns 131077 into 5, which would lie in segment 0. 4294967295 is
// PostgreSQL's invalid block number.
const PageRefusal kPageRefusals[] = {
    {"offset_one_byte_further", [](FilenodePageRecord& r) { r.materialized_offset += 1; }},
    {"offset_of_another_block", [](FilenodePageRecord& r) { r.materialized_offset = 8192; }},
    {"block_beyond_the_file",
     [](FilenodePageRecord& r) {
         // Number and offset agree with each other, so a check of one against the other passes.
         // Offset 57344 is the very end of the 7-page file, and it takes the file size to refuse
         // the row.
         r.absolute_block_number = 131072 + 7;
         r.materialized_offset = 7 * 8192;
     }},
    {"block_in_another_segment", [](FilenodePageRecord& r) { r.absolute_block_number -= 131072; }},
    {"invalid_block_number", [](FilenodePageRecord& r) { r.absolute_block_number = 4294967295LL; }},
    {"negative_offset", [](FilenodePageRecord& r) { r.materialized_offset = -8192; }},
    {"fork_minus_one", [](FilenodePageRecord& r) { r.fork = -1; }},
    {"relation_zero", [](FilenodePageRecord& r) { r.relation_number = 0; }},
    {"block_known_without_block", [](FilenodePageRecord& r) { r.absolute_block_number = -1; }},
    {"physical_with_fpi_authority",
     [](FilenodePageRecord& r) { r.authority_kind = "complete_fpi"; }},
    {"unknown_kind", [](FilenodePageRecord& r) { r.identity_kind = "virtual"; }},
    {"physical_with_lsn", [](FilenodePageRecord& r) { r.latest_record_end_lsn = 1; }},
    {"locator_unknown", [](FilenodePageRecord& r) { r.locator_known = false; }},
    {"tablespace_zero", [](FilenodePageRecord& r) { r.tablespace_oid = 0; }},
    {"only_one_generation", [](FilenodePageRecord& r) { r.materialization_generation.clear(); }},
    {"other_materialization",
     [](FilenodePageRecord& r) { r.materialization_generation = "ZeDIZ.fragment.2.0"; }},
    {"path_of_another_file", [](FilenodePageRecord& r) { r.img_path += "x"; }},
    {"path_outside_the_task_folder",
     [](FilenodePageRecord& r) { r.img_path = "/tmp/elsewhere/base/5/16384.1"; }},
    {"other_cluster", [](FilenodePageRecord& r) { r.system_identifier = 7; }},
    {"wrong_manifest_id", [](FilenodePageRecord& r) { r.relation_manifest_id = 999; }},
    {"logical_without_generation",
     [](FilenodePageRecord& r) {
         // The LSN and the cluster fields are filled in, which leaves the two empty generations as
         // the reason for the refusal.
         r.identity_kind = "logical";
         r.source_generation.clear();
         r.materialization_generation.clear();
         r.latest_record_end_lsn = 1;
         r.system_identifier = 7;
         r.timeline = 1;
     }},
    {"logical_in_a_fragment_generation",
     [](FilenodePageRecord& r) {
         // As above, but the fragment generation stays named. It was recorded without a cluster,
         // so a logical row has no system identifier or timeline to match.
         r.identity_kind = "logical";
         r.latest_record_end_lsn = 1;
         r.system_identifier = 7;
         r.timeline = 1;
     }},
};

class PageRowRefused : public PageRows, public ::testing::WithParamInterface<PageRefusal> {};

// The fixture is rebuilt for every case, so a row count of 0 shows that the refused row left
// nothing behind.
TEST_P(PageRowRefused, AndNothingIsWritten) {
    FilenodePageRecord r = row(5);
    GetParam().change(r);
    EXPECT_FALSE(store().insert_filenode_pages(r));
    EXPECT_EQ(rows(), 0);
}

INSTANTIATE_TEST_SUITE_P(Row, PageRowRefused, ::testing::ValuesIn(kPageRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageRows, RowsOutsideAGenerationKeepTheirStateAndMergeOnTheirKey) {
    // Names no generation, so there is no manifest entry to check against. The source identity is
    // then derived from the normalized path, and the state stays "unattributed".
    FilenodePageRecord r;
    r.img_path = "/images//disk.img";
    r.materialized_offset = 16384;
    r.relation_number = 42;
    r.locator_known = true;
    r.score = 50;
    ASSERT_TRUE(store().insert_filenode_pages(r));
    EXPECT_EQ(
        query_text(
            store(),
            "SELECT source_identity||' '||content_state||' '||img_path FROM cat_filenode_page"),
        "path:/images/disk.img unattributed /images/disk.img");
    // Two more rows with the same key merge into the first instead of adding to it. A known
    // locator stays known when a later row lacks it, and the highest score stays: 50, then 80,
    // then 60 gives 80.
    r.locator_known = false;
    r.score = 80;
    ASSERT_TRUE(store().insert_filenode_pages(r));
    r.score = 60;
    ASSERT_TRUE(store().insert_filenode_pages(r));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(query_text(store(), "SELECT locator_known||' '||score FROM cat_filenode_page"),
              "1 80");

    // A manifest id makes sense only together with a generation, so the row that was accepted a
    // moment ago is now refused.
    r.relation_manifest_id = 3;
    EXPECT_FALSE(store().insert_filenode_pages(r));
}

// The same copy in a cluster generation (system identifier 7, timeline 1).
class ClusterPageRows : public PageRows {
  protected:
    // Reuses the whole set-up with a known cluster, which logical rows need.
    void SetUp() override { begin(7, 1, "cluster_complete", "ZeDIZ.direct.1.0"); }
};

TEST_F(ClusterPageRows, LogicalRowsMatchThePageLsnAndTheCluster) {
    FilenodePageRecord r = row(3);
    r.identity_kind = "logical";
    r.system_identifier = 7;
    r.timeline = 1;
    // One past the LSN in the page header. The writer must read the copied page and require
    // equality, so even this smallest difference is refused.
    r.latest_record_end_lsn = static_cast<std::int64_t>(lsn_of(real_)) + 1;
    EXPECT_FALSE(store().insert_filenode_pages(r));
    r.latest_record_end_lsn -= 1;
    // Checks the sample page itself: if its LSN were zero, the match below would prove nothing.
    ASSERT_NE(r.latest_record_end_lsn, 0);
    ASSERT_TRUE(store().insert_filenode_pages(r));
    EXPECT_EQ(query_text(store(), "SELECT content_state FROM cat_filenode_page"), "logical_valid");
    // The generation was recorded with timeline 1.
    r.timeline = 2;
    EXPECT_FALSE(store().insert_filenode_pages(r));
    // A physical row of a copied file must carry the generation's cluster too.
    EXPECT_FALSE(store().insert_filenode_pages(row(4)));
    // The same block as the refused row, now with the cluster fields set, so those two fields
    // alone made the difference.
    FilenodePageRecord p = row(4);
    p.system_identifier = 7;
    p.timeline = 1;
    EXPECT_TRUE(store().insert_filenode_pages(p));
}

}  // namespace
}  // namespace zediz::testing

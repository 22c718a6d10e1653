// The segment proof of one relation's manifest rows, and the row checks of the writers.

#include <gtest/gtest.h>

#include "manifest/relation_manifest.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

using internal::RelationFileManifestEntry;

// Builds a row that passes the checks, so each case below can spoil one field and know what caused
// the refusal. Segment and page count are free, because the segment rules depend on how several
// rows fit together.
RelationFileManifestEntry proven_segment(std::uint32_t segment, std::int64_t pages) {
    RelationFileManifestEntry e;
    // A direct_file row must leave extent_complete at false; the case direct_with_extent_flag
    // shows that setting it makes the proof incomplete.
    e.proof_kind = "direct_file";
    e.source_generation = "ZeDIZ.fragment.1.0";
    e.source_identity = "fragment:/src/base#1:0:2";
    e.inode_identity = "1:0:3";
    e.tablespace_oid = 1663;
    e.database_oid = 5;
    e.relation_number = 16384;
    e.segment_no = segment;
    // PostgreSQL gives the first segment no suffix: segment 0 is base/5/16384 and segment 1 is
    // base/5/16384.1.
    e.relative_path = "base/5/16384" + (segment ? "." + std::to_string(segment) : "");
    // Size and page count must agree at 8192 bytes a page, so both come from the same argument; 3
    // pages give 24576 bytes.
    e.file_size = pages * 8192;
    e.expected_pages = pages;
    e.checksum_ok = e.mapping_complete = e.source_snapshot_stable = e.full_read_complete = true;
    e.content_sha256 = std::string(64, 'a');
    e.materialization_generation = e.source_generation;
    e.materialization_status = "materialized_complete";
    return e;
}

struct SegmentCase {
    const char* name;
    // A function rather than a stored vector, so the rows are built when the case runs; two cases
    // need more than 32000 of them.
    std::vector<RelationFileManifestEntry> (*entries)();
    const char* reason;  // empty: accepted
    // Pages added up before the check stopped, so a refused list can still have a total above
    // zero.
    std::int64_t total_pages;
};

const SegmentCase kSegmentCases[] = {
    {"one_segment", [] { return std::vector{proven_segment(0, 3)}; }, "", 3},
    {"full_then_partial_out_of_order",
     [] {
         // The rows may come in any order. A full segment holds 131072 pages, or 1 GiB, so the
         // total is 131072 + 2 = 131074.
         return std::vector{proven_segment(1, 2), proven_segment(0, 131072)};
     },
     "", 131074},
    {"trailing_empty_segment",
     [] {
         // An empty segment may follow a partial one, as it adds no page after the end of the
         // relation.
         return std::vector{proven_segment(0, 5), proven_segment(1, 0)};
     },
     "", 5},
    {"empty", [] { return std::vector<RelationFileManifestEntry>{}; },
     "relation manifest is missing", 0},
    {"gap",
     [] {
         // Segment 0 is full, so the jump to 2 is the sole fault. The total stays at 131072
         // because the row that fails is not counted.
         return std::vector{proven_segment(0, 131072), proven_segment(2, 1)};
     },
     "manifest segments are missing, duplicated, or non-contiguous", 131072},
    {"duplicate",
     [] {
         return std::vector{proven_segment(0, 131072), proven_segment(0, 131072)};
     },
     "manifest segments are missing, duplicated, or non-contiguous", 131072},
    {"not_from_zero", [] { return std::vector{proven_segment(1, 1)}; },
     "manifest segments are missing, duplicated, or non-contiguous", 0},
    {"other_fork",
     [] {
         // Both rows are valid alone and their numbers are contiguous, but segments of one
         // relation must share the fork.
         auto v = std::vector{proven_segment(0, 131072), proven_segment(1, 1)};
         v[1].fork = 1;
         return v;
     },
     "manifest locator or source generation is inconsistent", 131072},
    {"other_materialization",
     [] {
         auto v = std::vector{proven_segment(0, 131072), proven_segment(1, 1)};
         v[1].materialization_generation = "ZeDIZ.fragment.2.0";
         return v;
     },
     "manifest locator or source generation is inconsistent", 131072},
    {"size_8193",
     [] {
         // 8193 leaves one byte over after a whole page, so the size is refused although
         // expected_pages is still a plausible 1.
         auto v = std::vector{proven_segment(0, 1)};
         v[0].file_size = 8193;
         return v;
     },
     "manifest file size or expected page count is invalid", 0},
    {"pages_disagree_with_size",
     [] {
         // The size is 16384 bytes, a whole number of pages, but it makes two pages where the row
         // claims one.
         auto v = std::vector{proven_segment(0, 2)};
         v[0].expected_pages = 1;
         return v;
     },
     "manifest file size or expected page count is invalid", 0},
    {"segment_32768",
     [] {
         // Segments 0 to 32766 are full and 32767 holds 131071 pages, which is the most a relation
         // can have: 4294967295 pages, numbered up to 4294967294. Segment 32768 is refused even
         // though it is empty, and the total shows that everything before it was accepted.
         std::vector<RelationFileManifestEntry> v;
         for (std::uint32_t s = 0; s <= 32768; ++s) {
             v.push_back(proven_segment(s, s < 32767 ? 131072 : s == 32767 ? 131071 : 0));
         }
         return v;
     },
     "manifest reaches PostgreSQL InvalidBlockNumber", 32767LL * 131072 + 131071},
    {"segment_32767_full",
     [] {
         // A full segment 32767 would end at block 32768 * 131072 - 1 = 4294967295, which
         // PostgreSQL reserves as InvalidBlockNumber. The total covers the 32767 segments before
         // it.
         std::vector<RelationFileManifestEntry> v;
         for (std::uint32_t s = 0; s <= 32767; ++s) v.push_back(proven_segment(s, 131072));
         return v;
     },
     "manifest reaches PostgreSQL InvalidBlockNumber", 32767LL * 131072},
    {"data_after_eof",
     [] {
         // Segment 0 has 4 pages and is not full, so the relation ends there and the page in
         // segment 1 has no valid place. Compare trailing_empty_segment, where the second file is
         // empty.
         return std::vector{proven_segment(0, 4), proven_segment(1, 1)};
     },
     "a non-zero segment appears after the active EOF segment", 4},
    {"unproven_checksum",
     [] {
         auto v = std::vector{proven_segment(0, 1)};
         v[0].checksum_ok = false;
         return v;
     },
     "manifest proof or materialization status is incomplete", 0},
    {"direct_with_extent_flag",
     [] {
         auto v = std::vector{proven_segment(0, 1)};
         v[0].extent_complete = true;
         return v;
     },
     "manifest proof or materialization status is incomplete", 0},
    {"legacy_kind",
     [] {
         auto v = std::vector{proven_segment(0, 1)};
         v[0].proof_kind = "legacy_unproven";
         return v;
     },
     "manifest proof or materialization status is incomplete", 0},
    {"image_source_complete",
     [] {
         // This kind needs extent_complete and may stop at source_complete. No disk identity is
         // set: this check accepts that, while insert_relation_manifest_entry refuses it in the
         // case image_without_disk.
         auto v = std::vector{proven_segment(0, 1)};
         v[0].proof_kind = "image_filesystem";
         v[0].extent_complete = true;
         v[0].materialization_status = "source_complete";
         return v;
     },
     "", 1},
};

class ValidateManifestSegments : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(ValidateManifestSegments, GivesTheFirstFailingReason) {
    TaskFolderStore task;
    // The rows are passed in directly and the store stays empty, so the verdict rests on the
    // vector alone.
    const internal::ManifestSegmentCheck check =
        task.store().validate_manifest_segments(GetParam().entries());
    // An empty reason stands for acceptance, so ok and the reason text must agree in both
    // directions.
    EXPECT_EQ(check.ok, std::string(GetParam().reason).empty());
    EXPECT_EQ(check.reason, GetParam().reason);
    EXPECT_EQ(check.total_pages, GetParam().total_pages);
}

INSTANTIATE_TEST_SUITE_P(Relation, ValidateManifestSegments, ::testing::ValuesIn(kSegmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows the writer must refuse before anything is written.
struct EntryRefusal {
    const char* name;
    // Changes the one-page row from proven_segment in place; what is left untouched still meets
    // the writer's rules.
    void (*change)(RelationFileManifestEntry&);
};

const EntryRefusal kEntryRefusals[] = {
    {"legacy_kind", [](RelationFileManifestEntry& e) { e.proof_kind = "legacy_unproven"; }},
    {"empty_generation", [](RelationFileManifestEntry& e) { e.source_generation.clear(); }},
    {"image_without_disk",
     [](RelationFileManifestEntry& e) {
         // The extent flag is set as this kind requires, which leaves the empty disk, partition
         // and filesystem identities as the fault.
         e.proof_kind = "image_filesystem";
         e.extent_complete = true;
     }},
    {"relation_zero", [](RelationFileManifestEntry& e) { e.relation_number = 0; }},
    {"fork_4", [](RelationFileManifestEntry& e) { e.fork = 4; }},
    {"fork_minus_1", [](RelationFileManifestEntry& e) { e.fork = -1; }},
    {"empty_path", [](RelationFileManifestEntry& e) { e.relative_path.clear(); }},
    {"size_8193", [](RelationFileManifestEntry& e) { e.file_size = 8193; }},
    {"segment_32768", [](RelationFileManifestEntry& e) { e.segment_no = 32768; }},
    {"segment_32767_full",
     [](RelationFileManifestEntry& e) {
         // One page more than this segment may hold: the upsert test stores segment 32767 with
         // 131071 pages and succeeds.
         e.segment_no = 32767;
         e.file_size = 131072LL * 8192;
         e.expected_pages = 131072;
     }},
    {"unproven_direct", [](RelationFileManifestEntry& e) { e.full_read_complete = false; }},
    {"short_digest", [](RelationFileManifestEntry& e) { e.content_sha256.pop_back(); }},
    {"no_status",
     [](RelationFileManifestEntry& e) {
         // The extent flag and the three identities are filled in, so that the missing status
         // alone is wrong.
         e.proof_kind = "image_filesystem";
         e.extent_complete = true;
         e.disk_identity = e.partition_identity = e.filesystem_identity = "d";
         e.materialization_status.clear();
     }},
};

class InsertRelationManifestEntry : public ::testing::TestWithParam<EntryRefusal> {};

TEST_P(InsertRelationManifestEntry, RefusesAndWritesNothing) {
    TaskFolderStore task;
    RelationFileManifestEntry e = proven_segment(0, 1);
    // The generation has to exist before the entry is tried; otherwise the refusal could come from
    // its absence. It is inserted before the change is applied, because one case clears the very
    // generation name used here.
    ASSERT_TRUE(task.store().insert_manifest_generation(e.source_generation, e.source_identity, "",
                                                        "", "", 8192, 131072, 0, 0, 0, 0, 0, 0, 0,
                                                        "base_fragment"));
    GetParam().change(e);
    EXPECT_FALSE(task.store().insert_relation_manifest_entry(e));
    EXPECT_EQ(query_int(task.store(), "SELECT COUNT(*) FROM relation_file_manifest"), 0);
}

INSTANTIATE_TEST_SUITE_P(Entry, InsertRelationManifestEntry, ::testing::ValuesIn(kEntryRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InsertRelationManifestEntryUpsert, SecondInsertKeepsTheIdAndTakesTheNewValues) {
    TaskFolderStore task;
    // Also the upper limit that the writer accepts: the last page of this segment is block
    // 4294967294.
    RelationFileManifestEntry e = proven_segment(32767, 131071);
    ASSERT_TRUE(task.store().insert_manifest_generation(e.source_generation, e.source_identity, "",
                                                        "", "", 8192, 131072, 0, 0, 0, 0, 0, 0, 0,
                                                        "base_fragment"));
    ASSERT_TRUE(task.store().insert_relation_manifest_entry(e));
    const std::int64_t id = query_int(task.store(), "SELECT id FROM relation_file_manifest");
    // Digest and inode are changed but the generation, source and path are not, so the second
    // insert meets the same row.
    e.content_sha256 = std::string(64, 'b');
    e.inode_identity = "1:0:9";
    ASSERT_TRUE(task.store().insert_relation_manifest_entry(e));
    EXPECT_EQ(query_int(task.store(), "SELECT COUNT(*) FROM relation_file_manifest"), 1);
    // Page rows refer to a manifest row by its id, so an update that gave the row a new id would
    // cut them off from it.
    EXPECT_EQ(query_int(task.store(), "SELECT id FROM relation_file_manifest"), id);
    EXPECT_EQ(query_text(task.store(),
                         "SELECT content_sha256||inode_identity FROM relation_file_manifest"),
              std::string(64, 'b') + "1:0:9");
}

TEST(InsertManifestGeneration, RefusesInconsistentClusterNumbersAndBlockSizes) {
    TaskFolderStore task;
    internal::WorkStore& s = task.store();
    // The two numbers after the segment size must be both zero or both set: 0 with 1 and 7 with 0
    // are refused, while 7 with 1 is accepted below.
    EXPECT_FALSE(s.insert_manifest_generation("G", "S", "", "", "", 8192, 131072, 0, 1, 0, 0, 0, 0,
                                              0, "base_fragment"));
    EXPECT_FALSE(s.insert_manifest_generation("G", "S", "", "", "", 8192, 131072, 7, 0, 0, 0, 0, 0,
                                              0, "base_fragment"));
    EXPECT_FALSE(s.insert_manifest_generation("G", "S", "", "", "", 4096, 131072, 0, 0, 0, 0, 0, 0,
                                              0, "base_fragment"));
    // A segment must span 131072 blocks; half of that is refused even with the right block size.
    EXPECT_FALSE(s.insert_manifest_generation("G", "S", "", "", "", 8192, 65536, 0, 0, 0, 0, 0, 0,
                                              0, "base_fragment"));
    EXPECT_FALSE(s.insert_manifest_generation("", "S", "", "", "", 8192, 131072, 0, 0, 0, 0, 0, 0,
                                              0, "base_fragment"));
    // Success with the same keys also shows that the refused calls above left no row behind.
    EXPECT_TRUE(s.insert_manifest_generation("G", "S", "", "", "", 8192, 131072, 7, 1, 0, 0, 0, 0,
                                             0, "cluster_complete"));
    // Unlike the entry writer, a second insert with the same keys is refused and does not update
    // the row.
    EXPECT_FALSE(s.insert_manifest_generation("G", "S", "", "", "", 8192, 131072, 7, 1, 0, 0, 0, 0,
                                              0, "cluster_complete"));
    EXPECT_EQ(generation_state(s, "S", "G"), "collecting/0/0");
    // A collecting generation can be failed once; the repeated call below returns false because it
    // has already left that state.
    EXPECT_TRUE(s.fail_manifest_generation("G", "S"));
    EXPECT_EQ(generation_state(s, "S", "G"), "failed/0/0");
    EXPECT_FALSE(s.fail_manifest_generation("G", "S"));
}

TEST(RecordIngestObservation, ReplacesTheSamePathAndCategory) {
    TaskFolderStore task;
    internal::FragmentIngestObservation o;
    o.relative_path = "base/5/junk";
    o.category = "ignored_name";
    o.reason = "first";
    ASSERT_TRUE(task.store().record_ingest_observation("S", "G", o));
    o.reason = "second";
    ASSERT_TRUE(task.store().record_ingest_observation("S", "G", o));
    // group_concat joins several rows with commas, so a text without one proves that a single row
    // is left. The -1 is the observation's fork, which the test never sets.
    EXPECT_EQ(query_text(task.store(),
                         "SELECT group_concat(reason||fork) FROM fragment_ingest_observation"),
              "second-1");
}

}  // namespace
}  // namespace zediz::testing

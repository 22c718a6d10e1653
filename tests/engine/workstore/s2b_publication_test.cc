// Stage-2b rescue store publication: a sound bundle publishes and passes the audit, re-use
// writes nothing, list order does not change the fingerprints, and every refused or
// late-failing bundle leaves task.db as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "support/scan_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::build_published_scan_world;
using zediz::testing::build_rescue_world;
using zediz::testing::RescueWorld;
using zediz::testing::reversed;
using zediz::testing::ScanTask;
using zediz::testing::ScanWorld;

struct Published {
    ScanTask task;
    ScanWorld scan;
    RescueWorld rescue;
    Published() : scan(build_published_scan_world(task)), rescue(build_rescue_world(task, scan)) {}
    bool publish(const S2bGenerationRow& row, const S2bRescueCollections& c, bool* reused, std::string* error) {
        return task.store().publish_s2b_generation("G1", row, c, reused, error);
    }
    std::string fingerprints() {
        return task.cli("SELECT content_fingerprint,assignment_fingerprint,branch_fingerprint FROM "
                        "scan_s2b_v2_generation");
    }
};

TEST(S2bPublication, SoundBundlePublishesAndPassesTheAudit) {
    Published p;
    bool reused = true;
    std::string error;
    ASSERT_TRUE(p.publish(p.rescue.row, p.rescue.collections, &reused, &error)) << error;
    EXPECT_FALSE(reused);
    EXPECT_EQ(p.task.cli("SELECT state,active,length(content_fingerprint),length(assignment_fingerprint),"
                         "length(branch_fingerprint) FROM scan_s2b_v2_generation"),
              "complete|1|64|64|64\n");
    EXPECT_EQ(p.task.store().get_task_metadata("scan_s2b_state"), "complete");
    EXPECT_EQ(p.task.store().get_task_metadata("scan_s2b_generation"), "G1");
    EXPECT_EQ(p.task.store().get_task_metadata("scan_s2b_algorithm"), "zediz16.s2b.rescue_first.v2");
    EXPECT_EQ(p.task.store().get_task_metadata("scan_s2b_report_json"), p.rescue.row.report_json);
    // The pack's digest is the one sha256sum gives.
    EXPECT_EQ(p.task.cli("SELECT sha256 FROM scan_s2b_v2_pack"), zediz::testing::sha256sum_of(p.rescue.pack_path) + "\n");
    std::string report;
    ASSERT_TRUE(p.task.store().audit_s2b_generation("G1", report, &error)) << error;
    EXPECT_EQ(report, p.rescue.row.report_json);
    // Observation ids: "variant" is translated to the variant's row id, "Variant" is not.
    EXPECT_EQ(p.task.cli("SELECT entity_kind,entity_id=(SELECT id FROM scan_s2b_v2_block_variant WHERE "
                         "content_id=(SELECT id FROM scan_s2b_v2_page_content WHERE pack_offset=8192)) FROM "
                         "scan_s2b_v2_observation ORDER BY id"),
              "variant|1\nVariant|1\ngeneration|0\n");
}

TEST(S2bPublication, SecondPublicationReusesWithoutWriting) {
    Published p;
    std::string error;
    ASSERT_TRUE(p.publish(p.rescue.row, p.rescue.collections, nullptr, &error)) << error;
    const int64_t changes = sqlite3_total_changes(p.task.store().connection());
    const std::string before = p.task.dump();
    bool reused = false;
    ASSERT_TRUE(p.publish(p.rescue.row, p.rescue.collections, &reused, &error)) << error;
    EXPECT_TRUE(reused);
    EXPECT_EQ(sqlite3_total_changes(p.task.store().connection()), changes);
    EXPECT_TRUE(p.task.dump() == before) << "task.db changed";
}

TEST(S2bPublication, AlteredPackMakesTheSecondPublicationRewrite) {
    Published p;
    std::string error;
    ASSERT_TRUE(p.publish(p.rescue.row, p.rescue.collections, nullptr, &error)) << error;
    const int64_t first_pack = p.task.count("SELECT id FROM scan_s2b_v2_pack");
    std::string bytes = zediz::testing::read_file(p.rescue.pack_path);
    bytes[100] ^= 0x20;
    zediz::testing::write_file(p.rescue.pack_path, bytes);
    bool reused = true;
    ASSERT_TRUE(p.publish(p.rescue.row, p.rescue.collections, &reused, &error)) << error;
    EXPECT_FALSE(reused);
    EXPECT_GT(p.task.count("SELECT id FROM scan_s2b_v2_pack"), first_pack);
    EXPECT_EQ(p.task.count("SELECT COUNT(*) FROM scan_s2b_v2_page_source"), 5);
}

TEST(S2bPublication, ListOrderDoesNotChangeTheFingerprints) {
    Published forward;
    Published backward;
    std::string error;
    ASSERT_TRUE(forward.publish(forward.rescue.row, forward.rescue.collections, nullptr, &error)) << error;
    // Reversed: the overlays now come before their parent branch.
    ASSERT_TRUE(backward.publish(backward.rescue.row, reversed(backward.rescue.collections), nullptr, &error)) << error;
    EXPECT_NE(forward.task.cli("SELECT id FROM scan_s2b_v2_branch WHERE branch_key='base:rescue'"),
              backward.task.cli("SELECT id FROM scan_s2b_v2_branch WHERE branch_key='base:rescue'"));
    EXPECT_EQ(forward.fingerprints(), backward.fingerprints());
    std::string report;
    EXPECT_TRUE(backward.task.store().audit_s2b_generation("G1", report, &error)) << error;
}

// Each case spoils the bundle (or the row); the publication must refuse with the token and
// leave every table and task_metadata as they were, here over an earlier published
// generation of another algorithm so that the failure comes after the old rows were cleared.
struct RefusalCase {
    const char* name;
    std::function<void(S2bGenerationRow&, S2bRescueCollections&)> spoil;
    const char* token;
};

class S2bPublicationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(S2bPublicationRefusal, LeavesTaskDbUnchanged) {
    Published p;
    std::string error;
    S2bGenerationRow old_row = p.rescue.row;
    old_row.algorithm_version = "zediz16.s2b.rescue_first.v1";
    ASSERT_TRUE(p.publish(old_row, p.rescue.collections, nullptr, &error)) << error;
    const std::string before = p.task.dump();
    S2bGenerationRow row = p.rescue.row;
    S2bRescueCollections collections = p.rescue.collections;
    GetParam().spoil(row, collections);
    EXPECT_FALSE(p.publish(row, collections, nullptr, &error));
    EXPECT_EQ(error, GetParam().token);
    EXPECT_TRUE(p.task.dump() == before) << "task.db changed";
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, S2bPublicationRefusal,
    ::testing::Values(
        RefusalCase{"branch_cycle",
                    [](S2bGenerationRow&, S2bRescueCollections& c) {
                        c.branches[0].has_parent = true;
                        c.branches[0].parent_branch_id = 2;
                        c.branches[1].has_parent = true;
                        c.branches[1].parent_branch_id = 1;
                    },
                    "s2b_v2_branch_parent_cycle"},
        RefusalCase{"parent_named_by_no_branch",
                    [](S2bGenerationRow&, S2bRescueCollections& c) {
                        c.branches[2].parent_branch_id = 77;
                    },
                    "s2b_v2_branch_parent_cycle"},
        RefusalCase{"unknown_overlay_variant",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.branches[3].overlay_variant_id = 9; },
                    "s2b_v2_branch_reference_invalid"},
        RefusalCase{"content_of_unknown_pack",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.contents[2].pack_id = 2; },
                    "s2b_v2_content_reference_invalid"},
        RefusalCase{"repeated_source",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.page_sources[4].id = 1; },
                    "s2b_v2_source_reference_invalid"},
        RefusalCase{"variant_of_unknown_content",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.block_variants[1].content_id = 5; },
                    "s2b_v2_variant_reference_invalid"},
        RefusalCase{"relation_id_zero",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.relation_sets[0].id = 0; },
                    "s2b_v2_relation_id_invalid"},
        RefusalCase{"missing_range_of_unknown_branch",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.missing_ranges[1].branch_id = 8; },
                    "s2b_v2_missing_reference_invalid"},
        RefusalCase{"assignment_state_outside_the_table",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.page_sources[0].assignment_state = "one"; },
                    "s2b_v2_source_insert_failed"},
        RefusalCase{"pack_two_pages_one_page_size",
                    [](S2bGenerationRow&, S2bRescueCollections& c) { c.packs[0].page_count = 2; },
                    "s2b_v2_pack_input_invalid"},
        RefusalCase{"pack_of_32769_pages",
                    [](S2bGenerationRow& row, S2bRescueCollections& c) {
                        c.packs[0].page_count = 32769;
                        c.packs[0].byte_size = 32769LL * 8192;
                        row.pack_bytes = c.packs[0].byte_size;
                    },
                    "s2b_v2_pack_input_invalid"},
        RefusalCase{"dedup_counter", [](S2bGenerationRow& row, S2bRescueCollections&) { row.dedup_saved_bytes = 0; },
                    "s2b_v2_generation_count_mismatch"},
        RefusalCase{"overlay_counter", [](S2bGenerationRow& row, S2bRescueCollections&) { row.overlay_count = 3; },
                    "s2b_v2_generation_count_mismatch"},
        RefusalCase{"parent_fingerprint",
                    [](S2bGenerationRow& row, S2bRescueCollections&) { row.s2a_evidence_fingerprint[0] ^= 1; },
                    "s2b_v2_parent_fingerprint_changed"},
        RefusalCase{"identity", [](S2bGenerationRow& row, S2bRescueCollections&) { row.task_identity_fingerprint[5] ^= 1; },
                    "task_version_mismatch"},
        RefusalCase{"schema", [](S2bGenerationRow& row, S2bRescueCollections&) { row.schema_version = 3; },
                    "s2b_v2_generation_input_invalid"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(S2bPublication, BranchWhoseParentComesLaterIsInsertedAfterIt) {
    Published p;
    S2bRescueCollections c = p.rescue.collections;
    std::swap(c.branches[1], c.branches[3]);  // an overlay before the rescue base it rests on
    std::string error;
    ASSERT_TRUE(p.publish(p.rescue.row, c, nullptr, &error)) << error;
    EXPECT_EQ(p.task.count("SELECT COUNT(*) FROM scan_s2b_v2_branch b JOIN scan_s2b_v2_branch q ON "
                           "q.id=b.parent_branch_id WHERE q.id<b.id AND q.branch_key='base:rescue'"),
              2);
}

TEST(S2bPublication, LargestPackPassesTheEntryCheck) {
    Published p;
    S2bGenerationRow row = p.rescue.row;
    S2bRescueCollections c = p.rescue.collections;
    c.packs[0].page_count = 32768;
    c.packs[0].byte_size = 268435456;
    row.pack_bytes = 268435456;
    std::string error;
    EXPECT_TRUE(p.publish(row, c, nullptr, &error)) << error;
    // The stored manifest no longer matches its contents: only the audit notices.
    std::string report;
    EXPECT_FALSE(p.task.store().audit_s2b_generation("G1", report, &error));
    EXPECT_EQ(error, "s2b_v2_pack_manifest_failed");
}

TEST(S2bPublication, ChangedStageOneFailsBeforeAnyWrite) {
    Published p;
    p.task.cli("UPDATE scan_gap SET error_token='x';");  // no gap rows: nothing changes
    p.task.cli("UPDATE scan_source SET source_format='vmdk';");
    const std::string before = p.task.dump();
    std::string error;
    EXPECT_FALSE(p.publish(p.rescue.row, p.rescue.collections, nullptr, &error));
    EXPECT_EQ(error, "s2b_v2_parent_fingerprint_changed");
    EXPECT_TRUE(p.task.dump() == before) << "task.db changed";
}

TEST(S2bPublication, EmptyBundleWithZeroCountersPublishes) {
    ScanTask task;
    task.begin("G0");
    task.finish("G0");
    std::string inventory;
    ASSERT_TRUE(task.store().compute_s1_inventory_fingerprint("G0", inventory, nullptr));
    std::string report = "{}";
    ASSERT_TRUE(task.store().publish_s2a_generation("G0", "zediz16.s2a.wal_evidence.v2", inventory,
                                                    S2aEvidenceBundle{}, report, nullptr, nullptr));
    S2bGenerationRow row;
    row.schema_version = 2;
    row.pg_major = 16;
    row.algorithm_version = "zediz16.s2b.rescue_first.v2";
    row.task_identity_fingerprint = task.identity_fingerprint();
    row.inventory_fingerprint = inventory;
    ASSERT_TRUE(task.store().compute_s2a_evidence_fingerprint("G0", row.s2a_evidence_fingerprint, nullptr));
    row.materialization_generation = "ZeDIZ_v2_0_0";
    row.report_json = zediz::testing::s2b_report_json();
    row.version_mismatch_suspected = 3;  // unchecked, stored as given
    std::string error;
    ASSERT_TRUE(task.store().publish_s2b_generation("G0", row, S2bRescueCollections{}, nullptr, &error)) << error;
    EXPECT_EQ(task.cli("SELECT length(content_fingerprint),length(branch_fingerprint),version_mismatch_suspected "
                       "FROM scan_s2b_v2_generation"),
              "64|64|3\n");
    std::string audited;
    EXPECT_TRUE(task.store().audit_s2b_generation("G0", audited, &error)) << error;
}

}  // namespace
}  // namespace zediz::internal

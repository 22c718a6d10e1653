// Stage-2b rescue store audit: the fifteen report members, the structural rules, counters,
// parents and pack proofs, each broken once; the audit itself writes nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "support/scan_store_fixtures.h"
#include "workstore/s2b_audit_rules.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::build_published_scan_world;
using zediz::testing::build_rescue_world;
using zediz::testing::RescueWorld;
using zediz::testing::s2b_report_json;
using zediz::testing::ScanTask;
using zediz::testing::ScanWorld;

// A fresh task with a published scan and a rescue bundle not yet published. The members must stay
// in this order, since they are constructed as declared: scan needs task, and rescue needs both.
// Damage done to one instance does not reach another.
struct Audited {
    ScanTask task;
    ScanWorld scan;
    RescueWorld rescue;
    Audited() : scan(build_published_scan_world(task)), rescue(build_rescue_world(task, scan)) {}
    // Publishes under G1 and reports the store's error text on failure. The result is returned so
    // that a test can wrap the call in ASSERT_TRUE and stop, as an audit of nothing would prove
    // little.
    bool publish(const S2bGenerationRow& row, const S2bRescueCollections& c) {
        std::string error;
        const bool ok = task.store().publish_s2b_generation("G1", row, c, nullptr, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Folds the outcome into one string, either ok or the error token. The report starts as
    // "stale" so that a failed audit has to clear it, not merely leave it untouched.
    std::string audit() {
        std::string report = "stale";
        std::string error;
        if (task.store().audit_s2b_generation("G1", report, &error)) return "ok";
        EXPECT_TRUE(report.empty());
        return error;
    }
};

// Breaks one member at a time in a copy of the sound report and writes it over the stored one. A
// single publication serves all the cases, because each update replaces the whole text.
TEST(S2bAudit, ReportNeedsEachOfTheFifteenMembersVerbatim) {
    Audited a;
    ASSERT_TRUE(a.publish(a.rescue.row, a.rescue.collections));
    ASSERT_EQ(a.audit(), "ok");
    const char* members[] = {"\"schema_version\":2",         "\"pg_major\":16",
                             "\"mode\":\"rescue_first\"",    "\"old_lsn_retained\":true",
                             "\"cartesian_expansion\":false", "\"bootable_pgdata\":false",
                             "\"tuple_decode\":false",       "\"final_confirmation\":false",
                             "\"catalog_built\":false",      "\"recovery_run\":false",
                             "\"preview_available\":false",  "\"sql_available\":false",
                             "\"fpi_materialized\":false",   "\"page_repair_performed\":false",
                             "\"rmgr_redo_applied\":false"};
    const std::string full = s2b_report_json();
    for (const char* member : members) {
        std::string report = full;
        const std::string text(member);
        // Position of the member in the report plus that of the colon inside the member. For
        // "pg_major":16 the inner offset is 10, and the insertion turns it into "pg_major": 16,
        // equal as JSON but not verbatim.
        const size_t colon = report.find(text) + text.find(':');
        report.insert(colon + 1, " ");  // a blank after the colon is another text
        // The report is pasted into a single-quoted SQL string, so it must not contain a single
        // quote itself.
        a.task.cli("UPDATE scan_s2b_v2_generation SET report_json='" + report + "';");
        EXPECT_EQ(a.audit(), "s2b_v2_report_invalid") << member;
    }
    // Members may stand anywhere, among others.
    a.task.cli("UPDATE scan_s2b_v2_generation SET report_json='{\"extra\":[1,2],\"z\":" + full + "}';");
    EXPECT_EQ(a.audit(), "ok");
}

// A good audit comes first, then the pack is damaged on disk. If the audit had left the pack's
// bytes in a cache, the read afterwards could still succeed from memory, so its failure shows that
// the file is read again.
TEST(S2bAudit, AuditWritesNothingAndLeavesThePackCacheEmpty) {
    Audited a;
    ASSERT_TRUE(a.publish(a.rescue.row, a.rescue.collections));
    const int64_t changes = sqlite3_total_changes(a.task.store().connection());
    ASSERT_EQ(a.audit(), "ok");
    EXPECT_EQ(sqlite3_total_changes(a.task.store().connection()), changes);
    std::string bytes = zediz::testing::read_file(a.rescue.pack_path);
    // One flipped bit keeps the file's length. Byte 20 falls in the content stored at pack offset
    // 0, which is the one requested below.
    bytes[20] ^= 0x01;
    zediz::testing::write_file(a.rescue.pack_path, bytes);
    RescuedPage page;
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_FALSE(a.task.store().read_rescued_page(
        "G1", a.task.count("SELECT id FROM scan_s2b_v2_page_content WHERE pack_offset=0"), page, out, &error));
    EXPECT_EQ(error, "s2b_v2_pack_integrity_failed");
    EXPECT_EQ(a.audit(), "s2b_v2_pack_integrity_failed");
}

// A change made directly in the database after a sound publication, with the token the audit must
// return for it.
struct StoredCase {
    const char* name;
    const char* sql;  // run with the sqlite3 CLI after publication
    const char* token;
};

// These rows were correct when published, so each refusal comes from comparing the store with
// itself again. A change in either parent stage gives the same token, while counters have tokens
// apart from the fingerprint one. In the last case five page occurrences share four contents,
// which saves 1 * 8192 bytes, so 16384 is one page too many.
TEST(S2bAudit, StoredRowsChangedAfterPublication) {
    const StoredCase cases[] = {
        {"inactive", "UPDATE scan_s2b_v2_generation SET active=0;", "s2b_v2_generation_not_complete"},
        {"s2a_changed", "UPDATE scan_wal_record SET transaction_id=1 WHERE local_id=2;",
         "s2b_v2_parent_fingerprint_changed"},
        {"s1_changed", "UPDATE scan_source SET source_format='vmdk';", "s2b_v2_parent_fingerprint_changed"},
        {"stored_fingerprint", "UPDATE scan_s2b_v2_generation SET branch_fingerprint=content_fingerprint;",
         "s2b_v2_fingerprint_mismatch"},
        {"fingerprinted_column", "UPDATE scan_s2b_v2_block_variant SET source_count=2 WHERE id=1;",
         "s2b_v2_fingerprint_mismatch"},
        {"counter", "UPDATE scan_s2b_v2_generation SET conflict_blocks=2;", "s2b_v2_generation_count_mismatch"},
        {"dedup_16384_for_5_of_4", "UPDATE scan_s2b_v2_generation SET dedup_saved_bytes=16384;",
         "s2b_v2_dedup_count_mismatch"},
    };
    for (const StoredCase& c : cases) {
        // Built anew for each case, because an earlier change would otherwise still be there and
        // might be reported first.
        Audited a;
        ASSERT_TRUE(a.publish(a.rescue.row, a.rescue.collections));
        a.task.cli(c.sql);
        EXPECT_EQ(a.audit(), c.token) << c.name;
    }
}

// Bundles that publication accepts (it checks references, not the rescue model) and the
// audit refuses, each with the rule it breaks.
struct ModelCase {
    const char* name;
    // Alters copies of the row and the collections before publication, so that stored fingerprints
    // belong to the spoiled data and the model rule is what fails.
    std::function<void(S2bGenerationRow&, S2bRescueCollections&)> spoil;
    const char* token;
};

class S2bAuditModel : public ::testing::TestWithParam<ModelCase> {};

// Publication has to succeed on the spoiled bundle; only then does the token show that the audit,
// not the publisher, enforces the rule.
TEST_P(S2bAuditModel, RuleIsEnforced) {
    Audited a;
    S2bGenerationRow row = a.rescue.row;
    S2bRescueCollections c = a.rescue.collections;
    GetParam().spoil(row, c);
    ASSERT_TRUE(a.publish(row, c));
    EXPECT_EQ(a.audit(), GetParam().token);
}

// The cases address entries by their place in the bundle from build_rescue_world, so reordering
// that bundle changes what they break. The last argument turns the case name into the test name,
// which gtest limits to letters, digits and underscores and requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Rules, S2bAuditModel,
    ::testing::Values(
        ModelCase{"multiple_with_one_assignment",
                  [](S2bGenerationRow&, S2bRescueCollections& c) { c.page_sources[0].assignment_state = "multiple"; },
                  "s2b_v2_assignment_state_failed"},
        ModelCase{"header_fingerprint_over_32_bytes",
                  [](S2bGenerationRow&, S2bRescueCollections& c) {
                      // A well-formed SHA-256 of the page's own first bytes, but over 32 of them.
                      // It shows that the length of the hashed range is part of the rule.
                      c.contents[1].header_fingerprint = zediz::testing::sha256sum_bytes(
                          zediz::testing::relation_page(ScanWorld::kLsn1, 'b').substr(0, 32));
                  },
                  "s2b_v2_content_integrity_failed"},
        ModelCase{"stored_lsn_differs_from_the_page",
                  [](S2bGenerationRow&, S2bRescueCollections& c) { c.contents[0].pd_lsn += 8; },
                  "s2b_v2_content_integrity_failed"},
        ModelCase{"second_overlay_missing",
                  [](S2bGenerationRow& row, S2bRescueCollections& c) {
                      // The branch and its page go together, since a page left behind would point
                      // to a branch that no longer exists.
                      c.branches.pop_back();
                      c.branch_pages.pop_back();
                      // Lowered along with the branch, so that the missing overlay is reported and
                      // not a wrong counter.
                      row.overlay_count = 1;
                  },
                  "s2b_v2_overlay_bijection_failed"},
        ModelCase{"rescue_base_without_block_9",
                  [](S2bGenerationRow&, S2bRescueCollections& c) { c.branch_pages.erase(c.branch_pages.begin() + 3); },
                  "s2b_v2_rescue_base_incomplete"},
        ModelCase{"confirmed_base_with_a_conflicting_variant",
                  [](S2bGenerationRow&, S2bRescueCollections& c) { c.branch_pages.push_back({1, 8, 2, "base"}); },
                  "s2b_v2_confirmed_base_extra"},
        ModelCase{"alternative_assignment_in_the_confirmed_base",
                  [](S2bGenerationRow&, S2bRescueCollections& c) { c.assignments[0].assignment_kind = "alternative"; },
                  "s2b_v2_confirmed_base_extra"},
        ModelCase{"ref_without_link",
                  [](S2bGenerationRow&, S2bRescueCollections& c) {
                      // Reuses a block reference that exists but belongs to another entry, so
                      // publication finds nothing dangling, yet no relation link backs this pair.
                      c.assignment_refs.push_back({1, c.assignment_refs[1].block_ref_id});
                  },
                  "s2b_v2_assignment_ref_extra"},
        ModelCase{"link_without_ref",
                  [](S2bGenerationRow&, S2bRescueCollections& c) {
                      // The reverse of the case before: the relation link stays, and the
                      // assignment reference that should answer it is gone.
                      c.assignment_refs.erase(c.assignment_refs.begin());
                  },
                  "s2b_v2_relation_link_missing"},
        ModelCase{"relation_set_count",
                  [](S2bGenerationRow&, S2bRescueCollections& c) { c.relation_sets[0].assigned_block_count = 4; },
                  "s2b_v2_relation_block_count_failed"},
        ModelCase{"source_lineage",
                  [](S2bGenerationRow&, S2bRescueCollections& c) { c.page_sources[2].virtual_sector = 50; },
                  "s2b_v2_source_lineage_failed"},
        ModelCase{"source_missing",
                  [](S2bGenerationRow& row, S2bRescueCollections& c) {
                      c.page_sources.pop_back();
                      // Both counters follow the removed source: five occurrences become four, and
                      // four occurrences of four contents save (4 - 4) * 8192 = 0 bytes. With the
                      // sums right, only the content without a source is left to report.
                      row.valid_page_occurrences = 4;
                      row.dedup_saved_bytes = 0;
                  },
                  "s2b_v2_source_bijection_failed"}),
    [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// Runs one audit rule's SQL directly, without the full audit, because the edits to stored rows
// would be caught by other checks before this rule could show its count.
TEST(S2bAudit, LinkOfABlockReferenceWithoutTimelineNeedsNoAssignment) {
    Audited a;
    ASSERT_TRUE(a.publish(a.rescue.row, a.rescue.collections));
    // Chosen by position in the rule table. The token check that follows stops the test if the
    // table is reordered, before another rule's count is judged.
    const S2bAuditRule& rule = kS2bAuditRules[2];
    ASSERT_STREQ(rule.token, "s2b_v2_relation_link_missing");
    // Takes away the references of the first assignment, which leaves exactly one relation link
    // unanswered.
    a.task.cli("DELETE FROM scan_s2b_v2_assignment_ref WHERE assignment_id=(SELECT MIN(id) FROM "
               "scan_s2b_v2_page_assignment);");
    // Starts at -1, a value no count can have, so a query that stored nothing would not pass for a
    // result.
    int64_t violations = -1;
    ASSERT_TRUE(query_single_int64(a.task.store().connection(), "G1", rule.sql, violations));
    EXPECT_EQ(violations, 1);
    // With timeline 0 the block reference no longer obliges its link to have an assignment, and
    // the same query falls from 1 to 0 although the reference is still missing.
    a.task.cli("UPDATE scan_wal_block_ref SET timeline=0 WHERE local_id=1;");
    ASSERT_TRUE(query_single_int64(a.task.store().connection(), "G1", rule.sql, violations));
    EXPECT_EQ(violations, 0);
    // One row exactly: a query of two rows is no single value.
    EXPECT_FALSE(query_single_int64(a.task.store().connection(), "G1",
                                    "SELECT id FROM scan_wal_block_ref WHERE scan_generation=?", violations));
    // A null connection is answered with false, so a caller can tell it from a rule with zero
    // violations.
    EXPECT_FALSE(query_single_int64(nullptr, "G1", rule.sql, violations));
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// A member whose text merely begins like a required one is another member: each case
// replaces one required member of a sound report and must fail the audit.
TEST(S2bAudit, ReportMemberMustMatchUpToItsDelimiter) {
    Audited a;
    ASSERT_TRUE(a.publish(a.rescue.row, a.rescue.collections));
    // A plain substring search would accept these: "schema_version":20 begins with
    // "schema_version":2. The text must end at a delimiter. In the last pair the required member
    // is present in full, and the second value for the same key is what makes the report invalid.
    const std::pair<const char*, const char*> cases[] = {
        {"\"schema_version\":2", "\"schema_version\":20"},
        {"\"schema_version\":2", "\"schema_version\":2.5"},
        {"\"pg_major\":16", "\"pg_major\":160"},
        {"\"old_lsn_retained\":true", "\"old_lsn_retained\":trueish"},
        {"\"rmgr_redo_applied\":false", "\"rmgr_redo_applied\":falsely"},
        // A second member of the same key with another value.
        {"\"pg_major\":16", "\"pg_major\":15,\"pg_major\":16"},
    };
    const std::string full = s2b_report_json();
    for (const auto& [member, replacement] : cases) {
        std::string report = full;
        const std::size_t at = report.find(member);
        // Stops if the sound report lacks the member; replace would throw on npos, and the case
        // would have nothing to spoil.
        ASSERT_NE(at, std::string::npos) << member;
        report.replace(at, std::string(member).size(), replacement);
        a.task.cli("UPDATE scan_s2b_v2_generation SET report_json='" + report + "';");
        EXPECT_EQ(a.audit(), "s2b_v2_report_invalid") << replacement;
    }
    // Blanks around the delimiters are not part of a member.
    std::string spaced = full;
    // 14 is the length of "pg_major":16, with its comma. Blanks before and after the comma are
    // accepted, unlike the blank after the colon in the first test, which lies inside the member's
    // text.
    spaced.replace(spaced.find("\"pg_major\":16,"), 14, "\"pg_major\":16 , ");
    a.task.cli("UPDATE scan_s2b_v2_generation SET report_json='" + spaced + "';");
    EXPECT_EQ(a.audit(), "ok");
}

}  // namespace
}  // namespace zediz::internal

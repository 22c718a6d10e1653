/*
 * Pins the exact text and the refusals of the export writers, in memory first and on disk after.
 * The ExportDocuments tests build entries and outcomes by hand and compare names, JSON fragments,
 * outcome checks and skip members with literal values; one also reads a finished manifest back.
 * The ExportFileAtomically tests write into a fresh TempDir and judge a call by its returned flag,
 * its error token and the folder listing. Tests that use hooks reset them before arming or holding
 * a point and again at the end, so that no armed point reaches the next test.
 */
#include "export/export_documents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "export_fixtures.h"
#include "foundation/test_hooks.h"
#include "support/test_support.h"
#include "workstore/row_skip_observation.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using export_testing::make_entry;
using zediz::testing::read_file;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// Sorted because directory_iterator gives no fixed order. Temporaries are listed too, so comparing
// the whole list also proves that nothing was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ExportDocuments, NamesEscapesAndArtifacts) {
    EXPECT_EQ(make_task_export_file_name(7, 16384, 2200, 24576),
              "ZeDIZ_task_7_export_db_16384_nsp_2200_rel_24576.sql");
    // 4294967295 is the largest 32-bit id; it has to be printed unsigned, not as -1.
    EXPECT_EQ(make_task_export_file_name(1, 4294967295u, 1, 2),
              "ZeDIZ_task_1_export_db_4294967295_nsp_1_rel_2.sql");
    EXPECT_EQ(escape_export_json_string("a\tb\x01"
                                        "c\xc3\xa9\"\\\n\x7f"),
              "a\\tb\\u0001c\xc3\xa9\\\"\\\\\\n\x7f");

    ExportTableEntry rescue = make_entry(1, 2, 3, "x", "rescue_001.sql");
    // The rescue group turns duplicate_risk on; an entry given no details still gets an empty
    // object.
    rescue.result_group = "rescue";
    std::string artifact;
    append_report_artifact_json(artifact, rescue, rescue.file);
    EXPECT_NE(artifact.find("\"duplicate_risk\":true,\"details\":{}}"), std::string::npos);
    ExportTableEntry confirmed = make_entry(1, 2, 4, "x");
    // Details are inserted as raw JSON, so the object appears unquoted in the artifact.
    confirmed.details = "{\"pages\":3}";
    artifact.clear();
    append_report_artifact_json(artifact, confirmed, "confirmed.sql");
    EXPECT_NE(artifact.find("\"duplicate_risk\":false,\"details\":{\"pages\":3}}"),
              std::string::npos);
}

TEST(ExportDocuments, ValidatesTheOutcomeAgainstTheEntries) {
    const std::vector<ExportTableEntry> entries = {make_entry(1, 2, 3, "x"),
                                                   make_entry(1, 2, 4, "y")};
    ExportBatchOutcome good;
    // 3 requested = 2 succeeded + 1 skipped, and the succeeded ids stand in the order of the
    // entries.
    good.requested = 3;
    good.succeeded_table_ids = {"db_1__rel_3", "db_1__rel_4"};
    good.skipped = {TableSkipEntry{"db_1__rel_5", 1, 5, "export_row_limit", ""}};
    EXPECT_TRUE(validate_export_batch_outcome(good, entries));
    EXPECT_EQ(build_export_batch_outcome_json(good),
              "{\"requested\":3,\"succeeded\":2,\"succeeded_table_ids\":[\"db_1__rel_3\","
              "\"db_1__rel_4\"],\"skipped_count\":1,\"skipped\":[{\"table_id\":\"db_1__rel_5\","
              "\"database_oid\":1,\"relation_oid\":5,\"availability_state\":\"\",\"reason\":"
              "\"export_row_limit\"}]}");
    // The copies break, in turn, the order of the ids, the uniqueness of skips, the split between
    // succeeded and skipped, the need for a reason, and the sum. repeated_skip raises requested to
    // 4 so that 2 + 2 still adds up and the refusal comes from the repeated id.
    auto order = good;
    std::swap(order.succeeded_table_ids[0], order.succeeded_table_ids[1]);
    auto repeated_skip = good;
    repeated_skip.requested = 4;
    repeated_skip.skipped.push_back(good.skipped[0]);
    auto skip_of_success = good;
    skip_of_success.skipped[0].table_id = "db_1__rel_3";
    auto no_reason = good;
    no_reason.skipped[0].reason.clear();
    auto count = good;
    count.requested = 2;
    for (const auto* bad : {&order, &repeated_skip, &skip_of_success, &no_reason, &count}) {
        EXPECT_FALSE(validate_export_batch_outcome(*bad, entries));
    }
}

TEST(ExportDocuments, SkipMembersStayReadableByTheirReader) {
    const ExportTableEntry plain = make_entry(1, 2, 3, "x");
    // The calls below share this object, so the builder has to replace its contents: the 16
    // reasons of one call must not linger when the next yields 1.
    ManifestSkipMembers out;
    ASSERT_TRUE(build_manifest_skip_members(RowSkipSummary{}, plain, out));
    EXPECT_EQ(out.skipped_rows, 0);
    EXPECT_TRUE(out.reasons.empty());

    // A 600-byte reason is cut on a character boundary; repeats made by the cut are dropped;
    // the engine's own three reasons stay when the store has 20.
    RowSkipSummary summary;
    summary.skipped_rows = 30;
    // 5 + 506 bytes precede the letter, which fills bytes 512 and 513. A cut at the 512-byte limit
    // would split it, so 511 bytes remain.
    std::string crafted = "long:" + std::string(506, 'x');  // 511 bytes, then a 2-byte letter
    crafted += "\xc3\xa9";
    crafted += std::string(87, 'y');
    ASSERT_EQ(crafted.size(), 600u);
    summary.reasons = {crafted, crafted + "z"};
    // One cut text, these 20 and the three fixed reasons make 24 candidates for 16 places. a_cat
    // sorts before invalid_text and tuple_, so sorting first and keeping the first 16 would lose
    // the fixed reasons.
    for (int i = 0; i < 20; ++i) summary.reasons.push_back("a_cat:r" + std::to_string(100 + i));
    ExportTableEntry counted = plain;
    counted.invalid_text_rows = 2;
    counted.unproven_tuples = 1;
    counted.undecodable_tuples = 4;
    ASSERT_TRUE(build_manifest_skip_members(summary, counted, out));
    // 30 from the store's summary + 2 + 1 + 4 from the entry's own counters.
    EXPECT_EQ(out.skipped_rows, 37);
    ASSERT_EQ(out.reasons.size(), 16u);
    for (const char* own :
         {"invalid_text:row_has_invalid_text", "tuple_visibility_unproven:fragment_hint",
          "tuple_undecodable:malformed"}) {
        EXPECT_NE(std::find(out.reasons.begin(), out.reasons.end(), own), out.reasons.end()) << own;
    }
    for (const std::string& r : out.reasons) EXPECT_LE(r.size(), 512u);
    EXPECT_TRUE(std::is_sorted(out.reasons.begin(), out.reasons.end()));

    // The cut crafted text keeps 511 bytes (the letter is not split) and appears once.
    RowSkipSummary one;
    one.skipped_rows = 1;
    one.reasons = {crafted, crafted + "z"};
    ASSERT_TRUE(build_manifest_skip_members(one, plain, out));
    ASSERT_EQ(out.reasons.size(), 1u);
    EXPECT_EQ(out.reasons[0], crafted.substr(0, 511));

    // The manifest written with them is read back.
    const auto built = export_testing::build_manifest(3, "3_1", {counted}, {summary});
    ASSERT_FALSE(built.text.empty());
    EXPECT_TRUE(export_testing::reads(built.text, "3_1", built.files));

    // Counts only: the fixed reasons alone, sorted by category.
    ASSERT_TRUE(build_manifest_skip_members(RowSkipSummary{}, counted, out));
    EXPECT_EQ(out.reasons, (std::vector<std::string>{"invalid_text:row_has_invalid_text",
                                                     "tuple_undecodable:malformed",
                                                     "tuple_visibility_unproven:fragment_hint"}));
    EXPECT_EQ(out.skipped_rows, 7);
}

TEST(ExportFileAtomically, WritesOnceAndNeverOverwrites) {
    TempDir dir;
    const fs::path folder = dir / "missing" / "out";
    NativePath final_path;
    std::string error;
    const std::string big(3u << 20, 'q');
    // Neither "missing" nor "out" exists yet; the writer creates both levels.
    ASSERT_TRUE(write_export_file_atomically(folder, "a.sql", big, final_path, error)) << error;
    EXPECT_EQ(final_path, folder / "a.sql");
    EXPECT_EQ(read_file(folder / "a.sql"), big);
    EXPECT_FALSE(write_export_file_atomically(folder, "a.sql", "other", final_path, error));
    EXPECT_EQ(error, "export_target_collision");
    // A refusal clears the path left by the first call, so a caller cannot take the old one for a
    // result.
    EXPECT_TRUE(final_path.empty());
    EXPECT_EQ(read_file(folder / "a.sql"), big);
    ASSERT_TRUE(write_export_file_atomically(folder, "empty.sql", "", final_path, error));
    EXPECT_EQ(fs::file_size(folder / "empty.sql"), 0u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a.sql", "empty.sql"}));
}

TEST(ExportFileAtomically, RefusesFoldersItCannotProve) {
    TempDir dir;
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    struct Case {
        const char* name;
        fs::path folder;
        std::string file;
    };
    // A link is refused here, while the journal's begin_export_generation follows one. The last
    // two cases keep a real folder and spoil the file name, which has to be a plain leaf.
    const std::vector<Case> cases = {
        {"link folder", dir / "link", "a.sql"},
        {"relative folder", "relative/out", "a.sql"},
        {"device folder", "/dev", "a.sql"},
        {"proc folder", "/proc/self", "a.sql"},
        {"name with a slash", dir / "real", "x/a.sql"},
        {"dot dot", dir / "real", ".."},
    };
    for (const Case& c : cases) {
        NativePath final_path;
        std::string error;
        EXPECT_FALSE(write_export_file_atomically(c.folder, c.file, "x", final_path, error))
            << c.name;
        EXPECT_EQ(error, "path_containment_violation") << c.name;
    }
    // A write through the link would land in this folder; one to the relative folder would create
    // it under the working directory.
    EXPECT_TRUE(names_in(dir / "real").empty());
    EXPECT_FALSE(fs::exists("relative"));
}

TEST(ExportFileAtomically, FailuresLeaveNoTemporaryFile) {
    TempDir dir;
    for (const char* point : {"durable_file.write", "durable_file.flush", "durable_file.rename"}) {
        reset_test_hooks();
        // One step fails per round. The listing has to be empty after each, so the writer must
        // clean up whichever step it had reached.
        arm_test_hook_failure(point);
        NativePath final_path;
        std::string error;
        EXPECT_FALSE(write_export_file_atomically(dir.path(), "a.sql", "xyz", final_path, error));
        EXPECT_FALSE(error.empty()) << point;
        EXPECT_TRUE(names_in(dir.path()).empty()) << point;
    }
    reset_test_hooks();
}

TEST(ExportFileAtomically, AFileThatAppearsBeforeTheRenameCollidesAndStays) {
    TempDir dir;
    reset_test_hooks();
    // Held before the thread starts; otherwise the writer could pass the point first.
    hold_test_hook("export_file.before_rename");
    // Starts true so that the false expected at the end can only come from the call.
    bool written = true;
    std::string error;
    std::thread writer([&] {
        NativePath final_path;
        written = write_export_file_atomically(dir.path(), "a.sql", "engine", final_path, error);
    });
    ASSERT_TRUE(wait_for_test_hook("export_file.before_rename", 1, std::chrono::seconds(20)));
    // The writer has already passed whatever it checks before this point, so the rename step
    // itself has to refuse an existing target instead of replacing it.
    write_file(dir / "a.sql", "user");
    release_test_hook("export_file.before_rename");
    // Joined before written and error are read, since the thread stores both without a lock.
    writer.join();
    reset_test_hooks();
    EXPECT_FALSE(written);
    EXPECT_EQ(error, "export_target_collision");
    EXPECT_EQ(read_file(dir / "a.sql"), "user");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.sql"});
}

}  // namespace
}  // namespace zediz::internal

/*
 * Runs whole export publications into a temporary folder with a work store beside it, then
 * compares the files on disk with the generation's journal row. Bad input is refused before a row
 * exists. A failure before the stage folder is renamed leaves a 'failed' row and no folder, and a
 * failure just after it leaves 'publishing', which the next open of the store settles. Test hooks
 * fail or hold chosen steps, and child processes are killed or limited in file size. Command-line
 * tools such as jq and sha256sum serve as a second opinion on the output.
 */
#include "export/export_publish.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "export/export_spool.h"
#include "export/export_verification.h"
#include "export_fixtures.h"
#include "foundation/test_hooks.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using export_testing::exact_identity_rules;
using export_testing::make_entry;
using export_testing::Publication;
using export_testing::replaced_generation;
using export_testing::sample_entries;
using export_testing::table_script;
using zediz::testing::read_file;
using zediz::testing::run_command;
using zediz::testing::shell_quote;
using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;
using zediz::testing::write_file;

TEST(ExportPublish, PublishesAGenerationThatItsPeersConfirm) {
    Publication p;
    const auto entries = sample_entries();
    ExportBatchOutcome outcome;
    // The three sample tables plus the one skipped below; the counts have to add up.
    outcome.requested = 4;
    for (const auto& e : entries) outcome.succeeded_table_ids.push_back(e.descriptor.table_id);
    outcome.skipped.push_back(
        TableSkipEntry{"db_16384__rel_9", 16384, 9, "row_recovery_failed", ""});
    std::string error;
    std::string manifest;
    ASSERT_TRUE(p.publish("7_1700000000000000", &error, entries, &outcome, &manifest)) << error;
    EXPECT_EQ(error, "");
    const fs::path folder = p.output / "ZeDIZ_generation_7_1700000000000000";
    // The generation folder stands alone in the output, so the stage folder it was built in is
    // gone.
    EXPECT_EQ(p.listing(), std::vector<std::string>{"ZeDIZ_generation_7_1700000000000000"});

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "ZeDIZ_manifest.json", "ZeDIZ_task_7_export_db_16384_nsp_2200_rel_24576.sql",
                  "confirmed_000001.sql", "recovery_report.json", "rescue_001.sql"}));
    // Each file's size and digest, as sha256sum and stat see them, equal its manifest entry.
    const auto listed = run_command(
        "cd " + shell_quote(folder.string()) +
        " && jq -r '.tables[] | \"\\(.file) \\(.size) \\(.sha256)\"' ZeDIZ_manifest.json");
    ASSERT_EQ(listed.exit_code, 0);
    // The files are named in entry order, so this output lines up with the manifest's tables line
    // by line.
    const auto peers = run_command(
        "cd " + shell_quote(folder.string()) +
        " && for f in ZeDIZ_task_7_export_db_16384_nsp_2200_rel_24576.sql confirmed_000001.sql "
        "rescue_001.sql; do echo \"$f $(stat -c %s \"$f\") $(sha256sum \"$f\" | cut -d' ' -f1)\"; "
        "done");
    EXPECT_EQ(listed.output, peers.output);
    EXPECT_EQ(read_file(folder / "rescue_001.sql"), entries[2].sql);

    // The manifest bytes are the journal's exact text, and what the caller got.
    const std::string stored =
        sqlite_cli(p.db_path, "SELECT exact_manifest FROM export_generation;");
    // The sqlite tool ends its output with a newline. The manifest file has none, so one is added
    // for the comparison.
    EXPECT_EQ(stored, read_file(folder / "ZeDIZ_manifest.json") + "\n");
    EXPECT_EQ(manifest, read_file(folder / "ZeDIZ_manifest.json"));
    for (const char* doc : {"ZeDIZ_manifest.json", "recovery_report.json"}) {
        EXPECT_EQ(run_command("jq -e . " + shell_quote((folder / doc).string()) + " >/dev/null")
                      .exit_code,
                  0)
            << doc;
    }
    // The row prints as state, bar, error; a completed generation has nothing after the bar.
    EXPECT_EQ(p.journal("7_1700000000000000"), "completed|\n");

    // Both documents carry the same batch text; the rescue artifact shows its risk and {}.
    const auto batch = [&](const char* doc) {
        // Compact output puts the member on one line whatever the layout of the document around
        // it.
        return run_command("jq -c .batch " + shell_quote((folder / doc).string())).output;
    };
    EXPECT_EQ(batch("ZeDIZ_manifest.json"), batch("recovery_report.json"));
    EXPECT_EQ(run_command("jq -c '.artifacts[2] | [.duplicate_risk, .details]' " +
                          shell_quote((folder / "recovery_report.json").string()))
                  .output,
              "[true,{}]\n");
    EXPECT_EQ(run_command("jq -c '.tables[0] | [.skipped_rows, .skip_reasons]' " +
                          shell_quote((folder / "ZeDIZ_manifest.json").string()))
                  .output,
              "[0,[]]\n");

    // Without an outcome neither document has a batch member.
    std::string second;
    // Goes into the same output folder as the first generation; the two do not collide because
    // their names differ.
    ASSERT_TRUE(p.publish("7_2", &error, entries, nullptr, &second)) << error;
    EXPECT_EQ(second.find("\"batch\""), std::string::npos);
    EXPECT_EQ(
        read_file(p.output / "ZeDIZ_generation_7_2" / "recovery_report.json").find("\"batch\""),
        std::string::npos);
}

TEST(ExportPublish, RefusesBadBatchesBeforeAnythingIsWrittenOrJournaled) {
    const auto entries = sample_entries();
    ExportBatchOutcome wrong_order;
    wrong_order.requested = 3;
    // Holds the right ids with the first two swapped, so the order alone is wrong.
    wrong_order.succeeded_table_ids = {entries[1].descriptor.table_id,
                                       entries[0].descriptor.table_id,
                                       entries[2].descriptor.table_id};
    auto same_leaf = entries;
    same_leaf[1].file = same_leaf[2].file;
    auto colon_leaf = entries;
    colon_leaf[1].file = "confirmed:1.sql";
    auto same_relation = entries;
    // Two entries now describe the same relation under different file names, which is refused
    // apart from the check for equal names.
    same_relation[1].descriptor.rel_oid = same_relation[0].descriptor.rel_oid;
    auto empty_sql = entries;
    empty_sql[2].sql.clear();
    // Neither way of proving a table's identity holds here; the end of the test shows that one of
    // them is enough.
    ExportIdentityRules no_identity;
    no_identity.allows_exact_recovery = [](const TableDescriptor&) { return false; };
    no_identity.has_user_ddl_sql_identity = [](const TableDescriptor&) { return false; };
    auto zero_oid = entries;
    zero_oid[0].descriptor.namespace_oid = 0;

    struct Case {
        const char* name;
        std::string generation;
        std::vector<ExportTableEntry> entries;
        // Points at a local declared above the list, which outlives the cases. Null means
        // publishing without a batch outcome.
        const ExportBatchOutcome* outcome;
        ExportIdentityRules rules;
        // The exact error text expected; callers see the reason for a refusal through this token.
        const char* token;
    };
    const std::vector<Case> cases = {
        {"empty generation", "", entries, nullptr, exact_identity_rules(),
         "invalid_export_generation"},
        {"letter in generation", "7a", entries, nullptr, exact_identity_rules(),
         "invalid_export_generation"},
        {"no entries", "7_1", {}, nullptr, exact_identity_rules(), "invalid_export_generation"},
        {"outcome order", "7_1", entries, &wrong_order, exact_identity_rules(),
         "invalid_export_batch_outcome"},
        {"same leaf", "7_1", same_leaf, nullptr, exact_identity_rules(),
         "export_leaf_invalid_or_duplicate"},
        {"colon in leaf", "7_1", colon_leaf, nullptr, exact_identity_rules(),
         "export_leaf_invalid_or_duplicate"},
        {"same relation", "7_1", same_relation, nullptr, exact_identity_rules(),
         "schema_metadata_unproven"},
        {"empty sql", "7_1", empty_sql, nullptr, exact_identity_rules(),
         "schema_metadata_unproven"},
        {"no identity", "7_1", entries, nullptr, no_identity, "schema_metadata_unproven"},
        {"zero oid", "7_1", zero_oid, nullptr, exact_identity_rules(), "schema_metadata_unproven"},
    };
    for (const Case& c : cases) {
        // A fresh output folder and store for each case, so the empty listing and the count of 0
        // belong to this case alone.
        Publication p;
        std::string error;
        EXPECT_FALSE(p.publish(c.generation, &error, c.entries, c.outcome, nullptr, c.rules))
            << c.name;
        EXPECT_EQ(error, c.token) << c.name;
        EXPECT_TRUE(p.listing().empty()) << c.name;
        // Zero rows, not a 'failed' row: the input is judged before the journal is touched.
        EXPECT_EQ(sqlite_cli(p.db_path, "SELECT count(*) FROM export_generation;"), "0\n")
            << c.name;
    }

    // A user identity is enough without catalog oids.
    Publication p;
    // Exact recovery is denied for every table and the user identity is granted, so the second
    // rule alone carries the publication.
    ExportIdentityRules user_only;
    user_only.allows_exact_recovery = [](const TableDescriptor&) { return false; };
    user_only.has_user_ddl_sql_identity = [](const TableDescriptor&) { return true; };
    std::string error;
    EXPECT_TRUE(p.publish("7_9", &error, entries, nullptr, nullptr, user_only)) << error;
}

TEST(ExportPublish, AnExistingGenerationFolderCollidesAndNothingIsJournaled) {
    Publication p;
    // Even an empty folder of that name counts as a collision; publishing does not merge into it.
    fs::create_directories(p.output / "ZeDIZ_generation_7_1");
    std::string error;
    EXPECT_FALSE(p.publish("7_1", &error));
    EXPECT_EQ(error, "export_target_collision");
    // The existing folder remains and no stage folder has been added beside it.
    EXPECT_EQ(p.listing(), std::vector<std::string>{"ZeDIZ_generation_7_1"});
    EXPECT_EQ(sqlite_cli(p.db_path, "SELECT count(*) FROM export_generation;"), "0\n");
}

TEST(ExportPublish, SkipReasonsTheStoreCannotBackFailBeforeTheJournal) {
    // The store's count is positive but its reason list is empty (its reason query failed).
    RowSkipSummary summary;
    // Four skipped rows without a reason, and below a reason without rows: both are refused here
    // for the same pairing the manifest reader insists on.
    summary.skipped_rows = 4;
    ManifestSkipMembers out;
    EXPECT_FALSE(build_manifest_skip_members(summary, make_entry(1, 2, 3, "x"), out));
    summary.skipped_rows = 0;
    summary.reasons = {"a:b"};
    EXPECT_FALSE(build_manifest_skip_members(summary, make_entry(1, 2, 3, "x"), out));
}

// Every k-th call of each failing step, over a whole publication: before the rename nothing
// stays and the journal says 'failed' with the step's token.
TEST(ExportPublish, AFailureAtEveryStepBeforeTheRenameLeavesNothing) {
    struct Point {
        const char* name;
        const char* token;
    };
    // Pairs each hook with the token it must surface as. Creating and writing share one token, as
    // do the two flushes.
    const std::vector<Point> points = {{"durable_file.create", "export_write_failed"},
                                       {"durable_file.write", "export_write_failed"},
                                       {"durable_file.flush", "export_flush_failed"},
                                       {"durable_file.rename", "export_rename_failed_5"},
                                       {"durable_file.folder_flush", "export_flush_failed"},
                                       {"export_publish.stage_rename", "export_rename_failed"}};
    // Large enough that the first file is written in several pieces.
    auto entries = sample_entries();
    entries[0].sql += std::string(3u << 20, '-') + "\n";
    for (const Point& point : points) {
        Publication p;
        int failures = 0;
        // The value k picks which call of the hook fails. Once k is past the last call nothing
        // fails, the publication succeeds and the loop ends, so every call of that step has been
        // tried once.
        for (int k = 0;; ++k) {
            // Clears the previous round's hook state so that k counts from the start of this
            // publication.
            reset_test_hooks();
            arm_test_hook_failure(point.name, k);
            // Failed rows stay in the journal, so each round uses its own generation and reads
            // back its own row.
            const std::string generation = "7_" + std::to_string(k);
            std::string error;
            if (p.publish(generation, &error, entries)) break;
            ++failures;
            EXPECT_EQ(error, point.token) << point.name << " k=" << k;
            EXPECT_EQ(p.journal(generation), std::string("failed|") + point.token + "\n")
                << point.name << " k=" << k;
            EXPECT_TRUE(p.listing().empty()) << point.name << " k=" << k;
            // Ends the test if publishing keeps failing, since the loop has no other limit.
            ASSERT_LT(k, 100);
        }
        // If no code called the hook, the first round would succeed and the point would pass
        // without testing anything.
        EXPECT_GT(failures, 0) << point.name;
    }
}

TEST(ExportPublish, AShortWriteUnderAFileSizeLimitFailsTheWrite) {
    Publication p;
    // The store is closed before the fork because an open SQLite connection must not be carried
    // into a child process.
    p.store.reset();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With the signal ignored, a write past the limit returns an error instead of killing the
        // process, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        // The limit is 256 KiB and the first script below grows by 1 MiB, so that file cannot be
        // completed. It is set in the child and leaves the test process alone.
        limit.rlim_cur = limit.rlim_max = 256 * 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
        WorkStore store(p.db_path);
        if (!store.open()) _exit(3);
        auto entries = sample_entries();
        entries[0].sql += std::string(1u << 20, 'x');  // crosses the limit inside one piece
        NativePath folder;
        std::string error;
        const bool ok =
            publish_export_generation(store, p.output, 7, "7_1", entries, exact_identity_rules(),
                                      folder, nullptr, &error, nullptr);
        // The exit code carries the result: 0 for the expected token, 1 for an unexpected success,
        // 2 for another error, and 3 above when the store did not open. _exit skips the cleanup of
        // the test framework copied by fork.
        _exit(ok ? 1 : (error == "export_write_failed" ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(p.journal("7_1"), "failed|export_write_failed\n");
    EXPECT_TRUE(p.listing().empty());
}

// A generation left in 'publishing' (the step after the rename failed), then changed on disk,
// is settled by the next open.
TEST(ExportPublish, TheNextOpenSettlesAPublishingGeneration) {
    // A case alters the finished folder through change and names the journal row expected after
    // the next open.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        const char* settled;
    };
    // The intact case shows that a sound folder is completed, not failed, so the other results
    // come from the change made.
    const std::vector<Case> cases = {
        {"intact", [](const fs::path&) {}, "completed|\n"},
        {"extra file", [](const fs::path& f) { write_file(f / "copy.sql", "x"); },
         "failed|export_artifact_mismatch\n"},
        {"changed sql byte",
         [](const fs::path& f) {
             std::string text = read_file(f / "rescue_001.sql");
             // Flips one bit and keeps the size, so the digest has to reveal the change.
             text[5] ^= 1;
             fs::remove(f / "rescue_001.sql");
             write_file(f / "rescue_001.sql", text);
         },
         "failed|export_artifact_mismatch\n"},
        {"manifest line end",
         [](const fs::path& f) {
             // The manifest reader would accept this extra newline, but settling compares the
             // bytes with the text stored in the journal.
             const std::string text = read_file(f / "ZeDIZ_manifest.json");
             fs::remove(f / "ZeDIZ_manifest.json");
             write_file(f / "ZeDIZ_manifest.json", text + "\n");
         },
         "failed|export_artifact_mismatch\n"},
        {"changed report",
         [](const fs::path& f) {
             // The report must exist, as the next case shows, but its content does not decide the
             // result.
             fs::remove(f / "recovery_report.json");
             write_file(f / "recovery_report.json", "{}");
         },
         "completed|\n"},
        {"missing report", [](const fs::path& f) { fs::remove(f / "recovery_report.json"); },
         "failed|export_artifact_mismatch\n"},
        {"folder replaced by a link",
         [](const fs::path& f) {
             // Every file is still reachable through the link with its right bytes; the link in
             // place of the folder is what is refused.
             fs::rename(f, f.parent_path() / "moved");
             fs::create_directory_symlink(f.parent_path() / "moved", f);
         },
         "failed|export_artifact_mismatch\n"},
    };
    for (const Case& c : cases) {
        Publication p;
        // The rename has already happened when this step fails, so the folder is in place while
        // the row still says 'publishing'.
        arm_test_hook_failure("export_publish.after_stage_rename");
        std::string error;
        ASSERT_FALSE(p.publish("7_5", &error)) << c.name;
        EXPECT_EQ(error, "export_final_identity_unavailable");
        EXPECT_EQ(p.journal("7_5"), "publishing|\n") << c.name;
        const fs::path folder = p.output / "ZeDIZ_generation_7_5";
        ASSERT_TRUE(fs::is_directory(folder)) << c.name;
        c.change(folder);
        // Opening the store again is what settles the row; nothing else is called for it.
        p.reopen();
        EXPECT_EQ(p.journal("7_5"), c.settled) << c.name;
        // A settled generation is never examined again.
        write_file(p.output / "later.txt", "x");
        // The "extra file" case proves that such a file would fail an examination, so an unchanged
        // row means none took place. The case with a link is left out because its path is no real
        // folder.
        if (fs::is_directory(folder) && !fs::is_symlink(folder))
            write_file(folder / "later.sql", "x");
        p.reopen();
        EXPECT_EQ(p.journal("7_5"), c.settled) << c.name;
    }
}

TEST(ExportPublish, AFileRenamedOverAnotherDuringTheExaminationIsRefused) {
    Publication p;
    // Leaves a complete folder with an unsettled row, which is what the examiner needs to work on.
    arm_test_hook_failure("export_publish.after_stage_rename");
    std::string error;
    ASSERT_FALSE(p.publish("7_5", &error));
    const fs::path folder = p.output / "ZeDIZ_generation_7_5";
    // The replacement has the very same bytes: only the identity check can notice it.
    write_file(p.output / "same.sql", read_file(folder / "rescue_001.sql"));
    // Stops the examiner once a file has been hashed, which opens the gap in which the file is
    // swapped.
    hold_test_hook("export_verify.after_hash");
    // Starts as true so that an examiner that gave no answer could not pass for a refusal.
    bool verified = true;
    std::thread examiner([&] {
        verified = verify_export_generation(*p.store, p.output.string(), "7_5", nullptr, false);
    });
    ASSERT_TRUE(wait_for_test_hook("export_verify.after_hash", 1, std::chrono::seconds(20)));
    // The rename puts another file under the same path in one step, after its old content was
    // hashed.
    fs::rename(p.output / "same.sql", folder / "rescue_001.sql");
    // Must come before the join, or both threads would wait for each other. The join also makes
    // the result readable here.
    release_test_hook("export_verify.after_hash");
    examiner.join();
    EXPECT_FALSE(verified);
    EXPECT_EQ(p.journal("7_5"), "failed|export_artifact_mismatch\n");
}

// A publication (its tables spooled first, as the list export does) killed at random points
// never leaves a generation folder without its journal row, and leaves no debris once settled:
// the next open turns an unfinished row into 'completed' or 'failed' with
// "export_interrupted" and removes its stage and spool; a stage killed before its row existed
// goes with the next publication of the task into that folder.
TEST(ExportPublish, AKilledPublicationNeverLeavesAnUnjournaledFolderOrDebris) {
    std::mt19937 random(4242);
    auto entries = sample_entries();
    // Twelve more tables with long scripts stretch the run, giving the random kills more steps to
    // land in.
    for (int i = 0; i < 12; ++i) {
        entries.push_back(make_entry(16384, 2200, 30000 + i, table_script("t", 2000),
                                     "confirmed_" + std::to_string(10 + i) + ".sql"));
    }
    // One spool and publication in a child process; answers how long it ran, killed after
    // `kill_after` (or ending by itself when negative).
    const auto run_child = [&](Publication& p, std::chrono::microseconds kill_after) {
        // Closed before the fork so that the child opens its own connection to the database.
        p.store.reset();
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            WorkStore store(p.db_path);
            if (!store.open()) _exit(3);
            ExportSqlSpool spool;
            if (!spool.open(p.dir.path(), "7_1")) _exit(4);
            auto spooled = entries;
            for (auto& e : spooled) {
                e.spooled = spool.spool(e.sql);
                // With the text emptied, the publication has to take its SQL from the spool, as
                // the list export does.
                e.sql.clear();
            }
            NativePath folder;
            std::string error;
            const bool ok =
                publish_export_generation(store, p.output, 7, "7_1", spooled,
                                          exact_identity_rules(), folder, nullptr, &error, nullptr);
            _exit(ok ? 0 : 1);
        }
        // A negative delay lets the child run to its end, which is how the full duration is
        // measured.
        if (kill_after.count() >= 0) {
            std::this_thread::sleep_for(kill_after);
            kill(child, SIGKILL);
        }
        int status = 0;
        // Reaps the child before anything looks at its files or reopens the database, so no writer
        // is left. Until then its process id cannot be reused, so the kill above reaches no other
        // process.
        waitpid(child, &status, 0);
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    };
    std::chrono::microseconds whole{0};
    {
        Publication p;
        // One undisturbed run gives the time over which the kills are spread, so they fit the
        // speed of the machine.
        whole = run_child(p, std::chrono::microseconds(-1));
        ASSERT_EQ(p.journal("7_1"), "completed|\n");
    }
    int published = 0;
    int interrupted = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Publication p;
        // Kill times spread over the whole run, a little past its end included.
        run_child(p, std::chrono::microseconds(random() % (whole.count() * 11 / 10 + 1)));
        // Looked up before the store is reopened, because opening it already settles and cleans
        // up.
        const bool has_folder = fs::exists(p.output / "ZeDIZ_generation_7_1");
        if (has_folder) {
            ++published;
            // A visible folder implies a row, since the row is written before the stage folder is
            // renamed.
            EXPECT_NE(sqlite_cli(p.db_path, "SELECT count(*) FROM export_generation;"), "0\n");
        }
        p.store = std::make_unique<WorkStore>(p.db_path);
        ASSERT_TRUE(p.store->open());
        const std::string state = p.journal("7_1");
        // There are three outcomes: a folder ends as completed, a row without a folder ends as
        // interrupted, and an empty state means the child died before it wrote a row.
        if (has_folder) {
            EXPECT_EQ(state, "completed|\n");
        } else if (!state.empty()) {
            ++interrupted;
            EXPECT_EQ(state, "failed|export_interrupted\n");
        }
        // With no row the open has nothing to go by, so a stage folder may still be there; the
        // next publication removes it.
        if (!state.empty()) {
            EXPECT_FALSE(fs::exists(p.output / "ZeDIZ_stage_7_1"));
            EXPECT_FALSE(fs::exists(p.dir / "ZeDIZ_export_spool_7_1"));
        }
        // Whatever is left in the folder goes with the task's next publication there.
        std::string error;
        ASSERT_TRUE(p.publish("7_2", &error)) << error;
        std::vector<std::string> expected = {"ZeDIZ_generation_7_2"};
        if (has_folder) expected.insert(expected.begin(), "ZeDIZ_generation_7_1");
        EXPECT_EQ(p.listing(), expected);
    }
    // How many rounds fall on either side depends on timing, so the counts are recorded and not
    // asserted.
    RecordProperty("published_rounds", published);
    RecordProperty("interrupted_rounds", interrupted);
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

TEST(ExportSpool, SpooledEntriesPublishTheSameBytesAndAChangedSpoolIsRefused) {
    Publication p;
    const fs::path task = p.dir / "task";
    fs::create_directories(task / "ZeDIZ_export_spool_7_0");  // left by a killed run
    write_file(task / "ZeDIZ_export_spool_7_0" / "sql_0", "old");
    auto entries = sample_entries();
    {
        ExportSqlSpool spool;
        // Opening a spool also clears the folder left by the earlier generation of this task, as
        // the next line checks.
        ASSERT_TRUE(spool.open(task, "7_1"));
        EXPECT_FALSE(fs::exists(task / "ZeDIZ_export_spool_7_0"));
        auto spooled = entries;
        for (auto& e : spooled) {
            e.spooled = spool.spool(e.sql);
            // Checked before the text is cleared, since after that the spool holds the sole copy
            // in this entry.
            ASSERT_TRUE(e.spooled);
            e.sql.clear();
        }
        std::string error;
        std::string manifest;
        ASSERT_TRUE(p.publish("7_1", &error, spooled, nullptr, &manifest)) << error;
        std::string in_memory;
        ASSERT_TRUE(p.publish("7_2", &error, entries, nullptr, &in_memory)) << error;
        // The generation is the one permitted difference between the two manifests, so it is
        // evened out before they are compared.
        EXPECT_EQ(manifest, replaced_generation(in_memory));
        for (const char* leaf : {"confirmed_000001.sql", "rescue_001.sql"}) {
            EXPECT_EQ(read_file(p.output / "ZeDIZ_generation_7_1" / leaf),
                      read_file(p.output / "ZeDIZ_generation_7_2" / leaf));
        }

        // One byte of a spool file changes after spooling: the entry fails before the rename.
        auto changed = entries;
        for (auto& e : changed) {
            // Spooled afresh after the first publication, so the change below hits a spool that
            // was sound when written.
            e.spooled = spool.spool(e.sql);
            e.sql.clear();
        }
        std::vector<std::string> spool_names;
        for (const auto& f : fs::directory_iterator(task / "ZeDIZ_export_spool_7_1")) {
            spool_names.push_back(f.path().filename());
        }
        // Sorted so that the same file is picked in every run.
        std::sort(spool_names.begin(), spool_names.end());
        const fs::path victim = task / "ZeDIZ_export_spool_7_1" / spool_names.back();
        std::string bytes = read_file(victim);
        // The size stays the same, so the altered content itself has to be noticed while the file
        // is copied.
        bytes[0] ^= 1;
        write_file(victim, bytes);  // same inode, rewritten in place
        EXPECT_FALSE(p.publish("7_3", &error, changed));
        EXPECT_EQ(error, "export_write_failed");
        EXPECT_EQ(p.journal("7_3"), "failed|export_write_failed\n");
        // The refused generation has a 'failed' row but leaves no stage folder behind.
        EXPECT_FALSE(fs::exists(p.output / "ZeDIZ_stage_7_3"));
    }
    // The spool went out of scope with the block above, and the stale folder was cleared when it
    // opened, so the task folder must be empty.
    EXPECT_TRUE(fs::is_empty(task)) << "the spool folder is removed with the spool";
}

}  // namespace
}  // namespace zediz::internal

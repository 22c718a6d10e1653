// The rescue stage end to end on hand-built scan generations in a real task folder: what it
// publishes (checked by the audit, by an independent recount with the sqlite3 CLI and by the
// rescued pages' bytes), taking a stored generation over, rebuilding after changed evidence,
// progress, cancel, and the refusals that must leave task.db and the task folder as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "scan/s2b_stage.h"
#include "support/s2b_fixtures.h"
#include "support/s2b_recount.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Describes hand-built pages and the WAL references behind them, turns them into a stored scan
// generation with build_s2b_world, runs run_scan_stage_s2b on it and compares the result, the
// scan_s2b_v2 tables and the files below the task folder with values worked out by hand.
// mixed_pages is the input shared by several tests, so a change to it shifts their expected counts
// and page positions. A ScanTask belongs to one test or one case of a loop, so no state passes
// between them. Dumps and folder listings have to be taken before the run they judge.
constexpr uint64_t kL1 = (1ULL << 32) | 0x01000028ULL;

// Two specs made here differ only in block and rel; the remaining fields keep the defaults of
// S2bRefSpec.
S2bRefSpec block(uint32_t number, uint32_t rel = 16384) {
    S2bRefSpec ref;
    ref.block = number;
    ref.rel = rel;
    return ref;
}

// Seven candidates: a page found twice (block 7), two contents for block 8, a page whose LSN
// ends a record naming two keys, an LSN-0 page and a page no record ends at.
std::vector<S2bPageSpec> mixed_pages() {
    // Built once and listed twice, so both entries hold equal bytes and the stage has to store one
    // content for two candidates. The other pages get their own LSN and seed, which keeps their
    // contents distinct.
    const std::string twice = s2b_page(kL1, 1);
    // Positions matter: BuildFaultsLeaveNothingBehind rewrites the files of pages 0 and 2, and the
    // byte comparison of the first test skips page 1 as the duplicate. The page with two
    // references names block 9 of relation 16384 and block 0 of relation 16385, so one source
    // yields two assignments.
    return {{twice, {block(7)}},
            {twice, {block(7)}},
            {s2b_page(kL1 + 0x100, 2), {block(8)}},
            {s2b_page(kL1 + 0x200, 3), {block(8)}},
            {s2b_page(kL1 + 0x300, 4), {block(9), block(0, 16385)}},
            {s2b_page(0, 5), {}},
            {s2b_page(kL1 + 0x400, 6), {}}};
}

// Keeps the progress calls in order, with the text copied into a string because the callback
// receives a bare pointer. The callback captures this, so the object must outlive the run and must
// not be moved.
struct Progress {
    std::vector<std::pair<double, std::string>> calls;
    ProgressCallback callback() {
        return [this](double p, const char* text) { calls.emplace_back(p, text); };
    }
};

// Returns the names directly inside a folder, sorted because directory_iterator promises no order.
// A folder that does not exist gives the same empty list as an empty one, so a test that needs the
// difference has to ask fs::exists.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(S2bStage, PublishesAGenerationThatAuditsAndRecounts) {
    ScanTask task;
    const std::vector<S2bPageSpec> pages = mixed_pages();
    // The 3 comes back twice below: as version_mismatch_suspected=3/3 in the recount and as
    // count=3 in the generation's observation row.
    const S2bWorld w = build_s2b_world(task, pages, 3);
    Progress progress;
    const S2bRescueResult r =
        run_scan_stage_s2b(task.store(), w.generation, progress.callback(), {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.reused);
    EXPECT_FALSE(r.cancelled);
    EXPECT_TRUE(r.error.empty());
    // Seven candidates less one duplicate leave 6 contents. Assignments count per source, not per
    // content: the four pages with one reference give 4 and the page with two gives 2, together 6.
    EXPECT_EQ(r.candidate_count, 7u);
    EXPECT_EQ(r.unique_contents, 6u);
    EXPECT_EQ(r.assignment_count, 6u);
    // The LSN-0 page and the page no record ends at are the two unattributed sources; only the
    // first also counts as zero LSN. The two conflict variants are the two contents of block 8.
    EXPECT_EQ(r.unattributed_sources, 2u);
    EXPECT_EQ(r.zero_lsn_sources, 1u);
    EXPECT_EQ(r.multiple_assignment_sources, 1u);
    EXPECT_EQ(r.conflict_variants, 2u);
    EXPECT_EQ(r.unsettled_count, 5u);
    // One set each for relations 16384 and 16385; the latter is named only by the second reference
    // of the page at position 4.
    EXPECT_EQ(r.relation_sets, 2u);
    EXPECT_EQ(r.pack_count, 1u);
    EXPECT_EQ(r.generation.rfind("ZeDIZ_v2_", 0), 0u);
    EXPECT_EQ(r.s2a_evidence_fingerprint.size(), 64u);

    std::string report;
    std::string error;
    ASSERT_TRUE(task.store().audit_s2b_generation(w.generation, report, &error)) << error;
    // The audit rebuilds the report from what is stored, so equality shows that the result handed
    // to the caller and the published generation tell the same story.
    EXPECT_EQ(report, r.report_json);
    const std::string recount = s2b_counter_recount(task, w.generation);
    EXPECT_TRUE(s2b_recount_agrees(recount)) << recount;
    // One duplicate page of 8192 bytes was not stored a second time. Both numbers of a recount
    // entry have to match.
    EXPECT_NE(recount.find("dedup_saved_bytes=8192/8192"), std::string::npos) << recount;
    EXPECT_NE(recount.find("missing_ranges=4/4"), std::string::npos) << recount;
    EXPECT_NE(recount.find("version_mismatch_suspected=3/3"), std::string::npos) << recount;
    EXPECT_EQ(task.store().get_task_metadata("scan_s2b_state"), "complete");

    // One stage folder became the pack folder; the pages read back byte for byte.
    const fs::path pool = task.folder() / "scan_s2b_v2" / w.generation;
    const std::vector<std::string> folders = entries(pool);
    ASSERT_EQ(folders.size(), 1u);
    // The prefix ZeDIZ_v2_ is 9 characters long, so substr(9) leaves the part that the generation
    // name and its pack folder have in common.
    EXPECT_EQ(folders[0], "ZeDIZ_pack_" + r.generation.substr(9));
    EXPECT_EQ(entries(pool / folders[0]), std::vector<std::string>{"ZeDIZ_pages_000000.pack"});
    for (int64_t id = 1; id <= 6; ++id) {
        // Content ids need not start at 1, so the n-th content is looked up by its place in id
        // order: id 3 of the loop reads with OFFSET 2.
        const int64_t content =
            task.count("SELECT id FROM scan_s2b_v2_page_content ORDER BY id LIMIT 1 OFFSET " +
                       std::to_string(id - 1));
        RescuedPage page;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(task.store().read_rescued_page(w.generation, content, page, bytes, &error))
            << error;
        // Maps the place of a content to its page. Content 1 is pages[0], and pages[1] repeats it,
        // so content 2 is pages[2] and content 6 is pages[6].
        const size_t index = id == 1 ? 0 : static_cast<size_t>(id);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), pages[index].bytes);
    }
    // One token per candidate in the order of mixed_pages. The two block 8 pages still read as one
    // complete assignment: their conflict lies between contents, not in how either page was
    // attributed.
    EXPECT_EQ(task.cli("SELECT reason_token FROM scan_s2b_v2_page_source ORDER BY candidate_id;"),
              "one_complete_assignment\none_complete_assignment\none_complete_assignment\none_"
              "complete_assignment\n"
              "multiple_complete_assignments\npage_lsn_zero\nendrecptr_not_found\n");
    EXPECT_EQ(
        task.cli("SELECT COUNT(*) FROM scan_s2b_v2_observation WHERE entity_kind='generation' AND "
                 "small_details='structurally valid PG15/PG17 WAL pages skipped' AND count=3;"),
        "1\n");

    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.front(), std::make_pair(0.0, std::string("saving recoverable pages")));
    EXPECT_EQ(progress.calls.back(), std::make_pair(100.0, std::string("recoverable pages saved")));
    // Guards the indexing below and fixes the number of calls for a run of fewer than 256
    // candidates.
    ASSERT_EQ(progress.calls.size(), 4u);  // 0, after position 0, after the last, 100
    // The build takes the first 35 percent, shared evenly among the candidates: after the first of
    // 7 it is 35 * 1 / 7 = 5, after the last 35 * 7 / 7 = 35.
    EXPECT_DOUBLE_EQ(progress.calls[1].first, 5.0);
    EXPECT_DOUBLE_EQ(progress.calls[2].first, 35.0);
}

// With unchanged evidence the second run must answer from what is stored: same name and report, no
// row changed, no folder added, and a single progress call at 100 because no candidate is
// processed.
TEST(S2bStage, ASecondRunTakesTheGenerationOver) {
    ScanTask task;
    const S2bWorld w = build_s2b_world(task, mixed_pages());
    const S2bRescueResult first = run_scan_stage_s2b(task.store(), w.generation, {}, {});
    ASSERT_TRUE(first.ok) << first.error;
    const std::string dump = task.dump();
    const fs::path pool = task.folder() / "scan_s2b_v2" / w.generation;
    const std::vector<std::string> before = entries(pool);
    Progress progress;
    const S2bRescueResult second =
        run_scan_stage_s2b(task.store(), w.generation, progress.callback(), {});
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_TRUE(second.reused);
    EXPECT_EQ(second.generation, first.generation);
    EXPECT_EQ(second.candidate_count, first.candidate_count);
    EXPECT_EQ(second.report_json, first.report_json);
    // The first run met one LSN-0 page, yet a result taken over leaves this counter at 0; the
    // stored figures reach the caller through report_json.
    EXPECT_EQ(second.zero_lsn_sources, 0u);
    EXPECT_EQ(task.dump(), dump);
    EXPECT_EQ(entries(pool), before);
    EXPECT_EQ(progress.calls,
              (std::vector<std::pair<double, std::string>>{{100.0, "recoverable pages saved"}}));
}

// Taking a generation over also writes four metadata keys. They must change in one transaction, or
// a failure halfway would leave a state that does not belong to the generation named beside it.
TEST(S2bStage, TakeOverKeysAreWrittenAllOrNone) {
    ScanTask task;
    const S2bWorld w = build_s2b_world(task, mixed_pages());
    ASSERT_TRUE(run_scan_stage_s2b(task.store(), w.generation, {}, {}).ok);
    // The values are set to a marker before the trigger exists, since the trigger would refuse
    // this UPDATE as well. From then on a write to scan_s2b_algorithm aborts.
    task.cli(
        "UPDATE task_metadata SET value='other' WHERE key IN "
        "('scan_s2b_state','scan_s2b_generation',"
        "'scan_s2b_algorithm','scan_s2b_report_json');"
        "CREATE TRIGGER refuse_third BEFORE UPDATE ON task_metadata WHEN "
        "NEW.key='scan_s2b_algorithm' "
        "BEGIN SELECT RAISE(ABORT,'refused'); END;");
    const S2bRescueResult r = run_scan_stage_s2b(task.store(), w.generation, {}, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "s2b_v2_metadata_publish_failed");
    // A key written before the refused one and not rolled back would no longer read as the marker
    // here.
    EXPECT_EQ(
        task.cli("SELECT key,value FROM task_metadata WHERE key LIKE 'scan_s2b_%' ORDER BY key;"),
        "scan_s2b_algorithm|other\nscan_s2b_generation|other\nscan_s2b_report_json|other\n"
        "scan_s2b_state|other\n");
}

TEST(S2bStage, ChangedEvidenceRebuildsAndReplaces) {
    ScanTask task;
    const S2bWorld w = build_s2b_world(task, mixed_pages());
    const S2bRescueResult first = run_scan_stage_s2b(task.store(), w.generation, {}, {});
    ASSERT_TRUE(first.ok) << first.error;
    // Same counts, another block: the S2a evidence fingerprint changes.
    task.cli("UPDATE scan_wal_block_ref SET block_number=block_number+100 WHERE local_id=3;");
    // The stored generation belongs to the old evidence, so it may not be taken over although its
    // counts still fit.
    const S2bRescueResult second = run_scan_stage_s2b(task.store(), w.generation, {}, {});
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_FALSE(second.reused);
    EXPECT_NE(second.generation, first.generation);
    EXPECT_NE(second.s2a_evidence_fingerprint, first.s2a_evidence_fingerprint);
    // A scan generation keeps one rescue generation: the new row takes the place of the old one
    // instead of joining it.
    EXPECT_EQ(task.cli("SELECT COUNT(*),materialization_generation FROM scan_s2b_v2_generation;"),
              "1|" + second.generation + "\n");
    // Block 8 plus 100 gives 108. Exactly one assignment moved, so the two contents that competed
    // for block 8 no longer share a block.
    EXPECT_EQ(
        task.cli("SELECT COUNT(*) FROM scan_s2b_v2_page_assignment WHERE absolute_block=108;"),
        "1\n");
    // The replaced generation's pack folder stays beside the new one.
    EXPECT_EQ(entries(task.folder() / "scan_s2b_v2" / w.generation).size(), 2u);
    std::string report, error;
    EXPECT_TRUE(task.store().audit_s2b_generation(w.generation, report, &error)) << error;
}

// An input without pages is a success, not a refusal: the generation, its pack folder and its
// report exist, but the folder holds no pack file. The 2 skipped WAL pages leave the only
// observation.
TEST(S2bStage, NoCandidatesMakeAnEmptyGeneration) {
    ScanTask task;
    const S2bWorld w = build_s2b_world(task, {}, 2);
    Progress progress;
    const S2bRescueResult r =
        run_scan_stage_s2b(task.store(), w.generation, progress.callback(), {});
    ASSERT_TRUE(r.ok) << r.error;
    const std::string recount = s2b_counter_recount(task, w.generation);
    EXPECT_TRUE(s2b_recount_agrees(recount)) << recount;
    for (const char* line : {"valid_page_occurrences=0/0", "pack_count=0/0", "relation_sets=0/0",
                             "version_mismatch_suspected=2/2"}) {
        EXPECT_NE(recount.find(line), std::string::npos) << line;
    }
    const std::vector<std::string> folders = entries(task.folder() / "scan_s2b_v2" / w.generation);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(entries(task.folder() / "scan_s2b_v2" / w.generation / folders[0]).empty());
    EXPECT_EQ(task.cli("SELECT entity_kind,reason_token FROM scan_s2b_v2_observation;"),
              "generation|version_mismatch_suspected\n");
    // With no candidate there is no step between the start and the end, so nothing is divided by
    // the zero count.
    EXPECT_EQ(progress.calls,
              (std::vector<std::pair<double, std::string>>{{0.0, "saving recoverable pages"},
                                                           {100.0, "recoverable pages saved"}}));
}

TEST(S2bStage, ProgressEvery256Candidates) {
    ScanTask task;
    std::vector<S2bPageSpec> pages;
    // Every page has its own LSN, 8 bytes after the one before, and its own block and seed, so
    // neither duplicates nor conflicts disturb the count of candidates.
    for (uint32_t i = 0; i < 1000; ++i)
        pages.push_back({s2b_page(kL1 + 8 * i, 100 + i), {block(i)}});
    const S2bWorld w = build_s2b_world(task, pages);
    Progress progress;
    const S2bRescueResult r =
        run_scan_stage_s2b(task.store(), w.generation, progress.callback(), {});
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<double> seen;
    for (const auto& call : progress.calls) seen.push_back(call.first);
    ASSERT_EQ(seen.size(), 7u);
    // Calls come after positions 0, 256, 512 and 768 and after the last one. Position 256 is the
    // 257th candidate, so 35 * 257 / 1000 = 8.995; position 999 gives the full 35.
    const double expected[7] = {0, 0.035, 8.995, 17.955, 26.915, 35, 100};
    for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(seen[i], expected[i], 1e-9) << i;
}

// Refusals during the build: nothing of the build stays on disk and task.db is unchanged.
struct BuildFault {
    const char* name;
    // The exact error expected in the result; cancelled tells a stop asked for by the caller from
    // a failure.
    const char* token;
    bool cancelled;
    // Runs at the n-th cancel query (from 1); answers the cancel.
    bool (*at_cancel)(const fs::path& task_folder, const S2bWorld& w, int call);
};

// Finds the folder the running build writes to. It works only from inside a cancel query, once the
// stage has made the folder: before that the iterator throws on a missing parent, or the result is
// an empty path.
fs::path stage_folder(const fs::path& task_folder, const S2bWorld& w) {
    for (const auto& e : fs::directory_iterator(task_folder / "scan_s2b_v2" / w.generation)) {
        if (e.path().filename().string().rfind("ZeDIZ_stage_", 0) == 0) return e.path();
    }
    return {};
}

// The cancel query doubles as a hook into the middle of the build: it is asked once before each
// candidate, so the call number picks the moment at which a fault is planted. The lambdas capture
// nothing and fit a plain function pointer; what they need comes in as arguments.
TEST(S2bStage, BuildFaultsLeaveNothingBehind) {
    const BuildFault faults[] = {
        {"cancel before the third candidate", "s2b_v2_cancelled", true,
         [](const fs::path&, const S2bWorld&, int call) { return call == 3; }},
        {"an artifact changed after the inventory was proved", "s2b_v2_artifact_hash_mismatch",
         false,
         [](const fs::path& folder, const S2bWorld& w, int call) {
             // Position 2 has not been read at the first query, so the new bytes meet a hash
             // recorded for the old ones.
             if (call == 1) write_file(folder / w.relative_paths[2], s2b_page(kL1, 77));
             return false;
         }},
        {"the first copy changed between its two reads", "s2b_v2_sha_collision", false,
         [](const fs::path& folder, const S2bWorld& w, int call) {
             // The second candidate repeats the first, and before it is dropped as a duplicate the
             // first copy is read again. Changing that copy at query 2 makes two contents appear
             // under one hash.
             if (call == 2) write_file(folder / w.relative_paths[0], s2b_page(kL1, 78));
             return false;
         }},
        {"a file planted under the next pack's name", "s2b_v2_pack_open_failed", false,
         [](const fs::path& folder, const S2bWorld& w, int call) {
             // The stage folder already exists at the first query while its pack does not, so the
             // planted name is taken when the build wants to create the file.
             if (call == 1)
                 write_file(stage_folder(folder, w) / "ZeDIZ_pages_000000.pack", "planted");
             return false;
         }},
    };
    for (const BuildFault& f : faults) {
        SCOPED_TRACE(f.name);
        ScanTask task;
        const S2bWorld w = build_s2b_world(task, mixed_pages());
        const std::string dump = task.dump();
        int calls = 0;
        const fs::path folder = task.folder();
        const S2bRescueResult r = run_scan_stage_s2b(task.store(), w.generation, {}, [&] {
            ++calls;
            return f.at_cancel(folder, w, calls);
        });
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, f.token);
        EXPECT_EQ(r.cancelled, f.cancelled);
        if (f.cancelled) {
            // The answer true at the third query ends the build; no further query follows.
            EXPECT_EQ(calls, 3);
        }
        // The stage folder is gone together with whatever was planted in it, while the folder of
        // the generation itself may remain.
        EXPECT_TRUE(entries(folder / "scan_s2b_v2" / w.generation).empty());
        EXPECT_EQ(task.dump(), dump);
    }
}

// The damage adds up from step to step and is never undone. Each later refusal therefore also
// shows the order of the checks: a broken identity is reported although the report is still broken
// too.
TEST(S2bStage, RefusalsBeforeTheBuild) {
    ScanTask task;
    const S2bWorld w = build_s2b_world(task, mixed_pages());
    for (const char* generation : {"", "G2"}) {
        // Neither an empty name nor one that is not stored may fall back to the generation that is
        // there.
        const S2bRescueResult r = run_scan_stage_s2b(task.store(), generation, {}, {});
        EXPECT_EQ(r.error, "s2b_v2_inventory_generation_mismatch");
    }
    task.cli("UPDATE scan_generation SET report_json='{\"stage\":\"s1\"}';");
    EXPECT_EQ(run_scan_stage_s2b(task.store(), w.generation, {}, {}).error,
              "s2b_v2_inventory_report_invalid");
    // All refusals so far came before the first folder was made.
    EXPECT_FALSE(fs::exists(task.folder() / "scan_s2b_v2"));
    // The two triggers go first, so that this UPDATE and the DELETE further down can take effect.
    task.cli(
        "DROP TRIGGER task_pg_identity_no_update; DROP TRIGGER task_pg_identity_no_delete;"
        "UPDATE task_pg_identity SET identity_fingerprint=printf('%064d',0);");
    // The identity reader's own refusal passes through.
    EXPECT_EQ(run_scan_stage_s2b(task.store(), w.generation, {}, {}).error,
              "task_identity_invalid");
    task.cli("DELETE FROM task_pg_identity;");
    EXPECT_EQ(run_scan_stage_s2b(task.store(), w.generation, {}, {}).error,
              "legacy_task_version_missing");
}

// A link at either level would lead the build to write, and clean up, outside the task folder.
// Both places are tried because the stage makes or opens them one after the other.
TEST(S2bStage, LinksInPlaceOfPoolFoldersAreRefused) {
    for (const char* at : {"pool", "generation"}) {
        SCOPED_TRACE(at);
        ScanTask task;
        const S2bWorld w = build_s2b_world(task, mixed_pages());
        TempDir outside;
        // A witness file: the listing at the end must show it alone, neither removed nor joined by
        // anything the stage made.
        write_file(outside / "kept", "x");
        if (std::string(at) == "pool") {
            fs::create_directory_symlink(outside.path(), task.folder() / "scan_s2b_v2");
        } else {
            fs::create_directories(task.folder() / "scan_s2b_v2");
            fs::create_directory_symlink(outside.path(),
                                         task.folder() / "scan_s2b_v2" / w.generation);
        }
        const std::string dump = task.dump();
        const S2bRescueResult r = run_scan_stage_s2b(task.store(), w.generation, {}, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "s2b_v2_stage_create_failed");
        EXPECT_EQ(entries(outside.path()), std::vector<std::string>{"kept"});
        EXPECT_EQ(task.dump(), dump);
    }
}

// Two contents for each of many scattered blocks of one relation fork: the generation
// publishes and its rows grow linearly with the blocks (overlays keep no ranges of their own).
TEST(S2bStage, ScatteredConflictBlocksPublishLinearRows) {
    // Two sizes ten times apart, so that a term growing with the square of the blocks cannot pass
    // as a constant.
    for (const uint32_t blocks : {1000u, 10000u}) {
        SCOPED_TRACE(blocks);
        ScanTask task;
        std::vector<S2bPageSpec> pages;
        for (uint32_t i = 0; i < blocks; ++i) {
            // Steps of 7 keep any two blocks from touching, and seeds 2i and 2i + 1 give each
            // block two different contents. The LSNs are 8 bytes apart throughout, so no two pages
            // share one.
            pages.push_back({s2b_page(kL1 + 16ULL * i, 2 * i), {block(7 * i)}});
            pages.push_back({s2b_page(kL1 + 16ULL * i + 8, 2 * i + 1), {block(7 * i)}});
        }
        const S2bWorld w = build_s2b_world(task, pages);
        const S2bRescueResult r = run_scan_stage_s2b(task.store(), w.generation, {}, {});
        ASSERT_TRUE(r.ok) << r.error;
        const std::string n = std::to_string(blocks);
        // For 1000 blocks the row reads 2000|2002|2000|2999|4000 and for 10000 blocks
        // 20000|20002|20000|29999|40000. Ranges copied into every overlay would multiply blocks by
        // branches and run into the millions.
        EXPECT_EQ(
            task.cli(
                "SELECT (SELECT COUNT(*) FROM scan_s2b_v2_block_variant),(SELECT COUNT(*) FROM "
                "scan_s2b_v2_branch),(SELECT COUNT(*) FROM scan_s2b_v2_branch_page),(SELECT "
                "COUNT(*) FROM "
                "scan_s2b_v2_missing_range),(SELECT COUNT(*) FROM scan_s2b_v2_observation);"),
            std::to_string(2 * blocks) + "|" + std::to_string(2 + 2 * blocks) + "|" +
                std::to_string(2 * blocks) + "|" + std::to_string(3 * blocks - 1) + "|" +
                std::to_string(4 * blocks) + "\n");
        const std::string recount = s2b_counter_recount(task, w.generation);
        EXPECT_TRUE(s2b_recount_agrees(recount)) << recount;
        EXPECT_NE(recount.find("conflict_blocks=" + n + "/" + n), std::string::npos) << recount;
    }
}

}  // namespace
}  // namespace zediz::internal

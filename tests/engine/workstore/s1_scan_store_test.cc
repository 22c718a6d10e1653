// Stage-1 scan store: the writers' guards, the inventory fingerprint against bytes rebuilt
// here, and the re-proof of a generation against damaged, extra and replaced artifact files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "support/scan_store_fixtures.h"
#include "workstore/s1_scan_records.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::be64;
using zediz::testing::ltext;
using zediz::testing::ScanTask;
using zediz::testing::sha256sum_bytes;

// Drives the stage-1 scan store through ScanTask: a generation is begun, sources are added,
// artifacts are sealed and gaps inserted against those sources, and the generation is finished.
// The order matters, since artifacts and gaps name a source by id and a finished generation takes
// no more rows. The fingerprint tests rebuild the hashed bytes with ltext and be64, while the
// damage tests change rows through the command line or files in the task folder and expect a fixed
// error token. page_bytes supplies 8192-byte pages whose fill letter keeps relation and WAL
// contents apart.
std::string page_bytes(char fill) {
    std::string page(8192, fill);
    page[0] = 0x01;
    return page;
}

struct NameCase {
    uint64_t ordinal;
    int64_t sector;
    const char* kind;
    const char* name;
    bool accepted;
};

// The short form is ZeDIZ_p_<ordinal>_<sector>_<w or r>.page and the long form spells out
// generation, ordinal, sector and kind. A name passes only if every part agrees with the
// arguments, so ZeDIZ_p_1_4096_w.page is right for "wal" and wrong for "relation".
TEST(S1ArtifactName, AcceptsExactlyTheTwoForms) {
    const NameCase cases[] = {
        {1, 4096, "wal", "ZeDIZ_p_1_4096_w.page", true},
        {1, 4096, "relation", "ZeDIZ_p_1_4096_w.page", false},
        {0, 2048, "relation", "ZeDIZ_p_0_2048_r.page", true},
        {0, 2048, "relation", "ZeDIZ_scan_G1_src_0_sec_2048_relation.page", true},
        {0, 2048, "wal", "ZeDIZ_scan_G1_src_0_sec_2048_wal.page", true},
        {0, 2048, "wal", "ZeDIZ_scan_G2_src_0_sec_2048_wal.page", false},
        {0, 2048, "relation", "ZeDIZ_p_00_2048_r.page", false},
        {0, 2048, "relation", "ZeDIZ_p_0_2048_r.PAGE", false},
        {0, -1, "relation", "ZeDIZ_p_0_-1_r.page", false},
        {4294967296ULL, 0, "relation", "ZeDIZ_p_4294967296_0_r.page", false},
        {0, 0, "WAL", "ZeDIZ_p_0_0_w.page", false},
    };
    // The refused rows also fix the spelling: no leading zero ("00"), no negative sector, no upper
    // case in extension or kind, and no ordinal of 2^32, even where the name repeats the argument
    // exactly.
    for (const NameCase& c : cases) {
        EXPECT_EQ(s1_artifact_name_matches("G1", c.ordinal, c.sector, c.kind, c.name), c.accepted) << c.name;
    }
    // An empty generation is refused although the short form does not contain the generation at
    // all.
    EXPECT_FALSE(s1_artifact_name_matches("", 0, 0, "wal", "ZeDIZ_p_0_0_w.page"));
}

TEST(S1ScanStore, SealingWritesCandidateAndPoolOnlyWhileCollecting) {
    ScanTask task;
    task.begin("G1");
    EXPECT_EQ(task.store().get_task_metadata("task_mode"), "scan_v2");
    EXPECT_EQ(task.store().get_task_metadata("scan_generation"), "G1");
    const int64_t source = task.add_source("G1", 0);
    // A WAL page becomes a candidate but does not enter rescue_pool; the relation page sealed next
    // enters both. That gives two candidates and one pool row.
    task.seal("G1", source, 0, 16, "wal", page_bytes('w'));
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM rescue_pool"), 0);
    task.seal("G1", source, 0, 32, "relation", page_bytes('r'));
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM rescue_pool"), 1);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_candidate"), 2);

    // Finishing needs a known state word and a non-empty report. "completed" fails the first and
    // "" the second, and neither call may move the generation out of collecting.
    EXPECT_FALSE(task.store().finish_scan_generation("G1", "completed", "{}"));
    EXPECT_FALSE(task.store().finish_scan_generation("G1", "complete", ""));
    EXPECT_EQ(task.cli("SELECT state,active FROM scan_generation"), "collecting|0\n");
    task.finish("G1");
    EXPECT_EQ(task.store().get_task_metadata("scan_state"), "complete");

    // The row agrees with itself, sector 48 in the field and in the file name, so its refusal
    // comes from the generation having been finished.
    ScanArtifactRow late;
    late.source_id = source;
    late.virtual_sector = 48;
    late.candidate_kind = "relation";
    late.relative_path = "scan_inventory/G1/artifacts/ZeDIZ_p_0_48_r.page";
    late.byte_size = 8192;
    late.sha256 = std::string(64, 'a');
    EXPECT_FALSE(task.store().seal_scan_artifact("G1", late));
    // All three tables are checked because one seal writes to each of them; a refused seal must
    // not leave an artifact without its candidate or its pool row.
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_artifact"), 2);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_candidate"), 2);
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM rescue_pool"), 1);
    int64_t id = -1;
    ScanSourceRow source_row{1, 1, "/x", "raw", 10, 0, 10};
    EXPECT_FALSE(task.store().insert_scan_source("G1", source_row, id));
    // A refused insert sets the id to 0 instead of leaving the caller's -1, so an id from an
    // earlier call cannot be taken for the new source.
    EXPECT_EQ(id, 0);
    EXPECT_FALSE(task.store().insert_scan_gap("G1", source, 0, 1, "read_failed"));
}

TEST(S1ScanStore, ArtifactsAndGapsNameOnlySourcesOfTheirGeneration) {
    ScanTask task;
    task.begin("G1");
    // This id stays a real row in scan_source after G2 begins, so checking only that the source
    // exists would let it through; the store also has to compare the source's generation.
    const int64_t old_source = task.add_source("G1", 0);
    task.finish("G1");
    task.begin("G2");
    const int64_t source = task.add_source("G2", 0);
    struct Case {
        const char* name;
        int64_t source_id;
        bool accepted;
    };
    const Case cases[] = {
        {"another generation's source", old_source, false},
        {"no such source", source + 100, false},
        {"its own source", source, true},
    };
    // Each case gets its own sector, 16, 32 and 48, so no case can be affected by a row of the one
    // before it.
    int64_t sector = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts are taken again for every case, so each is judged by its own difference: plus one
        // row if accepted, no change if refused.
        const int64_t artifacts = task.count("SELECT COUNT(*) FROM scan_artifact");
        const int64_t candidates = task.count("SELECT COUNT(*) FROM scan_candidate");
        ScanArtifactRow row;
        row.source_id = c.source_id;
        row.virtual_sector = sector;
        row.candidate_kind = "relation";
        row.relative_path = "scan_inventory/G2/artifacts/ZeDIZ_p_0_" + std::to_string(sector) + "_r.page";
        row.byte_size = 8192;
        row.sha256 = std::string(64, 'a');
        // The accepted row passes although this test writes no file for it. Sealing judges the
        // row; the file on disk is judged by verify_s1_inventory.
        EXPECT_EQ(task.store().seal_scan_artifact("G2", row), c.accepted);
        EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_artifact"), artifacts + (c.accepted ? 1 : 0));
        EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_candidate"), candidates + (c.accepted ? 1 : 0));
        const int64_t gaps = task.count("SELECT COUNT(*) FROM scan_gap");
        EXPECT_EQ(task.store().insert_scan_gap("G2", c.source_id, static_cast<uint64_t>(sector), 1, "read_failed"),
                  c.accepted);
        EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_gap"), gaps + (c.accepted ? 1 : 0));
        sector += 16;
    }
    // One relation artifact was accepted, the one at sector 48, and it accounts for the single
    // pool row.
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM rescue_pool"), 1);
}

TEST(S1ScanStore, RefusesInvalidArgumentsBeforeAnyStatement) {
    ScanTask task;
    task.begin("G1");
    int64_t id = -1;
    // Each row departs from the valid {0, 1, "/x", "raw", 10, 0, 10} in one field. The last uses
    // 2^63, one more than SQLite's signed 64-bit integer can hold.
    const ScanSourceRow bad_sources[] = {
        {0, 4, "/x", "raw", 10, 0, 10},
        {0, 1, "", "raw", 10, 0, 10},
        {0, 1, "/x", "", 10, 0, 10},
        {0, 1, "/x", "raw", 0, 0, 10},
        {0, 1, "/x", "raw", 10, 0, 0},
        {0, 1, "/x", "raw", 10, 9223372036854775808ULL, 10},
    };
    for (const ScanSourceRow& row : bad_sources) EXPECT_FALSE(task.store().insert_scan_source("G1", row, id));
    EXPECT_FALSE(task.store().insert_scan_gap("G1", 0, 0, 1, "x"));
    EXPECT_FALSE(task.store().insert_scan_gap("G1", 1, 0, 0, "x"));
    EXPECT_FALSE(task.store().insert_scan_gap("G1", 1, 0, 1, ""));
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_source"), 0);
}

TEST(S1InventoryFingerprint, EmptyGenerationHasThreeEmptySections) {
    ScanTask task;
    task.begin("G1");
    task.finish("G1");
    std::string fingerprint;
    std::string error;
    ASSERT_TRUE(task.store().compute_s1_inventory_fingerprint("G1", fingerprint, &error)) << error;
    // Each section is its name, its rows and then the row count, so an empty section still adds
    // its name and a zero. The identity section holds the 16 and the task's identity fingerprint
    // and has no count.
    const std::string expected = "ZeDIZ.scan.s1.inventory.v1" + ltext("task_pg_identity") + be64(16) +
                                 ltext(task.identity_fingerprint()) + ltext("source") + be64(0) +
                                 ltext("artifact") + be64(0) + ltext("gap") + be64(0);
    // ltext puts an 8-byte length before the text. 26 for the prefix, 24 for the identity name, 8
    // for the 16 and 72 for the 64-character fingerprint make 130; the sections add 22, 24 and 19,
    // which gives 195.
    EXPECT_EQ(expected.size(), 195u);
    EXPECT_EQ(fingerprint, sha256sum_bytes(expected));
}

TEST(S1InventoryFingerprint, CoversSourcesArtifactsAndGapsInOrder) {
    ScanTask task;
    task.begin("G1");
    // Ordinal 1 is added before ordinal 0, and the artifacts and gaps below do not all follow
    // ordinal order either, so the expected bytes match only if the store sorts by ordinal and not
    // by row id.
    const int64_t s1 = task.add_source("G1", 1);
    const int64_t s0 = task.add_source("G1", 0);
    const std::string page = page_bytes('q');
    const std::string path_b = task.seal("G1", s0, 0, 64, "relation", page);
    const std::string path_a = task.seal("G1", s1, 1, 16, "wal", page);
    ASSERT_TRUE(task.store().insert_scan_gap("G1", s1, 100, 8, "read_failed"));
    ASSERT_TRUE(task.store().insert_scan_gap("G1", s0, 5, 2, "short_read"));
    task.finish("G1");
    // Both artifacts hold the same page and share this digest; ordinal, sector, kind and path are
    // what tell their rows apart.
    const std::string digest = sha256sum_bytes(page);
    // Rebuilds a source row from what add_source stores, so the two must be changed together. The
    // database id is not part of the row, only the ordinal is.
    const auto source = [&](uint32_t ordinal) {
        return be64(ordinal) + be64(1) + ltext("/images/disk" + std::to_string(ordinal) + ".img") +
               ltext("raw") + be64(1 << 20) + be64(0) + be64(1 << 20);
    };
    // Artifacts and gaps name their source by ordinal too: the artifact at sector 64 of ordinal 0
    // precedes the one at sector 16 of ordinal 1. Each section ends with its count, 2 in all
    // three.
    const std::string expected =
        "ZeDIZ.scan.s1.inventory.v1" + ltext("task_pg_identity") + be64(16) + ltext(task.identity_fingerprint()) +
        ltext("source") + source(0) + source(1) + be64(2) + ltext("artifact") + be64(0) + be64(64) +
        ltext("relation") + ltext(path_b) + be64(8192) + ltext(digest) + ltext("sealed") + be64(1) + be64(16) +
        ltext("wal") + ltext(path_a) + be64(8192) + ltext(digest) + ltext("sealed") + be64(2) + ltext("gap") +
        be64(0) + be64(5) + be64(2) + ltext("short_read") + be64(1) + be64(100) + be64(8) + ltext("read_failed") +
        be64(2);
    std::string fingerprint;
    ASSERT_TRUE(task.store().compute_s1_inventory_fingerprint("G1", fingerprint, nullptr));
    EXPECT_EQ(fingerprint, sha256sum_bytes(expected));
}

TEST(S1InventoryFingerprint, OnlyTheActiveCompleteGeneration) {
    ScanTask task;
    task.begin("G1");
    task.finish("G1");
    task.begin("G2");
    task.finish("G2");
    // Finishing G2 takes the active flag from G1 but leaves G1 complete, so the refusal of G1
    // below is about the flag and not about the state.
    EXPECT_EQ(task.cli("SELECT generation,state,active FROM scan_generation ORDER BY generation"),
              "G1|complete|0\nG2|complete|1\n");
    // A non-empty start value shows that a failed call clears the output, so an old fingerprint
    // cannot be read as a new one.
    std::string fingerprint = "stale";
    std::string error;
    EXPECT_FALSE(task.store().compute_s1_inventory_fingerprint("G1", fingerprint, &error));
    EXPECT_EQ(error, "scan_inventory_not_complete");
    EXPECT_TRUE(fingerprint.empty());
    EXPECT_FALSE(task.store().compute_s1_inventory_fingerprint("", fingerprint, &error));
    EXPECT_EQ(error, "scan_inventory_fingerprint_invalid");
    // G2 stays active and complete without its version row, so the call gets past the state check
    // and fails on the identity instead.
    task.cli("DELETE FROM scan_generation_version WHERE scan_generation='G2';");
    EXPECT_FALSE(task.store().compute_s1_inventory_fingerprint("G2", fingerprint, &error));
    EXPECT_EQ(error, "scan_inventory_identity_mismatch");
}

// A complete generation of two artifacts, then one kind of damage per case.
class S1VerifyDamage : public ::testing::Test {
protected:
    void SetUp() override {
        task.begin("G1");
        const int64_t source = task.add_source("G1", 0);
        // Sector 2048 is the artifact that the tests below damage, either through relation_path or
        // through WHERE virtual_sector=2048. The WAL page at 4096 stays sound.
        relation_path = task.seal("G1", source, 0, 2048, "relation", page_bytes('r'));
        task.seal("G1", source, 0, 4096, "wal", page_bytes('w'));
        task.finish("G1");
        artifacts = task.folder() / "scan_inventory" / "G1" / "artifacts";
    }
    // Folds the outcome into one string, "ok:" plus the state on success or the error token on
    // failure, so a test can compare both with one EXPECT_EQ.
    std::string verify() {
        std::string state;
        std::string report;
        std::string error;
        if (task.store().verify_s1_inventory("G1", state, report, &error)) return "ok:" + state;
        return error;
    }
    ScanTask task;
    std::string relation_path;
    std::filesystem::path artifacts;
};

TEST_F(S1VerifyDamage, SoundGenerationPasses) { EXPECT_EQ(verify(), "ok:complete"); }

TEST_F(S1VerifyDamage, FlippedByteIsAHashMismatch) {
    const auto file = task.folder() / relation_path;
    std::string bytes = zediz::testing::read_file(file);
    // The size stays 8192 and the name stays right, so the content hash is what has to notice the
    // change.
    bytes[4000] ^= 0x01;
    zediz::testing::write_file(file, bytes);
    EXPECT_EQ(verify(), "scan_inventory_artifact_hash_mismatch");
}

TEST_F(S1VerifyDamage, DeletedFileIsAHashMismatch) {
    // A missing file gives the same token as a changed one; the set mismatch below is for entries
    // that no row names.
    std::filesystem::remove(task.folder() / relation_path);
    EXPECT_EQ(verify(), "scan_inventory_artifact_hash_mismatch");
}

TEST_F(S1VerifyDamage, ExtraFileOrFolderIsASetMismatch) {
    zediz::testing::write_file(artifacts / "stray.page", "x");
    EXPECT_EQ(verify(), "scan_inventory_artifact_set_mismatch");
    // The stray file is removed first, so the second failure comes from the empty folder alone.
    std::filesystem::remove(artifacts / "stray.page");
    std::filesystem::create_directory(artifacts / "sub");
    EXPECT_EQ(verify(), "scan_inventory_artifact_set_mismatch");
}

TEST_F(S1VerifyDamage, SymlinkInPlaceOfAnArtifactIsRefused) {
    const auto file = task.folder() / relation_path;
    const auto outside = task.folder() / "outside.page";
    std::filesystem::rename(file, outside);
    // The link leads to the very bytes that were sealed, so their hash would still match; the
    // refusal has to come from where the file really lies.
    std::filesystem::create_symlink(outside, file);
    EXPECT_EQ(verify(), "scan_inventory_artifact_containment_failed");
}

TEST_F(S1VerifyDamage, StoredPathOfAnotherShapeIsInvalid) {
    // Covered are an absolute path, a drive letter, another generation's folder, an extra folder
    // level, a sector off by one, and the name of the generation's other artifact, which is well
    // formed but belongs to sector 4096.
    const char* paths[] = {"/scan_inventory/G1/artifacts/ZeDIZ_p_0_2048_r.page",
                           "C:\\scan_inventory\\G1\\artifacts\\ZeDIZ_p_0_2048_r.page",
                           "scan_inventory/G2/artifacts/ZeDIZ_p_0_2048_r.page",
                           "scan_inventory/G1/artifacts/x/ZeDIZ_p_0_2048_r.page",
                           "scan_inventory/G1/artifacts/ZeDIZ_p_0_2049_r.page",
                           "scan_inventory/G1/artifacts/ZeDIZ_p_0_4096_w.page"};
    for (const char* path : paths) {
        task.cli(std::string("UPDATE scan_artifact SET relative_path='") + path + "' WHERE virtual_sector=2048;");
        EXPECT_EQ(verify(), "scan_inventory_artifact_path_invalid") << path;
    }
    // Either separator counts.
    task.cli("UPDATE scan_artifact SET relative_path='scan_inventory\\G1\\artifacts\\ZeDIZ_p_0_2048_r.page' "
             "WHERE virtual_sector=2048;");
    // The backslash path passes the shape check and still leads to the file on disk, which has not
    // moved.
    EXPECT_EQ(verify(), "ok:complete");
}

TEST_F(S1VerifyDamage, CountsMustAgree) {
    // The sealed relation page needs its row in rescue_pool. Files and artifact rows are
    // untouched, so the failure comes from comparing the tables with each other.
    task.cli("DELETE FROM rescue_pool;");
    EXPECT_EQ(verify(), "scan_inventory_relational_integrity_failed");
}

TEST(S1Verify, FinishedStatesAndCollecting) {
    ScanTask task;
    task.begin("G1");
    std::string state;
    std::string report;
    std::string error;
    // A generation that is still collecting is reported as missing, the same as if there were
    // nothing to verify.
    EXPECT_FALSE(task.store().verify_s1_inventory("G1", state, report, &error));
    EXPECT_EQ(error, "scan_inventory_generation_missing");
    task.finish("G1", "cancelled");
    // Cancelled counts as a finished state: verification succeeds and hands back the state and the
    // report given at finish, so callers must read the state and not only the return value.
    ASSERT_TRUE(task.store().verify_s1_inventory("G1", state, report, &error));
    EXPECT_EQ(state, "cancelled");
    EXPECT_EQ(report, "{\"stage\":\"s1\"}");
    // The same generation passed a moment ago with the flag as finish left it; a cancelled
    // generation marked active contradicts itself and is refused.
    task.cli("UPDATE scan_generation SET active=1;");
    EXPECT_FALSE(task.store().verify_s1_inventory("G1", state, report, &error));
    EXPECT_EQ(error, "scan_inventory_generation_state_invalid");
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// The artifact query is interrupted while it steps (a progress handler on the store's own
// connection stops exactly that statement): the re-proof must fail with the query's token,
// not end its artifact loop early and go on to judge the folder against half the rows.
TEST_F(S1VerifyDamage, ArtifactQueryStoppedWhileSteppingFails) {
    sqlite3* db = task.store().connection();
    // With a period of 1 SQLite calls the handler at every step of its virtual machine, so even a
    // query over two rows is caught while it runs.
    sqlite3_progress_handler(
        db, 1,
        [](void* context) -> int {
            sqlite3* connection = static_cast<sqlite3*>(context);
            // The handler is not told which statement is running, so it walks all statements of
            // the connection to find out.
            for (sqlite3_stmt* s = sqlite3_next_stmt(connection, nullptr); s != nullptr;
                 s = sqlite3_next_stmt(connection, s)) {
                const char* sql = sqlite3_sql(s);
                // Busy means stepped but neither finished nor reset, so a prepared query that is
                // not running does not trigger the stop. The text has to match the store's query:
                // if that is reworded, nothing is interrupted and the expectation below fails.
                if (sqlite3_stmt_busy(s) && sql != nullptr &&
                    std::string(sql).find("FROM scan_artifact a JOIN scan_source") !=
                        std::string::npos) {
                    return 1;
                }
            }
            return 0;
        },
        db);
    EXPECT_EQ(verify(), "scan_inventory_artifact_query_failed");
    // The handler is removed before the second verify, which then shows that the failed run left
    // the connection usable and the inventory sound.
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    EXPECT_EQ(verify(), "ok:complete");
}

}  // namespace
}  // namespace zediz::internal

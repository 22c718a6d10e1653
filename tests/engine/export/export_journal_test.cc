// The export journal's writers and the verification's refusals that need no publication.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "export/export_verification.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

// Length and alphabet of a SHA-256 digest in lower-case hex. The tests below derive bad digests
// from it: upper case, and one character too many.
const std::string kDigest(64, 'b');

// A task folder with an open store and an output folder. Members initialise in this order, each
// from the one before, and are destroyed in reverse, so the store goes before the folder. rows
// reads and writes the database file past the store, which lets a test plant rows the store's own
// calls would refuse.
struct Journal {
    TempDir dir;
    std::string db_path = (dir / "task.db").string();
    WorkStore store{db_path};
    Journal() {
        EXPECT_TRUE(store.open());
        // Made up front because a generation whose root does not exist is refused.
        fs::create_directories(dir / "out");
    }
    std::string rows(const char* sql) { return sqlite_cli(db_path, sql); }
};

TEST(ExportJournal, BeginsAGenerationOnlyForAProvableRoot) {
    Journal j;
    fs::create_directory_symlink(j.dir / "out", j.dir / "link");
    const std::string out = (j.dir / "out").string();
    struct Case {
        const char* name;
        std::string generation, root, leaf, manifest;
    };
    // Each case spoils one value and keeps the others acceptable, so a refusal points at that
    // value. The last one names the database file: a root that exists but is no folder.
    const std::vector<Case> refused = {
        {"letters", "7a", out, "L", "{}"},
        {"empty generation", "", out, "L", "{}"},
        {"empty root", "7_1", "", "L", "{}"},
        {"empty leaf", "7_1", out, "", "{}"},
        {"empty manifest", "7_1", out, "L", ""},
        {"missing root", "7_1", (j.dir / "none").string(), "L", "{}"},
        {"file root", "7_1", j.db_path, "L", "{}"},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(j.store.begin_export_generation(c.generation, c.root, c.leaf, c.manifest))
            << c.name;
    }
    // A refusal has to come before the insert; a row left behind would also block a later try with
    // the same key.
    EXPECT_EQ(j.rows("SELECT count(*) FROM export_generation;"), "0\n");
    // A link is followed to its canonical folder, which is stored.
    ASSERT_TRUE(j.store.begin_export_generation("7_1", (j.dir / "link").string(), "L", "{}"));
    EXPECT_EQ(j.rows("SELECT export_root||'|'||state FROM export_generation;"),
              out + "|exporting\n");
    EXPECT_FALSE(j.store.begin_export_generation("7_1", out, "L", "{}")) << "the key repeats";
    // The top folder of the disk is a mount point and is accepted.
    EXPECT_TRUE(j.store.begin_export_generation("7_2", "/", "L", "{}"));
}

TEST(ExportJournal, RecordsFilesOnlyWhileExporting) {
    Journal j;
    ASSERT_TRUE(j.store.begin_export_generation("7_1", (j.dir / "out").string(), "L", "{}"));
    EXPECT_TRUE(j.store.record_export_generation_file("7_1", "confirmed_1.sql", 10, kDigest));
    // A size of 0 is accepted; below, -1 is not.
    EXPECT_TRUE(j.store.record_export_generation_file(
        "7_1", "ZeDIZ_task_7_export_db_1_nsp_2_rel_3.sql", 0, kDigest));
    EXPECT_FALSE(j.store.record_export_generation_file("7_1", "confirmed_1.sql", 10, kDigest))
        << "the same leaf twice";
    // The leaf has to follow one of the export's naming forms; ending in .sql is not enough.
    EXPECT_FALSE(j.store.record_export_generation_file("7_1", "other.sql", 10, kDigest));
    // rescue_2.sql is not recorded yet, so the refusals from here on cannot come from a repeated
    // leaf.
    EXPECT_FALSE(j.store.record_export_generation_file("7_1", "rescue_2.sql", -1, kDigest));
    EXPECT_FALSE(
        j.store.record_export_generation_file("7_1", "rescue_2.sql", 1, std::string(64, 'B')));
    EXPECT_FALSE(j.store.record_export_generation_file("7_1", "rescue_2.sql", 1, kDigest + "b"));
    EXPECT_FALSE(j.store.record_export_generation_file("7_9", "rescue_2.sql", 1, kDigest))
        << "unknown generation";
    // Leaving 'exporting' closes the file list: what is about to be verified can no longer grow.
    ASSERT_TRUE(j.store.set_export_generation_state("7_1", "publishing", ""));
    EXPECT_FALSE(j.store.record_export_generation_file("7_1", "rescue_2.sql", 1, kDigest));
    EXPECT_EQ(j.rows("SELECT count(*) FROM export_generation_file;"), "2\n");
}

TEST(ExportJournal, VerificationRefusalsAndTheirTokens) {
    Journal j;
    const std::string out = (j.dir / "out").string();
    // No 'publishing' row.
    EXPECT_FALSE(verify_export_generation(j.store, out, "7_1", nullptr, false));
    // A row without file rows.
    ASSERT_EQ(j.rows(("INSERT INTO export_generation VALUES('7_2','" + out +
                      "','ZeDIZ_generation_7_2','{}','publishing','');")
                         .c_str()),
              "");
    EXPECT_FALSE(verify_export_generation(j.store, out, "7_2", nullptr, false));
    // Another root than the stored one.
    ASSERT_EQ(j.rows(("INSERT INTO export_generation VALUES('7_3','" + out +
                      "','ZeDIZ_generation_7_3','{}','publishing','');")
                         .c_str()),
              "");
    // 7_3 has no file rows either, yet it ends with path_containment_violation and not
    // export_artifact_mismatch: the root is compared before the files are looked at.
    EXPECT_FALSE(verify_export_generation(j.store, j.dir.path().string(), "7_3", nullptr, false));
    // A bad file row.
    ASSERT_EQ(j.rows(("INSERT INTO export_generation VALUES('7_4','" + out +
                      "','ZeDIZ_generation_7_4','{}','publishing','');"
                      "INSERT INTO export_generation_file VALUES('7_4','../x.sql',1,'" +
                      kDigest + "');")
                         .c_str()),
              "");
    EXPECT_FALSE(verify_export_generation(j.store, out, "7_4", nullptr, false));
    // Told to keep the state: nothing changes.
    ASSERT_EQ(j.rows(("INSERT INTO export_generation VALUES('7_5','" + out +
                      "','ZeDIZ_generation_7_5','{}','publishing','');")
                         .c_str()),
              "");
    // Same situation as 7_2 except for the last argument. The answer is still false, but the row
    // stays 'publishing' with an empty token.
    EXPECT_FALSE(verify_export_generation(j.store, out, "7_5", nullptr, true));
    EXPECT_EQ(j.rows("SELECT generation||'|'||state||'|'||error_token FROM export_generation "
                     "ORDER BY generation;"),
              "7_2|failed|export_artifact_mismatch\n7_3|failed|path_containment_violation\n"
              "7_4|failed|export_artifact_mismatch\n7_5|publishing|\n");
}

TEST(ExportJournal, AnOpenSettlesGenerationsWithoutARoot) {
    Journal j;
    // Planted after the fixture's own store was opened, so the settling seen below is the work of
    // the second open.
    ASSERT_EQ(j.rows("INSERT INTO export_generation VALUES('7_1','','ZeDIZ_generation_7_1','{}',"
                     "'publishing',''),('7_2','/nowhere/at/all','ZeDIZ_generation_7_2','{}',"
                     "'publishing',''),('7_3','/x','L','{}','exporting','');"),
              "");
    WorkStore reopened(j.db_path);
    ASSERT_TRUE(reopened.open());
    // The token tells the cases apart: an empty root cannot be proven, a root that is not there
    // fails containment, and a row still 'exporting' counts as interrupted.
    EXPECT_EQ(j.rows("SELECT generation||'|'||state||'|'||error_token FROM export_generation "
                     "ORDER BY generation;"),
              "7_1|failed|export_root_unproven\n7_2|failed|path_containment_violation\n"
              "7_3|failed|export_interrupted\n");
}

}  // namespace
}  // namespace zediz::internal

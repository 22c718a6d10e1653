// The export journal's state machine and the settling of 'publishing' generations at open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/export_reverifier.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

// Follows rows of export_generation through their states. The first tests put a row straight into
// a state and ask set_export_generation_state to move it; the next leave a row behind in a closed
// store and check what the following open makes of it. The last ones swap the installed examiner
// to see when open needs it and which generations reach it. That slot is shared by the whole
// process, so its fixture restores it.
struct StateCase {
    const char* name;
    const char* from;
    const char* to;
    // Stands for both the expected return value and whether the row may change at all.
    bool changed;
};

class ExportGenerationState : public ::testing::TestWithParam<StateCase> {
protected:
    void SetUp() override { ASSERT_TRUE(store_.open()); }
    std::string query(const std::string& sql) const {
        return sqlite_cli((dir_ / "task.db").string(), sql);
    }

    TempDir dir_;
    WorkStore store_{(dir_ / "task.db").string()};
};

TEST_P(ExportGenerationState, MovesOnlyFromAllowedPriorState) {
    const StateCase& c = GetParam();
    // Inserted directly, so that any starting state can be had without first passing through the
    // transitions under test. The error token starts empty.
    ASSERT_EQ(query(std::string("INSERT INTO export_generation VALUES('1','/out',"
                                "'ZeDIZ_generation_1','{}','") +
                    c.from + "','');"),
              "");
    EXPECT_EQ(store_.set_export_generation_state("1", c.to, "tok"), c.changed);
    // State and token change together or not at all: exporting to publishing must read
    // "publishing|tok", while the refused completed to failed must still read "completed|".
    const std::string expected =
        c.changed ? std::string(c.to) + "|tok\n" : std::string(c.from) + "|\n";
    EXPECT_EQ(query("SELECT state,error_token FROM export_generation;"), expected);
}

// 'completed' is reached only from 'publishing'; 'failed' and 'cancelled' from both 'exporting'
// and 'publishing'. The cases that start in a finished state are refused, and so are a move to the
// same state and a name the journal does not know.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportGenerationState,
    ::testing::Values(StateCase{"exporting_to_publishing", "exporting", "publishing", true},
                      StateCase{"publishing_to_completed", "publishing", "completed", true},
                      StateCase{"exporting_to_failed", "exporting", "failed", true},
                      StateCase{"publishing_to_failed", "publishing", "failed", true},
                      StateCase{"exporting_to_cancelled", "exporting", "cancelled", true},
                      StateCase{"publishing_to_cancelled", "publishing", "cancelled", true},
                      StateCase{"exporting_to_completed", "exporting", "completed", false},
                      StateCase{"publishing_to_publishing", "publishing", "publishing", false},
                      StateCase{"completed_to_failed", "completed", "failed", false},
                      StateCase{"failed_to_completed", "failed", "completed", false},
                      StateCase{"cancelled_to_failed", "cancelled", "failed", false},
                      StateCase{"to_exporting", "exporting", "exporting", false},
                      StateCase{"to_unknown_state", "exporting", "done", false}),
    [](const auto& info) { return std::string(info.param.name); });

// For recover_unfinished_exports, false means that it could not run, as on the closed store; an
// open store with nothing to settle answers true. Setting the state of an unknown generation is
// false even when open.
TEST(ExportGenerationStateMissing, UnknownGenerationOrClosedStoreChangesNothing) {
    TempDir dir;
    WorkStore store((dir / "task.db").string());
    EXPECT_FALSE(store.set_export_generation_state("1", "failed", "x"));
    EXPECT_FALSE(store.recover_unfinished_exports());
    ASSERT_TRUE(store.open());
    EXPECT_FALSE(store.set_export_generation_state("404", "failed", "x"));
    EXPECT_TRUE(store.recover_unfinished_exports());
}

struct RecoveryCase {
    const char* name;
    const char* generation;
    const char* export_root;
    const char* state;
    const char* expected;  // state|error_token after the next open
};

class RecoverUnfinishedExports : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoverUnfinishedExports, SettlesOnlyWhatCanBeDecided) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        // This first open only creates the tables. The scope closes the store again, so the row
        // below is what an earlier run would have left behind.
        WorkStore store(path);
        ASSERT_TRUE(store.open());
    }
    const RecoveryCase& c = GetParam();
    ASSERT_EQ(sqlite_cli(path, std::string("INSERT INTO export_generation VALUES('") +
                                   c.generation + "','" + c.export_root +
                                   "','ZeDIZ_generation_x','{}','" + c.state + "','');"),
              "");
    WorkStore store(path);
    ASSERT_TRUE(store.open());  // settles at open, whatever the outcome
    EXPECT_EQ(sqlite_cli(path, "SELECT state,error_token FROM export_generation;"),
              std::string(c.expected) + "\n");
    // By now the row is 'failed' or 'completed', so a repeated pass has nothing to settle and must
    // still succeed.
    EXPECT_TRUE(store.recover_unfinished_exports());
}

// A missing root or a missing generation name is each enough for export_root_unproven. The case
// with both known relies on /out not existing on the test machine.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoverUnfinishedExports,
    ::testing::Values(
        RecoveryCase{"empty_root", "20260101_1", "", "publishing", "failed|export_root_unproven"},
        RecoveryCase{"empty_generation", "", "/out", "publishing", "failed|export_root_unproven"},
        // The published-folder verification settles it: a root that does not exist fails.
        RecoveryCase{"root_and_generation_known", "20260101_1", "/out", "publishing",
                     "failed|path_containment_violation"},
        // An 'exporting' row no live export holds was interrupted; with no root to look in,
        // there is no stage to remove.
        RecoveryCase{"exporting_without_a_root_is_interrupted", "20260101_1", "", "exporting",
                     "failed|export_interrupted"},
        RecoveryCase{"completed_is_never_examined", "20260101_1", "", "completed", "completed|"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// The examiner is the export layer's; the store reaches it only through the installed slot.
// Every program installs it before its first open, and an open without it must not silently
// skip the settlement.
std::vector<std::pair<std::string, std::string>> examined;
ExportReverification recording_examiner(WorkStore& /*store*/, const std::string& generation,
                                        const std::string& export_root) {
    // The list belongs to the namespace and outlives a single test, so a test has to clear it
    // before counting.
    examined.emplace_back(generation, export_root);
    // Reports no verdict; the open that called it is still expected to succeed.
    return ExportReverification::unavailable;
}

class ExportExaminerSlot : public ::testing::Test {
protected:
    // Runs even when a fatal assertion ends the test early, so later tests in this process do not
    // inherit an empty slot or the recording examiner.
    void TearDown() override { install_export_generation_reverifier(saved_); }
    // Read when the fixture is constructed, before the test body can replace it.
    ExportGenerationReverifier saved_ = installed_export_generation_reverifier();
};

TEST_F(ExportExaminerSlot, OpenWithoutAnExaminerRefusesAndCreatesNothing) {
    ASSERT_NE(saved_, nullptr) << "every test program installs the export examiner";
    TempDir dir;
    install_export_generation_reverifier(nullptr);
    WorkStore store((dir / "task.db").string());
    // The refusal has to come before the database file is created, as the last check shows; a
    // failed open leaves nothing on disk.
    EXPECT_FALSE(store.open());
    EXPECT_FALSE(store.is_open());
    EXPECT_FALSE(std::filesystem::exists(dir / "task.db"));
}

TEST_F(ExportExaminerSlot, OpenHandsEveryUndecidedPublishingGenerationToTheExaminer) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        // Opened with the regular examiner still installed, just to create the tables; the
        // recording one goes in after the rows exist.
        WorkStore store(path);
        ASSERT_TRUE(store.open());
    }
    // Two 'publishing' rows that differ in what matters here: the first has a root, the second has
    // none.
    ASSERT_EQ(sqlite_cli(path,
                         "INSERT INTO export_generation VALUES('20260101_1','/out','ZeDIZ_generation_x',"
                         "'{}','publishing','');"
                         "INSERT INTO export_generation VALUES('20260101_2','','ZeDIZ_generation_y',"
                         "'{}','publishing','');"),
              "");
    examined.clear();
    install_export_generation_reverifier(&recording_examiner);
    WorkStore store(path);
    ASSERT_TRUE(store.open());
    ASSERT_EQ(examined.size(), 1u);  // the rootless one is failed by the store itself
    // The examiner receives the generation name and root as stored in the row.
    EXPECT_EQ(examined[0], std::make_pair(std::string("20260101_1"), std::string("/out")));
}

}  // namespace
}  // namespace zediz::internal

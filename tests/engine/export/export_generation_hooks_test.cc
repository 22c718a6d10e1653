/*
 * Puts two generations in the same state, fails one with and one without the order to leave the
 * state alone, and shows by completing both that only the recorded failure is final.
 */
#include "export/export_generation_hooks.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

TEST(ExportGenerationHooks, FailOnceRecordsUnlessToldToLeaveTheState) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    WorkStore store(path);
    ASSERT_TRUE(store.open());
    // The rows are written by SQL to start directly in 'publishing'; the tool prints nothing on
    // success.
    ASSERT_EQ(sqlite_cli(path, "INSERT INTO export_generation VALUES('1','/o','L','{}',"
                               "'publishing',''),('2','/o','L','{}','publishing','');"),
              "");
    // Both calls answer false; the flag decides only whether the row changes.
    EXPECT_FALSE(fail_export_generation_once(true, store, "1", "export_artifact_mismatch"));
    EXPECT_FALSE(fail_export_generation_once(false, store, "2", "export_artifact_mismatch"));
    EXPECT_TRUE(complete_export_generation(store, "1"));
    EXPECT_FALSE(complete_export_generation(store, "2"));
    EXPECT_EQ(sqlite_cli(path, "SELECT generation,state,error_token FROM export_generation ORDER "
                               "BY generation;"),
              "1|completed|\n2|failed|export_artifact_mismatch\n");
}

}  // namespace
}  // namespace zediz::internal

// The schema a new task.db receives, read back with the sqlite3 CLI and compared with the
// hand-written listing of every table, column, key, index and trigger.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::normalized_listing_file;
using zediz::testing::schema_listing;
using zediz::testing::source_root;
using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

std::string expected_listing() {
    return normalized_listing_file(
        (source_root() / "tests/engine/workstore/expected_schema.txt").string());
}

TEST(TaskDbSchema, FreshFileMatchesHandWrittenListing) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
    }
    EXPECT_EQ(schema_listing(path), expected_listing());
    EXPECT_EQ(sqlite_cli(path, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqlite_cli(path, "PRAGMA journal_mode;"), "wal\n");
}

TEST(TaskDbSchema, SecondOpenChangesNothing) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.set_task_metadata("filenode_index_state", "ready"));
    }
    const std::string first = sqlite_cli(path, "SELECT type,name,sql FROM sqlite_schema ORDER BY 1,2;");
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
        EXPECT_EQ(store.get_task_metadata("filenode_index_state"), "ready");
        EXPECT_EQ(store.get_task_metadata("filenode_schema_version"), "4");
    }
    EXPECT_EQ(sqlite_cli(path, "SELECT type,name,sql FROM sqlite_schema ORDER BY 1,2;"), first);
    EXPECT_EQ(schema_listing(path), expected_listing());
}

}  // namespace
}  // namespace zediz::internal

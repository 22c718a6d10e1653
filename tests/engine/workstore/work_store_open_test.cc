// Opening a task.db: the connection settings, closed-store behaviour and task metadata.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::run_command;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;

std::string cli(const std::string& db, const std::string& sql) {
    return run_command("sqlite3 " + shell_quote(db) + " " + shell_quote(sql)).output;
}

TEST(WorkStoreOpen, FreshFileIsWalAndSound) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
        EXPECT_TRUE(store.is_open());
    }
    EXPECT_EQ(cli(path, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(cli(path, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(cli(path, "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT LIKE "
                        "'sqlite_%';"),
              "57\n");
}

TEST(WorkStoreOpen, MissingFolderFailsAndStoreStaysClosed) {
    TempDir dir;
    WorkStore store((dir / "no_such_folder" / "task.db").string());
    EXPECT_FALSE(store.open());
    EXPECT_FALSE(store.is_open());
    EXPECT_EQ(store.get_task_metadata("filenode_schema_version"), "");
    EXPECT_FALSE(store.set_task_metadata("k", "v"));
}

TEST(WorkStoreOpen, ConnectionIsSerialized) {
    TempDir dir;
    WorkStore store((dir / "task.db").string());
    ASSERT_TRUE(store.open());
    // A connection opened without a threading flag keeps the library's serialized mode, which
    // gives it a connection mutex.
    EXPECT_NE(sqlite3_db_mutex(store.connection()), nullptr);
}

TEST(WorkStoreMetadata, EmptyKeyAndReplacement) {
    TempDir dir;
    WorkStore store((dir / "task.db").string());
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.get_task_metadata(""), "");
    EXPECT_FALSE(store.set_task_metadata("", "x"));
    EXPECT_EQ(store.get_task_metadata("scan_state"), "");
    EXPECT_TRUE(store.set_task_metadata("scan_state", "failed"));
    EXPECT_TRUE(store.set_task_metadata("scan_state", "complete"));
    EXPECT_EQ(store.get_task_metadata("scan_state"), "complete");
    EXPECT_EQ(store.get_task_metadata("filenode_schema_version"), "4");
    EXPECT_EQ(store.get_task_metadata("filenode_index_state"), "unindexed");
    EXPECT_EQ(store.get_task_metadata("filenode_reindex_required"), "1");
}

TEST(WorkStoreFolder, ParentOfDatabaseOrEmpty) {
    EXPECT_EQ(WorkStore("").task_folder(), "");
    EXPECT_EQ(WorkStore("/tasks/7/task.db").task_folder(), "/tasks/7");
    EXPECT_EQ(WorkStore("task.db").task_folder(), "");
}

}  // namespace
}  // namespace zediz::internal

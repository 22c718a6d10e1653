// Opening a task.db: the connection settings, closed-store behaviour and task metadata.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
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

// A task folder is only usable when its path text survives the trip to the OS and back: the
// stores beside task.db are located through task_folder(), and a folder that answers "" there
// would put them into the current folder. Each of these is refused before SQLite is asked, so
// no database file appears anywhere.
TEST(WorkStoreOpen, TaskPathsThatDoNotRoundTripAreRefused) {
    TempDir dir;
    for (const char* folder : {"\xff", "x\xc3", "a"}) fs::create_directories(dir / folder);
    struct Case {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"empty", ""},
        {"no folder", "task.db"},
        {"folder not UTF-8", (dir / "\xff" / "task.db").string()},
        {"truncated UTF-8 sequence", (dir / "x\xc3" / "task.db").string()},
        {"file name not UTF-8", (dir / "task\xfe.db").string()},
        // SQLite would see the text up to the NUL: a different file.
        {"NUL byte", (dir / "a" / "task.db").string() + std::string("\0.old", 5)},
    };
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkStore store(c.path);
        EXPECT_FALSE(store.open());
        EXPECT_FALSE(store.is_open());
    }
    fs::current_path(cwd);
    // Nothing was created: not in the odd folders, not beside them, not in the current folder.
    for (const char* folder : {"\xff", "x\xc3", "a"}) EXPECT_TRUE(fs::is_empty(dir / folder));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3u);
}

TEST(WorkStoreOpen, UnicodeTaskFolderOpens) {
    TempDir dir;
    const fs::path folder = dir / "t\xC3\xA4sk \xE4\xBB\xBB\xE5\x8A\xA1";
    fs::create_directories(folder);
    WorkStore store((folder / "task.db").string());
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.task_folder(), folder.string());
}

TEST(WorkStoreFolder, ParentOfDatabaseOrEmpty) {
    EXPECT_EQ(WorkStore("").task_folder(), "");
    EXPECT_EQ(WorkStore("/tasks/7/task.db").task_folder(), "/tasks/7");
    EXPECT_EQ(WorkStore("task.db").task_folder(), "");
    EXPECT_EQ(WorkStore("/tasks/\xff/task.db").task_folder(), "");
}

}  // namespace
}  // namespace zediz::internal

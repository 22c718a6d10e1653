// Filenode index state: the two task_metadata keys, read back with the sqlite3 CLI, change
// only together, and the marks nest inside a caller's transaction.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::run_command;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;

// Checks the two metadata keys that say whether the filenode index can be used as it is. The store
// writes them through its mark methods, and these helpers read them from a separate sqlite3
// process, which sees only what was committed. Comparing that text before and after a refused or
// failed mark shows whether either key moved. The store's own getters are checked beside it, since
// inside an open transaction they see changes the other process cannot.
std::string cli(const std::string& db, const std::string& sql) {
    return run_command("sqlite3 " + shell_quote(db) + " " + shell_quote(sql)).output;
}

std::string stored_keys(const std::string& db) {
    // The order is fixed, state before reindex flag, so results compare as plain text. quote()
    // makes the values visible as text, and a missing key simply gives no line.
    return cli(db,
               "SELECT key || '=' || quote(value) FROM task_metadata WHERE key IN "
               "('filenode_index_state','filenode_reindex_required') ORDER BY key;");
}

class FilenodeIndexState : public ::testing::Test {
  protected:
    void SetUp() override {
        path = (dir / "task.db").string();
        store = std::make_unique<WorkStore>(path);
        ASSERT_TRUE(store->open());
    }
    // Writes the keys one at a time without the mark methods, to build pairs those methods do not
    // produce, such as ready with "00".
    void set_raw(const std::string& state, const std::string& reindex) {
        ASSERT_TRUE(store->set_task_metadata("filenode_index_state", state));
        ASSERT_TRUE(store->set_task_metadata("filenode_reindex_required", reindex));
    }
    TempDir dir;
    std::string path;
    std::unique_ptr<WorkStore> store;
};

TEST_F(FilenodeIndexState, FreshStoreIsUnindexedAndNeedsReindex) {
    EXPECT_EQ(store->filenode_index_state(), "unindexed");
    EXPECT_TRUE(store->filenode_reindex_needed());
}

TEST_F(FilenodeIndexState, MarksWriteBothKeys) {
    ASSERT_TRUE(store->mark_filenode_index_ready());
    EXPECT_EQ(stored_keys(path), "filenode_index_state='ready'\nfilenode_reindex_required='0'\n");
    EXPECT_FALSE(store->filenode_reindex_needed());

    // The given name becomes the state, and the flag turns to '1', which undoes the readiness
    // recorded above.
    ASSERT_TRUE(store->mark_filenode_index_incomplete("failed"));
    EXPECT_EQ(stored_keys(path), "filenode_index_state='failed'\nfilenode_reindex_required='1'\n");
    EXPECT_TRUE(store->filenode_reindex_needed());

    // A partly built index also counts as settled: the flag returns to '0' and no rebuild is asked
    // for.
    ASSERT_TRUE(store->mark_filenode_index_partial_ready());
    EXPECT_EQ(stored_keys(path),
              "filenode_index_state='partial_ready'\nfilenode_reindex_required='0'\n");
    EXPECT_FALSE(store->filenode_reindex_needed());
}

// Accepting "ready" here would store a settled state together with a demand to reindex. The keys
// start out as ready, so a refusal that still wrote the flag would show.
TEST_F(FilenodeIndexState, IncompleteRefusesReadyAndEmpty) {
    ASSERT_TRUE(store->mark_filenode_index_ready());
    const std::string before = stored_keys(path);
    EXPECT_FALSE(store->mark_filenode_index_incomplete("ready"));
    EXPECT_FALSE(store->mark_filenode_index_incomplete(""));
    EXPECT_EQ(stored_keys(path), before);
}

// The reindex flag must be exactly "0" for a settled state, and only the two settled states
// count; anything else, including a missing key, asks for a rebuild.
TEST_F(FilenodeIndexState, ReindexNeededUnlessSettledWithExactZero) {
    struct Case {
        const char* state;
        const char* reindex;
        bool needed;
    };
    // The flag is compared as text: "00" is zero as a number but still asks for a rebuild. So does
    // "Ready" with a capital, even with a proper "0".
    const Case cases[] = {
        {"ready", "0", false},     {"partial_ready", "0", false}, {"ready", "00", true},
        {"ready", "1", true},      {"ready", "", true},           {"Ready", "0", true},
        {"incomplete", "0", true}, {"unindexed", "0", true},
    };
    for (const Case& c : cases) {
        set_raw(c.state, c.reindex);
        EXPECT_EQ(store->filenode_reindex_needed(), c.needed) << c.state << "/" << c.reindex;
    }
    // Makes the state settled again, so that the missing flag is the only reason left for a
    // rebuild.
    ASSERT_TRUE(store->mark_filenode_index_ready());
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "DELETE FROM task_metadata WHERE key='filenode_reindex_required';",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(store->filenode_reindex_needed());
}

TEST_F(FilenodeIndexState, AbsentStateReadsUnavailable) {
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "DELETE FROM task_metadata WHERE key='filenode_index_state';", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    // A missing key reads differently from a fresh store, which has the key and says "unindexed".
    EXPECT_EQ(store->filenode_index_state(), "unavailable");
    EXPECT_TRUE(store->filenode_reindex_needed());
}

TEST_F(FilenodeIndexState, MarkInsideRolledBackTransactionLeavesKeys) {
    const std::string before = stored_keys(path);
    ASSERT_EQ(sqlite3_exec(store->connection(), "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
    // SQLite refuses a BEGIN inside an open transaction, so the mark has to work within the
    // caller's and leave the outcome to it.
    ASSERT_TRUE(store->mark_filenode_index_ready());
    // Read on the same connection, which sees its own uncommitted change.
    EXPECT_EQ(store->filenode_index_state(), "ready");
    ASSERT_EQ(sqlite3_exec(store->connection(), "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(stored_keys(path), before);
    EXPECT_EQ(store->filenode_index_state(), "unindexed");
}

// A write that fails half-way (the second key is refused by a trigger) must not leave the
// first key changed.
TEST_F(FilenodeIndexState, FailedSecondUpsertRollsBackFirst) {
    // The trigger fires on update only, so it relies on the fresh store already holding the flag.
    // RAISE(ABORT) undoes just the refused statement and keeps an open transaction alive, so the
    // store itself must take back the state key it wrote first.
    ASSERT_EQ(sqlite3_exec(store->connection(),
                           "CREATE TRIGGER refuse_reindex BEFORE UPDATE ON task_metadata WHEN "
                           "NEW.key='filenode_reindex_required' BEGIN SELECT RAISE(ABORT,'no'); "
                           "END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::string before = stored_keys(path);
    EXPECT_FALSE(store->mark_filenode_index_ready());
    EXPECT_FALSE(store->mark_filenode_index_incomplete("failed"));
    EXPECT_EQ(stored_keys(path), before);
    // Autocommit being on shows that the failed marks left no transaction open that would block
    // later work.
    EXPECT_TRUE(sqlite3_get_autocommit(store->connection()));
}

// The store is never opened. The getters then answer on the cautious side, unavailable and in need
// of a reindex, and the marks report failure.
TEST(FilenodeIndexStateClosed, ClosedStoreRefusesEverything) {
    TempDir dir;
    WorkStore store((dir / "task.db").string());
    EXPECT_EQ(store.filenode_index_state(), "unavailable");
    EXPECT_TRUE(store.filenode_reindex_needed());
    EXPECT_FALSE(store.mark_filenode_index_ready());
    EXPECT_FALSE(store.mark_filenode_index_partial_ready());
    EXPECT_FALSE(store.mark_filenode_index_incomplete("failed"));
}

}  // namespace
}  // namespace zediz::internal

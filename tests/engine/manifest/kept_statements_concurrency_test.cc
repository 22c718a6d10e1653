// Prepared statements kept per store, used from many threads at once while the store
// announces cache drops: every use gets a statement of its own at that moment (the kept one or
// a fresh one), each answers its own bindings, and a drop while one is lent finalizes it when
// it comes back, before the store's connection closes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "manifest/kept_statements.h"
#include "support/ingest_fixtures.h"
#include "support/test_support.h"
#include "workstore/store_cache_drops.h"

namespace zediz::testing {
namespace {

TEST(KeptStatementConcurrency, ThreadsBorrowOneTextWhileTheStoreDropsItsStatements) {
    TempDir dir;
    TaskStore task = open_task_store(dir.path());
    internal::WorkStore& store = *task.store;
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const int value = t * 100000 + i;
                internal::KeptStatement st(store, "SELECT ?1 + 0");
                if (!st.valid()) {
                    ++wrong;
                    continue;
                }
                sqlite3_bind_int(st.get(), 1, value);
                if (sqlite3_step(st.get()) != SQLITE_ROW ||
                    sqlite3_column_int(st.get(), 0) != value)
                    ++wrong;
            }
        });
    }
    std::thread dropper([&] {
        while (!done.load()) {
            internal::announce_store_cache_drop(store.token());
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    done = true;
    dropper.join();
    EXPECT_EQ(wrong.load(), 0);
    // A statement lent at the moment of a drop is finalized when it comes back, so the
    // connection closes with none left.
    {
        internal::KeptStatement lent(store, "SELECT 1");
        ASSERT_TRUE(lent.valid());
        internal::announce_store_cache_drop(store.token());
    }
    internal::announce_store_cache_drop(store.token());
    EXPECT_EQ(sqlite3_next_stmt(store.connection(), nullptr), nullptr);
}

}  // namespace
}  // namespace zediz::testing

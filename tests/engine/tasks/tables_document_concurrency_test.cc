// The tables document read by several threads while a worker republishes the task's catalog
// tree: every document is whole and is the text of one of the published trees (this binary
// also runs under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "tasks/tables_document.h"
#include "tasks/task_manager.h"

namespace zediz::internal {
namespace {

using zediz::testing::WorkRoot;

std::vector<CatalogDatabaseEntry> tree_of(std::size_t tables) {
    CatalogDatabaseEntry e;
    e.datname = e.display_name = "db";
    e.oid = 5;
    for (std::size_t i = 0; i < tables; ++i) {
        TableDescriptor t;
        t.schema_name = "s";
        t.namespace_oid = 2200;
        t.relation_name = "t" + std::to_string(i);
        t.rel_oid = static_cast<std::uint32_t>(16384 + i);
        ColumnDescriptor c;
        c.name = "a";
        c.type = "int4";
        c.type_oid = 23;
        c.attlen = 4;
        c.attnum = 1;
        c.metadata_verified = true;
        t.columns = {c};
        t.expected_natts = 1;
        t.descriptor_complete = t.descriptor_verified = t.schema_metadata_proven = true;
        e.tables.push_back(t);
    }
    return {e};
}

TEST(TablesDocumentConcurrency, ReadersSeeWholeTreesWhileAWriterRepublishes) {
    WorkRoot root;
    TaskManager& manager = TaskManager::instance();
    auto task = make_task_state();
    task->id = 4600000000000001;
    task->state.store(TaskRunState::AWAITING_SELECTION);
    {
        std::lock_guard<std::mutex> lock(manager.registry_mutex);
        manager.registry[task->id] = task;
    }
    const std::string small = build_tables_json(tree_of(1));
    const std::string large = build_tables_json(tree_of(40));
    replace_task_catalog_tree(*task, tree_of(1));

    // Readers make a fixed number of reads, pausing between them as a polling UI does (the
    // data lock prefers readers, so back-to-back readers could hold the writer off); the
    // writer republishes until they are done.
    std::atomic<int> readers_left{4}, torn{0}, writes{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                const std::string doc = manager.get_tables_json(task->id);
                if (doc != small && doc != large) ++torn;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            --readers_left;
        });
    }
    while (readers_left.load() > 0) {
        replace_task_catalog_tree(*task, tree_of(writes % 2 ? 1 : 40));
        ++writes;
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(writes.load(), 1);
    {
        std::lock_guard<std::mutex> lock(manager.registry_mutex);
        manager.registry.erase(task->id);
    }
}

}  // namespace
}  // namespace zediz::internal

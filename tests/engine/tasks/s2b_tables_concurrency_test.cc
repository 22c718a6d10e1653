// The rescue listing swaps the catalog tree and the table map in together: a reader on
// another thread (as the tables document and the preview calls read them, under the shared
// data lock) sees either the old pair or the new one, never a tree table missing from the
// map, and no race (this file also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "scan/s2b_stage.h"
#include "support/s2b_fixtures.h"
#include "tasks/s2b_tables.h"
#include "tasks/tables_document.h"
#include "tasks/task_state.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

TEST(S2bTablesConcurrency, AListingIsSeenWholeByAReaderOnAnotherThread) {
    ScanTask scan;
    std::vector<S2bPageSpec> specs;
    const std::uint64_t base = (1ULL << 32) | 0x100000ULL;
    for (std::uint32_t block = 0; block < 24; ++block) {
        S2bRefSpec ref;
        ref.rel = 16384 + block % 3;
        ref.block = block / 3;
        specs.push_back({s2b_page(base + 8ULL * block, block), {ref}});
    }
    const S2bWorld world = build_s2b_world(scan, specs);
    ASSERT_TRUE(run_scan_stage_s2b(scan.store(), world.generation, {}, {}).ok);
    const std::shared_ptr<TaskState> task = make_task_state();
    task->store = std::make_unique<WorkStore>(scan.db_path());
    ASSERT_TRUE(task->store->open());

    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            std::shared_lock<std::shared_mutex> lock(task->data_mutex);
            for (const CatalogDatabaseEntry& entry : task->catalog_tree)
                for (const TableDescriptor& d : entry.tables)
                    if (task->tables.count(d.table_id) == 0) ++mismatches;
            (void)build_tables_json(task->catalog_tree);
            ++reads;
        }
    });
    std::int64_t bound = -1;
    for (int i = 0; i < 20; ++i) bound = list_s2b_selectable_tables(*task, world.generation);
    done.store(true);
    reader.join();
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_FALSE(copy_task_tables(*task).empty());
}

}  // namespace
}  // namespace zediz::internal

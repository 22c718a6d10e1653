// Preview pages, the tables document and the table data polled from other threads while
// selections publish their tables (this binary also runs under ThreadSanitizer): every answer
// is whole, and a previewed table's page shows its rows once it is published.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/selection_test_helpers.h"
#include "tasks/task_state.h"

namespace zediz::testing {
namespace {

std::string take(char* text) {
    std::string out = text == nullptr ? std::string() : std::string(text);
    zediz_free_string(text);
    return out;
}

TEST(TableSelectionConcurrency, PagesAndTheTablesDocumentReadWhileTablesArePublished) {
    RoadTask task;
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    const std::string hot = road_table_id("hot");
    const std::string many = road_table_id("many_rows");
    const std::vector<Pick> picks = {{road_table_id("all_types"), ""},
                                     {hot, ""},
                                     {road_table_id("unlogged_rows"), ""},
                                     {many, ""}};
    std::atomic<bool> stop{false};
    std::atomic<int> pages{0};
    std::atomic<int> documents{0};
    std::atomic<int> broken{0};
    const auto poll = [&] {
        while (!stop.load()) {
            for (const std::string& id : {hot, many}) {
                const std::string page =
                    take(zediz_preview_get_page_json(task.id(), id.c_str(), 0, 5));
                if (!page.empty()) {
                    ++pages;
                    if (page.front() != '{' || page.back() != '}') ++broken;
                }
            }
            const std::string tables = take(zediz_task_get_tables_json(task.id()));
            if (!tables.empty()) {
                ++documents;
                if (tables.front() != '{' || tables.back() != '}') ++broken;
            }
            const auto state = task.state();
            const auto map = zediz::internal::copy_task_tables(*state);
            const auto ids = zediz::internal::copy_selected_table_ids(*state);
            for (const std::string& id : ids) {
                if (map.count(id) == 0) ++broken;  // an id is published with its descriptor
            }
        }
    };
    std::thread first(poll);
    std::thread second(poll);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(run_selection(task.id(), picks), 5) << zediz_last_error_message();
    }
    stop.store(true);
    first.join();
    second.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(pages.load(), 0);
    EXPECT_GT(documents.load(), 0);
    EXPECT_FALSE(take(zediz_preview_get_page_json(task.id(), many.c_str(), 0, 5)).empty());
}

}  // namespace
}  // namespace zediz::testing

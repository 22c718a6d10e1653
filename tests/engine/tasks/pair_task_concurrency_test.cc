// The pair task's published state read while its worker runs (also under ThreadSanitizer):
// preview pages and reports polled on other threads from admission to the end of the run
// only ever see nothing or a whole document, and after the run they see the final ones.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "support/pg16_fixtures.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

// Each row of files.tsv holds a relation name and then its path relative to the data folder.
// Without a "churn" row the result is empty, which the test asserts against before it uses the
// path.
std::string heap_file() {
    for (const auto& row : read_tsv(pg16_cluster("pair_road") / "oracle" / "files.tsv")) {
        if (row.at(0) == "churn") return (pg16_data("pair_road") / *row.at(1)).string();
    }
    return {};
}

// Copies the text before handing it back to zediz_free_string. Null becomes an empty string, which
// whole_object() accepts as "nothing published yet".
std::string take(char* text) {
    if (text == nullptr) return {};
    std::string out = text;
    zediz_free_string(text);
    return out;
}

// Looks at the two end characters only: a text cut off as {"total":8 fails for want of the closing
// brace.
bool whole_object(const std::string& text) {
    return text.empty() || (text.front() == '{' && text.back() == '}');
}

TEST(PairTaskConcurrency, PreviewAndReportPolledDuringRuns) {
    WorkRoot root;
    const fs::path ddl = root / "churn.sql";
    std::ofstream(ddl) << "CREATE TABLE public.churn (id integer NOT NULL, note text);\n";
    const std::string heap = heap_file();
    ASSERT_FALSE(heap.empty());

    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        PairParams p{};
        // A named string keeps the characters behind ddl_path alive until the create call has
        // returned.
        const std::string ddl_text = ddl.string();
        p.ddl_path = ddl_text.c_str();
        p.heap_path = heap.c_str();
        p.pg_major = 16;
        p.source_encoding = "UTF-8";
        const std::int64_t id = zediz_pair_task_create(&p);
        ASSERT_GT(id, 0) << zediz_last_error_message();
        std::string table;
        {
            const auto task = zediz::internal::TaskManager::instance().find_task(id);
            // The worker may already be running, so pair_info is read under the shared lock. It is
            // dereferenced unchecked, which relies on it being set by the time creation returns.
            std::shared_lock<std::shared_mutex> lock(task->data_mutex);
            table = "pair:" + task->pair_info->pair_id;
        }
        std::atomic<bool> done{false};
        std::atomic<int> torn{0};
        std::vector<std::thread> pollers;
        for (int i = 0; i < 3; ++i) {
            // The threads share id, table, done and torn by reference, so they must be joined
            // before this run's scope ends.
            pollers.emplace_back([&] {
                while (!done.load()) {
                    if (!whole_object(take(zediz_preview_get_page_json(id, table.c_str(), 0, 100))))
                        ++torn;
                    if (!whole_object(take(zediz_pair_task_get_report_json(id)))) ++torn;
                    if (!whole_object(take(zediz_preview_query_json(id, table.c_str(), "select"))))
                        ++torn;
                }
            });
        }
        // EXPECT and not ASSERT: an early return here would destroy threads that are still
        // joinable, which terminates the process. Polling goes on until the terminal state is
        // seen, so the final publication is covered too.
        EXPECT_EQ(wait_terminal(id), 5) << zediz_last_error_message();
        done.store(true);
        for (std::thread& t : pollers) t.join();
        EXPECT_EQ(torn.load(), 0);
        const std::string page = take(zediz_preview_get_page_json(id, table.c_str(), 0, 100));
        // The comma ends the number, so a total of 80 would not match.
        EXPECT_NE(page.find("\"total\":8,"), std::string::npos) << page;
        EXPECT_FALSE(take(zediz_pair_task_get_report_json(id)).empty());
        zediz_task_release(id);
    }
}

}  // namespace
}  // namespace zediz::testing

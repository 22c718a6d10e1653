// The UI's pattern around an export on a real cluster copy: one thread exports while another
// polls progress and status, a third asks for the tables document, and a release during the
// export finalises the task once the export has ended.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "tasks/task_manager.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

// Runs table exports on a real cluster copy while other threads use the same task: one round to
// the normal end, one with a release issued from inside the export. The test thread exports, a
// poller samples progress and status, and the progress callback starts and joins a third thread
// that asks for the tables document. What the callback saw travels back in a Watch object, read
// once the export call has returned. The ids are collected first, sorted and without repeats, and
// both rounds must end with the task finalised and gone from the manager.
std::vector<std::string> table_ids_of(std::int64_t id) {
    std::vector<std::string> out;
    char* json = zediz_task_get_tables_json(id);
    if (json == nullptr) return out;
    const std::string text(json);
    zediz_free_string(json);
    const std::string marker = "\"table_id\":\"";
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
        const std::size_t begin = at + marker.size();
        out.push_back(text.substr(begin, text.find('"', begin) - begin));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Progress seen by the exporting thread's callback; at the first table it holds the export
// until the tables document was asked for from another thread.
struct Watch {
    std::int64_t task = 0;
    std::atomic<int> reports{0};
    std::atomic<bool> asked{false};
    // -1 means the document was never asked for; the callback stores 0 for a null answer and 1 for
    // a document.
    std::int32_t tables_answer = -1;
    std::int32_t tables_code = -1;
    std::string tables_message;
    bool release_at_second = false;
    static void callback(void* user, std::int64_t id, std::int32_t stage, double percent,
                         const char*) {
        auto* self = static_cast<Watch*>(user);
        // Only reports of stage 3 above 0 percent are counted, so report 1 is the first one that
        // shows progress.
        if (stage != 3 || percent <= 0.0) return;
        const int n = ++self->reports;
        if (n == 1) {
            std::thread third([self, id] {
                char* json = zediz_task_get_tables_json(id);
                self->tables_answer = json == nullptr ? 0 : 1;
                zediz_free_string(json);
                self->tables_code = zediz_last_error_code();
                self->tables_message = zediz_last_error_message();
            });
            // The join keeps the export inside its callback until the document call has answered;
            // if that call waited for the export's end, neither would finish.
            third.join();
            self->asked = true;
        }
        if (n == 2 && self->release_at_second) zediz_task_release(id);
    }
};

TEST(TableExportsConcurrency, PollersSeeProgressRiseWhileTheDocumentWaits) {
    WorkRoot root;
    TempDir input;
    copy_tree(pg16_data("main_road"), input / "data");
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "released during the export" : "plain");
        const std::int64_t id = create_task({(input / "data").string()});
        ASSERT_EQ(wait_terminal(id), 2) << zediz_last_error_message();
        const std::vector<std::string> ids = table_ids_of(id);
        // The release comes at the second report, so a further table must remain for the cancel to
        // stop before.
        ASSERT_GE(ids.size(), 3u);
        std::vector<const char*> pointers;
        for (const std::string& s : ids) pointers.push_back(s.c_str());

        Watch watch;
        watch.task = id;
        watch.release_at_second = release;
        std::atomic<bool> done{false};
        std::vector<double> seen;
        std::vector<std::int32_t> statuses;
        std::thread poller([&] {
            while (!done.load()) {
                TaskProgress p{};
                // Samples of other stages are dropped, because a percentage belonging to another
                // stage could break the rising check below.
                if (zediz_task_get_progress(id, &p) == 0 && p.valid != 0 && p.stage == 3) {
                    seen.push_back(p.percent);
                }
                statuses.push_back(zediz_task_get_status(id));
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        });
        const fs::path out = root / ("out_" + std::to_string(id));
        const std::int32_t rc = zediz_task_export_tables_v2(
            id, pointers.data(), static_cast<std::uint32_t>(pointers.size()), out.c_str(),
            &Watch::callback, &watch);
        // Read before the plain round releases its task. In the other round the release has
        // already been requested, so the answer is not checked there.
        TaskProgress last{};
        const std::int32_t progress_rc = zediz_task_get_progress(id, &last);
        done = true;
        // Only the poller fills `seen`; after the join it can be read without a lock.
        poller.join();

        EXPECT_TRUE(watch.asked.load());
        EXPECT_EQ(watch.tables_answer, 0);
        EXPECT_EQ(watch.tables_code, 10);
        EXPECT_EQ(watch.tables_message, "task not ready");
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
        if (!release) {
            EXPECT_EQ(rc, 0) << zediz_last_error_message();
            ASSERT_EQ(progress_rc, 0);
            EXPECT_EQ(last.percent, 100.0);
            EXPECT_EQ(zediz_task_get_status(id), 5);
            zediz_task_release(id);
        } else {
            // The release cancels: the export ends before the next table, then finalises.
            EXPECT_EQ(rc, 3);
            EXPECT_FALSE(fs::exists(out));
        }
        EXPECT_TRUE(wait_until([&] { return zediz_task_get_status(id) == 6; }));
        EXPECT_EQ(zediz::internal::TaskManager::instance().find_task(id), nullptr);
    }
}

}  // namespace
}  // namespace zediz::testing

// Attaches of one stored folder from many threads at once: every caller gets the id, one
// task state is registered and kept, and no admission is left in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::TaskManager;
using zediz::internal::TaskState;

TEST(AttachTaskConcurrency, ManyThreadsAttachingOneFolderShareOneTaskState) {
    WorkRoot root;
    TempDir input;
    fs::create_directories(input / "empty");
    const std::int64_t made = create_task({(input / "empty").string()}, 0);
    ASSERT_GT(made, 0) << zediz_last_error_message();
    wait_terminal(made);
    fs::path stored;
    std::weak_ptr<TaskState> made_state;
    if (const auto state = TaskManager::instance().find_task(made)) {
        stored = state->task_dir;
        made_state = state;
    }
    zediz_task_release(made);
    ASSERT_TRUE(wait_until([&] { return made_state.expired(); }));
    ASSERT_TRUE(fs::exists(stored / "task.db")) << stored;
    TempDir scratch;
    const fs::path folder = scratch / "4242";
    // The released task's store closes just after its state is gone: its WAL may still go.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::copy(stored, folder, fs::copy_options::recursive, ec);
        return !ec;
    }));

    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    std::atomic<int> wrong{0};
    std::mutex seen_mutex;
    std::set<const TaskState*> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (zediz_task_attach(folder.c_str(), 16) != 4242) ++wrong;
                const std::shared_ptr<TaskState> state = TaskManager::instance().find_task(4242);
                std::lock_guard<std::mutex> lock(seen_mutex);
                if (state) seen.insert(state.get());
            }
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(wrong.load(), 0);
    const std::shared_ptr<TaskState> kept = TaskManager::instance().find_task(4242);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(seen, std::set<const TaskState*>{kept.get()});
    {
        std::lock_guard<std::mutex> lock(TaskManager::instance().registry_mutex);
        EXPECT_TRUE(TaskManager::instance().attaching_ids.empty());
    }
    EXPECT_TRUE(is_terminal(wait_terminal(4242)));
    zediz_task_release(4242);
}

}  // namespace
}  // namespace zediz::testing

// Releasing tasks: a second release while the task still waits in the release queue queues
// nothing, a release of a finalised task finds nothing, and a task whose operation still
// runs is finalised only once that operation ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/tasks/task_test_helpers.h"
#include "tasks/task_manager.h"

namespace zediz::internal {
namespace {

using zediz::testing::wait_until;
using zediz::testing::WorkRoot;

std::shared_ptr<TaskState> register_running_task(std::int64_t id) {
    auto task = make_task_state();
    task->id = id;
    task->operation.store(TaskOperation::CREATE);
    TaskManager& manager = TaskManager::instance();
    std::lock_guard<std::mutex> lock(manager.registry_mutex);
    manager.registry[id] = task;
    return task;
}

TEST(TaskRelease, ASecondReleaseQueuesNothingAndAFinalisedTaskIsNotFound) {
    WorkRoot root;
    TaskManager& manager = TaskManager::instance();
    const auto task = register_running_task(4400000000000001);
    // Hold the queue: the first release marks the task queued and waits to append it; the
    // second must return without waiting, having queued nothing.
    std::unique_lock<std::mutex> queue(manager.release_queue_mutex);
    std::thread first([&] { zediz_task_release(task->id); });
    ASSERT_TRUE(wait_until([&] { return task->release_queued.load(); }));
    std::atomic<bool> second_returned{false};
    std::thread second([&] {
        zediz_task_release(task->id);
        second_returned = true;
    });
    EXPECT_TRUE(wait_until([&] { return second_returned.load(); }, std::chrono::seconds(10)));
    EXPECT_EQ(std::count(manager.release_queue.begin(), manager.release_queue.end(), task), 0);
    queue.unlock();
    first.join();
    second.join();
    EXPECT_TRUE(task->release_requested.load());
    EXPECT_TRUE(task->cancel_requested.load());
    // The operation still runs: the release worker leaves the task registered.
    EXPECT_TRUE(wait_until([&] { return !task->release_queued.load(); }));
    EXPECT_EQ(manager.find_task(task->id), task);
    // The operation ends; the next finalisation takes it out; releasing again finds nothing.
    task->operation.store(TaskOperation::NONE);
    manager.finalize_task(task);
    EXPECT_EQ(manager.find_task(task->id), nullptr);
    zediz_task_release(task->id);
    EXPECT_FALSE(task->release_queued.load());
    EXPECT_EQ(zediz_task_get_status(task->id), 6);
}

}  // namespace
}  // namespace zediz::internal

#pragma once
// What every task operation shares: the thread-local operation depth, the end of an
// operation, the finalisation guard of the admissions, the one way a worker ends a task with
// an error, and the worker guard every start routine runs in.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "foundation/current_logger.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"

namespace zediz::internal {

// The calling thread's operation depth: above 0 while it runs a task operation (a worker's
// pipeline, an export, a selection admission). shutdown_all reads it.
std::int32_t operation_depth();
void raise_operation_depth();
// Sets the slot to NONE when one is given and lowers the depth by one.
void end_task_operation(std::atomic<TaskOperation>* slot) noexcept;

// Stores the code and text in the last error first, then exchanges the task's state. A
// poller that sees the terminal state therefore always reads this error, never an older
// one. Never throws (a text that cannot be stored still changes the state).
void end_task_with_error(TaskState& task, TaskRunState state, LastErrorCode code,
                         std::string_view text) noexcept;

// Armed by an admission right after it looked the task up; when the admission returns
// (after its operation_mutex was unlocked) it finalises the task.
class FinalizeGuard {
  public:
    FinalizeGuard(TaskManager& manager, std::shared_ptr<TaskState> task)
        : manager_(manager), task_(std::move(task)) {}
    ~FinalizeGuard() { manager_.finalize_task(task_); }
    FinalizeGuard(const FinalizeGuard&) = delete;
    FinalizeGuard& operator=(const FinalizeGuard&) = delete;

  private:
    TaskManager& manager_;
    std::shared_ptr<TaskState> task_;
};

// One worker operation's scope on its thread: raises the depth and installs the task's
// logger; on the way out (also through an exception) restores the previous logger, sets the
// slot back to NONE and lowers the depth.
class WorkerScope {
  public:
    explicit WorkerScope(TaskState& task) : task_(task) {
        raise_operation_depth();
        saved_logger_ = install_current_logger(task.logger.get());
    }
    ~WorkerScope() {
        restore_current_logger(saved_logger_);
        end_task_operation(&task_.operation);
    }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

  private:
    TaskState& task_;
    Logger* saved_logger_ = nullptr;
};

// A task still RUNNING or PREVIEWING ends FAILED with 99 and the text; other states stay.
void fail_unfinished_task(TaskState& task, const char* text) noexcept;

// The body of every task start routine: runs `pipeline` in a WorkerScope, then finalises
// the task, catching everything around both (a throw must never leave a worker thread).
template <typename Pipeline>
void run_task_worker(TaskManager& manager, const std::shared_ptr<TaskState>& task,
                     Pipeline&& pipeline) noexcept {
    try {
        {
            WorkerScope scope(*task);
            try {
                pipeline();
            } catch (const std::exception& e) {
                fail_unfinished_task(*task, e.what());
            } catch (...) {
                fail_unfinished_task(*task, "unknown C ABI exception");
            }
        }
        manager.finalize_task(task);
    } catch (const std::exception& e) {
        fail_unfinished_task(*task, e.what());
    } catch (...) {
        fail_unfinished_task(*task, "unknown C ABI exception");
    }
}

}  // namespace zediz::internal

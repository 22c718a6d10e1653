/*
 * Counts nested task operations per thread and ends operations and tasks, so that shutdown_all and
 * finalize_task can tell whether work is in progress.
 */
#include "tasks/task_operation.h"

#include <string>

namespace zediz::internal {
namespace {

// Being thread-local, it needs no lock, and one thread's depth does not affect another's.
thread_local std::int32_t depth = 0;

}  // namespace

std::int32_t operation_depth() { return depth; }

void raise_operation_depth() { ++depth; }

void end_task_operation(std::atomic<TaskOperation>* slot) noexcept {
    if (slot != nullptr) slot->store(TaskOperation::NONE);
    --depth;
}

void end_task_with_error(TaskState& task, TaskRunState state, LastErrorCode code,
                         std::string_view text) noexcept {
    try {
        set_last_error(code, text);
    } catch (...) {
        // The state still changes: a worker never leaves a task RUNNING.
    }
    task.state.exchange(state);
}

void fail_unfinished_task(TaskState& task, const char* text) noexcept {
    const TaskRunState now = task.state.load();
    // A pipeline that already set a terminal state keeps it: a late exception cannot turn FINISHED
    // into FAILED.
    if (now != TaskRunState::RUNNING && now != TaskRunState::PREVIEWING) return;
    end_task_with_error(task, TaskRunState::FAILED, LastErrorCode::INTERNAL,
                        text == nullptr ? std::string_view() : std::string_view(text));
}

}  // namespace zediz::internal

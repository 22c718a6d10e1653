/*
 * Moves progress from a pipeline to two readers: report_task_progress stores each report in the
 * task through store_progress, then calls the callback if release is not requested, while
 * get_progress lets a poller copy the latest report. Each report replaces the one before, so a
 * slow poller can miss some.
 */
#include "tasks/task_progress.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "tasks/last_error.h"
#include "tasks/task_manager.h"

namespace zediz::internal {

std::int32_t TaskManager::get_status(std::int64_t id) {
    const std::shared_ptr<TaskState> task = find_task(id);
    if (!task) return static_cast<std::int32_t>(TaskRunState::FAILED);
    return static_cast<std::int32_t>(task->state.load());
}

std::int32_t TaskManager::get_progress(std::int64_t id, TaskProgress* out) {
    if (out == nullptr) return 1;
    // Cleared before the lookup, so a caller that gets 1 for an unknown id reads an empty, invalid
    // result.
    out->stage = 0;
    out->percent = 0.0;
    out->message[0] = '\0';
    out->valid = 0;
    const std::shared_ptr<TaskState> task = find_task(id);
    if (!task) return 1;
    std::lock_guard<std::mutex> lock(task->progress_mutex);
    if (task->progress.valid) {
        out->stage = task->progress.stage;
        out->percent = task->progress.percent;
        std::memset(out->message, 0, sizeof(out->message));
        // One byte is kept for the terminator: a text exactly as long as the buffer loses its last
        // byte, and the zeroed buffer supplies the end.
        const std::size_t length =
            std::min(task->progress.message.size(), sizeof(out->message) - 1);
        std::memcpy(out->message, task->progress.message.data(), length);
        out->valid = 1;
    }
    return 0;
}

bool TaskManager::store_progress(std::int64_t id, std::int32_t stage, double percent,
                                 const char* message) {
    const std::shared_ptr<TaskState> task = find_task(id);
    if (!task) return false;
    {
        // Built before the lock, so a failed allocation leaves the stored progress unchanged;
        // after the swap it holds the old text, which is freed once the mutex is unlocked.
        std::string text = message == nullptr ? std::string() : std::string(message);
        std::lock_guard<std::mutex> lock(task->progress_mutex);
        task->progress.stage = stage;
        task->progress.percent = percent;
        task->progress.message.swap(text);
        task->progress.valid = true;
    }
    bool released = false;
    {
        std::lock_guard<std::mutex> lock(task->release_mutex);
        released = task->release_requested.load();
    }
    return !released;
}

void report_task_progress(::ProgressCallback callback, void* user_data, std::int64_t task_id,
                          std::int32_t stage, double percent, const char* message) noexcept {
    try {
        TaskManager& manager = TaskManager::instance();
        // Stored first, so a callback that polls get_progress already sees this report.
        if (manager.store_progress(task_id, stage, percent, message) && callback != nullptr) {
            callback(user_data, task_id, stage, percent, message);
        }
    } catch (const std::bad_alloc&) {
        set_last_error_noexcept(LastErrorCode::ALLOCATION, "progress delivery allocation failure");
    } catch (const std::exception& e) {
        set_last_error_noexcept(LastErrorCode::INTERNAL, e.what());
    } catch (...) {
        set_last_error_noexcept(LastErrorCode::INTERNAL, "progress delivery exception");
    }
}

void log_task_status(Logger* logger, TaskRunState state, const char* detail) {
    if (logger == nullptr) return;
    std::string text = std::string("status -> ") + task_state_name(state);
    if (detail != nullptr && detail[0] != '\0') {
        text += " | ";
        text += detail;
    }
    log_info(logger, text);
}

std::function<bool()> make_cancel_check(const std::shared_ptr<TaskState>& task) {
    // Capturing the shared_ptr by value keeps the task alive as long as the check exists, even
    // after it is unregistered.
    return [task] { return task->cancel_requested.load(); };
}

}  // namespace zediz::internal

#pragma once
// Progress of tasks: the relay every pipeline and export reports through, the status log
// line, the stages of progress and the cancel check handed to the stages.

#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/logger.h"
#include "foundation/task_run_state.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace zediz::internal {

enum class ProgressStage : std::int32_t { SCAN = 0, CATALOG = 1, RECOVERY = 2, EXPORT = 3 };

// Stores the progress in the task and, while its release is not requested, calls the
// callback (when given) on the calling thread with the message pointer unchanged; no engine
// lock is held during the call. Never throws: a failure sets the last error (12 "progress
// delivery allocation failure", 99 with the text, or 99 "progress delivery exception") and
// the pipeline goes on.
void report_task_progress(::ProgressCallback callback, void* user_data, std::int64_t task_id,
                          std::int32_t stage, double percent, const char* message) noexcept;

// "status -> " + the state's name (+ " | " + detail) at INFO in the given logger.
void log_task_status(Logger* logger, TaskRunState state, const char* detail);

// The cancel test the stages poll: the task's cancel flag.
std::function<bool()> make_cancel_check(const std::shared_ptr<TaskState>& task);

}  // namespace zediz::internal

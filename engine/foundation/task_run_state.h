#pragma once
// TaskRunState: the state of one engine task, shared by the task manager, the exported
// interface (as a plain 32-bit value) and the UI. The values are part of the interface and
// never change.

#include <cstdint>

namespace zediz::internal {

enum class TaskRunState : std::int32_t {
    PENDING = 0,
    RUNNING = 1,
    AWAITING_SELECTION = 2,
    PREVIEWING = 3,
    EXPORTING = 4,
    FINISHED = 5,
    FAILED = 6,
    CANCELLED = 7,
    SCAN_READY = 8,
};

// The state's name as the engine's log and diagnostics write it: "PENDING" .. "CANCELLED"
// for 0..7; "UNKNOWN" for any other value, SCAN_READY included.
const char* task_state_name(TaskRunState state);

}  // namespace zediz::internal

/*
 * Maps a task state to a fixed string with static lifetime, which callers can keep and must not
 * free.
 */
#include "foundation/task_run_state.h"

namespace zediz::internal {

const char* task_state_name(TaskRunState state) {
    switch (state) {
        case TaskRunState::PENDING:
            return "PENDING";
        case TaskRunState::RUNNING:
            return "RUNNING";
        case TaskRunState::AWAITING_SELECTION:
            return "AWAITING_SELECTION";
        case TaskRunState::PREVIEWING:
            return "PREVIEWING";
        case TaskRunState::EXPORTING:
            return "EXPORTING";
        case TaskRunState::FINISHED:
            return "FINISHED";
        case TaskRunState::FAILED:
            return "FAILED";
        case TaskRunState::CANCELLED:
            return "CANCELLED";
        // Leaves the switch for the shared "UNKNOWN" return, which also catches integers cast to
        // the enum that match no enumerator.
        case TaskRunState::SCAN_READY:
            break;
    }
    return "UNKNOWN";
}

}  // namespace zediz::internal

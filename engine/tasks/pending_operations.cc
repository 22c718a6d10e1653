// Task manager operations whose work comes with later parts of the engine (scan and pair
// creation, attach, the version-3 export, report getters).
// Their exports exist already, so the interface and its symbol list are final; until then
// each operation throws std::logic_error naming its export, which the exported frame turns
// into the export's failure value and last error 99 with that text.

#include <stdexcept>
#include <string>

#include "tasks/task_manager.h"

namespace zediz::internal {

namespace {

[[noreturn]] void not_available(const char* export_name) {
    throw std::logic_error(std::string(export_name) + " is not available yet");
}

}  // namespace

std::int64_t TaskManager::attach_task(const char*, std::int32_t) {
    not_available("zediz_task_attach");
}

}  // namespace zediz::internal

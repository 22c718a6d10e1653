/*
 * Holds one logger pointer per thread; nested installs unwind correctly only when each saved value
 * goes back in reverse order of installing.
 */
#include "foundation/current_logger.h"

namespace zediz::internal {
namespace {

thread_local Logger* current_logger_slot = nullptr;

}  // namespace

Logger* install_current_logger(Logger* logger) {
    Logger* previous = current_logger_slot;
    current_logger_slot = logger;
    return previous;
}

void restore_current_logger(Logger* saved) { current_logger_slot = saved; }

Logger* current_logger() { return current_logger_slot; }

}  // namespace zediz::internal

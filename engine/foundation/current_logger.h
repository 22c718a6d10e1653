#pragma once
// The calling thread's current logger: the task manager installs a task's logger on the
// thread that runs an operation for it and restores the previous value when the operation
// ends (also on failure). Every engine part logs through it, so no logger is passed down
// the call chains. The slot never owns the logger; it starts null on every thread, and
// these calls touch only the calling thread's slot.

#include "foundation/logger.h"

namespace zediz::internal {

// Puts `logger` (may be null) in the calling thread's slot; answers the previous value.
Logger* install_current_logger(Logger* logger);
// Puts a value saved from install_current_logger back.
void restore_current_logger(Logger* saved);
// The calling thread's current logger, or null.
Logger* current_logger();

// Installs a logger for one scope and restores the previous one when the scope ends.
class ScopedCurrentLogger {
  public:
    explicit ScopedCurrentLogger(Logger* logger) : saved_(install_current_logger(logger)) {}
    ~ScopedCurrentLogger() { restore_current_logger(saved_); }
    ScopedCurrentLogger(const ScopedCurrentLogger&) = delete;
    ScopedCurrentLogger& operator=(const ScopedCurrentLogger&) = delete;

  private:
    Logger* saved_;
};

}  // namespace zediz::internal

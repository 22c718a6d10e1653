#pragma once
// Failure and warning texts of the catalog loads and of the source checks before them. The
// texts go to the given logger (or, when none is given, to the calling thread's current
// logger), which writes only its fixed words; the last error-level text and the last warning
// are also kept per thread, so that a caller (the task layer, the tests) can tell which check
// refused. Thread-safety: each thread sees only its own texts.

#include <string>
#include <string_view>

namespace zediz::internal {

class Logger;

// Logs `text` at error level and makes it the thread's last catalog load error text.
void report_catalog_load_error(Logger* logger, std::string_view text);

// Logs `text` as a warning and makes it the thread's last catalog load warning.
void report_catalog_load_warning(Logger* logger, std::string_view text);

// Logs "build_catalog_from_scan blocked reason=" followed by `reason` at error level (and keeps
// it as the last error text): the form of the refusals of the source checks.
void report_catalog_build_blocked(Logger* logger, std::string_view reason);

// The thread's last texts; empty after the clear.
const std::string& last_catalog_load_error_text();
const std::string& last_catalog_load_warning_text();
// Empties both texts of the calling thread.
void clear_last_catalog_load_texts();

}  // namespace zediz::internal

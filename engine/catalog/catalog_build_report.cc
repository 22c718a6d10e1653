/*
 * A report goes into the thread's own slot first and to the log second, so its text can be read
 * back even when no logger is given and the thread has no current one.
 */
#include "catalog/catalog_build_report.h"

#include "foundation/current_logger.h"
#include "foundation/logger.h"

namespace zediz::internal {

namespace {
thread_local std::string last_error_text;
thread_local std::string last_warning_text;

Logger* logger_or_current(Logger* logger) { return logger != nullptr ? logger : current_logger(); }
}  // namespace

void report_catalog_load_error(Logger* logger, std::string_view text) {
    last_error_text.assign(text);
    if (Logger* target = logger_or_current(logger)) log_error(target, text);
}

void report_catalog_load_warning(Logger* logger, std::string_view text) {
    last_warning_text.assign(text);
    if (Logger* target = logger_or_current(logger)) log_warning(target, text);
}

// Goes through report_catalog_load_error, so a refusal replaces the error text the thread held
// before.
void report_catalog_build_blocked(Logger* logger, std::string_view reason) {
    std::string text = "build_catalog_from_scan blocked reason=";
    text.append(reason);
    report_catalog_load_error(logger, text);
}

const std::string& last_catalog_load_error_text() { return last_error_text; }
const std::string& last_catalog_load_warning_text() { return last_warning_text; }

void clear_last_catalog_load_texts() {
    last_error_text.clear();
    last_warning_text.clear();
}

}  // namespace zediz::internal

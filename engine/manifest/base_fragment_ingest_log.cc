/*
 * Keeps how an ingest ended, as a last error text and a found-nothing mark, separately for each
 * thread, and forwards texts to the current logger. Both values stay until cleared and must be
 * read on the thread that ran the ingest.
 */
#include "manifest/base_fragment_ingest_log.h"

#include "foundation/current_logger.h"
#include "foundation/logger.h"

namespace zediz::internal {

namespace {
thread_local std::string last_error_text;
thread_local bool found_nothing = false;
}  // namespace

void ingest_log(IngestLogLevel level, const std::string& text) {
    // Stored before the logger test, so it survives without a logger.
    if (level == IngestLogLevel::error) last_error_text = text;
    Logger* logger = current_logger();
    if (logger == nullptr) return;
    switch (level) {
        case IngestLogLevel::info: log_info(logger, text); break;
        case IngestLogLevel::warning: log_warning(logger, text); break;
        case IngestLogLevel::error: log_error(logger, text); break;
    }
}

const std::string& last_ingest_error_text() { return last_error_text; }

void clear_last_ingest_error_text() {
    last_error_text.clear();
    found_nothing = false;
}

void mark_ingest_found_nothing() { found_nothing = true; }

bool last_ingest_found_nothing() { return found_nothing; }

}  // namespace zediz::internal

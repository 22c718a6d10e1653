#pragma once
// Log texts of the ingests. The texts go to the calling thread's current logger (which
// writes only its fixed words); the last error-level text is also kept per thread so that a
// caller (and the tests) can tell which step ended an ingest.

#include <string>

namespace zediz::internal {

enum class IngestLogLevel { info, warning, error };

// Hands `text` to the current logger at `level` when one is installed; an error-level text
// also becomes the thread's last ingest error text.
void ingest_log(IngestLogLevel level, const std::string& text);

// The last error-level text an ingest logged on this thread; empty after the clear.
const std::string& last_ingest_error_text();
// Also forgets the mark below.
void clear_last_ingest_error_text();

// An ingest that ended because the selection holds nothing to ingest (no base/ root, no
// relation file) marks it, so its caller tells "nothing found" from "failed": both answer -1.
void mark_ingest_found_nothing();
bool last_ingest_found_nothing();

}  // namespace zediz::internal

#pragma once
// The sixteen counters of a rescue generation recounted from the published tables by SQL
// written from the counters' definitions, run with the sqlite3 CLI, beside the stored row's
// values (one "name=recount/stored" line each).

#include <string>

#include "support/scan_store_fixtures.h"

namespace zediz::testing {

// Lines "name=<recount>/<stored>" for the generation; equal halves mean agreement.
std::string s2b_counter_recount(const ScanTask& task, const std::string& generation);
// True when every line's halves agree.
bool s2b_recount_agrees(const std::string& lines);

}  // namespace zediz::testing

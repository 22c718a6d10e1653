#pragma once
// The summary of a rescue generation: its sixteen counters (definitions over the lists, which
// the publication and the audit recount), the generation observation, and the report JSON
// (one line, fixed member order). Also the small reader of an unsigned member of the stage-1
// report. All pure functions.

#include <cstdint>
#include <string>

#include "workstore/s2b_rescue_records.h"

namespace zediz::internal {

// Sets the sixteen counters of `row` from the lists; `version_mismatch_suspected` is the
// stage-1 report's count of known non-PostgreSQL-16 WAL pages.
void fill_s2b_generation_counters(const S2bRescueCollections& collections,
                                  uint64_t known_non_pg16_wal_pages, S2bGenerationRow& row);

// Appends the generation's "version_mismatch_suspected" observation.
void append_s2b_generation_observation(S2bRescueCollections& collections,
                                       uint64_t known_non_pg16_wal_pages);

std::string build_s2b_report_json(const S2bGenerationRow& row);

// The digits after the first quoted `name` of `json` (white space and one colon between):
// true with the number, or false with `value` 0 for no member, no digit first, or a number
// above 2^63 - 1. Later occurrences are not tried.
bool json_uint64_field(const std::string& json, const std::string& name, uint64_t& value);

}  // namespace zediz::internal

#pragma once
// One verified candidate page becomes one page source, one assignment per complete block key
// its WAL links name (with the supporting block references), and its observations. Only WAL
// attributes a page: one key makes it "single"/"sole", several keep every key as
// "alternative", none leaves it unattributed. No key is ever dropped.

#include <cstdint>
#include <string>

#include "workstore/s2b_rescue_records.h"

namespace zediz::internal {

struct S2bPageSourceCounters {
    int64_t next_page_source_id = 1;
    int64_t next_assignment_id = 1;
};

// Appends to `collections` the page source of `candidate` (content `content_id`), its
// assignments in block-key order, their refs in link order and its observations; an
// unattributed page with LSN 0 also counts in result.zero_lsn_sources. Cannot fail.
void add_s2b_page_source(const std::string& scan_generation, const S2bCandidate& candidate,
                         int64_t content_id, S2bRescueCollections& collections,
                         S2bRescueResult& result, S2bPageSourceCounters& counters);

}  // namespace zediz::internal

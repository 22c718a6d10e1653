#pragma once
// Rescue-stage worlds built by hand on a real task.db: a complete stage-1 generation whose
// relation artifacts are the given pages (real files, hashed with sha256sum) and a published
// stage-2a generation whose WAL records end at the pages' LSNs with the given block
// references, so the rescue stage runs exactly as it does after stages 1 and 2a.

#include <cstdint>
#include <string>
#include <vector>

#include "support/scan_store_fixtures.h"

namespace zediz::testing {

// One WAL block reference a page is linked to (its record ends at the page's LSN).
struct S2bRefSpec {
    uint64_t system_id = 7000000000000000001ULL;
    uint32_t timeline = 1;
    uint32_t spc = 1663;
    uint32_t db = 5;
    uint32_t rel = 16384;
    uint8_t fork = 0;
    uint32_t block = 0;
};

struct S2bPageSpec {
    std::string bytes;  // 8192; its pd_lsn is what stage 2a recorded
    std::vector<S2bRefSpec> refs;
};

struct S2bWorld {
    std::string generation;
    int64_t source_id = 0;
    std::vector<int64_t> candidate_ids;  // per page, in page order
    std::vector<std::string> relative_paths;
    std::vector<std::string> sha256;
};

// A page of `fill` bytes with `lsn` as its pd_lsn (little-endian halves, as on disk).
std::string s2b_page(uint64_t lsn, uint32_t seed);
uint64_t s2b_page_lsn(const std::string& page);

// Builds and publishes both generations; the stage-1 report carries `non_pg16_wal_pages`.
S2bWorld build_s2b_world(ScanTask& task, const std::vector<S2bPageSpec>& pages,
                         uint64_t non_pg16_wal_pages = 0, const std::string& generation = "G1");

}  // namespace zediz::testing

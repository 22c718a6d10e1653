#pragma once
// The consistency counts of one stage-2a generation, shared by publication and validation.

#include <cstdint>
#include <string>

#include "sqlite3.h"

namespace zediz::internal {

struct S2aIntegrityCounts {
    int64_t wal_candidates = 0;        // A: stage-1 candidates of kind 'wal'
    int64_t page_evidence = 0;         // B
    int64_t relation_candidates = 0;   // C: stage-1 candidates of kind 'relation'
    int64_t rescue = 0;                // D
    int64_t links_without_rescue = 0;  // E
    int64_t records_without_page = 0;  // F
    int64_t islands_miscounted = 0;    // G
    int64_t rescue_miscounted = 0;     // H
    int64_t islands = 0;               // I
    int64_t records = 0;               // J
    int64_t block_refs = 0;            // K
    int64_t links = 0;                 // L
    int64_t block_refs_astray = 0;     // M: disagree with their record (or have none)
    int64_t links_astray = 0;          // N: disagree with their block reference or rescue row
};

enum class S2aIntegrityQuery { kOk, kPrepareFailed, kNoRow };

// Runs the one count query for `scan_generation` (every parameter bound to it).
S2aIntegrityQuery query_s2a_integrity_counts(sqlite3* db, const std::string& scan_generation,
                                             S2aIntegrityCounts& counts);

}  // namespace zediz::internal

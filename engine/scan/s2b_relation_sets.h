#pragma once
// The assignments of a rescue generation arranged by relation fork:
//   1. every assignment goes under (relation key, block, content of its page source);
//   2. per relation key, in key order: one relation set; per block, ascending, one variant per
//      content (ascending content id) with its LSN span, counts and structural state, and a
//      "multi_hash_block" observation for a block of several contents;
//   3. two base branches: "confirmed_candidate_base" (single-content blocks claimed only by
//      "sole" assignments) and "rescue_nonconflict_base" (every single-content block), and one
//      "single_block_overlay" per (conflict block, variant) resting on the second base;
//   4. missing ranges: the relation's unassigned blocks below its largest ("no_assignment"),
//      the first base's non-confirmed blocks ("not_confirmed") and the second base's conflict
//      blocks ("variant_unresolved"). An overlay's page set is its parent's plus its own page,
//      so what it lacks is its parent's ranges less its own block: overlays record no ranges
//      of their own, which keeps the rows linear in the conflict blocks;
//   5. one "missing_range" observation per range, then every branch's fingerprint.
// Nothing is decided away: every content of every block stays a variant.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "workstore/s2b_rescue_records.h"

namespace zediz::internal {

// Appends relation sets, variants, variant assignments, branches, branch pages, missing
// ranges and their observations, and fills every branch_fingerprint. False with one of
// "s2b_v2_source_map_failed", "s2b_v2_assignment_map_failed",
// "s2b_v2_branch_relation_missing", "s2b_v2_branch_variant_missing" when the collections
// are inconsistent (the lists may then hold part of the rows).
bool build_s2b_relation_sets(S2bRescueCollections& collections, std::string& error);

// One range per run of consecutive blocks of `blocks` (a run never wraps past 2^32 - 1).
void build_missing_ranges(const std::set<uint32_t>& blocks, int64_t relation_set_id,
                          std::optional<int64_t> branch_id, const std::string& reason,
                          std::vector<S2bMissingRangeRow>& ranges);

}  // namespace zediz::internal

// Visibility of a tuple of a base-fragment page from its hint bits alone. No transaction
// status is available for fragments, so every rule that would need pg_xact answers
// "unproven"; only hint bits that PostgreSQL sets after seeing the final status decide.
//
// Steps:
//   1. Header checks shared with the direct classifier (location, consistency, summary).
//   2. A tuple whose ctid names another version was updated or moved: unproven, unless the
//      xmax-invalid hint says that update never committed (a rolled-back UPDATE leaves the old
//      version live with its ctid on the aborted new one; PostgreSQL ignores that ctid).
//   3. xmin: zero, special (1 or 2), invalid hint, no hint, or accepted (committed or frozen).
//   4. xmax of an accepted xmin: invalid hint (a finished locker keeps its lock bits under it),
//      lock only, multixact updater, committed hint, no hint, or none at all.

#include <string>

#include "catalog/fragment_generation_proof.h"
#include "catalog/tuple_header_checks.h"

namespace zediz::internal {
namespace {

struct Verdict {
    TupleVisibility visibility;
    const char* reason;
};

// Rules after the header checks, in order; the first that matches decides. Sets the update
// xid in `summary` once the xmax is known to be an updater.
Verdict judge(TupleHeaderSummary& summary) {
    const std::uint16_t mask = summary.infomask;
    const std::uint32_t xmin = summary.xmin;
    const std::uint32_t xmax = summary.xmax;
    const bool xmin_committed = (mask & kHeapXminCommitted) != 0;
    const bool xmin_invalid = (mask & kHeapXminInvalid) != 0;

    const bool xmax_invalid = (mask & kHeapXmaxInvalid) != 0;

    if (!summary.ctid_is_self && !xmax_invalid)
        return {TupleVisibility::unproven, "fragment_catalog_ctid_not_self"};
    if (xmin == 0 && xmin_committed)
        return {TupleVisibility::unproven, "fragment_catalog_xmin_zero_hint_conflict"};
    if (xmin == 0) return {TupleVisibility::invisible, "fragment_catalog_xmin_zero"};
    const bool special_xmin = xmin == 1 || xmin == 2;
    if (special_xmin && xmin_invalid && !xmin_committed)
        return {TupleVisibility::unproven, "fragment_catalog_special_xmin_invalid_hint"};
    if (!special_xmin && xmin_invalid && !xmin_committed)
        return {TupleVisibility::invisible, "fragment_catalog_xmin_invalid_hint"};
    if (!special_xmin && !xmin_committed)
        return {TupleVisibility::unproven, "fragment_catalog_xmin_without_hint"};

    // xmin accepted: special, committed by hint, or frozen.
    if (xmax_invalid) {
        // VACUUM and pruning set the invalid hint on an ended locker and leave its lock bits.
        if (xmax != 0 && xmax_locked_only(mask) && (mask & kHeapXmaxCommitted) == 0)
            return {TupleVisibility::visible, "fragment_catalog_xmax_lock_only"};
        if (xmax_mask_claims_valid(mask))
            return {TupleVisibility::unproven, "fragment_catalog_xmax_invalid_hint_conflict"};
        return {TupleVisibility::visible, "fragment_catalog_xmax_invalid_hint"};
    }
    if (xmax != 0) {
        if (xmax_locked_only(mask))
            return {TupleVisibility::visible, "fragment_catalog_xmax_lock_only"};
        if ((mask & kHeapXmaxIsMulti) != 0)
            return {TupleVisibility::unproven, "fragment_catalog_xmax_updater_multi_unproven"};
        // From here the xmax is a plain updater or deleter.
        summary.has_update_xid = true;
        summary.update_xid = xmax;
        if (xmax == 1 || xmax == 2)
            return {TupleVisibility::invisible, "fragment_catalog_xmax_special_committed"};
        if ((mask & kHeapXmaxCommitted) != 0)
            return {TupleVisibility::invisible, "fragment_catalog_xmax_committed_hint"};
        return {TupleVisibility::unproven, "fragment_catalog_xmax_without_hint"};
    }
    if (xmax_mask_claims_valid(mask))
        return {TupleVisibility::unproven, "fragment_catalog_xmax_zero_mask_conflict"};
    return {TupleVisibility::visible, "fragment_catalog_xmax_zero"};
}

}  // namespace

TupleVisibility classify_fragment_tuple_visibility(const FragmentGenerationProof& /*proof*/,
                                                   const std::uint8_t* tuple, std::size_t length,
                                                   const TupleLocation& location,
                                                   TupleHeaderSummary* header,
                                                   std::string* reason) {
    TupleHeaderSummary summary;
    Verdict verdict{TupleVisibility::unproven, ""};
    switch (check_tuple_header(tuple, length, location, /*allow_zero_attributes=*/false, summary)) {
        case TupleHeaderCheck::location_invalid:
            verdict = {TupleVisibility::unproven, "fragment_catalog_tuple_header_or_tid_invalid"};
            break;
        case TupleHeaderCheck::header_corrupt:
            verdict = {TupleVisibility::unproven, "fragment_catalog_tuple_header_or_ctid_corrupt"};
            break;
        case TupleHeaderCheck::ok:
            verdict = judge(summary);
            break;
    }
    if (header != nullptr) *header = summary;
    if (reason != nullptr) *reason = verdict.reason;
    return verdict.visibility;
}

}  // namespace zediz::internal

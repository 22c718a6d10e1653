// Direct-copy visibility: hint bits against pg_xact.
//
// Steps (the first rule that matches decides):
//   1. Header checks shared with the fragment classifier (location, consistency, summary).
//   2. xmin: zero, special or frozen, committed hint, invalid hint, or no hint (pg_xact).
//   3. xmax of an accepted xmin: invalid hint, zero, lock only, then the updater or deleter
//      (a multixact's one updating member, read from pg_multixact) by committed hint or by
//      pg_xact.
//
// Two readings of the server's behaviour are built in beyond the hint rules:
//   - A finished locker: once a locker has ended, VACUUM and pruning set the xmax-invalid hint
//     and keep the lock bits. Such a tuple (xmax set, locked only, no xmax-committed bit) is
//     judged as a lock, with the same range checks, instead of as an impossible mask.
//   - A crashed transaction: a transaction running when the server crashed keeps status 0 in
//     pg_xact for good, and the server reads it as aborted. A snapshot exists only for a
//     cleanly shut down cluster with no prepared transaction, so nothing can still be in
//     progress: status 0 of a retained id counts as aborted. Sub-committed stays unproven.

#include "catalog/tuple_visibility_direct.h"

#include "catalog/tuple_header_checks.h"
#include "manifest/filenode_page_record.h"

namespace zediz::internal {
namespace {

struct Verdict {
    TupleVisibility visibility;
    const char* reason;
};

constexpr Verdict go_on{TupleVisibility::unproven, nullptr};  // the stage passes the tuple on

bool special_xid(std::uint32_t xid) { return xid == 1 || xid == 2; }

// The status of a retained id as the server's readers treat it after a clean shutdown.
struct StatusRead {
    bool ok = false;
    XactStatus status = XactStatus::in_progress;
    bool committed() const { return ok && status == XactStatus::committed; }
    bool aborted() const {
        return ok && (status == XactStatus::aborted || status == XactStatus::in_progress);
    }
};

StatusRead read_status(const CatalogVisibilitySnapshot& snapshot, std::uint32_t xid) {
    StatusRead read;
    read.ok = snapshot.read_xact_status(xid, read.status, nullptr);
    return read;
}

Verdict judge_xmin(const CatalogVisibilitySnapshot& snapshot, const TupleHeaderSummary& summary) {
    const std::uint16_t mask = summary.infomask;
    const std::uint32_t xmin = summary.xmin;
    const bool committed_hint = (mask & kHeapXminCommitted) != 0;
    const bool invalid_hint = (mask & kHeapXminInvalid) != 0;
    if (xmin == 0 && committed_hint)
        return {TupleVisibility::unproven, "xmin_invalid_with_committed_hint"};
    if (xmin == 0) return {TupleVisibility::invisible, "xmin_invalid"};
    if (special_xid(xmin) || (mask & kHeapXminFrozen) == kHeapXminFrozen) return go_on;

    const XidRetention retention = classify_xid_retention(snapshot, xmin);
    if (committed_hint) {
        if (retention == XidRetention::outside)
            return {TupleVisibility::unproven, "xmin_committed_hint_beyond_next_xid"};
        if (retention == XidRetention::retained) {
            const StatusRead read = read_status(snapshot, xmin);
            if (!read.ok) return {TupleVisibility::unproven, "xmin_hint_pg_xact_unreadable"};
            if (!read.committed())
                return {TupleVisibility::unproven, "xmin_committed_hint_conflict"};
        }
        return go_on;
    }
    if (invalid_hint) {
        if (retention == XidRetention::outside)
            return {TupleVisibility::unproven, "xmin_invalid_hint_beyond_next_xid"};
        if (retention == XidRetention::retained) {
            const StatusRead read = read_status(snapshot, xmin);
            if (!read.ok) return {TupleVisibility::unproven, "xmin_hint_pg_xact_unreadable"};
            if (!read.aborted()) return {TupleVisibility::unproven, "xmin_invalid_hint_conflict"};
        }
        return {TupleVisibility::invisible, "xmin_aborted_hint"};
    }
    if (retention != XidRetention::retained)
        return {TupleVisibility::unproven, "xmin_without_hint_outside_pg_xact"};
    const StatusRead read = read_status(snapshot, xmin);
    if (!read.ok) return {TupleVisibility::unproven, "xmin_pg_xact_unproven"};
    if (read.aborted()) return {TupleVisibility::invisible, "xmin_aborted"};
    if (!read.committed()) return {TupleVisibility::unproven, "xmin_not_final"};
    return go_on;
}

// A lock-only xmax: visible unless the locker lies beyond the next id or its multixact
// outside the retained range.
Verdict judge_lock(const CatalogVisibilitySnapshot& snapshot, const TupleHeaderSummary& summary) {
    const bool multi = (summary.infomask & kHeapXmaxIsMulti) != 0;
    if (!multi && summary.xmax >= 3 &&
        classify_xid_retention(snapshot, summary.xmax) == XidRetention::outside)
        return {TupleVisibility::unproven, "lock_xmax_beyond_next_xid"};
    if (multi && !snapshot.multixact_in_retained_range(summary.xmax))
        return {TupleVisibility::unproven, "lock_multixact_outside_retained_range"};
    return {TupleVisibility::visible, "xmax_lock_only"};
}

// The updater or deleter `xid` of the version (the plain xmax, or a multixact's updating
// member): its transaction decides whether the version is gone.
Verdict judge_updater(const CatalogVisibilitySnapshot& snapshot, TupleHeaderSummary& summary,
                      std::uint32_t xid, bool committed_hint) {
    summary.has_update_xid = true;
    summary.update_xid = xid;
    if (special_xid(xid)) return {TupleVisibility::invisible, "xmax_special_committed"};
    const XidRetention retention = classify_xid_retention(snapshot, xid);
    if (committed_hint) {
        if (retention == XidRetention::outside)
            return {TupleVisibility::unproven, "xmax_committed_hint_beyond_next_xid"};
        if (retention == XidRetention::retained) {
            const StatusRead read = read_status(snapshot, xid);
            if (!read.ok) return {TupleVisibility::unproven, "xmax_hint_pg_xact_unreadable"};
            if (!read.committed())
                return {TupleVisibility::unproven, "xmax_committed_hint_conflict"};
        }
        return {TupleVisibility::invisible, "xmax_committed_hint"};
    }
    if (retention != XidRetention::retained)
        return {TupleVisibility::unproven, "xmax_without_hint_outside_pg_xact"};
    const StatusRead read = read_status(snapshot, xid);
    if (!read.ok) return {TupleVisibility::unproven, "xmax_pg_xact_unproven"};
    if (read.committed()) return {TupleVisibility::invisible, "xmax_committed"};
    if (read.aborted()) return {TupleVisibility::visible, "xmax_aborted"};
    return {TupleVisibility::unproven, "xmax_not_final"};
}

Verdict judge_xmax(const CatalogVisibilitySnapshot& snapshot, TupleHeaderSummary& summary) {
    const std::uint16_t mask = summary.infomask;
    const std::uint32_t xmax = summary.xmax;
    const bool committed_hint = (mask & kHeapXmaxCommitted) != 0;
    if ((mask & kHeapXmaxInvalid) != 0) {
        // A finished locker keeps its lock bits under the invalid hint.
        if (xmax != 0 && xmax_locked_only(mask) && !committed_hint)
            return judge_lock(snapshot, summary);
        if (xmax_mask_claims_valid(mask))
            return {TupleVisibility::unproven, "xmax_invalid_hint_mask_impossible"};
        if (xmax == 0) return {TupleVisibility::visible, "xmax_invalid_value"};
        if (special_xid(xmax)) return {TupleVisibility::unproven, "xmax_invalid_hint_special_xid"};
        const XidRetention retention = classify_xid_retention(snapshot, xmax);
        if (retention == XidRetention::outside)
            return {TupleVisibility::unproven, "xmax_invalid_hint_beyond_next_xid"};
        if (retention == XidRetention::older)
            return {TupleVisibility::visible, "xmax_invalid_hint_older"};
        const StatusRead read = read_status(snapshot, xmax);
        if (!read.ok) return {TupleVisibility::unproven, "xmax_invalid_hint_pg_xact_unreadable"};
        if (read.aborted()) return {TupleVisibility::visible, "xmax_aborted_hint"};
        return {TupleVisibility::unproven, "xmax_invalid_hint_conflict"};
    }
    if (xmax == 0) {
        if (xmax_mask_claims_valid(mask))
            return {TupleVisibility::unproven, "xmax_invalid_value_with_valid_mask"};
        return {TupleVisibility::visible, "xmax_not_valid"};
    }
    if (xmax_locked_only(mask)) return judge_lock(snapshot, summary);
    if ((mask & kHeapXmaxIsMulti) != 0) {
        if (!snapshot.multixact_in_retained_range(xmax))
            return {TupleVisibility::unproven, "multixact_outside_retained_range"};
        // The server never sets the committed hint on a multixact, so one there is damage.
        std::uint32_t updater = 0;
        if (committed_hint || !snapshot.find_multixact_updater(xmax, updater, nullptr))
            return {TupleVisibility::unproven, "multixact_updater_unresolved"};
        return judge_updater(snapshot, summary, updater, false);
    }
    return judge_updater(snapshot, summary, xmax, committed_hint);
}

}  // namespace

TupleVisibility classify_tuple_visibility(const CatalogVisibilitySnapshot* snapshot,
                                          const std::uint8_t* tuple, std::size_t length,
                                          const TupleLocation& location, TupleHeaderSummary* header,
                                          std::string* reason, bool allow_zero_attributes) {
    TupleHeaderSummary summary;
    Verdict verdict{TupleVisibility::unproven, "catalog_tuple_header_or_tid_invalid"};
    if (snapshot != nullptr) {
        switch (check_tuple_header(tuple, length, location, allow_zero_attributes, summary)) {
            case TupleHeaderCheck::location_invalid:
                break;
            case TupleHeaderCheck::header_corrupt:
                verdict = {TupleVisibility::unproven, "catalog_tuple_header_or_ctid_corrupt"};
                break;
            case TupleHeaderCheck::ok:
                verdict = judge_xmin(*snapshot, summary);
                if (verdict.reason == nullptr) verdict = judge_xmax(*snapshot, summary);
                break;
        }
    }
    if (header != nullptr) *header = summary;
    if (reason != nullptr) *reason = verdict.reason;
    return verdict.visibility;
}

TupleVisibility classify_catalog_tuple_visibility(const CatalogVisibilitySnapshot* snapshot,
                                                  const std::uint8_t* tuple, std::size_t length,
                                                  const TupleLocation& location,
                                                  TupleHeaderSummary* header, std::string* reason) {
    return classify_tuple_visibility(snapshot, tuple, length, location, header, reason,
                                     /*allow_zero_attributes=*/false);
}

TupleVisibility classify_parent_tuple_visibility(const CatalogVisibilitySnapshot* snapshot,
                                                 const FilenodePageRecord& page,
                                                 const std::uint8_t* tuple, std::size_t length,
                                                 std::uint32_t relation_pages,
                                                 std::uint16_t line_pointer,
                                                 ParentTupleLineage* lineage, std::string* reason) {
    if (lineage != nullptr) *lineage = ParentTupleLineage{};
    const bool page_proven =
        direct_proof_covers_page(snapshot, page) &&
        (page.authority_kind.empty() || page.authority_kind == "none") && page.locator_known &&
        page.block_known && page.tablespace_oid != 0 && page.database_oid != 0 &&
        page.relation_number != 0 && page.fork == 0 && page.latest_record_end_lsn == 0 &&
        page.absolute_block_number >= 0 && page.absolute_block_number <= 0xFFFFFFFFLL &&
        relation_pages != 0 &&
        page.absolute_block_number < static_cast<std::int64_t>(relation_pages) &&
        line_pointer >= 1 && line_pointer <= 2048;
    if (!page_proven) {
        if (reason != nullptr) *reason = "parent_physical_tuple_lineage_unproven";
        return TupleVisibility::unproven;
    }
    const TupleLocation location{static_cast<std::uint32_t>(page.absolute_block_number),
                                 line_pointer, relation_pages};
    TupleHeaderSummary summary;
    const TupleVisibility verdict = classify_tuple_visibility(
        snapshot, tuple, length, location, &summary, reason, /*allow_zero_attributes=*/true);
    if (lineage != nullptr) {
        lineage->source_identity = page.source_identity;
        lineage->source_generation = page.source_generation;
        lineage->materialization_generation = page.materialization_generation;
        lineage->system_identifier = static_cast<std::uint64_t>(page.system_identifier);
        lineage->timeline = page.timeline;
        lineage->tablespace_oid = page.tablespace_oid;
        lineage->database_oid = page.database_oid;
        lineage->relation_number = page.relation_number;
        lineage->fork = static_cast<std::uint32_t>(page.fork);
        lineage->block_number = location.block_number;
        lineage->line_pointer = line_pointer;
        lineage->xmin = summary.xmin;
        lineage->xmax = summary.xmax;
        lineage->ctid_block = summary.ctid_block;
        lineage->ctid_offset = summary.ctid_offset;
        lineage->header = summary;
        lineage->visible = verdict == TupleVisibility::visible;
    }
    return verdict;
}

}  // namespace zediz::internal

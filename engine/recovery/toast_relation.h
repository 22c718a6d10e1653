#pragma once
// Finding the TOAST relation of the parent table being decoded, and proving that its pages are
// the proven pages of the same state of the database as the parent tuple.
//
// The relation is found through the rebuilt catalog (cat_relation_internal: the parent row and
// its TOAST row of the same generation and proof), its pages through the work store's proven
// page lookup, and every page must carry the parent's lineage (direct source) or be covered by
// the fragment generation proof (fragment source). Every refusal is a fixed reason code; nothing
// raises or logs.
//
// Thread-safety: runs on the thread that decodes the tuple; the work store guards its own
// statements and leases.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manifest/filenode_page_record.h"
#include "pgformat/parent_tuple_lineage.h"

namespace zediz::internal {

class WorkStore;
struct ToastRecoveryContext;

struct ToastRelationLineage {
    bool resolved = false;
    std::string reason;  // empty when resolved, else a reason code
    std::uint32_t database_oid = 0;
    std::uint32_t tablespace_oid = 0;
    std::uint32_t relation_number = 0;
    std::uint32_t page_count = 0;
    std::vector<FilenodePageRecord> pages;  // one per block from block 0
};

// The TOAST relation's catalog row, as joined to its parent's row.
struct ToastRelationRow {
    std::uint32_t relfilenode = 0;
    std::uint32_t effective_tablespace_oid = 0;
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::int64_t target_lsn = 0;
    bool proof_verified = false;
    std::string proof_kind;
};

// The one TOAST row linked to the context's parent row (same database, generation, as-of
// position and proof), or nothing: no connection, a context without its parent or link, a
// link other than toast_relation_oid, no row or several, or out-of-range values.
std::optional<ToastRelationRow> query_toast_relation(WorkStore& store,
                                                     const ToastRecoveryContext& context,
                                                     std::uint32_t toast_relation_oid);

// True when the parent's proven, current-state lineage names the page's generation, system
// and database, and the page is a leased physical block 0..page_count-1 of the main fork of
// a direct copy with no WAL record end.
bool parent_lineage_covers_page(const ParentTupleLineage& lineage, const FilenodePageRecord& page,
                                std::uint32_t page_count);

// Answers whether the fragment generation proof covers a page (fragment sources only).
using FragmentPageCoverage = std::function<bool(const FilenodePageRecord& page)>;

// The checks of the resolution before the catalog is read: an as-of recovery or a parent
// lineage that is not proven refuses. Empty when the resolution may go on.
std::string toast_relation_parent_refusal(const ToastRecoveryContext& context);

// What the resolution uses of the work store's verdict binding the TOAST relation's manifest
// segments to its pages (a copy of those fields, so the checks stand apart from the lookup).
struct ToastPageBindingView {
    bool decided = false;
    bool bound = false;
    std::int64_t expected_pages = 0;
    std::int64_t bound_pages = 0;
    std::uint32_t tablespace_oid = 0;
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
};

// The checks of the resolution once the TOAST row, the binding of its pages and their lookup
// are in hand (pages as looked up, lookup_ok its ok flag). For a fragment source `covers`
// answers the proof's coverage; for a direct source it is not used. `load_proof`, when given,
// runs once the binding and the page count have passed and before the pages are judged; a
// non-empty answer is the reason of the refusal (the fragment proof's loader).
ToastRelationLineage settle_toast_relation(const ToastRecoveryContext& context,
                                           const ToastRelationRow& row,
                                           const ToastPageBindingView& binding, bool lookup_ok,
                                           std::vector<FilenodePageRecord> pages,
                                           const FragmentPageCoverage& covers,
                                           const std::function<std::string()>& load_proof = {});

// Finds the TOAST relation toast_relation_oid of the context's parent and proves its pages:
// resolved with the relation's locator and its pages sorted from block 0, or unresolved with a
// reason code. Reads only.
ToastRelationLineage resolve_toast_relation(WorkStore& store, const ToastRecoveryContext& context,
                                            std::uint32_t toast_relation_oid);

}  // namespace zediz::internal

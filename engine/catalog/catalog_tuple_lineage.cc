// Lineage check and CTID audit of catalog tuples from the proven direct copy.
//
// Lineage steps:
//   1. The page is a physical page of exactly the proven copy, at a known block, and the
//      line pointer is a normal one with an item number.
//   2. The tuple's visibility is proven (visible or invisible) by the catalog classifier; an
//      unproven one stops the load, unless the caller sets such tuples aside.
//   3. Its physical place is recorded once; a second tuple there stops the load.
//
// Audit steps, per updated version S whose ctid names another place:
//   1. Follow the ctid within S's relation while the next version exists and its xmin is
//      the current version's updater.
//   2. A version met twice is a loop; more hops than the map has entries exceed the bound.

#include "catalog/catalog_tuple_lineage.h"

#include <set>
#include <tuple>

#include "catalog/tuple_visibility_direct.h"
#include "foundation/logger.h"
#include "manifest/filenode_page_record.h"
#include "pgformat/heap_page.h"

namespace zediz::internal {
namespace {

bool report(Logger* logger, std::string* failure, const std::string& text) {
    if (logger != nullptr) log_error(logger, text);
    if (failure != nullptr) *failure = text;
    return false;
}

}  // namespace

bool operator<(const CatalogTupleKey& a, const CatalogTupleKey& b) {
    return std::tie(a.tablespace_oid, a.database_oid, a.relation_number, a.block_number,
                    a.line_pointer) < std::tie(b.tablespace_oid, b.database_oid, b.relation_number,
                                               b.block_number, b.line_pointer);
}

std::string catalog_tuple_unproven_text(const FilenodePageRecord& page, std::uint16_t line_pointer,
                                        const std::string& reason) {
    return "catalog tuple visibility unproven ts=" + std::to_string(page.tablespace_oid) +
           " db=" + std::to_string(page.database_oid) +
           " rel=" + std::to_string(page.relation_number) +
           " block=" + std::to_string(page.absolute_block_number) +
           " lp=" + std::to_string(line_pointer) + " reason=" + reason;
}

bool check_catalog_tuple_lineage(const CatalogVisibilitySnapshot* snapshot,
                                 const FilenodePageRecord& page, std::uint32_t relation_pages,
                                 const LinePointerItem& item, const std::uint8_t* tuple,
                                 std::size_t length, PhysicalCatalogTupleMap& map, bool& visible,
                                 Logger* logger, std::string* failure,
                                 std::string* unproven_reason) {
    visible = false;
    if (unproven_reason != nullptr) unproven_reason->clear();
    if (!direct_proof_covers_page(snapshot, page) || page.identity_kind != "physical" ||
        !page.block_known || page.absolute_block_number < 0 ||
        page.absolute_block_number > 0xFFFFFFFFLL || item.flags != 1 || item.item_number == 0)
        return report(logger, failure, "catalog tuple generation or physical TID is unproven");

    const auto block = static_cast<std::uint32_t>(page.absolute_block_number);
    CatalogTupleRecord record;
    std::string reason;
    record.verdict = classify_catalog_tuple_visibility(snapshot, tuple, length,
                                                       {block, item.item_number, relation_pages},
                                                       &record.header, &reason);
    const bool unproven = record.verdict == TupleVisibility::unproven;
    if (unproven && unproven_reason == nullptr)
        return report(logger, failure, catalog_tuple_unproven_text(page, item.item_number, reason));

    const CatalogTupleKey key{item.item_number, block, page.relation_number, page.database_oid,
                              page.tablespace_oid};
    if (!map.emplace(key, record).second)
        return report(logger, failure, "duplicate physical catalog tuple in active generation");
    visible = record.verdict == TupleVisibility::visible;
    if (unproven) *unproven_reason = reason.empty() ? std::string("unspecified") : reason;
    return true;
}

bool audit_catalog_ctid_chains(const PhysicalCatalogTupleMap& map, Logger* logger,
                               std::string* failure) {
    const std::size_t bound = map.size();
    for (const auto& [start_key, start] : map) {
        if (!start.header.has_update_xid || start.header.ctid_is_self) continue;
        std::set<CatalogTupleKey> visited{start_key};
        const CatalogTupleRecord* current = &start;
        for (std::size_t hops = 0;; ++hops) {
            const CatalogTupleKey next_key{current->header.ctid_offset, current->header.ctid_block,
                                           start_key.relation_number, start_key.database_oid,
                                           start_key.tablespace_oid};
            const auto next = map.find(next_key);
            if (next == map.end()) break;
            if (next->second.header.xmin != current->header.update_xid) break;
            if (!visited.insert(next_key).second)
                return report(logger, failure, "catalog CTID descendant audit found a loop");
            if (!next->second.header.has_update_xid || next->second.header.ctid_is_self) break;
            if (hops == bound)
                return report(logger, failure,
                              "catalog CTID descendant audit exceeded tuple bound");
            current = &next->second;
        }
    }
    return true;
}

}  // namespace zediz::internal

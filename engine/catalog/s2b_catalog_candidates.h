#pragma once
// The rescue catalog: user tables found in the rescue pool of a scan. Every catalog-looking
// page of every main-fork relation set is decoded as pg_class, pg_attribute, pg_namespace and
// pg_database; the evidence is grouped per cluster and database (a scope), each scope's
// catalog roles are settled (with cluster-wide bindings by relfilenode, so that a database
// that lost a catalog relation set can borrow the role), and every plausible user table of a
// settled scope becomes a rescue candidate bound to the one relation set holding its pages.
// Nothing here reads commit status: candidates carry unproven transaction visibility.
//
// All functions are pure over their arguments except `collect_s2b_catalog_candidates`, which
// only reads the work store. No shared state; a call may run beside any other.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_rows.h"
#include "catalog/catalog_tuple_decode.h"
#include "catalog/table_descriptor.h"
#include "workstore/s2b_rescue_records.h"

namespace zediz::internal {

class WorkStore;

struct S2bCatalogCandidates {
    bool ok = false;  // the search ran to the end (also when it found no table)
    std::vector<std::pair<std::int64_t, TableDescriptor>> bindings;  // by relation set id
    std::map<std::uint32_t, std::string> database_names;
    std::uint64_t relation_sets_examined = 0;
    std::uint64_t databases_examined = 0;
    std::uint64_t databases_with_catalog = 0;
    std::uint64_t ambiguous_catalog_databases = 0;
    std::uint64_t conflicting_class_rows = 0;
    std::uint64_t conflicting_attribute_rows = 0;
    std::uint64_t conflicting_namespace_rows = 0;
    std::uint64_t incomplete_descriptors = 0;
    std::uint64_t unmapped_user_relations = 0;
    std::string report_json;  // compact JSON, ending in one space after the closing brace
};

struct NamespaceCandidateRow {
    std::uint32_t database_oid = 0;  // the db of the relation set whose page held the tuple
    std::uint32_t oid = 0;
    std::string nspname;
};

// The evidence of one main-fork relation set; rows in decoding order.
struct S2bCatalogScopeGroup {
    S2bRelationSetRow relation_set;
    std::vector<CatalogClassRow> class_rows;
    std::vector<CatalogAttributeRow> attribute_rows;
    std::vector<NamespaceCandidateRow> namespace_rows;
    std::vector<DecodedDatabaseRow> database_rows;
};

// Orders by system_id, then timeline, then database_oid, each unsigned ascending.
struct CatalogScopeKey {
    std::uint64_t system_id = 0;
    std::uint32_t timeline = 0;
    std::uint32_t database_oid = 0;
    friend auto operator<=>(const CatalogScopeKey&, const CatalogScopeKey&) = default;
};

// The relfilenodes of the three catalog roles that the databases of one cluster agree on.
struct CatalogRoleBinding {
    bool bound = false;
    bool conflicting = false;
    std::uint32_t class_relfilenode = 0;
    std::uint32_t attribute_relfilenode = 0;
    std::uint32_t namespace_relfilenode = 0;
};

// Searches the rescue generation `generation` (the stage-1 generation name the store keys it
// by) for the catalog. True when the search ran to the end: `out.ok` is set and
// `out.report_json` holds the report. False on "scan_s2b_catalog_pg16_required" (major other
// than 16), "scan_s2b_catalog_generation_missing" (empty generation), both before the store is
// touched, or on a store failure with the store's own token (or
// "scan_s2b_catalog_relation_list_failed", "scan_s2b_catalog_variant_list_failed",
// "scan_s2b_catalog_content_read_failed" when it gave none); then `out` must not be used.
// Pages that fail the page checks and tuples that fail a decoder only contribute nothing.
// Reads the store only. Memory: the relation-set rows and decoded catalog rows, one page.
bool collect_s2b_catalog_candidates(WorkStore& store, const std::string& generation,
                                    std::int32_t major_version, S2bCatalogCandidates& out,
                                    std::string* error);

// Decodes every line-pointer-normal tuple of one page (dead versions included) into `group`
// with the four catalog decodings, `block` being the page's block in its relation set. The
// page must be exactly 8192 bytes and pass the heap and catalog page checks, or it adds
// nothing. A tuple whose xmax is its own xmin (a plain, not lock-only, not multixact xmax)
// and whose ctid names another tuple was replaced by its own inserting transaction and is
// skipped. Returns the number of rows appended.
std::size_t add_s2b_catalog_page_rows(const std::uint8_t* page, std::size_t length,
                                      std::uint32_t block, S2bCatalogScopeGroup& group);

// Steps after gathering: scopes, cluster bindings, roles, table candidates, database names,
// counters and report. `out` must hold the gathering's `relation_sets_examined`; the other
// members are reset here. Never fails; sets `out.ok`.
void assemble_s2b_catalog_candidates(const std::vector<S2bCatalogScopeGroup>& groups,
                                     const std::string& generation, S2bCatalogCandidates& out);

// Role tests of one group.
bool is_class_catalog_group(const S2bCatalogScopeGroup& group);
std::int32_t count_attribute_self_rows(const S2bCatalogScopeGroup& group);  // 0..4
bool is_namespace_catalog_group(const S2bCatalogScopeGroup& group);

// Fill an empty candidate list of one role with the single group among `positions` (indexes
// into `groups`) whose relation set rel is `relfilenode` and whose rows of that role are not
// empty; `reuses` grows by 1 when it does. A non-empty list is left as it is.
void adopt_bound_class_group(const std::vector<S2bCatalogScopeGroup>& groups,
                             const std::vector<std::size_t>& positions, std::uint32_t relfilenode,
                             std::vector<std::size_t>& candidates, std::uint64_t& reuses);
void adopt_bound_attribute_group(const std::vector<S2bCatalogScopeGroup>& groups,
                                 const std::vector<std::size_t>& positions,
                                 std::uint32_t relfilenode, std::vector<std::size_t>& candidates,
                                 std::uint64_t& reuses);
void adopt_bound_namespace_group(const std::vector<S2bCatalogScopeGroup>& groups,
                                 const std::vector<std::size_t>& positions,
                                 std::uint32_t relfilenode, std::vector<std::size_t>& candidates,
                                 std::uint64_t& reuses);

}  // namespace zediz::internal

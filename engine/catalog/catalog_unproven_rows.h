#pragma once
// Catalog rows whose visibility stayed unproven, and the relations they put in doubt.
//
// A load that meets such a tuple decodes only its key (the relation it describes, the
// column's relation, or the namespace) and goes on; the rebuild then sets aside what the row
// could change, so one doubtful tuple loses one relation, never the whole catalog:
//   - direct road: a table named by an unproven pg_class row (or whose TOAST relation is), by
//     an unproven pg_attribute row, or living in a namespace with an unproven row, is
//     quarantined ("db=<d> rel=<r> name=<n> reason=catalog_row_visibility_unproven
//     detail=<classifier reason>"); a user relation with no visible pg_class row at all is
//     only reported;
//   - fragment road (hint bits only, where every updated row leaves an unproven old
//     version): only a user relation without any visible pg_class row is reported.
// Every relation set aside or missing becomes a gap of the coverage report. One thread; the
// inputs belong to the rebuild.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_coverage_report.h"
#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_table_selection.h"

namespace zediz::internal {

// Decodes the key of an unproven tuple of catalog `catalog_oid` (1259, 1249 or 2615) exactly
// as the loads decode visible ones. False when it does not decode (the caller's load then
// stops, as for any tuple it cannot read); `row` is filled on true.
bool decode_unproven_catalog_row(std::uint32_t catalog_oid, std::uint32_t database_oid,
                                 const std::uint8_t* tuple, std::size_t length,
                                 std::int32_t pg_major, const std::string& reason,
                                 UnprovenCatalogRow& row);

// The relation-level gaps of `unproven` (see above). On the direct road the tables put in
// doubt are quarantined in `tables` (descriptor incomplete, the reason above) and their keys
// added to `set_aside`. `classes` holds the visible rows. Gaps come one per relation, in
// (database, relation) order.
void set_aside_unproven_relations(const std::vector<UnprovenCatalogRow>& unproven,
                                  bool fragment_mode, const CatalogClassIndex& classes,
                                  SelectedTableMap& tables,
                                  std::set<std::pair<std::uint32_t, std::uint32_t>>& set_aside,
                                  std::vector<CatalogCoverageGap>& gaps);

}  // namespace zediz::internal

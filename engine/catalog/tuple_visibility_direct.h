#pragma once
// Visibility of a heap tuple read from the proven direct copy of a cleanly shut down cluster:
// the tuple's hint bits are checked against the pg_xact status of its transaction ids, ids
// outside the retained range are judged by their hint bits or left unproven, and an xmax that
// is an updating multixact is judged by its one updater, read from pg_multixact.
//
// Every classifier returns a verdict and writes a reason token when `reason` is given; none
// throws, none reads past `length`, none keeps state (only the snapshot's lease cache is
// touched, under its mutex), so they may run on many threads over one snapshot.

#include <cstddef>
#include <cstdint>
#include <string>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_visibility.h"
#include "pgformat/parent_tuple_lineage.h"

namespace zediz::internal {

struct FilenodePageRecord;

// Judges the tuple at `location` under `snapshot`. A null snapshot answers unproven with
// "catalog_tuple_header_or_tid_invalid". `header` (when given) receives the summary, filled
// whenever the header checks passed. A tuple with no attributes passes the header checks only
// with `allow_zero_attributes` and without a null bitmap.
TupleVisibility classify_tuple_visibility(const CatalogVisibilitySnapshot* snapshot,
                                          const std::uint8_t* tuple, std::size_t length,
                                          const TupleLocation& location, TupleHeaderSummary* header,
                                          std::string* reason, bool allow_zero_attributes);

// The same for catalog loads: zero-attribute tuples are refused.
TupleVisibility classify_catalog_tuple_visibility(const CatalogVisibilitySnapshot* snapshot,
                                                  const std::uint8_t* tuple, std::size_t length,
                                                  const TupleLocation& location,
                                                  TupleHeaderSummary* header, std::string* reason);

// Judges a tuple of a user table's bound page after proving the page is a physical main-fork
// page of exactly the snapshot's proven copy (else unproven,
// "parent_physical_tuple_lineage_unproven", and the lineage stays cleared). `lineage` (when
// given) is cleared first and then receives where the tuple was read and its header; its
// `proven` and `as_of` members are left to the caller.
TupleVisibility classify_parent_tuple_visibility(const CatalogVisibilitySnapshot* snapshot,
                                                 const FilenodePageRecord& page,
                                                 const std::uint8_t* tuple, std::size_t length,
                                                 std::uint32_t relation_pages,
                                                 std::uint16_t line_pointer,
                                                 ParentTupleLineage* lineage, std::string* reason);

}  // namespace zediz::internal

#pragma once
// The pg_class, pg_attribute and pg_namespace rows of every database of a proven direct copy.
// Every page taken must be a covered, leased page of exactly the proven copy, read once; every
// tuple must have a proven place and visibility (the lineage check); every visible tuple must
// decode exactly as PostgreSQL 16 wrote it, with a key not seen before. The first fault ends
// the load.
//
// Everything the load learns goes into the caller's sets, maps and outputs, which are only
// added to. One page buffer of its own; one thread per call.

#include <cstdint>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_source_proof.h"
#include "catalog/catalog_tuple_lineage.h"
#include "manifest/filenode_page_record.h"

namespace zediz::internal {

class Logger;
struct CatalogVisibilitySnapshot;

// Keys of the visible rows taken so far: (database, relation oid), (database, attrelid,
// attnum), (database, namespace oid).
struct VerifiedCatalogKeySets {
    std::set<std::pair<std::uint32_t, std::uint32_t>> class_keys;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::int32_t>> attribute_keys;
    std::set<std::pair<std::uint32_t, std::uint32_t>> namespace_keys;
};

// Walks `pages` in list order, taking the leased main-fork pages in tablespace 1663 of the three
// catalog relations of each database of `locators` and passing over every other record. True
// after the last page (also for an empty list); false at the first fault with its text reported
// and kept as the thread's last catalog load error. Columns are kept for relations of oid 16384
// and above only (attnum above 0); every visible attribute still enters the key set. A page
// that the server never wrote (all zero, as extending a relation leaves it) holds no tuple and
// counts as read.
// With `gaps` given, a tuple whose visibility stays unproven no longer ends the load when its
// key decodes: the key goes to `gaps->unproven_rows` for the rebuild to set its relation aside;
// one that does not decode still ends it.
bool load_verified_catalog(const std::vector<FilenodePageRecord>& pages,
                           const CatalogLocatorMap& locators, std::int32_t pg_major,
                           const CatalogVisibilitySnapshot* snapshot,
                           const CatalogCoverageMap& coverage, SeenCatalogBlockSet& seen,
                           PhysicalCatalogTupleMap& tuples, VerifiedCatalogKeySets& keys,
                           CatalogClassIndex& classes, CatalogAttributeRowList& attributes,
                           CatalogNamespaceIndex& namespaces, Logger* logger,
                           CatalogLoadGaps* gaps = nullptr);

}  // namespace zediz::internal

#pragma once
// The catalog rebuild: from the proven pages of a task's work store to the published catalog
// (cat_database, cat_namespace, cat_class, cat_attribute, cat_relation_internal), every user
// table's recovery availability, the page identity index and the readiness keys, committed in
// one transaction.
//
// Failure texts go to the current logger and are kept as the thread's last catalog load text
// (catalog/catalog_build_report.h). Exceptions of the steps (allocation, the standard
// library) are not caught here. Runs on the calling worker's thread; no threads or locks of
// its own.

#include <cstdint>
#include <string>

#include "catalog/catalog_publication.h"

namespace zediz::internal {

class WorkStore;

// Rebuilds the catalog of the PostgreSQL 16 cluster whose pages `store` holds. `pg_major`
// must be 16. `progress` (may be empty) receives 5 "enriching catalog", 78 "catalog",
// 88 "binding pages" and the binding's own reports rescaled to 88..100, then 100 "catalog".
// True: the new catalog is committed, with its coverage report (catalog_coverage_report.h:
// what could not be rebuilt, and why). False: the store keeps the catalog and the report of
// the previous successful rebuild (or none); only the fragment road's visibility report and
// a schema migration made before the failure stay.
bool build_catalog_from_scan(WorkStore& store, std::int32_t pg_major,
                             const CatalogProgress& progress);

// The value of the task_metadata key fragment_catalog_visibility_report: one line of JSON.
std::string fragment_catalog_visibility_report(const FragmentCatalogCounters& counters);

}  // namespace zediz::internal

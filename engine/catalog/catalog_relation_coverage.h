#pragma once
// The catalog relations of a direct rebuild: for every database the files of its pg_class and
// pg_attribute (from its relation map) and of its pg_namespace (from its pg_class, through the
// bootstrap locator), and pg_database of the cluster; their page records leased; the block
// count of each bound to its relation manifest (the coverage map); and, after the loads, the
// check that every block of each was read exactly once.
//
// Only the page records of these relations are kept: each is read with a filtered listing once
// its file number is known. Reads only; one thread per call; all outputs belong to the caller.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_source_proof.h"
#include "manifest/filenode_page_record.h"

namespace zediz::internal {

class Logger;
class VerifiedFile;
class WorkStore;
struct CatalogVisibilitySnapshot;

// Relation manifest id -> its lease, one per rebuild.
using RelationLeaseCache = std::map<std::int64_t, std::shared_ptr<VerifiedFile>>;

// Leases the records of (tablespace, database, relation, fork 0) of `pages` in list order. False
// with the text reported: "catalog relation metadata does not match the active direct
// snapshot", "catalog relation lease failed: <error>", or "catalog relation has no active page
// refs ts=<t> db=<d> rel=<r>" when no record matched.
bool lease_catalog_relation_pages(WorkStore& store, std::vector<FilenodePageRecord>& pages,
                                  const CatalogSnapshotProof& proof, std::uint32_t tablespace_oid,
                                  std::uint32_t database_oid, std::uint32_t relation_number,
                                  RelationLeaseCache& cache, Logger* logger);

// Binds the relation's main fork to its manifest and records its expected block count. True
// when accepted and the key was new; false otherwise ("catalog relation coverage failed ..."
// reported when the binding was not accepted).
bool record_catalog_relation_coverage(WorkStore& store, const CatalogVisibilitySnapshot* snapshot,
                                      CatalogCoverageMap& coverage, std::uint32_t tablespace_oid,
                                      std::uint32_t database_oid, std::uint32_t relation_number,
                                      Logger* logger);

// What the direct road hands the catalog loads.
struct DirectCatalogSources {
    CatalogLocatorMap locators;
    CatalogCoverageMap coverage;
    std::uint32_t pg_database_relfilenode = 0;  // tablespace 1664, database 0
    // The leased records of every catalog relation (pg_class, pg_attribute, pg_namespace of
    // each database, then pg_database), in the page list's order.
    std::vector<FilenodePageRecord> catalog_pages;
    RelationLeaseCache leases;
};

// For each database of the direct decision in ascending order: resolves pg_class and
// pg_attribute through its relation map, leases the pg_class pages, finds pg_namespace with
// bootstrap_pg_class_locator, leases the pg_attribute and pg_namespace pages and records the
// locator; then resolves and leases pg_database, and records the coverage of every relation.
// False at the first failure, with its text reported (the relation-map misses through
// report_catalog_build_blocked). With `gaps` given, a database one of whose three catalog files
// is absent from the copy (no page and no manifest) is left out instead, as the gap
// "catalog_file_missing path=base/<database>/<file number>".
bool locate_direct_catalog_relations(WorkStore& store, const CatalogSourceDecision& decision,
                                     std::int32_t pg_major,
                                     const CatalogVisibilitySnapshot* snapshot,
                                     DirectCatalogSources& sources, Logger* logger,
                                     CatalogLoadGaps* gaps = nullptr);

// Every relation of the coverage map was read completely: its count of seen blocks equals its
// expected block count. False with "catalog relation page set is incomplete" reported.
bool check_catalog_relation_completeness(const CatalogCoverageMap& coverage,
                                         const SeenCatalogBlockSet& seen, Logger* logger);

}  // namespace zediz::internal

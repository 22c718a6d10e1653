#pragma once
// The file of a catalog relation that no relation map names (pg_namespace), read from the one
// visible row of it in a database's pg_class on the proven direct copy. Stricter than the
// verified load: the whole pg_class must be bound to its manifest and read, every block exactly
// once, with no malformed item, a clean update-chain audit and exactly one visible row of the
// wanted relation.
//
// Reads only; keeps nothing beyond the call (its block set and tuple map are local).

#include <cstdint>
#include <vector>

#include "manifest/filenode_page_record.h"

namespace zediz::internal {

class Logger;
class WorkStore;
struct CatalogVisibilitySnapshot;

// True with `relfilenode` (never 0) of the visible pg_class row of `wanted_relation_oid` in
// `database_oid`, reading the records of (1663, database, `pg_class_relfilenode`, fork 0) of
// `pages` in list order. False with the text reported to the logger and kept as the thread's
// last catalog load error; `relfilenode` is 0 after the coverage and completeness failures and
// is not to be used after any failure.
bool bootstrap_pg_class_locator(WorkStore& store, const std::vector<FilenodePageRecord>& pages,
                                std::uint32_t database_oid, std::uint32_t pg_class_relfilenode,
                                std::uint32_t wanted_relation_oid, std::int32_t pg_major,
                                const CatalogVisibilitySnapshot* snapshot,
                                std::uint32_t& relfilenode, Logger* logger);

}  // namespace zediz::internal

// The catalog relations of a direct rebuild: their files, leases and coverage.
//
// Per database, ascending: pg_class and pg_attribute from the relation map; the pg_class pages
// listed and leased; pg_namespace from the bootstrap locator; the pg_attribute and pg_namespace
// pages listed and leased (a database with one of these files absent may be left out). Then
// pg_database of the cluster, and the coverage of every relation. Each relation's records come from
// a filtered listing, so only catalog pages are held.

#include "catalog/catalog_relation_coverage.h"

#include <algorithm>
#include <tuple>

#include "catalog/catalog_bootstrap_locator.h"
#include "catalog/catalog_build_report.h"
#include "catalog/catalog_visibility_snapshot.h"
#include "manifest/relation_pages.h"
#include "manifest/verified_file.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// These are fixed PostgreSQL OIDs: 1663 is the default tablespace, 1664 the global one, and the
// others name the catalogs themselves. A catalog's OID is not its file number, which changes when
// the table is rewritten, so each one is resolved to a file number before any page is listed.
constexpr std::uint32_t kDefaultTablespace = 1663;
constexpr std::uint32_t kGlobalTablespace = 1664;
constexpr std::uint32_t kPgClassOid = 1259;
constexpr std::uint32_t kPgAttributeOid = 1249;
constexpr std::uint32_t kPgNamespaceOid = 2615;
constexpr std::uint32_t kPgDatabaseOid = 1262;

// Common tail of the failure texts; pg_database in file 1262 would read "ts=1664 db=0 rel=1262".
std::string relation_text(std::uint32_t tablespace_oid, std::uint32_t database_oid,
                          std::uint32_t relation_number) {
    return "ts=" + std::to_string(tablespace_oid) + " db=" + std::to_string(database_oid) +
           " rel=" + std::to_string(relation_number);
}

// The page list's order (source, generation, then tablespace, database, relation, fork,
// block, identity kind, row id; texts compared byte-wise as SQLite's binary collation does).
bool before_in_list(const FilenodePageRecord& a, const FilenodePageRecord& b) {
    // The tuples compare field by field, so a block number decides only between records of the
    // same source, relation and fork, and numerically: block 9 comes before block 10. The row id
    // comes last to separate records that agree on everything else.
    return std::tie(a.source_identity, a.source_generation, a.tablespace_oid, a.database_oid,
                    a.relation_number, a.fork, a.absolute_block_number, a.identity_kind, a.id) <
           std::tie(b.source_identity, b.source_generation, b.tablespace_oid, b.database_oid,
                    b.relation_number, b.fork, b.absolute_block_number, b.identity_kind, b.id);
}

// Lists and leases one relation's records, appending them to `kept`.
bool take_relation_pages(WorkStore& store, const CatalogSnapshotProof& proof,
                         std::uint32_t tablespace_oid, std::uint32_t database_oid,
                         std::uint32_t relation_number, RelationLeaseCache& cache,
                         std::vector<FilenodePageRecord>& pages, Logger* logger) {
    bool listed = false;
    // The listing replaces what `pages` held before, so a caller must move earlier records out
    // with keep() first.
    pages = list_relation_fork_pages(store, tablespace_oid, database_oid, relation_number, 0, false,
                                     listed);
    // The flag tells a failed listing from an empty one. An empty list goes on to the lease step
    // and is refused there, because no record matches.
    if (!listed) {
        report_catalog_load_error(logger,
                                  "catalog relation page listing failed " +
                                      relation_text(tablespace_oid, database_oid, relation_number));
        return false;
    }
    return lease_catalog_relation_pages(store, pages, proof, tablespace_oid, database_oid,
                                        relation_number, cache, logger);
}

// Moves the records, so their strings and lease pointers are not copied. The clear() is needed
// because moved-from elements still count as elements; after it the same vector can serve the next
// relation.
void keep(std::vector<FilenodePageRecord>& kept, std::vector<FilenodePageRecord>& pages) {
    kept.insert(kept.end(), std::make_move_iterator(pages.begin()),
                std::make_move_iterator(pages.end()));
    pages.clear();
}

}  // namespace

// Checks a record against the proof before it looks for a lease, so no file is opened on the word
// of a record from another generation. On failure the records already handled keep their leases
// and the cache keeps its entries; the callers here give up the whole rebuild step in that case.
bool lease_catalog_relation_pages(WorkStore& store, std::vector<FilenodePageRecord>& pages,
                                  const CatalogSnapshotProof& proof, std::uint32_t tablespace_oid,
                                  std::uint32_t database_oid, std::uint32_t relation_number,
                                  RelationLeaseCache& cache, Logger* logger) {
    bool matched = false;
    for (FilenodePageRecord& page : pages) {
        // Records of other relations or forks are passed over without an error and get no lease,
        // so the list may be mixed.
        if (page.tablespace_oid != tablespace_oid || page.database_oid != database_oid ||
            page.relation_number != relation_number || page.fork != 0)
            continue;
        matched = true;
        // One record that differs in source, generation, system identifier or timeline refuses the
        // whole relation instead of being dropped, since a dropped page would leave a hole in the
        // catalog. The manifest id is tested here because it is the cache key and the lease
        // argument below.
        if (page.identity_kind != "physical" || page.proof_kind != "direct_file" ||
            page.source_identity != proof.source_identity ||
            page.source_generation != proof.generation ||
            page.system_identifier != proof.system_identifier || page.timeline != proof.timeline ||
            page.relation_manifest_id < 1) {
            report_catalog_load_error(
                logger, "catalog relation metadata does not match the active direct snapshot");
            return false;
        }
        // One lease serves all pages of a file: three records with manifest id 7 cause one open
        // and two cache hits.
        auto found = cache.find(page.relation_manifest_id);
        if (found == cache.end()) {
            std::string error;
            std::shared_ptr<VerifiedFile> lease =
                store.open_relation_file_lease(page.relation_manifest_id, &error, {}, {});
            // A lease for a different manifest is dropped and treated like a failed open, so it
            // shares the report below and cannot enter the cache under the wrong id.
            if (lease && lease->manifest_id() != page.relation_manifest_id) {
                lease.reset();
                error = "lease_manifest_mismatch";
            }
            if (!lease) {
                report_catalog_load_error(logger, "catalog relation lease failed: " + error);
                return false;
            }
            found = cache.emplace(page.relation_manifest_id, std::move(lease)).first;
        }
        // The record shares ownership, so the lease lives as long as either the cache or a record
        // holds it.
        page.lease = found->second;
    }
    // An empty list, or one holding only other relations, is a failure: a catalog relation without
    // pages must not pass as one that was read.
    if (!matched) {
        report_catalog_load_error(logger,
                                  "catalog relation has no active page refs " +
                                      relation_text(tablespace_oid, database_oid, relation_number));
        return false;
    }
    return true;
}

bool record_catalog_relation_coverage(WorkStore& store, const CatalogVisibilitySnapshot* snapshot,
                                      CatalogCoverageMap& coverage, std::uint32_t tablespace_oid,
                                      std::uint32_t database_oid, std::uint32_t relation_number,
                                      Logger* logger) {
    // Mind the argument order: the tablespace comes last here, but first in the functions of this
    // file. The 0 is the main fork.
    const RelationPageBinding binding =
        store.bind_relation_pages(database_oid, relation_number, 0, tablespace_oid);
    // The proof comes from the visibility snapshot, so block counts are accepted only for the
    // generation by which row visibility is judged.
    const CatalogSnapshotProof& proof = CatalogVisibilitySnapshot::generation_proof(snapshot);
    // Every page the manifest expects must be bound: with 14 expected and 13 bound the relation is
    // refused. The upper limit of 4294967295 is the largest 32-bit value, which keeps the cast to
    // the map's value type below from cutting off bits.
    const bool accepted = binding.decided && binding.bound && binding.manifest_found &&
                          !binding.empty && binding.expected_pages >= 1 &&
                          binding.expected_pages <= 4294967295LL &&
                          binding.bound_pages == binding.expected_pages &&
                          binding.source_identity == proof.source_identity &&
                          binding.source_generation == proof.generation;
    if (!accepted) {
        report_catalog_load_error(
            logger, "catalog relation coverage failed " +
                        relation_text(tablespace_oid, database_oid, relation_number) + " ok=" +
                        (binding.decided ? "1" : "0") + " complete=" + (binding.bound ? "1" : "0") +
                        " manifest=" + (binding.manifest_found ? "1" : "0") +
                        " zero=" + (binding.empty ? "1" : "0") +
                        " expected=" + std::to_string(binding.expected_pages) + " bound=" +
                        std::to_string(binding.bound_pages) + " error=" + binding.reason);
        return false;
    }
    // emplace() does not overwrite: a second call for the same relation leaves the first count in
    // place and returns false, without a report.
    return coverage
        .emplace(CatalogRelationKey{tablespace_oid, database_oid, relation_number},
                 static_cast<std::uint32_t>(binding.expected_pages))
        .second;
}

namespace {

// The relation's file is absent from the proven copy: no page record and no manifest row.
bool catalog_file_missing(WorkStore& store, std::uint32_t database_oid,
                          std::uint32_t relation_number,
                          const std::vector<FilenodePageRecord>& pages) {
    // A single page of the main fork proves that the file is there, so the manifest is asked only
    // when the list has none.
    for (const FilenodePageRecord& page : pages)
        if (page.tablespace_oid == kDefaultTablespace && page.database_oid == database_oid &&
            page.relation_number == relation_number && page.fork == 0)
            return false;
    const RelationPageBinding binding =
        store.bind_relation_pages(database_oid, relation_number, 0, kDefaultTablespace);
    // An undecided binding does not count as absence. The caller then goes on to the lease step,
    // which fails on the empty list, so a lookup error or a manifest without pages stops the
    // rebuild instead of quietly dropping a database.
    return binding.decided && !binding.manifest_found;
}

}  // namespace

bool locate_direct_catalog_relations(WorkStore& store, const CatalogSourceDecision& decision,
                                     std::int32_t pg_major,
                                     const CatalogVisibilitySnapshot* snapshot,
                                     DirectCatalogSources& sources, Logger* logger,
                                     CatalogLoadGaps* gaps) {
    const CatalogSnapshotProof& proof = decision.direct_proof;
    // Shared by the lambda and the code around it: after take() succeeds it holds the relation
    // just leased, until keep() moves the records out.
    std::vector<FilenodePageRecord> pages;
    std::vector<std::uint32_t> located;
    for (std::uint32_t database : decision.listing.database_oids) {
        const std::string db = std::to_string(database);
        CatalogRelationLocator locator;
        // pg_class and pg_attribute are mapped catalogs: PostgreSQL keeps their file numbers in
        // the relation map, as their own pg_class rows hold 0. A miss here ends the whole rebuild
        // even when the caller takes gaps; only an absent file can leave a database out.
        if (!store.resolve_mapped_catalog_filenode(kDefaultTablespace, database, kPgClassOid,
                                                   proof.source_identity, proof.generation,
                                                   locator.pg_class_relfilenode)) {
            report_catalog_build_blocked(logger, "pg_class relmap locator missing db=" + db);
            return false;
        }
        if (!store.resolve_mapped_catalog_filenode(kDefaultTablespace, database, kPgAttributeOid,
                                                   proof.source_identity, proof.generation,
                                                   locator.pg_attribute_relfilenode)) {
            report_catalog_build_blocked(logger, "pg_attribute relmap locator missing db=" + db);
            return false;
        }
        // A catalog file of this database absent from the copy leaves the database out (a
        // gap of the report) when the caller takes gaps; the others are still rebuilt.
        std::vector<FilenodePageRecord> database_pages;
        // take() also returns true when the file is absent, so each call must be followed by a
        // test of this flag before `pages` is used.
        bool missing = false;
        const auto take = [&](std::uint32_t relation) {
            bool listed = false;
            pages = list_relation_fork_pages(store, kDefaultTablespace, database, relation, 0,
                                             false, listed);
            // A failed listing is not taken for an absent file. Without `gaps` this test is
            // skipped, and an absent file then fails in the lease step as a relation with no page
            // refs.
            if (listed && gaps != nullptr &&
                catalog_file_missing(store, database, relation, pages)) {
                gaps->skip_database(database, "catalog_file_missing path=base/" + db + "/" +
                                                  std::to_string(relation));
                missing = true;
                return true;
            }
            if (!listed) {
                report_catalog_load_error(
                    logger, "catalog relation page listing failed " +
                                relation_text(kDefaultTablespace, database, relation));
                return false;
            }
            if (!lease_catalog_relation_pages(store, pages, proof, kDefaultTablespace, database,
                                              relation, sources.leases, logger))
                return false;
            return true;
        };
        if (!take(locator.pg_class_relfilenode)) return false;
        if (missing) continue;
        // pg_namespace is not in the relation map; its file number is looked up in the pg_class
        // pages. They must therefore be leased already, and still be in `pages`, so keep() comes
        // only after this call.
        if (!bootstrap_pg_class_locator(store, pages, database, locator.pg_class_relfilenode,
                                        kPgNamespaceOid, pg_major, snapshot,
                                        locator.pg_namespace_relfilenode, logger))
            return false;
        keep(database_pages, pages);
        for (std::uint32_t relation :
             {locator.pg_attribute_relfilenode, locator.pg_namespace_relfilenode}) {
            if (!take(relation)) return false;
            if (missing) break;
            keep(database_pages, pages);
        }
        if (missing) continue;
        // Pages reach the shared list only once all three files are present. If pg_namespace is
        // absent, the pg_class and pg_attribute pages gathered so far are discarded with
        // `database_pages`; leases already opened stay in the cache.
        keep(sources.catalog_pages, database_pages);
        sources.locators[database] = locator;
        located.push_back(database);
    }
    // pg_database is shared by the cluster, hence the global tablespace and database 0. It has no
    // gap path: if its file is absent, the rebuild fails.
    if (!store.resolve_mapped_catalog_filenode(kGlobalTablespace, 0, kPgDatabaseOid,
                                               proof.source_identity, proof.generation,
                                               sources.pg_database_relfilenode)) {
        report_catalog_build_blocked(logger, "pg_database relmap locator missing");
        return false;
    }
    if (!take_relation_pages(store, proof, kGlobalTablespace, 0, sources.pg_database_relfilenode,
                             sources.leases, pages, logger))
        return false;
    keep(sources.catalog_pages, pages);
    // The records were appended per database as pg_class, pg_attribute, pg_namespace, and file
    // numbers need not rise in that order, so the list order is restored here.
    std::stable_sort(sources.catalog_pages.begin(), sources.catalog_pages.end(), before_in_list);

    // Walks only the databases kept above; for one left out, locators.at() would throw.
    for (std::uint32_t database : located) {
        const CatalogRelationLocator& locator = sources.locators.at(database);
        for (std::uint32_t relation :
             {locator.pg_class_relfilenode, locator.pg_attribute_relfilenode,
              locator.pg_namespace_relfilenode})
            if (!record_catalog_relation_coverage(store, snapshot, sources.coverage,
                                                  kDefaultTablespace, database, relation, logger))
                return false;
    }
    return record_catalog_relation_coverage(store, snapshot, sources.coverage, kGlobalTablespace, 0,
                                            sources.pg_database_relfilenode, logger);
}

bool check_catalog_relation_completeness(const CatalogCoverageMap& coverage,
                                         const SeenCatalogBlockSet& seen, Logger* logger) {
    // The counts must be equal, so too many blocks fail as well as too few. Relations seen but not
    // in the map are not looked at, and an empty map passes.
    for (const auto& [key, expected] : coverage) {
        if (count_seen_catalog_blocks(seen, key.tablespace_oid, key.database_oid,
                                      key.relation_number) != expected) {
            report_catalog_load_error(logger, "catalog relation page set is incomplete");
            return false;
        }
    }
    return true;
}

}  // namespace zediz::internal

#pragma once
// Which proven source a catalog rebuild stands on, decided from the stored page records
// before a single catalog tuple is read:
//   direct mode   - the pages are the proven copy of a whole data directory (control file,
//                   pg_xact), every record naming the active data-directory generation;
//   fragment mode - the pages are the proven copy of loose base/ files, every record naming
//                   the active base-fragment generation, each direct copy leased.
// The page list is read as a stream: only its whole-list verdicts, its database oids and one
// summary per relation fork stay in memory, so the decision costs memory in proportion to the
// relations of the cluster, never to its pages.
//
// Reads only: nothing here writes task.db or the input. One thread per decision; the result
// is a plain value owned by the caller.

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest/catalog_snapshot_proof.h"
#include "manifest/filenode_page_record.h"
#include "manifest/fragment_catalog_generation.h"

namespace zediz::internal {

class Logger;
class WorkStore;

// (tablespace oid, database oid, relation number), compared in that order.
struct CatalogRelationKey {
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t relation_number = 0;
    friend auto operator<=>(const CatalogRelationKey&, const CatalogRelationKey&) = default;
};

// (tablespace oid, database oid, relation number, block number), compared in that order.
struct CatalogBlockKey {
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t relation_number = 0;
    std::uint32_t block_number = 0;
    friend auto operator<=>(const CatalogBlockKey&, const CatalogBlockKey&) = default;
};

// Catalog relation -> the expected block count of its main fork. Filled in direct mode only,
// by record_catalog_relation_coverage.
using CatalogCoverageMap = std::map<CatalogRelationKey, std::uint32_t>;

// Every catalog page read in direct mode, entered once; a second copy of a key ends the load.
using SeenCatalogBlockSet = std::set<CatalogBlockKey>;

// Number of entries of `seen` that belong to the relation.
std::size_t count_seen_catalog_blocks(const SeenCatalogBlockSet& seen, std::uint32_t tablespace_oid,
                                      std::uint32_t database_oid, std::uint32_t relation_number);

// One record of the proven copy of exactly the direct proof: identity kind "physical", proof
// kind "direct_file", the proof's source identity, generation, system identifier and timeline.
bool direct_page_matches_snapshot(const FilenodePageRecord& page,
                                  const CatalogSnapshotProof& proof);
// Every record matches (an empty list holds vacuously; the mode decision refuses it apart).
bool direct_pages_match_snapshot(const std::vector<FilenodePageRecord>& pages,
                                 const CatalogSnapshotProof& proof);

// One record of exactly the fragment generation: physical, direct_file, its source identity,
// its generation as source and materialization generation, manifest id >= 1, locator and block
// known, block >= 0, no WAL identity (system identifier, timeline, record end all 0),
// tablespace 1663, non-zero database and relation.
bool fragment_page_matches_generation(const FilenodePageRecord& page,
                                      const FragmentCatalogGeneration& generation);
bool fragment_pages_match_generation(const std::vector<FilenodePageRecord>& pages,
                                     const FragmentCatalogGeneration& generation);

// The pages listed for one relation fork under one provenance: what the rebuild's table checks
// ask of the page list (which tablespaces hold a relation's pages, whether any page exists).
struct CatalogRelationPageSummary {
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t relation_number = 0;
    std::int32_t fork = 0;
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::int64_t page_count = 0;
};

// What one pass over the page list leaves in memory.
struct CatalogPageListing {
    bool listed = false;            // the listing finished normally
    std::int64_t record_count = 0;  // records of the first listing
    // Distinct non-zero database oids of the tablespace-1663 records, ascending.
    std::vector<std::uint32_t> database_oids;
    // Distinct non-zero database oids of the tablespace-1663 records a proof of the fragment
    // generation covers (physical, direct_file, the generation's lineage, no WAL identity),
    // ascending; filled only when the fragment generation was loaded.
    std::vector<std::uint32_t> fragment_database_oids;
    // One entry per (tablespace, database, relation, fork, source identity, source and
    // materialization generation), in that order.
    std::vector<CatalogRelationPageSummary> relations;

    // The summaries of (tablespace, database, relation, fork); tablespace 0 means any.
    std::vector<const CatalogRelationPageSummary*> find(std::uint32_t tablespace_oid,
                                                        std::uint32_t database_oid,
                                                        std::uint32_t relation_number,
                                                        std::int32_t fork) const;
};

struct CatalogSourceDecision {
    bool direct_mode = false;
    bool fragment_mode = false;
    std::string direct_reason;          // the proof loader's token when the direct proof failed
    std::string fragment_reason;        // the generation loader's token, or the lease refusal
    CatalogSnapshotProof direct_proof;  // loaded proof (direct mode)
    FragmentCatalogGeneration fragment_generation;  // loaded generation (fragment mode)
    CatalogPageListing listing;
    // "catalog generation proof rejected reason=" and the first of "pg_version_not_16" (direct
    // mode proven), the fragment reason, the direct reason, "active_page_generation_mismatch";
    // empty when the decision was accepted.
    std::string rejection;
};

// Streams the page list once (twice in fragment mode: the second pass with verified leases
// must give as many records) and proves at most one mode. True when a mode is proven and
// `pg_major` is 16; false with `decision.rejection` set and reported to the logger at error
// level. Reads only.
bool decide_catalog_source_mode(WorkStore& store, std::int32_t pg_major,
                                CatalogSourceDecision& decision, Logger* logger);

}  // namespace zediz::internal

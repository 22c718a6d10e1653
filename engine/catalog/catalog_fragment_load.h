#pragma once
// The pg_class, pg_attribute and pg_namespace rows of every database of a proven base-fragment
// generation. Without a control file or pg_xact, tuple visibility rests on hint bits alone; a
// tuple that cannot be judged or decoded is counted (with its reason) rather than fatal. What
// must hold is the page lineage: every page taken is a leased page of the proven generation,
// each relation is bound to its manifest, and every block of it is present exactly once.
//
// Reads only; one thread per call; the outputs and counters belong to the caller and are only
// added to.

#include <cstdint>
#include <vector>

#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_source_proof.h"
#include "manifest/filenode_page_record.h"

namespace zediz::internal {

class Logger;
class WorkStore;
struct FragmentGenerationProof;

// Where the fragment load takes its pages from: the page list, asked by database and relation.
class FragmentCatalogPages {
  public:
    virtual ~FragmentCatalogPages() = default;
    // Distinct non-zero database oids, ascending, of the tablespace-1663 records `proof` covers.
    virtual std::vector<std::uint32_t> database_oids(const FragmentGenerationProof& proof) = 0;
    // The records of (1663, database, relation, fork 0) in list order, with their leases. False
    // when the listing failed.
    virtual bool relation_pages(std::uint32_t database_oid, std::uint32_t relation_number,
                                std::vector<FilenodePageRecord>& pages) = 0;
};

// Pages held in memory: a list the caller built (tests, small tasks).
class ListedFragmentCatalogPages final : public FragmentCatalogPages {
  public:
    explicit ListedFragmentCatalogPages(const std::vector<FilenodePageRecord>& pages)
        : pages_(pages) {}
    std::vector<std::uint32_t> database_oids(const FragmentGenerationProof& proof) override;
    bool relation_pages(std::uint32_t database_oid, std::uint32_t relation_number,
                        std::vector<FilenodePageRecord>& pages) override;

  private:
    const std::vector<FilenodePageRecord>& pages_;
};

// Pages of the store, read per relation with a filtered verified listing; the database oids
// come from the listing of the fragment mode decision (which holds only when the proof names
// the generation that decision loaded).
class StoredFragmentCatalogPages final : public FragmentCatalogPages {
  public:
    StoredFragmentCatalogPages(WorkStore& store, const CatalogSourceDecision& decision)
        : store_(store), decision_(decision) {}
    std::vector<std::uint32_t> database_oids(const FragmentGenerationProof& proof) override;
    bool relation_pages(std::uint32_t database_oid, std::uint32_t relation_number,
                        std::vector<FilenodePageRecord>& pages) override;

  private:
    WorkStore& store_;
    const CatalogSourceDecision& decision_;
};

// What the coverage report needs of a fragment run beyond its rows.
struct FragmentLoadGaps {
    CatalogLoadGaps* gaps = nullptr;       // null: a database that cannot be read ends the run
    bool page_checksums_verified = false;  // the ingest checked every page's data checksum
};

// One catalog relation (oid 1259, 1249 or 2615) of one database stored in `relfilenode`. False
// with its text reported when the binding, the lineage of a page, a read, a line pointer check
// or the block set fails; undecidable or undecodable tuples only count. A page the server
// never wrote (all zero) holds no tuple and counts as read.
// With `extra.gaps` given: an unproven pg_class tuple that decodes is kept in
// `extra.gaps->unproven_rows`, and a page that failed its data checksum at the ingest (when
// `extra.page_checksums_verified`) makes the database a gap ("catalog_page_checksum_mismatch
// rel=<file number> block=<n>", in `extra.gaps->databases`) and the result false.
bool load_fragment_catalog(WorkStore& store, FragmentCatalogPages& pages,
                           std::uint32_t database_oid, std::uint32_t relfilenode,
                           std::uint32_t catalog_oid, std::int32_t pg_major,
                           const FragmentGenerationProof& proof, CatalogClassIndex& classes,
                           CatalogAttributeRowList& attributes, CatalogNamespaceIndex& namespaces,
                           FragmentCatalogCounters& counters, Logger* logger,
                           const FragmentLoadGaps& extra = {});

// Every database of the generation in ascending order: pg_class, pg_attribute, then pg_namespace
// through the pg_class rows just loaded. A database without relation-map entries is skipped
// with a warning (and, with `extra.gaps`, the gap "catalog_relmap_unavailable"); with
// `extra.gaps`, a database whose load makes it a gap is skipped too and keeps none of its rows.
// True when `locators` holds at least one database; false when no database was found (nothing
// reported), or at the first failing relation.
bool load_fragment_catalogs(WorkStore& store, FragmentCatalogPages& pages, std::int32_t pg_major,
                            const FragmentGenerationProof& proof, CatalogClassIndex& classes,
                            CatalogAttributeRowList& attributes, CatalogNamespaceIndex& namespaces,
                            CatalogLocatorMap& locators, FragmentCatalogCounters& counters,
                            Logger* logger, const FragmentLoadGaps& extra = {});

}  // namespace zediz::internal

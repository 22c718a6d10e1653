// Placeholders of the catalog loads until each is filled in: every one refuses.

#include "catalog/catalog_bootstrap_locator.h"
#include "catalog/catalog_fragment_load.h"
#include "catalog/catalog_relation_coverage.h"
#include "catalog/catalog_required_files.h"
#include "catalog/catalog_source_proof.h"
#include "catalog/catalog_verified_load.h"

namespace zediz::internal {

// Gives the catalog load functions bodies that read none of their inputs and answer with false,
// zero or an empty container. build_catalog_from_scan passes on the false of
// decide_catalog_source_mode as its own result, so a rebuild ends before it migrates the schema or
// opens the publication transaction, and the stored catalog stays as it was. The functions share
// no state and need no order of calls. Output parameters keep what the caller put in them, except
// relfilenode in bootstrap_pg_class_locator.
std::size_t count_seen_catalog_blocks(const SeenCatalogBlockSet&, std::uint32_t, std::uint32_t,
                                      std::uint32_t) {
    // Zero is also a plain count of no blocks, so the number by itself does not tell a caller that
    // nothing was counted.
    return 0;
}
bool direct_page_matches_snapshot(const FilenodePageRecord&, const CatalogSnapshotProof&) {
    return false;
}
bool direct_pages_match_snapshot(const std::vector<FilenodePageRecord>&,
                                 const CatalogSnapshotProof&) {
    return false;
}
bool fragment_page_matches_generation(const FilenodePageRecord&, const FragmentCatalogGeneration&) {
    return false;
}
bool fragment_pages_match_generation(const std::vector<FilenodePageRecord>&,
                                     const FragmentCatalogGeneration&) {
    return false;
}
std::vector<const CatalogRelationPageSummary*> CatalogPageListing::find(std::uint32_t,
                                                                        std::uint32_t,
                                                                        std::uint32_t,
                                                                        std::int32_t) const {
    return {};
}
// The decision keeps the values it was constructed with. The driver reads fragment_mode from it
// only after a true answer, so those defaults never choose a road.
bool decide_catalog_source_mode(WorkStore&, std::int32_t, CatalogSourceDecision&, Logger*) {
    return false;
}
// An empty set reads as no file being required, which is not a refusal; the refusal comes from
// check_required_catalog_files.
std::set<std::string> required_catalog_files(const std::vector<std::uint32_t>&) { return {}; }
// The driver calls this on the direct road before it builds the visibility snapshot, and false
// ends the rebuild there with the leases object unchanged.
bool check_required_catalog_files(WorkStore&, const CatalogSourceDecision&, RequiredFileLeases&,
                                  Logger*) {
    return false;
}
bool lease_catalog_relation_pages(WorkStore&, std::vector<FilenodePageRecord>&,
                                  const CatalogSnapshotProof&, std::uint32_t, std::uint32_t,
                                  std::uint32_t, RelationLeaseCache&, Logger*) {
    return false;
}
bool record_catalog_relation_coverage(WorkStore&, const CatalogVisibilitySnapshot*,
                                      CatalogCoverageMap&, std::uint32_t, std::uint32_t,
                                      std::uint32_t, Logger*) {
    return false;
}
bool locate_direct_catalog_relations(WorkStore&, const CatalogSourceDecision&, std::int32_t,
                                     const CatalogVisibilitySnapshot*, DirectCatalogSources&,
                                     Logger*) {
    return false;
}
// The driver asks this on the direct road after the pg_database read, which is handed the same
// seen set. False ends the rebuild before the update chains are audited.
bool check_catalog_relation_completeness(const CatalogCoverageMap&, const SeenCatalogBlockSet&,
                                         Logger*) {
    return false;
}
bool bootstrap_pg_class_locator(WorkStore&, const std::vector<FilenodePageRecord>&, std::uint32_t,
                                std::uint32_t, std::uint32_t, std::int32_t,
                                const CatalogVisibilitySnapshot*, std::uint32_t& relfilenode,
                                Logger*) {
    // Cleared so that a caller who reads it after the false answer finds 0 and not a leftover
    // number. Zero stands for no file elsewhere too: write_catalog_rows skips a class row whose
    // relfilenode is 0.
    relfilenode = 0;
    return false;
}
bool load_verified_catalog(const std::vector<FilenodePageRecord>&, const CatalogLocatorMap&,
                           std::int32_t, const CatalogVisibilitySnapshot*,
                           const CatalogCoverageMap&, SeenCatalogBlockSet&,
                           PhysicalCatalogTupleMap&, VerifiedCatalogKeySets&, CatalogClassIndex&,
                           CatalogAttributeRowList&, CatalogNamespaceIndex&, Logger*) {
    return false;
}
std::vector<std::uint32_t> ListedFragmentCatalogPages::database_oids(
    const FragmentGenerationProof&) {
    return {};
}
bool ListedFragmentCatalogPages::relation_pages(std::uint32_t, std::uint32_t,
                                                std::vector<FilenodePageRecord>&) {
    // Records the caller already holds in the vector stay there, so the answer has to be checked
    // before the contents are used.
    return false;
}
std::vector<std::uint32_t> StoredFragmentCatalogPages::database_oids(
    const FragmentGenerationProof&) {
    return {};
}
bool StoredFragmentCatalogPages::relation_pages(std::uint32_t, std::uint32_t,
                                                std::vector<FilenodePageRecord>&) {
    return false;
}
bool load_fragment_catalog(WorkStore&, FragmentCatalogPages&, std::uint32_t, std::uint32_t,
                           std::uint32_t, std::int32_t, const FragmentGenerationProof&,
                           CatalogClassIndex&, CatalogAttributeRowList&, CatalogNamespaceIndex&,
                           FragmentCatalogCounters&, Logger*) {
    return false;
}
bool load_fragment_catalogs(WorkStore&, FragmentCatalogPages&, std::int32_t,
                            const FragmentGenerationProof&, CatalogClassIndex&,
                            CatalogAttributeRowList&, CatalogNamespaceIndex&, CatalogLocatorMap&,
                            FragmentCatalogCounters&, Logger*) {
    return false;
}

}  // namespace zediz::internal

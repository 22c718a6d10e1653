// The mode decision of a catalog rebuild over one streamed pass of the page list.
//
// 1. Load the direct proof and the fragment generation (each may fail; its token is kept as
//    that mode's reason when the page list is not empty).
// 2. Stream the page list once: count the records, test each against both sources, collect
//    the database oids and one summary per relation fork and provenance.
// 3. Direct mode: a non-empty list, a loaded proof, every record of its copy.
// 4. Fragment mode: a non-empty list, a loaded generation, every record of it; then a second
//    pass with verified leases must finish and give as many records.
// 5. Reject when `pg_major` is not 16 or neither mode holds.

#include "catalog/catalog_source_proof.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "catalog/catalog_build_report.h"
#include "manifest/relation_pages.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

constexpr std::uint32_t kDefaultTablespace = 1663;

using SummaryKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t,
                              std::string, std::string, std::string>;

bool fragment_lineage_covers(const FilenodePageRecord& page, const std::string& source_identity,
                             const std::string& generation) {
    return page.identity_kind == "physical" && page.proof_kind == "direct_file" &&
           page.source_identity == source_identity && page.source_generation == generation &&
           page.materialization_generation == generation && page.relation_manifest_id > 0 &&
           page.system_identifier == 0 && page.timeline == 0 && page.latest_record_end_lsn == 0;
}

}  // namespace

std::size_t count_seen_catalog_blocks(const SeenCatalogBlockSet& seen, std::uint32_t tablespace_oid,
                                      std::uint32_t database_oid, std::uint32_t relation_number) {
    const CatalogBlockKey first{tablespace_oid, database_oid, relation_number, 0};
    std::size_t count = 0;
    for (auto it = seen.lower_bound(first);
         it != seen.end() && it->tablespace_oid == tablespace_oid &&
         it->database_oid == database_oid && it->relation_number == relation_number;
         ++it)
        ++count;
    return count;
}

bool direct_page_matches_snapshot(const FilenodePageRecord& page,
                                  const CatalogSnapshotProof& proof) {
    return page.identity_kind == "physical" && page.proof_kind == "direct_file" &&
           page.source_identity == proof.source_identity &&
           page.source_generation == proof.generation &&
           page.system_identifier == proof.system_identifier && page.timeline == proof.timeline;
}

bool direct_pages_match_snapshot(const std::vector<FilenodePageRecord>& pages,
                                 const CatalogSnapshotProof& proof) {
    for (const FilenodePageRecord& page : pages)
        if (!direct_page_matches_snapshot(page, proof)) return false;
    return true;
}

bool fragment_page_matches_generation(const FilenodePageRecord& page,
                                      const FragmentCatalogGeneration& generation) {
    return page.identity_kind == "physical" && page.proof_kind == "direct_file" &&
           page.source_identity == generation.source_identity &&
           page.source_generation == generation.generation &&
           page.materialization_generation == generation.generation &&
           page.relation_manifest_id >= 1 && page.locator_known && page.block_known &&
           page.absolute_block_number >= 0 && page.system_identifier == 0 && page.timeline == 0 &&
           page.latest_record_end_lsn == 0 && page.tablespace_oid == kDefaultTablespace &&
           page.database_oid != 0 && page.relation_number != 0;
}

bool fragment_pages_match_generation(const std::vector<FilenodePageRecord>& pages,
                                     const FragmentCatalogGeneration& generation) {
    for (const FilenodePageRecord& page : pages)
        if (!fragment_page_matches_generation(page, generation)) return false;
    return true;
}

std::vector<const CatalogRelationPageSummary*> CatalogPageListing::find(
    std::uint32_t tablespace_oid, std::uint32_t database_oid, std::uint32_t relation_number,
    std::int32_t fork) const {
    // `relations` is ascending by (tablespace, database, relation, fork, provenance): one
    // binary search per tablespace asked for (every tablespace present when 0).
    using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t>;
    const auto key_of = [](const CatalogRelationPageSummary& s) {
        return Key{s.tablespace_oid, s.database_oid, s.relation_number, s.fork};
    };
    std::vector<const CatalogRelationPageSummary*> found;
    auto it = relations.begin();
    while (it != relations.end()) {
        const std::uint32_t tablespace = tablespace_oid != 0 ? tablespace_oid : it->tablespace_oid;
        const Key wanted{tablespace, database_oid, relation_number, fork};
        it = std::lower_bound(
            it, relations.end(), wanted,
            [&](const CatalogRelationPageSummary& s, const Key& k) { return key_of(s) < k; });
        for (; it != relations.end() && key_of(*it) == wanted; ++it) found.push_back(&*it);
        if (tablespace_oid != 0) break;
        // On to the next tablespace present.
        it = std::upper_bound(it, relations.end(), tablespace,
                              [](std::uint32_t t, const CatalogRelationPageSummary& s) {
                                  return t < s.tablespace_oid;
                              });
    }
    return found;
}

bool decide_catalog_source_mode(WorkStore& store, std::int32_t pg_major,
                                CatalogSourceDecision& decision, Logger* logger) {
    decision = CatalogSourceDecision{};
    std::string direct_error;
    const bool proof_loaded =
        store.load_catalog_snapshot_proof(decision.direct_proof, &direct_error);
    if (!proof_loaded) decision.direct_reason = direct_error;
    std::string fragment_error;
    bool generation_loaded =
        store.load_fragment_catalog_generation(decision.fragment_generation, &fragment_error);
    if (generation_loaded && decision.fragment_generation.refused) {
        generation_loaded = false;
        fragment_error = "fragment_catalog_generation_unproven";
    }
    if (!generation_loaded) decision.fragment_reason = fragment_error;

    bool all_direct = true;
    bool all_fragment = true;
    std::set<std::uint32_t> databases;
    std::set<std::uint32_t> fragment_databases;
    std::map<SummaryKey, std::int64_t> summaries;
    CatalogPageListing& listing = decision.listing;
    listing.listed = stream_filenode_pages(store, [&](FilenodePageRecord& page) {
        ++listing.record_count;
        if (proof_loaded && all_direct &&
            !direct_page_matches_snapshot(page, decision.direct_proof))
            all_direct = false;
        if (generation_loaded && all_fragment &&
            !fragment_page_matches_generation(page, decision.fragment_generation))
            all_fragment = false;
        if (page.tablespace_oid == kDefaultTablespace && page.database_oid != 0) {
            databases.insert(page.database_oid);
            if (generation_loaded &&
                fragment_lineage_covers(page, decision.fragment_generation.source_identity,
                                        decision.fragment_generation.generation))
                fragment_databases.insert(page.database_oid);
        }
        ++summaries[SummaryKey{page.tablespace_oid, page.database_oid, page.relation_number,
                               page.fork, std::move(page.source_identity),
                               std::move(page.source_generation),
                               std::move(page.materialization_generation)}];
        return true;
    });
    listing.database_oids.assign(databases.begin(), databases.end());
    listing.fragment_database_oids.assign(fragment_databases.begin(), fragment_databases.end());
    listing.relations.reserve(summaries.size());
    for (auto& [key, count] : summaries) {
        CatalogRelationPageSummary summary;
        std::tie(summary.tablespace_oid, summary.database_oid, summary.relation_number,
                 summary.fork, summary.source_identity, summary.source_generation,
                 summary.materialization_generation) = key;
        summary.page_count = count;
        listing.relations.push_back(std::move(summary));
    }

    const bool pages_present = listing.listed && listing.record_count > 0;
    // Each mode is judged only over a page list that was read and is not empty; the loaders'
    // tokens count as reasons only then (the loads ran first, as reads, so that the stream
    // could test every record against them).
    if (!pages_present) {
        decision.direct_reason.clear();
        decision.fragment_reason.clear();
    }
    decision.direct_mode = pages_present && proof_loaded && all_direct;
    if (pages_present && generation_loaded && all_fragment) {
        std::int64_t verified_count = 0;
        const bool verified = stream_verified_filenode_pages(store, [&](FilenodePageRecord&) {
            ++verified_count;
            return true;
        });
        if (verified && verified_count == listing.record_count)
            decision.fragment_mode = true;
        else
            decision.fragment_reason = "fragment_catalog_file_lease_failed";
    }
    if (!decision.direct_mode) decision.direct_proof = CatalogSnapshotProof{};
    if (!decision.fragment_mode) decision.fragment_generation = FragmentCatalogGeneration{};

    if (pg_major == 16 && (decision.direct_mode || decision.fragment_mode)) return true;
    std::string reason;
    if (decision.direct_mode)
        reason = "pg_version_not_16";
    else if (!decision.fragment_reason.empty())
        reason = decision.fragment_reason;
    else if (!decision.direct_reason.empty())
        reason = decision.direct_reason;
    else
        reason = "active_page_generation_mismatch";
    decision.rejection = "catalog generation proof rejected reason=" + reason;
    report_catalog_load_error(logger, decision.rejection);
    return false;
}

}  // namespace zediz::internal

// The catalog rebuild driver.
//
// Steps (the first failure ends the rebuild with false):
//   1. Count the page image locations and gather their global/ folders (streamed); no
//      location and no page record: warn "no pages" and stop.
//   2. Decide the source mode from the streamed page list (pg_major must be 16).
//   3. Direct: the required files, the visibility snapshot, the catalog relations of every
//      database, leased, with their coverage.
//   4. Fragment: the generation proof and pg_database's file through the global map.
//   5. Report the start; 6. bring the schema up to date; 7. the global/ folders (the task's
//      wal_base/global first when it exists).
//   8. Load pg_class, pg_attribute and pg_namespace of every database; 9. merge the columns.
//   10. Fragment: store the visibility report (outside the publication).
//   11. Direct: no column left while a decoded user table exists is a failure.
//   12. Read pg_database; 13. report; 14. direct: every catalog block read exactly once.
//   15. Audit the update chains of the catalog tuples.
//   16. Select the tables, check their descriptors, set aside the tables that unproven catalog
//       rows put in doubt, build the database set, check the main relations and link TOAST
//       relations.
//   17. The coverage report: the road, why the direct road was refused, and every database
//       or relation the loads could not read (gaps).
//   18. Publish.

#include "catalog/catalog_rebuild.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_coverage_report.h"
#include "catalog/catalog_fragment_load.h"
#include "catalog/catalog_relation_coverage.h"
#include "catalog/catalog_required_files.h"
#include "catalog/catalog_source_proof.h"
#include "catalog/catalog_unproven_rows.h"
#include "catalog/catalog_verified_load.h"
#include "catalog/fragment_generation_proof.h"
#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "manifest/ingest_facts.h"
#include "manifest/page_image_location_stream.h"
#include "manifest/relation_pages.h"
#include "pgformat/data_directory_layout.h"
#include "pgformat/relation_file_name.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kPgDatabaseOid = 1262;

bool fail(const std::string& text) {
    report_catalog_load_error(nullptr, text);
    return false;
}

// The distinct global/ folders behind the image paths, in first-seen order. Consecutive
// locations of one file share a path, so each file is looked at once.
struct GlobalFolders {
    std::vector<std::string> folders;
    std::string last_path;
    void add(const std::string& img_path) {
        if (img_path == last_path) return;
        last_path = img_path;
        for (std::string& folder : list_global_directories({img_path})) {
            if (std::find(folders.begin(), folders.end(), folder) == folders.end())
                folders.push_back(std::move(folder));
        }
    }
};

void put_wal_base_global_first(const WorkStore& store, std::vector<std::string>& folders) {
    const std::string task_folder = store.task_folder();
    if (task_folder.empty()) return;
    const std::string wal_global = path_to_utf8(utf8_to_path(task_folder) / "wal_base" / "global");
    std::error_code error;
    if (!std::filesystem::is_directory(utf8_to_path(wal_global), error) || error) return;
    if (std::find(folders.begin(), folders.end(), wal_global) != folders.end()) return;
    folders.insert(folders.begin(), wal_global);
}

}  // namespace

std::string fragment_catalog_visibility_report(const FragmentCatalogCounters& c) {
    std::string json = "{\"mode\":\"base_fragment\",\"transaction_visibility_proven\":false";
    json += ",\"visible\":" + std::to_string(c.visible);
    json += ",\"invisible\":" + std::to_string(c.invisible);
    json += ",\"unproven\":" + std::to_string(c.unproven);
    json += ",\"decode_unproven\":" + std::to_string(c.decode_unproven);
    json += ",\"catalog_pages\":" + std::to_string(c.catalog_pages);
    json += ",\"reasons\":{";
    bool first = true;
    for (const auto& [reason, count] : c.reasons) {
        if (!first) json += ",";
        first = false;
        json += "\"" + reason + "\":" + std::to_string(count);
    }
    json += "}}";
    return json;
}

bool build_catalog_from_scan(WorkStore& store, std::int32_t pg_major,
                             const CatalogProgress& progress) {
    const auto report = [&](double percent, const std::string& text) {
        if (progress) progress(percent, text);
    };
    // 1.
    std::int64_t locations = 0;
    GlobalFolders globals;
    stream_page_image_locations(store, [&](const PageImageLocation& location) {
        ++locations;
        globals.add(location.img_path);
        return true;
    });
    bool any_page = false;
    stream_filenode_pages(store, [&](FilenodePageRecord&) {
        any_page = true;
        return false;
    });
    if (locations == 0 && !any_page) {
        report_catalog_load_warning(nullptr, "build_catalog_from_scan no pages in task db");
        return false;
    }

    // 2.
    CatalogSourceDecision decision;
    if (!decide_catalog_source_mode(store, pg_major, decision, nullptr)) return false;
    const bool fragment = decision.fragment_mode;

    // 3. / 4.
    RequiredFileLeases required_leases;
    CatalogLoadGaps load_gaps;
    CatalogVisibilitySnapshotHandle snapshot;
    DirectCatalogSources sources;
    std::unique_ptr<FragmentGenerationProof> fragment_proof;
    std::uint32_t pg_database_relfilenode = 0;
    if (!fragment) {
        if (!check_required_catalog_files(store, decision, required_leases, nullptr)) return false;
        snapshot = build_direct_catalog_snapshot(store, nullptr);
        if (!snapshot) return false;
        if (!locate_direct_catalog_relations(store, decision, pg_major, snapshot.get(), sources,
                                             nullptr, &load_gaps))
            return false;
        pg_database_relfilenode = sources.pg_database_relfilenode;
    } else {
        std::string reason;
        fragment_proof = load_fragment_generation_proof(store, &reason);
        if (!fragment_proof)
            return fail("fragment catalog visibility classifier unavailable reason=" + reason);
        if (!store.resolve_mapped_catalog_filenode(kGlobalTablespaceOid, 0, kPgDatabaseOid,
                                                   decision.fragment_generation.source_identity,
                                                   decision.fragment_generation.generation,
                                                   pg_database_relfilenode))
            pg_database_relfilenode = 0;
    }

    // 5. - 7.
    log_info(current_logger(), "build_catalog_from_scan begin pages=" + std::to_string(locations) +
                                   " pg_version=" + std::to_string(pg_major));
    if (!store.migrate_schema()) return fail("catalog schema ensure failed");
    std::vector<std::string> global_folders = std::move(globals.folders);
    put_wal_base_global_first(store, global_folders);

    // 8. - 9.
    report(5.0, "enriching catalog");
    CatalogClassIndex classes;
    CatalogAttributeRowList attributes;
    CatalogNamespaceIndex namespaces;
    SeenCatalogBlockSet seen;
    PhysicalCatalogTupleMap tuples;
    CatalogLocatorMap fragment_locators;
    FragmentCatalogCounters counters;
    if (!fragment) {
        VerifiedCatalogKeySets keys;
        if (!load_verified_catalog(sources.catalog_pages, sources.locators, pg_major,
                                   snapshot.get(), sources.coverage, seen, tuples, keys, classes,
                                   attributes, namespaces, nullptr, &load_gaps))
            return false;
    } else {
        StoredFragmentCatalogPages pages(store, decision);
        FragmentLoadGaps extra;
        extra.gaps = &load_gaps;
        extra.page_checksums_verified =
            store.get_task_metadata(page_checksums_verified_key(fragment_proof->generation)) == "1";
        if (!load_fragment_catalogs(store, pages, pg_major, *fragment_proof, classes, attributes,
                                    namespaces, fragment_locators, counters, nullptr, extra))
            return fail("fragment catalog page extraction failed");
    }
    merge_catalog_attribute_rows(attributes);

    // 10. - 11.
    if (fragment && !store.set_task_metadata("fragment_catalog_visibility_report",
                                             fragment_catalog_visibility_report(counters)))
        return fail("fragment catalog visibility report persistence failed");
    if (attributes.empty() && !fragment && has_decoded_user_table_row(classes))
        return fail("verified pg_attribute has no visible user attributes");

    // 12. - 15.
    CatalogDatabaseCollector databases;
    if (!fragment) {
        std::string failure;
        if (!read_direct_pg_database(sources.catalog_pages, pg_database_relfilenode, pg_major,
                                     snapshot.get(), sources.coverage, seen, tuples, databases,
                                     failure))
            return fail(failure);
    } else if (pg_database_relfilenode != 0) {
        read_fragment_pg_database(global_folders, pg_database_relfilenode, pg_major, databases);
    }
    report(78.0, "catalog");
    if (!fragment && !check_catalog_relation_completeness(sources.coverage, seen, nullptr))
        return false;
    {
        std::string failure;
        if (!audit_catalog_ctid_chains(tuples, nullptr, &failure)) return false;
    }

    // 16.
    SelectedTableMap tables = select_catalog_tables(classes, attributes);
    check_table_descriptors(tables, attributes);
    std::vector<CatalogCoverageGap> gaps;
    std::set<std::pair<std::uint32_t, std::uint32_t>> set_aside;
    set_aside_unproven_relations(load_gaps.unproven_rows, fragment, classes, tables, set_aside,
                                 gaps);
    const std::set<std::uint32_t> database_set =
        build_catalog_database_set(databases, fragment ? fragment_locators : sources.locators);
    if (database_set.empty()) return fail("no database candidates survived catalog proof");
    const TablePageFacts facts(decision.listing.relations);
    CatalogPublication publication;
    publication.context.store = &store;
    publication.context.databases = &databases;
    publication.context.pages = &facts;
    publication.context.fragment_mode = fragment;
    publication.context.set_aside = &set_aside;
    if (fragment) {
        publication.context.fragment_source_identity = decision.fragment_generation.source_identity;
        publication.context.fragment_generation = decision.fragment_generation.generation;
    }
    {
        std::string failure;
        if (!link_selected_tables(publication.context, classes, tables, database_set,
                                  publication.internals, failure))
            return fail(failure);
    }
    publication.class_index = &classes;
    publication.merged_attributes = &attributes;
    publication.namespaces = &namespaces;
    publication.tables = &tables;
    publication.databases = catalog_database_values(database_set, databases, fragment);

    // 17.
    add_database_gaps(load_gaps, databases, gaps);
    finish_coverage_gaps(gaps, databases);
    publication.coverage.road = fragment ? "base_fragment" : "direct";
    if (fragment)
        publication.coverage.direct_refused = store.get_task_metadata(kIngestDirectRefusedKey);
    publication.coverage.gaps = std::move(gaps);

    // 18.
    std::string failure;
    if (!publish_catalog(publication, progress, failure)) return fail(failure);
    return true;
}

}  // namespace zediz::internal

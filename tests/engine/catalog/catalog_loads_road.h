/*
 * Runs the catalog load steps in sequence for tests and reads the expected catalog from the
 * fixture's oracle files. Each road function fills its road struct step by step, handing the
 * results of one step to the next, and on a refusal records the step's name and returns false. The
 * direct road works from required files and a visibility snapshot, the fragment road from a
 * generation proof and stored pages. Independently of both, server_catalog turns the oracle tables
 * of one database into maps and sets that loaded rows can be compared with.
 */
#pragma once
// The direct and fragment roads of the catalog loads as the rebuild drives them, run to their
// end or to the first refusal, and the server's catalog of a fixture database. Test-only.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_fragment_load.h"
#include "catalog/catalog_relation_coverage.h"
#include "catalog/catalog_required_files.h"
#include "catalog/catalog_source_proof.h"
#include "catalog/catalog_verified_load.h"
#include "catalog/fragment_generation_proof.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {

// Owns everything the steps produce, so files and snapshot live as long as the loaded rows beside
// them. After a refusal, the members belonging to later steps are still as constructed.
struct DirectRoad {
    CatalogSourceDecision decision;
    RequiredFileLeases files;
    CatalogVisibilitySnapshotHandle snapshot;
    DirectCatalogSources sources;
    SeenCatalogBlockSet seen;
    PhysicalCatalogTupleMap tuples;
    VerifiedCatalogKeySets keys;
    CatalogClassIndex classes;
    CatalogAttributeRowList attributes;
    CatalogNamespaceIndex namespaces;
    std::string stopped_at;  // the step that refused; empty when every step passed
};

// Mode decision, required files, snapshot, catalog relations, verified load.
inline bool run_direct_road(WorkStore& store, DirectRoad& road) {
    clear_last_catalog_load_texts();
    // Names the refusing step and yields false, so each check can leave with one return.
    // stopped_at is written only here and not cleared at the start, so a road should be fresh for
    // each run.
    const auto stop = [&](const char* step) {
        road.stopped_at = step;
        return false;
    };
    if (!decide_catalog_source_mode(store, 16, road.decision, nullptr)) return stop("mode");
    // A decision that was reached but chose another mode is told apart from a decision that
    // failed, which stops at "mode".
    if (!road.decision.direct_mode) return stop("not_direct");
    if (!check_required_catalog_files(store, road.decision, road.files, nullptr))
        return stop("files");
    // Has to precede the next two steps, which both borrow the snapshot through a raw pointer
    // while the road keeps ownership.
    road.snapshot = build_direct_catalog_snapshot(store, nullptr);
    if (!road.snapshot) return stop("snapshot");
    if (!locate_direct_catalog_relations(store, road.decision, 16, road.snapshot.get(),
                                         road.sources, nullptr))
        return stop("relations");
    // Takes the pages, locators and coverage that the previous step put into sources, so it cannot
    // run before the relations are located.
    if (!load_verified_catalog(road.sources.catalog_pages, road.sources.locators, 16,
                               road.snapshot.get(), road.sources.coverage, road.seen, road.tuples,
                               road.keys, road.classes, road.attributes, road.namespaces, nullptr))
        return stop("load");
    return true;
}

struct FragmentRoad {
    CatalogSourceDecision decision;
    // Stays null when the run stops before or at the "proof" step, so check it before use.
    std::unique_ptr<FragmentGenerationProof> proof;
    CatalogClassIndex classes;
    CatalogAttributeRowList attributes;
    CatalogNamespaceIndex namespaces;
    CatalogLocatorMap locators;
    FragmentCatalogCounters counters;
    std::string stopped_at;
};

// Shares only the mode decision with the direct road; the proof takes the place of the file check
// and the snapshot, and must exist before the load dereferences it.
inline bool run_fragment_road(WorkStore& store, FragmentRoad& road) {
    clear_last_catalog_load_texts();
    const auto stop = [&](const char* step) {
        road.stopped_at = step;
        return false;
    };
    if (!decide_catalog_source_mode(store, 16, road.decision, nullptr)) return stop("mode");
    if (!road.decision.fragment_mode) return stop("not_fragment");
    std::string error;
    road.proof = load_fragment_generation_proof(store, &error);
    if (!road.proof) return stop("proof");
    // Local to this call: the page source is gone on return, while the rows, locators and counters
    // stay in the road.
    StoredFragmentCatalogPages pages(store, road.decision);
    if (!load_fragment_catalogs(store, pages, 16, *road.proof, road.classes, road.attributes,
                                road.namespaces, road.locators, road.counters, nullptr))
        return stop("load");
    return true;
}

// The server's catalog of one database, from its oracle folder.
struct ServerCatalog {
    using ClassValues = std::tuple<std::string, char, std::uint32_t, std::uint32_t, std::uint32_t,
                                   std::uint32_t, std::int32_t>;
    // oid -> relname, relkind, relnamespace, relfilenode, reltablespace, reltoastrelid, relnatts
    std::map<std::uint32_t, ClassValues> classes;
    // (attrelid, attnum, attname, atttypid) of every pg_attribute row
    std::set<std::tuple<std::uint32_t, std::int32_t, std::string, std::uint32_t>> attributes;
    std::map<std::uint32_t, std::string> namespaces;
    // relname of pg_catalog relations -> pg_relation_filenode, and -> its file path
    std::map<std::string, std::uint32_t> catalog_filenodes;
    std::map<std::string, std::string> catalog_paths;
    std::map<std::string, std::int64_t> blocks;  // file path -> main-fork blocks
    // ctids "(block,lp)" per catalog file path of the visible rows
    std::map<std::string, std::set<std::string>> visible_ctids;
};

// For columns that cannot be null: the optional is dereferenced without a check. Text that does
// not start with a number makes std::stoul throw, which ends the test with an error.
inline std::uint32_t u32(const std::optional<std::string>& text) {
    return static_cast<std::uint32_t>(std::stoul(*text));
}

// relations.tsv has to be read first, because the later loops look up catalog_paths by relation
// name. Before that, operator[] would create an empty path and file the ctids under it.
inline ServerCatalog server_catalog(const std::string& cluster, std::uint32_t database) {
    using testing::read_tsv;
    const std::filesystem::path folder =
        testing::pg16_cluster(cluster) / "oracle" / std::to_string(database);
    ServerCatalog server;
    for (const auto& row : read_tsv(folder / "relations.tsv")) {
        // Without this filter, a relation of the same name in another schema could overwrite the
        // filenode and path of the real catalog.
        if (*row.at(1) != "pg_catalog") continue;
        server.catalog_filenodes[*row.at(2)] = u32(row.at(5));
        server.catalog_paths[*row.at(2)] = *row.at(6);
    }
    for (const auto& row : read_tsv(folder / "relation_blocks.tsv"))
        server.blocks[*row.at(0)] = std::stoll(*row.at(2));
    for (const auto& row : read_tsv(folder / "catalog_class.tsv")) {
        // The values follow the order of ClassValues, not that of the file: column 17 gives
        // relkind by its first character, and column 18 gives relnatts.
        server.classes[u32(row.at(1))] = ServerCatalog::ClassValues{
            *row.at(2),     (*row.at(17))[0], u32(row.at(3)),        u32(row.at(8)),
            u32(row.at(9)), u32(row.at(13)),  std::stoi(*row.at(18))};
        server.visible_ctids[server.catalog_paths["pg_class"]].insert(*row.at(0));
    }
    for (const auto& row : read_tsv(folder / "catalog_attribute.tsv")) {
        // Reordered to attrelid, attnum, attname, atttypid, so attnum comes from column 5 ahead of
        // the name in column 2.
        server.attributes.emplace(u32(row.at(1)), std::stoi(*row.at(5)), *row.at(2),
                                  u32(row.at(3)));
        server.visible_ctids[server.catalog_paths["pg_attribute"]].insert(*row.at(0));
    }
    for (const auto& row : read_tsv(folder / "catalog_namespace.tsv")) {
        server.namespaces[u32(row.at(1))] = *row.at(2);
        server.visible_ctids[server.catalog_paths["pg_namespace"]].insert(*row.at(0));
    }
    return server;
}

// Returns the oids in file order; each can be passed to server_catalog, which uses it as the
// folder name.
inline std::vector<std::uint32_t> server_databases(const std::string& cluster) {
    std::vector<std::uint32_t> oids;
    for (const auto& row :
         testing::read_tsv(testing::pg16_cluster(cluster) / "oracle" / "databases.tsv"))
        oids.push_back(u32(row.at(0)));
    return oids;
}

}  // namespace zediz::internal

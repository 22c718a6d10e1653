// The fragment road of the catalog loads on clusters a real server wrote, taken as their base/
// folders only: every line pointer of the loaded catalog pages is counted once, by its verdict
// and its reason; every row taken is one the server sees; the loads write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine/catalog/catalog_loads_road.h"
#include "manifest/verified_file.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

class FragmentLoadsOnCluster : public ::testing::TestWithParam<const char*> {};

TEST_P(FragmentLoadsOnCluster, CountsEveryItemOnceAndTakesOnlyWhatTheServerSees) {
    const std::string cluster_name = GetParam();
    const auto cluster = ingest_fragments(cluster_name);
    ASSERT_GT(cluster->ingest_result, 0);
    const std::string dump_before = sqlite_exec(cluster->db(), ".dump");
    const std::string tree_before = tree_snapshot(cluster->pgdata);

    FragmentRoad road;
    ASSERT_TRUE(run_fragment_road(*cluster->task.store, road))
        << road.stopped_at << ": " << last_catalog_load_error_text();
    EXPECT_TRUE(road.decision.fragment_mode);
    EXPECT_FALSE(road.decision.direct_mode);

    std::int64_t normal_items = 0;
    std::int64_t blocks = 0;
    for (std::uint32_t db : server_databases(cluster_name)) {
        SCOPED_TRACE("database " + std::to_string(db));
        const ServerCatalog server = server_catalog(cluster_name, db);
        ASSERT_TRUE(road.locators.count(db));
        const CatalogRelationLocator& locator = road.locators.at(db);
        EXPECT_EQ(locator.pg_class_relfilenode, server.catalog_filenodes.at("pg_class"));
        EXPECT_EQ(locator.pg_attribute_relfilenode, server.catalog_filenodes.at("pg_attribute"));
        EXPECT_EQ(locator.pg_namespace_relfilenode, server.catalog_filenodes.at("pg_namespace"));
        std::set<std::string> paths;
        for (const char* name : {"pg_class", "pg_attribute", "pg_namespace"}) {
            paths.insert(server.catalog_paths.at(name));
            blocks += server.blocks.at(server.catalog_paths.at(name));
        }
        for (const auto& item : read_tsv(pg16_cluster(cluster_name) / "oracle" /
                                         std::to_string(db) / "heap_items.tsv"))
            if (paths.count(*item.at(0)) && *item.at(4) == "1") ++normal_items;

        for (const auto& [key, row] : road.classes.rows()) {
            if (key.first != db) continue;
            const auto found = server.classes.find(key.second);
            ASSERT_NE(found, server.classes.end()) << "pg_class row " << key.second;
            // An older version taken for visible would differ from the server's row or mark
            // the first one conflicted.
            EXPECT_EQ(found->second,
                      (ServerCatalog::ClassValues{row.relname, row.relkind, row.relnamespace,
                                                  row.relfilenode, row.reltablespace,
                                                  row.reltoastrelid, row.relnatts}))
                << "pg_class row " << key.second;
            EXPECT_FALSE(row.conflicted) << "pg_class row " << key.second;
            EXPECT_EQ(row.proof_kind, "verified_fragment");
            EXPECT_FALSE(row.proof_verified);
        }
        for (const CatalogAttributeRow& row : road.attributes) {
            if (row.database_oid != db) continue;
            EXPECT_TRUE(
                server.attributes.count({row.attrelid, row.attnum, row.attname, row.atttypid}))
                << row.attrelid << "." << row.attnum;
        }
        for (const auto& [key, row] : road.namespaces.rows()) {
            if (key.first != db) continue;
            ASSERT_TRUE(server.namespaces.count(key.second)) << key.second;
            EXPECT_EQ(server.namespaces.at(key.second), row.nspname);
            EXPECT_FALSE(row.conflicted);
        }
    }
    const FragmentCatalogCounters& n = road.counters;
    EXPECT_EQ(n.visible + n.invisible + n.unproven, normal_items);
    EXPECT_EQ(n.catalog_pages, blocks);
    EXPECT_GT(n.visible, 0);
    std::int64_t reasons = 0;
    for (const auto& [reason, count] : n.reasons) reasons += count;
    // One reason per item, and one more for every visible tuple that did not decode.
    EXPECT_EQ(reasons, normal_items + n.decode_unproven);

    EXPECT_EQ(sqlite_exec(cluster->db(), ".dump"), dump_before);
    EXPECT_EQ(tree_snapshot(cluster->pgdata), tree_before);
}

INSTANTIATE_TEST_SUITE_P(Clusters, FragmentLoadsOnCluster,
                         ::testing::Values("fresh", "catalog_shapes", "vacuum_full_pg_class",
                                           "crash_recovery"));

}  // namespace
}  // namespace zediz::internal

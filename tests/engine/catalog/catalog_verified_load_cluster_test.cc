// The direct road of the catalog loads on clusters a real server wrote: the mode decision, the
// required files, the catalog files of every database (mapped ones from the relation maps,
// pg_namespace from pg_class), and the verified load, compared with the server's own catalog.
// The loads only read: task.db and the input tree stay as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "catalog/catalog_bootstrap_locator.h"
#include "engine/catalog/catalog_loads_road.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

constexpr std::uint32_t kPgNamespace = 2615;

// PRAGMA data_version of a second connection held open across the loads: it changes when any
// other connection commits a write.
class DataVersionWatch {
  public:
    explicit DataVersionWatch(const std::filesystem::path& db) {
        sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
        start_ = read();
    }
    ~DataVersionWatch() { sqlite3_close(db_); }
    bool unchanged() { return start_ >= 0 && read() == start_; }

  private:
    std::int64_t read() {
        sqlite3_stmt* s = nullptr;
        std::int64_t value = -1;
        if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return value;
    }
    sqlite3* db_ = nullptr;
    std::int64_t start_ = -1;
};

class DirectLoadsOnCluster : public ::testing::TestWithParam<const char*> {};

TEST_P(DirectLoadsOnCluster, LoadsExactlyTheServersCatalogAndWritesNothing) {
    const std::string cluster_name = GetParam();
    const auto cluster = ingest_direct(cluster_name);
    ASSERT_GT(cluster->ingest_result, 0);
    const std::string dump_before = sqlite_exec(cluster->db(), ".dump");
    const std::string tree_before = tree_snapshot(cluster->pgdata);
    DataVersionWatch watch(cluster->db());

    DirectRoad road;
    ASSERT_TRUE(run_direct_road(*cluster->task.store, road))
        << road.stopped_at << ": " << last_catalog_load_error_text();
    EXPECT_TRUE(road.decision.direct_mode);
    EXPECT_FALSE(road.decision.fragment_mode);
    EXPECT_EQ(last_catalog_load_error_text(), "");

    const std::vector<std::uint32_t> databases = server_databases(cluster_name);
    EXPECT_EQ(road.decision.listing.database_oids, databases);
    ASSERT_EQ(road.sources.locators.size(), databases.size());
    std::map<std::tuple<std::uint32_t, std::uint32_t>, ServerCatalog::ClassValues> loaded_classes;
    for (const auto& [key, row] : road.classes.rows())
        loaded_classes[key] = {row.relname,     row.relkind,       row.relnamespace,
                               row.relfilenode, row.reltablespace, row.reltoastrelid,
                               row.relnatts};
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::string, std::uint32_t>>
        loaded_attributes;
    for (const CatalogAttributeRow& row : road.attributes)
        EXPECT_TRUE(
            loaded_attributes
                .emplace(row.database_oid, row.attrelid, row.attnum, row.attname, row.atttypid)
                .second)
            << "column listed twice: " << row.attrelid << "." << row.attnum;

    std::size_t server_class_rows = 0;
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::string, std::uint32_t>>
        server_attributes;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> server_namespaces;
    for (std::uint32_t db : databases) {
        SCOPED_TRACE("database " + std::to_string(db));
        const ServerCatalog server = server_catalog(cluster_name, db);
        const CatalogRelationLocator& locator = road.sources.locators.at(db);
        EXPECT_EQ(locator.pg_class_relfilenode, server.catalog_filenodes.at("pg_class"));
        EXPECT_EQ(locator.pg_attribute_relfilenode, server.catalog_filenodes.at("pg_attribute"));
        EXPECT_EQ(locator.pg_namespace_relfilenode, server.catalog_filenodes.at("pg_namespace"));
        EXPECT_EQ(road.sources.pg_database_relfilenode, server.catalog_filenodes.at("pg_database"));

        for (const auto& [oid, values] : server.classes) {
            ++server_class_rows;
            const auto found = loaded_classes.find({db, oid});
            ASSERT_NE(found, loaded_classes.end()) << "pg_class row " << oid;
            EXPECT_EQ(found->second, values) << "pg_class row " << oid;
        }
        for (const auto& [attrelid, attnum, attname, atttypid] : server.attributes)
            if (attrelid >= kFirstUserRelationOid && attnum > 0)
                server_attributes.emplace(db, attrelid, attnum, attname, atttypid);
        for (const auto& [oid, name] : server.namespaces) server_namespaces[{db, oid}] = name;

        // Every block of the three catalogs was taken once.
        for (const char* name : {"pg_class", "pg_attribute", "pg_namespace"}) {
            const std::int64_t blocks = server.blocks.at(server.catalog_paths.at(name));
            ASSERT_GT(blocks, 0) << name;
            EXPECT_EQ(
                count_seen_catalog_blocks(road.seen, 1663, db, server.catalog_filenodes.at(name)),
                static_cast<std::size_t>(blocks))
                << name;
            EXPECT_EQ(road.sources.coverage.at({1663, db, server.catalog_filenodes.at(name)}),
                      blocks)
                << name;
        }
    }
    EXPECT_EQ(road.classes.rows().size(), server_class_rows);
    EXPECT_EQ(loaded_attributes, server_attributes);
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> loaded_namespaces;
    for (const auto& [key, row] : road.namespaces.rows()) {
        loaded_namespaces[key] = row.nspname;
        EXPECT_TRUE(row.proof_verified);
        EXPECT_FALSE(row.conflicted);
    }
    EXPECT_EQ(loaded_namespaces, server_namespaces);

    // The rebuild adds the pg_database blocks; then every catalog relation is complete, and
    // one block fewer is not.
    EXPECT_FALSE(check_catalog_relation_completeness(road.sources.coverage, road.seen, nullptr));
    EXPECT_EQ(last_catalog_load_error_text(), "catalog relation page set is incomplete");
    for (const FilenodePageRecord& page : road.sources.catalog_pages)
        if (page.tablespace_oid == 1664)
            road.seen.insert({1664, 0, page.relation_number,
                              static_cast<std::uint32_t>(page.absolute_block_number)});
    EXPECT_TRUE(check_catalog_relation_completeness(road.sources.coverage, road.seen, nullptr));
    SeenCatalogBlockSet fewer = road.seen;
    fewer.erase(std::prev(fewer.end()));
    EXPECT_FALSE(check_catalog_relation_completeness(road.sources.coverage, fewer, nullptr));
    fewer = road.seen;
    fewer.erase(fewer.begin());
    EXPECT_FALSE(check_catalog_relation_completeness(road.sources.coverage, fewer, nullptr));

    // Only the catalog relations' pages were kept.
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> kept;
    for (const FilenodePageRecord& page : road.sources.catalog_pages) {
        EXPECT_TRUE(page.lease) << page.relation_number;
        kept.emplace(page.tablespace_oid, page.database_oid, page.relation_number);
    }
    EXPECT_EQ(kept.size(), 3 * databases.size() + 1);

    EXPECT_TRUE(watch.unchanged());
    EXPECT_EQ(sqlite_exec(cluster->db(), ".dump"), dump_before);
    EXPECT_EQ(tree_snapshot(cluster->pgdata), tree_before);
}

INSTANTIATE_TEST_SUITE_P(Clusters, DirectLoadsOnCluster,
                         ::testing::Values("fresh", "catalog_shapes", "vacuum_full_pg_class",
                                           "crash_recovery"));

TEST(DirectLoadsOnCluster, VacuumFullGivesPgNamespaceANewFileThatOnlyTheBootstrapFinds) {
    const auto cluster = ingest_direct("vacuum_full_pg_class");
    ASSERT_GT(cluster->ingest_result, 0);
    DirectRoad road;
    ASSERT_TRUE(run_direct_road(*cluster->task.store, road)) << last_catalog_load_error_text();
    const std::uint32_t fixture = fixture_database_oid("vacuum_full_pg_class");
    const ServerCatalog server = server_catalog("vacuum_full_pg_class", fixture);
    // Each rewritten catalog left the file named by its oid.
    const std::pair<const char*, std::uint32_t> rewritten[] = {
        {"pg_class", 1259}, {"pg_attribute", 1249}, {"pg_namespace", 2615}, {"pg_database", 1262}};
    for (const auto& [name, oid] : rewritten)
        EXPECT_NE(server.catalog_filenodes.at(name), oid) << name;

    const CatalogRelationLocator& locator = road.sources.locators.at(fixture);
    std::uint32_t found = 0;
    ASSERT_TRUE(bootstrap_pg_class_locator(*cluster->task.store, road.sources.catalog_pages,
                                           fixture, locator.pg_class_relfilenode, kPgNamespace, 16,
                                           road.snapshot.get(), found, nullptr));
    EXPECT_EQ(found, server.catalog_filenodes.at("pg_namespace"));

    // The same pg_class without one of its blocks (the store unchanged) proves nothing.
    std::vector<FilenodePageRecord> fewer;
    bool dropped = false;
    for (const FilenodePageRecord& page : road.sources.catalog_pages) {
        if (!dropped && page.relation_number == locator.pg_class_relfilenode &&
            page.database_oid == fixture && page.absolute_block_number == 1) {
            dropped = true;
            continue;
        }
        fewer.push_back(page);
    }
    ASSERT_TRUE(dropped);
    clear_last_catalog_load_texts();
    EXPECT_FALSE(bootstrap_pg_class_locator(*cluster->task.store, fewer, fixture,
                                            locator.pg_class_relfilenode, kPgNamespace, 16,
                                            road.snapshot.get(), found, nullptr));
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(last_catalog_load_error_text(), "pg_class bootstrap relation proof is incomplete");
}

}  // namespace
}  // namespace zediz::internal

// The direct road of the catalog loads on clusters a real server wrote: the mode decision, the
// required files, the catalog files of every database (mapped ones from the relation maps,
// pg_namespace from pg_class), and the verified load, compared with the server's own catalog.
// The loads only read: task.db and the input tree stay as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

// The fixed oid of pg_namespace, by which the bootstrap finds its row in pg_class. A rewrite such
// as VACUUM FULL changes the relfilenode in that row but not this oid.
constexpr std::uint32_t kPgNamespace = 2615;

// PRAGMA data_version of a second connection held open across the loads: it changes when any
// other connection commits a write.
class DataVersionWatch {
  public:
    // The starting value must be taken after the ingest has finished writing and before the loads
    // begin, so the place where the object is created matters.
    explicit DataVersionWatch(const std::filesystem::path& db) {
        sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
        start_ = read();
    }
    ~DataVersionWatch() { sqlite3_close(db_); }
    // A failed first read leaves start_ at -1, and the answer is then false: a watch that could
    // not read the database never reports it as unchanged.
    bool unchanged() { return start_ >= 0 && read() == start_; }

  private:
    // SQLite defines this number per connection: two values can be compared only when the same
    // connection read both, which is why db_ stays open between the reads.
    std::int64_t read() {
        sqlite3_stmt* s = nullptr;
        std::int64_t value = -1;
        if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int64(s, 0);
        // Finalizing ends the statement's read, so the next call sees later commits and the
        // destructor can close the connection. It accepts the null pointer that a failed prepare
        // leaves.
        sqlite3_finalize(s);
        return value;
    }
    sqlite3* db_ = nullptr;
    std::int64_t start_ = -1;
};

// The parameter is the name of a fixture cluster. The instantiated tests run under the prefix
// "Clusters/", so the plain TEST below can use the same suite name without mixing fixtures.
class DirectLoadsOnCluster : public ::testing::TestWithParam<const char*> {};

// The comparison runs both ways. Each row of the server's catalog must be among the loaded ones,
// and equal row counts or equal sets then show that nothing extra was loaded.
TEST_P(DirectLoadsOnCluster, LoadsExactlyTheServersCatalogAndWritesNothing) {
    const std::string cluster_name = GetParam();
    const auto cluster = ingest_direct(cluster_name);
    ASSERT_GT(cluster->ingest_result, 0);
    // Both pictures are taken after the ingest, which writes to task.db itself, so that any later
    // difference belongs to the loads.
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
    // The key is database oid, then relation oid: the same catalog oids occur in each database, so
    // the relation oid alone would make rows overwrite one another.
    std::map<std::tuple<std::uint32_t, std::uint32_t>, ServerCatalog::ClassValues> loaded_classes;
    for (const auto& [key, row] : road.classes.rows())
        loaded_classes[key] = {row.relname,     row.relkind,       row.relnamespace,
                               row.relfilenode, row.reltablespace, row.reltoastrelid,
                               row.relnatts};
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::int32_t, std::string, std::uint32_t>>
        loaded_attributes;
    // The attributes come as a list, and putting them in a set would silently merge duplicates.
    // The result of emplace is therefore checked for each row.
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
        // pg_database is shared by the whole cluster, so the single relfilenode found for it must
        // agree with what the server reports from each database.
        EXPECT_EQ(road.sources.pg_database_relfilenode, server.catalog_filenodes.at("pg_database"));

        for (const auto& [oid, values] : server.classes) {
            // Counted over all databases and compared with the size of the loaded index after the
            // loop. With each server row already found there, equal sizes rule out extra rows.
            ++server_class_rows;
            const auto found = loaded_classes.find({db, oid});
            // Must be an ASSERT, because the next line dereferences the iterator.
            ASSERT_NE(found, loaded_classes.end()) << "pg_class row " << oid;
            EXPECT_EQ(found->second, values) << "pg_class row " << oid;
        }
        // The load lists columns of user relations only, without the system columns, whose attnum
        // is negative. The server's rows are cut down by the same rule, so the equality below also
        // shows that no catalog column slipped in.
        for (const auto& [attrelid, attnum, attname, atttypid] : server.attributes)
            if (attrelid >= kFirstUserRelationOid && attnum > 0)
                server_attributes.emplace(db, attrelid, attnum, attname, atttypid);
        for (const auto& [oid, name] : server.namespaces) server_namespaces[{db, oid}] = name;

        // Every block of the three catalogs was taken once.
        for (const char* name : {"pg_class", "pg_attribute", "pg_namespace"}) {
            // The block count comes from the server's own figures, not from the ingest, so the
            // seen blocks and the recorded coverage are both measured against an independent
            // number.
            const std::int64_t blocks = server.blocks.at(server.catalog_paths.at(name));
            ASSERT_GT(blocks, 0) << name;
            // 1663 is pg_default, the tablespace that holds these per-database catalogs in the
            // clusters used here.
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
        // Matching names are not enough: a loaded namespace must also carry its proof and have no
        // competing version.
        EXPECT_TRUE(row.proof_verified);
        EXPECT_FALSE(row.conflicted);
    }
    EXPECT_EQ(loaded_namespaces, server_namespaces);

    // The rebuild adds the pg_database blocks; then every catalog relation is complete, and
    // one block fewer is not.
    EXPECT_FALSE(check_catalog_relation_completeness(road.sources.coverage, road.seen, nullptr));
    // Before the shared blocks are added, the seen set covers the three catalogs of each database
    // but not pg_database, for which coverage is already recorded. That gap alone makes the check
    // fail.
    EXPECT_EQ(last_catalog_load_error_text(), "catalog relation page set is incomplete");
    // 1664 is pg_global, and pg_database is the only relation kept from it. Shared relations
    // belong to no database, hence the 0 in the key.
    for (const FilenodePageRecord& page : road.sources.catalog_pages)
        if (page.tablespace_oid == 1664)
            road.seen.insert({1664, 0, page.relation_number,
                              static_cast<std::uint32_t>(page.absolute_block_number)});
    EXPECT_TRUE(check_catalog_relation_completeness(road.sources.coverage, road.seen, nullptr));
    // Removing one block from either end of the set shows that the check does not depend on which
    // relation falls short.
    SeenCatalogBlockSet fewer = road.seen;
    fewer.erase(std::prev(fewer.end()));
    EXPECT_FALSE(check_catalog_relation_completeness(road.sources.coverage, fewer, nullptr));
    // Copied again from the full set, so that once more exactly one block is lacking and not two.
    fewer = road.seen;
    fewer.erase(fewer.begin());
    EXPECT_FALSE(check_catalog_relation_completeness(road.sources.coverage, fewer, nullptr));

    // Only the catalog relations' pages were kept.
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> kept;
    for (const FilenodePageRecord& page : road.sources.catalog_pages) {
        // Each kept page must still hold its lease, since the later loads pass over a page without
        // one.
        EXPECT_TRUE(page.lease) << page.relation_number;
        kept.emplace(page.tablespace_oid, page.database_oid, page.relation_number);
    }
    // Three catalogs for each database plus the one shared pg_database: with 4 databases that
    // makes 3 * 4 + 1 = 13 relations.
    EXPECT_EQ(kept.size(), 3 * databases.size() + 1);

    // The two checks complete each other: the watch notices a commit even when it leaves the same
    // contents, and the dump compares the contents themselves.
    EXPECT_TRUE(watch.unchanged());
    EXPECT_EQ(sqlite_exec(cluster->db(), ".dump"), dump_before);
    EXPECT_EQ(tree_snapshot(cluster->pgdata), tree_before);
}

// "fresh" stands beside clusters whose catalogs were changed, rewritten or recovered, so each
// check above also runs where relfilenodes and page contents are less regular.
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
    // In a new cluster these catalogs have a relfilenode equal to their oid. If that still held, a
    // locator that simply used the oid would pass, and the test would show nothing.
    for (const auto& [name, oid] : rewritten)
        EXPECT_NE(server.catalog_filenodes.at(name), oid) << name;

    const CatalogRelationLocator& locator = road.sources.locators.at(fixture);
    std::uint32_t found = 0;
    // pg_namespace is not in the relation map, so its file can only be learned from its row in
    // pg_class. The call is given the pg_class file that the map names and returns the relfilenode
    // of the row with oid 2615.
    ASSERT_TRUE(bootstrap_pg_class_locator(*cluster->task.store, road.sources.catalog_pages,
                                           fixture, locator.pg_class_relfilenode, kPgNamespace, 16,
                                           road.snapshot.get(), found, nullptr));
    EXPECT_EQ(found, server.catalog_filenodes.at("pg_namespace"));

    // The same pg_class without one of its blocks (the store unchanged) proves nothing.
    std::vector<FilenodePageRecord> fewer;
    bool dropped = false;
    for (const FilenodePageRecord& page : road.sources.catalog_pages) {
        // Block 1 is left out, so the test needs a pg_class of at least two blocks. The ASSERT
        // below stops it when there is no such block, since the list would then be complete.
        if (!dropped && page.relation_number == locator.pg_class_relfilenode &&
            page.database_oid == fixture && page.absolute_block_number == 1) {
            dropped = true;
            continue;
        }
        fewer.push_back(page);
    }
    ASSERT_TRUE(dropped);
    // The error text outlives a call, so it is cleared to make sure that the text compared below
    // comes from this one.
    clear_last_catalog_load_texts();
    EXPECT_FALSE(bootstrap_pg_class_locator(*cluster->task.store, fewer, fixture,
                                            locator.pg_class_relfilenode, kPgNamespace, 16,
                                            road.snapshot.get(), found, nullptr));
    // The output held the right file from the successful call above. A refusal must reset it to 0,
    // so that a caller cannot go on with a stale answer.
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(last_catalog_load_error_text(), "pg_class bootstrap relation proof is incomplete");
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Edits of the page list handed to the loads (the store unchanged): which records a load
// takes, passes over or refuses.
class DirectListEdits : public ::testing::Test {
  protected:
    // The ingest and the full run happen once for the suite, and the tests share the result. They
    // must therefore leave road as it is and edit only copies of its page list.
    static void SetUpTestSuite() {
        cluster = ingest_direct("fresh").release();
        road = new DirectRoad;
        // The run is skipped when the ingest failed. A failure is only remembered here, and each
        // test asserts on ran before it touches the shared state.
        ran = cluster->ingest_result > 0 && run_direct_road(*cluster->task.store, *road);
    }
    static void TearDownTestSuite() {
        // road was filled from the cluster's store, so it is released before the cluster.
        delete road;
        delete cluster;
    }
    // The pg_class records of database 5.
    static bool is_pg_class(const FilenodePageRecord& page) {
        // Database 5 is postgres, whose oid is fixed from PostgreSQL 15 on. at() throws when the
        // run left no locator for it, so this may be called only once ran is known to be true.
        return page.tablespace_oid == 1663 && page.database_oid == 5 &&
               page.relation_number == road->sources.locators.at(5).pg_class_relfilenode;
    }
    static IngestedCluster* cluster;
    static DirectRoad* road;
    static bool ran;
};
IngestedCluster* DirectListEdits::cluster = nullptr;
DirectRoad* DirectListEdits::road = nullptr;
bool DirectListEdits::ran = false;

// One edit of the page list together with the outcome it must have. Each edit works on its own
// copy, so the order of the entries does not matter.
struct ListEdit {
    const char* what;
    // Changes the list; answers false when it found nothing to change.
    std::function<bool(std::vector<FilenodePageRecord>&, std::uint32_t pg_class_pages)> edit;
    bool loads;
    // Compared in full, so a load that succeeds must also leave the text empty.
    const char* text;  // the refusal, when it does not load
};

TEST_F(DirectListEdits, VerifiedLoadTakesPassesOverOrRefuses) {
    ASSERT_TRUE(ran) << last_catalog_load_error_text();
    const char* kUnproven = "catalog page coverage or generation is unproven";
    const auto first_pg_class = [](std::vector<FilenodePageRecord>& pages) {
        return std::find_if(pages.begin(), pages.end(), is_pg_class);
    };
    // The returned closure captures by value, because both change and the references of this call
    // are gone by the time the table runs it. An edit that finds no pg_class record answers false
    // and fails its case.
    const auto change_first = [&](std::function<void(FilenodePageRecord&)> change) {
        return [=](std::vector<FilenodePageRecord>& pages, std::uint32_t) {
            const auto it = first_pg_class(pages);
            if (it == pages.end()) return false;
            change(*it);
            return true;
        };
    };
    // The outcomes fall into two groups. A record that claims to be a proven page of a located
    // catalog but contradicts the proof refuses the load. A record that does not belong to this
    // load's relations, or has no lease, is passed over, and the load still succeeds.
    const ListEdit edits[] = {
        {"unchanged", [](auto&, std::uint32_t) { return true; }, true, ""},
        {"a pg_class page rebuilt from WAL",
         change_first([](FilenodePageRecord& p) { p.identity_kind = "logical"; }), false,
         kUnproven},
        {"a pg_class block numbered as the page count",
         [&](std::vector<FilenodePageRecord>& pages, std::uint32_t count) {
             const auto it = first_pg_class(pages);
             if (it == pages.end()) return false;
             // Blocks are numbered from 0, so a relation of 10 pages ends at block 9, and the
             // count itself is the first number outside it.
             it->absolute_block_number = count;
             return true;
         },
         false, kUnproven},
        {"a pg_class block of unknown number",
         change_first([](FilenodePageRecord& p) { p.block_known = false; }), false, kUnproven},
        {"the same pg_class block listed twice",
         [&](std::vector<FilenodePageRecord>& pages, std::uint32_t) {
             const auto it = first_pg_class(pages);
             if (it == pages.end()) return false;
             // Inserting a vector's own element is allowed: the standard requires insert to cope
             // with a reference into the same vector.
             pages.insert(it + 1, *it);
             return true;
         },
         false, kUnproven},
        {"a pg_class page of another generation",
         change_first([](FilenodePageRecord& p) { p.source_generation += "x"; }), false, kUnproven},
        {"a pg_class page without a lease (passed over)",
         change_first([](FilenodePageRecord& p) { p.lease.reset(); }), true, ""},
        {"a pg_class page of fork 1 (passed over)",
         change_first([](FilenodePageRecord& p) { p.fork = 1; }), true, ""},
        {"a pg_class page in tablespace 1664 (passed over)",
         change_first([](FilenodePageRecord& p) { p.tablespace_oid = 1664; }), true, ""},
        {"a pg_class page of a database without a locator (passed over)",
         change_first([](FilenodePageRecord& p) { p.database_oid = 77777; }), true, ""},
        {"no page at all",
         [](auto& pages, std::uint32_t) {
             // Even an empty list loads. This step judges the records it is given, and missing
             // blocks are left to check_catalog_relation_completeness, which compares the seen set
             // with the coverage.
             pages.clear();
             return true;
         },
         true, ""},
    };
    const std::uint32_t pg_class_pages =
        road->sources.coverage.at({1663, 5, road->sources.locators.at(5).pg_class_relfilenode});
    for (const ListEdit& e : edits) {
        std::vector<FilenodePageRecord> pages = road->sources.catalog_pages;
        // An edit that changed nothing would otherwise let an expected success pass without
        // testing anything.
        ASSERT_TRUE(e.edit(pages, pg_class_pages)) << e.what;
        // All outputs are new for each edit, because a block seen in an earlier round would count
        // as a duplicate in the next.
        SeenCatalogBlockSet seen;
        PhysicalCatalogTupleMap tuples;
        VerifiedCatalogKeySets keys;
        CatalogClassIndex classes;
        CatalogAttributeRowList attributes;
        CatalogNamespaceIndex namespaces;
        clear_last_catalog_load_texts();
        EXPECT_EQ(load_verified_catalog(pages, road->sources.locators, 16, road->snapshot.get(),
                                        road->sources.coverage, seen, tuples, keys, classes,
                                        attributes, namespaces, nullptr),
                  e.loads)
            << e.what;
        EXPECT_EQ(last_catalog_load_error_text(), e.text) << e.what;
    }
}

// Unlike the verified load above, the bootstrap does not pass over a page without a lease: it
// refuses, because it needs the whole of pg_class before it can trust a single row.
TEST_F(DirectListEdits, BootstrapRefusesADuplicatedOrForeignBlockAtOnce) {
    ASSERT_TRUE(ran) << last_catalog_load_error_text();
    const std::uint32_t pg_class = road->sources.locators.at(5).pg_class_relfilenode;
    struct Case {
        const char* what;
        std::function<void(std::vector<FilenodePageRecord>&)> edit;
        const char* text;
    };
    const Case cases[] = {
        {"block 1 listed twice",
         [](std::vector<FilenodePageRecord>& pages) {
             const auto it = std::find_if(pages.begin(), pages.end(), [](const auto& p) {
                 return is_pg_class(p) && p.absolute_block_number == 1;
             });
             // The copy goes in directly before the original, so the same block number turns up
             // twice in a row.
             pages.insert(it, *it);
         },
         "pg_class bootstrap page proof is invalid or duplicated"},
        {"a block rebuilt from WAL",
         [](std::vector<FilenodePageRecord>& pages) {
             // The result of find_if is used without a test for end: the shared run succeeded, so
             // the list has pg_class records for database 5.
             std::find_if(pages.begin(), pages.end(), is_pg_class)->identity_kind = "logical";
         },
         "pg_class bootstrap page proof is invalid or duplicated"},
        {"a block without a lease",
         [](std::vector<FilenodePageRecord>& pages) {
             std::find_if(pages.begin(), pages.end(), is_pg_class)->lease.reset();
         },
         "pg_class bootstrap page proof is invalid or duplicated"},
        {"a pg_namespace oid that names nothing", nullptr,
         "pg_class bootstrap relation proof is incomplete"},
    };
    for (const Case& c : cases) {
        std::vector<FilenodePageRecord> pages = road->sources.catalog_pages;
        // The last case has no edit: its pages are the proven ones, and only the oid asked for
        // differs.
        if (c.edit) c.edit(pages);
        std::uint32_t found = 99;
        clear_last_catalog_load_texts();
        // 4294967295 is the largest oid value and has no row in pg_class. The scan can then read
        // each block correctly and still find no row to answer with.
        EXPECT_FALSE(bootstrap_pg_class_locator(*cluster->task.store, pages, 5, pg_class,
                                                c.edit ? 2615 : 4294967295u, 16,
                                                road->snapshot.get(), found, nullptr))
            << c.what;
        EXPECT_EQ(last_catalog_load_error_text(), c.text) << c.what;
    }
    // A database whose pg_class has no manifest: its binding is not proven.
    std::uint32_t found = 99;
    // The page list is complete, but no manifest exists for this relation number, so the refusal
    // concerns the coverage and not the pages.
    EXPECT_FALSE(bootstrap_pg_class_locator(*cluster->task.store, road->sources.catalog_pages, 5,
                                            4000000000u, 2615, 16, road->snapshot.get(), found,
                                            nullptr));
    // The marker 99 is gone: a refusal that comes this early clears the output as well.
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(last_catalog_load_error_text(), "pg_class bootstrap coverage is unproven");
}

// The streamed listing's summaries: one per relation fork and provenance, counting every
// record once, found by tablespace or in any tablespace.
TEST_F(DirectListEdits, RelationSummariesCountEveryRecordAndAreFoundByRelation) {
    ASSERT_TRUE(ran) << last_catalog_load_error_text();
    const CatalogPageListing& listing = road->decision.listing;
    std::int64_t records = 0;
    // The sum shows that no record is lost or counted twice in the summaries. The next comparison
    // takes the store's own full list as a second, independent count.
    for (const CatalogRelationPageSummary& s : listing.relations) records += s.page_count;
    EXPECT_EQ(records, listing.record_count);
    bool ok = false;
    EXPECT_EQ(static_cast<std::int64_t>(cluster->task.store->list_filenode_pages(ok).size()),
              listing.record_count);

    const std::uint32_t pg_class = road->sources.locators.at(5).pg_class_relfilenode;
    const std::uint32_t pg_database = road->sources.pg_database_relfilenode;
    struct Case {
        // A tablespace of 0 in the query means any tablespace, and found_tablespace then tells
        // where the relation really was.
        std::uint32_t tablespace, database, relation;
        std::int32_t fork;
        std::size_t found;
        std::uint32_t found_tablespace;
        std::int64_t pages;  // of the first found
    };
    const std::int64_t class_pages = road->sources.coverage.at({1663, 5, pg_class});
    const std::int64_t database_pages = road->sources.coverage.at({1664, 0, pg_database});
    // Each relation is looked up in its own tablespace, in any tablespace and in a wrong one. The
    // last two rows change only the fork or the database, so each part of the key is shown to
    // matter.
    const Case cases[] = {
        {1663, 5, pg_class, 0, 1, 1663, class_pages},
        {0, 5, pg_class, 0, 1, 1663, class_pages},
        {1664, 5, pg_class, 0, 0, 0, 0},
        {0, 0, pg_database, 0, 1, 1664, database_pages},
        {1664, 0, pg_database, 0, 1, 1664, database_pages},
        {1663, 0, pg_database, 0, 0, 0, 0},
        {0, 5, pg_class, 3, 0, 0, 0},
        {0, 4000000000u, pg_class, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto found = listing.find(c.tablespace, c.database, c.relation, c.fork);
        // The size is asserted first because found[0] is read below. The rows that expect nothing
        // leave the loop body right after it.
        ASSERT_EQ(found.size(), c.found) << c.tablespace << "/" << c.database << "/" << c.relation;
        if (found.empty()) continue;
        EXPECT_EQ(found[0]->tablespace_oid, c.found_tablespace);
        EXPECT_EQ(found[0]->page_count, c.pages);
        EXPECT_EQ(found[0]->source_identity, road->decision.direct_proof.source_identity);
    }
}

TEST_F(DirectListEdits, LeasesAndCoverageRefuseWhatIsNotTheProvenCopy) {
    ASSERT_TRUE(ran) << last_catalog_load_error_text();
    WorkStore& store = *cluster->task.store;
    const CatalogSnapshotProof& proof = road->decision.direct_proof;
    const std::uint32_t pg_class = road->sources.locators.at(5).pg_class_relfilenode;
    struct Case {
        const char* what;
        std::uint32_t relation;
        // A plain function pointer is enough, as none of the lambdas captures anything. Null means
        // that the records stay as proven.
        void (*change)(FilenodePageRecord&);
        const char* text;
    };
    const Case cases[] = {
        {"records as proven", pg_class, nullptr, ""},
        {"a record of another timeline", pg_class, [](FilenodePageRecord& p) { p.timeline += 1; },
         "catalog relation metadata does not match the active direct snapshot"},
        {"a record without a manifest", pg_class,
         [](FilenodePageRecord& p) { p.relation_manifest_id = 0; },
         "catalog relation metadata does not match the active direct snapshot"},
        {"a record of a manifest row nobody has", pg_class,
         [](FilenodePageRecord& p) { p.relation_manifest_id = 1LL << 40; },
         "catalog relation lease failed: "},
        {"a relation without records", 4000000000u, nullptr,
         "catalog relation has no active page refs ts=1663 db=5 rel=4000000000"},
    };
    for (const Case& c : cases) {
        std::vector<FilenodePageRecord> pages;
        for (const FilenodePageRecord& p : road->sources.catalog_pages)
            if (is_pg_class(p)) pages.push_back(p);
        // The copied records still carry the leases of the shared run. They are dropped so that a
        // lease found afterwards must come from the call under test.
        for (FilenodePageRecord& p : pages) p.lease.reset();
        // Only the last record is changed: one that does not match is enough to refuse the
        // relation, however many good ones come before it.
        if (c.change) c.change(pages.back());
        RelationLeaseCache cache;
        clear_last_catalog_load_texts();
        const bool leased =
            lease_catalog_relation_pages(store, pages, proof, 1663, 5, c.relation, cache, nullptr);
        EXPECT_EQ(leased, std::string(c.text).empty()) << c.what;
        const std::string& text = last_catalog_load_error_text();
        // Only the beginning is compared, because the lease failure goes on with a detail that the
        // table does not fix.
        EXPECT_EQ(text.substr(0, std::strlen(c.text)), c.text) << c.what;
        if (leased) {
            for (const FilenodePageRecord& p : pages) EXPECT_TRUE(p.lease) << c.what;
            // All pages of the relation share one cache entry, so the lease is taken for the
            // relation and not page by page.
            EXPECT_EQ(cache.size(), 1u) << c.what;
        }
    }

    // Coverage: a relation bound to its manifest once; a second record of it, or a relation
    // without a manifest, is refused.
    CatalogCoverageMap coverage;
    clear_last_catalog_load_texts();
    EXPECT_TRUE(record_catalog_relation_coverage(store, road->snapshot.get(), coverage, 1663, 5,
                                                 pg_class, nullptr));
    // Repeating the same binding is refused without an error text, so a caller has to look at the
    // returned value and not only at the text.
    EXPECT_FALSE(record_catalog_relation_coverage(store, road->snapshot.get(), coverage, 1663, 5,
                                                  pg_class, nullptr));
    EXPECT_EQ(last_catalog_load_error_text(), "");
    EXPECT_FALSE(record_catalog_relation_coverage(store, road->snapshot.get(), coverage, 1663, 5,
                                                  4000000000u, nullptr));
    // The prefix stops at "ok=", because what follows describes the failed lookup and is not fixed
    // here.
    const std::string prefix = "catalog relation coverage failed ts=1663 db=5 rel=4000000000 ok=";
    EXPECT_EQ(last_catalog_load_error_text().substr(0, prefix.size()), prefix);
    // Without a snapshot no binding matches its proof.
    EXPECT_FALSE(record_catalog_relation_coverage(
        store, nullptr, coverage, 1663, 5, road->sources.locators.at(5).pg_attribute_relfilenode,
        nullptr));
    // Only the first call left an entry. The refused ones, including pg_attribute without a
    // snapshot, added nothing that a later completeness check could rely on.
    EXPECT_EQ(coverage.size(), 1u);
}

}  // namespace
}  // namespace zediz::internal

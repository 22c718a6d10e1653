// What one doubtful catalog tuple or page costs a rebuild on real clusters: a dead pg_class
// version whose xmax is an updater multixact (resolved from pg_multixact; with the members
// file blanked, only its table is set aside), and a page the server never wrote appended to
// each catalog relation on both roads (read as the untouched copy reads; with one byte set it
// is damage, which the direct road still refuses). Every input is a copy, compared before and
// after.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_coverage_report.h"
#include "catalog/catalog_rebuild.h"
#include "catalog_cluster_items.h"
#include "manifest/base_fragment_ingest.h"
#include "manifest/datadir_ingest.h"
#include "support/ingest_fixtures.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

constexpr const char* kCluster = "catalog_multixact";
using Rows = std::vector<std::vector<std::string>>;

// A damaged copy of a fixture, ingested (whole, or base/ only) and rebuilt.
struct Rebuilt {
    TempDir tmp;
    fs::path pgdata;
    TaskStore task;
    std::int32_t ingested = -1;
    bool ok = false;
    std::string input_before;
    fs::path db() const { return task.folder / "task.db"; }
    std::optional<CatalogCoverageReport> coverage() const {
        return parse_catalog_coverage_report(sqlite_value(
            db(), "SELECT value FROM task_metadata WHERE key='catalog_coverage_report'"));
    }
};

// `fragment_of` names a database: only its base/<oid> folder is copied and ingested (the
// fragment road).
std::unique_ptr<Rebuilt> rebuild(const std::string& cluster, const std::string& fragment_of,
                                 const std::function<void(const fs::path&)>& damage = {}) {
    auto r = std::make_unique<Rebuilt>();
    r->pgdata = r->tmp.path() / "pgdata";
    if (fragment_of.empty())
        copy_tree(pg16_data(cluster), r->pgdata);
    else
        copy_tree(pg16_data(cluster) / "base" / fragment_of, r->pgdata / "base" / fragment_of);
    if (damage) damage(r->pgdata);
    r->input_before = tree_snapshot(r->pgdata);
    r->task = open_task_store(r->tmp.path());
    r->ingested = fragment_of.empty()
                      ? load_base_global_into_db(*r->task.store, {r->pgdata.string()}, {}, {})
                      : load_base_fragments_into_db(
                            *r->task.store, {(r->pgdata / "base" / fragment_of).string()}, {}, {});
    EXPECT_GT(r->ingested, 0);
    clear_last_catalog_load_texts();
    r->ok = build_catalog_from_scan(*r->task.store, 16, {});
    EXPECT_EQ(tree_snapshot(r->pgdata), r->input_before) << "the input was written";
    return r;
}

std::string oid_of(const std::string& cluster, const std::string& database,
                   const std::string& relname) {
    for (const TsvRow& d : read_tsv(oracle_dir(cluster) / "databases.tsv")) {
        if (*d[1] != database) continue;
        for (const TsvRow& r : read_tsv(oracle_dir(cluster) / *d[0] / "relations.tsv"))
            if (*r[2] == relname && *r[1] != "pg_catalog") return *r[0];
    }
    ADD_FAILURE() << "no relation " << relname;
    return {};
}

std::string database_oid(const std::string& cluster, const std::string& name) {
    for (const TsvRow& d : read_tsv(oracle_dir(cluster) / "databases.tsv"))
        if (*d[1] == name) return *d[0];
    ADD_FAILURE() << "no database " << name;
    return {};
}

// The server's user tables and their columns (db, oid, relname, relnatts / db, attrelid,
// attnum, attname, atttypid), from its catalog oracles.
Rows server_tables(const std::string& cluster) {
    Rows out;
    for (const TsvRow& d : read_tsv(oracle_dir(cluster) / "databases.tsv"))
        for (const auto& [ctid, c] :
             rows_by_ctid(oracle_dir(cluster) / *d[0] / "catalog_class.tsv"))
            if (std::stoul(c[0]) >= 16384 && c[16] == "r")
                out.push_back({*d[0], c[0], c[1], c[17]});
    std::sort(out.begin(), out.end());
    return out;
}

Rows server_columns(const std::string& cluster) {
    Rows out;
    std::set<std::pair<std::string, std::string>> tables;
    for (const auto& t : server_tables(cluster)) tables.emplace(t[0], t[1]);
    for (const TsvRow& d : read_tsv(oracle_dir(cluster) / "databases.tsv"))
        for (const auto& [ctid, a] :
             rows_by_ctid(oracle_dir(cluster) / *d[0] / "catalog_attribute.tsv"))
            if (tables.count({*d[0], a[0]}) != 0 && std::stoi(a[4]) > 0)
                out.push_back({*d[0], a[0], a[4], a[1], a[2]});
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
        return std::tie(x[0], x[1]) < std::tie(y[0], y[1]) ||
               (std::tie(x[0], x[1]) == std::tie(y[0], y[1]) && std::stoi(x[2]) < std::stoi(y[2]));
    });
    return out;
}

// The old version of mt's pg_class row as stored, checked with pageinspect: an updater
// multixact (no lock-only bit) of a key-share locker and a no-key updater, whose ctid leads to
// the version the updater made.
TEST(CatalogMultixact, TheFixtureHoldsAnUpdaterMultixactOnPgClass) {
    bool found = false;
    for (const TsvRow& v : read_tsv(oracle_dir(kCluster) / "mt_versions.tsv")) {
        const int infomask = std::stoi(*v[4]);
        if ((infomask & 0x1000) == 0) continue;
        found = true;
        EXPECT_EQ(infomask & 0x0080, 0) << "lock only";
        ASSERT_TRUE(v[6].has_value());
        EXPECT_NE(v[6]->find(":keysh"), std::string::npos) << *v[6];
        EXPECT_NE(v[6]->find(":nokeyupd"), std::string::npos) << *v[6];
    }
    EXPECT_TRUE(found);
}

TEST(CatalogMultixact, ResolvedUpdaterRebuildsTheServersCatalog) {
    const auto r = rebuild(kCluster, "");
    ASSERT_TRUE(r->ok) << last_catalog_load_error_text();
    EXPECT_EQ(
        sqlite_rows(r->db(), "SELECT db_oid,oid,relname,relnatts FROM cat_class ORDER BY 1,2"),
        server_tables(kCluster));
    EXPECT_EQ(sqlite_rows(r->db(),
                          "SELECT db_oid,attrelid,attnum,attname,atttypid FROM cat_attribute "
                          "ORDER BY db_oid,attrelid,attnum"),
              server_columns(kCluster));
    EXPECT_EQ(sqlite_rows(r->db(),
                          "SELECT state,reason,visibility_kind FROM table_recovery_availability "
                          "GROUP BY 1,2,3"),
              (Rows{{"recoverable", "clean_mvcc", "clean_mvcc"}}));
    EXPECT_EQ(sqlite_value(r->db(), "SELECT count(*) FROM table_recovery_availability"), "3");
    const auto coverage = r->coverage();
    ASSERT_TRUE(coverage);
    EXPECT_EQ(coverage->road, "direct");
    EXPECT_EQ(coverage->direct_refused, "");
    EXPECT_TRUE(coverage->complete());
    EXPECT_EQ(
        sqlite_value(r->db(), "SELECT value FROM task_metadata WHERE key='recovery_readiness'"),
        "ready");
}

TEST(CatalogMultixact, UnresolvableUpdaterSetsAsideOnlyItsTable) {
    // The members file blanked (size kept): the multixact names no updater any more.
    const auto r = rebuild(kCluster, "", [](const fs::path& data) {
        const fs::path members = data / "pg_multixact" / "members" / "0000";
        write_file(members, std::string(fs::file_size(members), '\0'));
    });
    ASSERT_TRUE(r->ok) << last_catalog_load_error_text();
    const std::string db = database_oid(kCluster, "fixture");
    const std::string mt = oid_of(kCluster, "fixture", "mt");
    const std::string detail =
        "catalog_row_visibility_unproven detail=multixact_updater_unresolved";
    EXPECT_EQ(
        sqlite_rows(r->db(),
                    "SELECT a.db_oid,a.rel_oid,c.relname,a.state,a.reason FROM "
                    "table_recovery_availability a JOIN cat_class c ON c.db_oid=a.db_oid AND "
                    "c.oid=a.rel_oid ORDER BY 1,2"),
        (Rows{
            {db, oid_of(kCluster, "fixture", "other_t"), "other_t", "recoverable", "clean_mvcc"},
            {db, mt, "mt", "quarantined", "db=" + db + " rel=" + mt + " name=mt reason=" + detail},
            {database_oid(kCluster, "second"), oid_of(kCluster, "second", "second_t"), "second_t",
             "recoverable", "clean_mvcc"}}));
    const auto coverage = r->coverage();
    ASSERT_TRUE(coverage);
    EXPECT_FALSE(coverage->complete());
    ASSERT_EQ(coverage->gaps.size(), 1u);
    EXPECT_EQ(coverage->gaps[0].database_oid, std::stoul(db));
    EXPECT_EQ(coverage->gaps[0].database_name, "fixture");
    EXPECT_EQ(coverage->gaps[0].relation_oid, std::stoul(mt));
    EXPECT_EQ(coverage->gaps[0].relation_name, "mt");
    EXPECT_EQ(coverage->gaps[0].reason, detail);
    EXPECT_EQ(
        sqlite_value(r->db(), "SELECT value FROM task_metadata WHERE key='recovery_readiness'"),
        "partial_ready");
}

// The published catalog without provenance (paths differ between copies).
std::string published_catalog(const fs::path& db) {
    std::string out;
    for (const char* sql :
         {"SELECT * FROM cat_database ORDER BY oid", "SELECT * FROM cat_namespace ORDER BY 1,2",
          "SELECT * FROM cat_class ORDER BY 1,2", "SELECT * FROM cat_attribute ORDER BY 1,2,3",
          "SELECT db_oid,rel_oid,state,reason FROM table_recovery_availability ORDER BY 1,2"})
        for (const auto& row : sqlite_rows(db, sql)) {
            for (const std::string& field : row) out += field + "|";
            out += "\n";
        }
    return out;
}

// PostgreSQL extends a relation by a page of zeros and reads such a page as empty; appended to
// a catalog relation it holds no tuple and changes nothing the rebuild publishes.
TEST(CatalogZeroPages, AnAppendedZeroPageChangesNothingOnEitherRoad) {
    const std::string db = database_oid(kCluster, "fixture");
    const auto paths = relation_paths(kCluster, std::stoul(db));
    // The direct road reads the whole data folder, the fragment road database fixture only.
    std::map<std::string, std::string> untouched;
    for (const std::string& road : {std::string(), db}) {
        const auto r = rebuild(kCluster, road);
        ASSERT_TRUE(r->ok) << last_catalog_load_error_text();
        untouched[road] = published_catalog(r->db());
    }
    for (const auto& [catalog, oid] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"pg_class", 1259}, {"pg_attribute", 1249}, {"pg_namespace", 2615}}) {
        for (const std::string& road : {std::string(), db}) {
            SCOPED_TRACE(catalog + (road.empty() ? " direct" : " fragment"));
            const std::string file = paths.at(oid);
            const auto r = rebuild(kCluster, road, [&](const fs::path& data) {
                write_file(data / file, read_file(data / file) + std::string(8192, '\0'));
            });
            ASSERT_TRUE(r->ok) << last_catalog_load_error_text();
            EXPECT_EQ(published_catalog(r->db()), untouched[road]);
        }
    }
}

// Only a page of zeros throughout is passed over: one stray byte in it makes it a damaged
// page, and the direct road still refuses a damaged catalog page rather than guess around it.
TEST(CatalogZeroPages, OneNonZeroByteMakesItADamagedPageThatEndsTheDirectRebuild) {
    const auto paths = relation_paths(kCluster, std::stoul(database_oid(kCluster, "fixture")));
    // pg_class is read first, to find the others; pg_attribute stands for the rest.
    for (const auto& [catalog, oid] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"pg_class", 1259}, {"pg_attribute", 1249}}) {
        SCOPED_TRACE(catalog);
        const std::string file = paths.at(oid);
        const auto r = rebuild(kCluster, "", [&](const fs::path& data) {
            std::string page(8192, '\0');
            page[4000] = '\x01';
            write_file(data / file, read_file(data / file) + page);
        });
        EXPECT_FALSE(r->ok);
        EXPECT_NE(last_catalog_load_error_text().find("cannot be read or validated"),
                  std::string::npos)
            << last_catalog_load_error_text();
        EXPECT_FALSE(r->coverage()) << "no report without a published catalog";
    }
}

}  // namespace
}  // namespace zediz::internal

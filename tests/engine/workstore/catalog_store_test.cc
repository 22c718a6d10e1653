// Catalog tables store: row writers, replacement of the internal relation records and the
// resolution of mapped catalog relations through a relation map.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "recovery/toast_collect.h"
#include "recovery/toast_relation.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

// Checks what a work store writes to its catalog tables and which mapped catalogs it resolves.
// Writes go through the store's own connection, while query() reads the same database file from
// outside it and so sees only committed rows. The derived fixtures build on this one: one feeds
// spoiled rows to the replacement, the other adds a sealed generation with relation maps. Both
// need the tables that opening the store creates.
class CatalogStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.open()); }
    std::string query(const std::string& sql) const {
        return sqlite_cli((dir_ / "task.db").string(), sql);
    }

    // Declared before store_, whose path is built from it; members are destroyed in reverse, so
    // the store goes before its folder.
    TempDir dir_;
    WorkStore store_{(dir_ / "task.db").string()};
};

// A row the store accepts. Only oid and relfilenode depend on the argument, so rows made here
// agree on proof, generation and target_lsn and can be passed together as one catalog state; the
// refusal tests start from this and spoil one thing.
RelationInternalRow internal_row(uint32_t oid) {
    RelationInternalRow row;
    row.proof_kind = "direct_file";
    row.source_identity = "direct:/pg#1";
    row.source_generation = "ZeDIZ.direct.1.0";
    row.materialization_generation = "ZeDIZ.direct.1.0";
    row.target_lsn = 100;
    row.database_oid = 5;
    row.oid = oid;
    row.relnamespace = 2200;
    row.effective_tablespace_oid = 1663;
    row.relfilenode = oid;
    row.relkind = 'r';
    row.proof_verified = true;
    return row;
}

TEST_F(CatalogStore, ReplaceRelationInternalsWritesOneCatalogState) {
    ASSERT_TRUE(store_.replace_relation_internals({internal_row(1259), internal_row(16384)}));
    EXPECT_EQ(query("SELECT oid,relkind,proof_verified FROM cat_relation_internal ORDER BY oid;"),
              "1259|r|1\n16384|r|1\n");
    // An empty list is a valid replacement: it succeeds and clears the table, rather than being
    // taken as nothing to do.
    ASSERT_TRUE(store_.replace_relation_internals({}));
    EXPECT_EQ(query("SELECT count(*) FROM cat_relation_internal;"), "0\n");
}

// A TOAST resolution kept from the old records must not outlive them: the next value of a
// table would otherwise be collected from the TOAST relation the old catalog named.
TEST_F(CatalogStore, ReplacingRelationInternalsForgetsKeptToastResolutions) {
    ASSERT_TRUE(store_.replace_relation_internals({internal_row(1259)}));
    auto lineage = std::make_shared<ToastRelationLineage>();
    lineage->resolved = true;
    keep_toast_resolution(store_.token(), "catalog-store-test", lineage);
    // Proves the resolution was kept under this token and key, so the nullptr after the
    // replacement can only mean that it was dropped.
    ASSERT_NE(kept_toast_resolution(store_.token(), "catalog-store-test"), nullptr);
    ASSERT_TRUE(store_.replace_relation_internals({internal_row(16384)}));
    EXPECT_EQ(kept_toast_resolution(store_.token(), "catalog-store-test"), nullptr);
}

struct RefusedInternals {
    const char* name;
    // Edits the valid rows in place. The captureless lambdas of the case list convert to this
    // plain function pointer.
    void (*spoil)(std::vector<RelationInternalRow>&);
};

class RefusedRelationInternals : public CatalogStore,
                                 public ::testing::WithParamInterface<RefusedInternals> {};

// The store is given one good record first, so that a refused replacement has something to
// destroy. The table is compared whole before and after, and autocommit being back at 1 shows that
// the transaction the store opened for itself was also ended.
TEST_P(RefusedRelationInternals, OwnTransactionLeavesStoredRecordsUnchanged) {
    ASSERT_TRUE(store_.replace_relation_internals({internal_row(1259)}));
    const std::string before = query("SELECT * FROM cat_relation_internal;");
    // Two rows, because some cases are only wrong in how one row disagrees with the other.
    std::vector<RelationInternalRow> rows = {internal_row(16384), internal_row(16390)};
    GetParam().spoil(rows);
    EXPECT_FALSE(store_.replace_relation_internals(rows));
    EXPECT_EQ(query("SELECT * FROM cat_relation_internal;"), before);
    EXPECT_EQ(sqlite3_get_autocommit(store_.connection()), 1);
}

// Cases that touch only r[1] either break agreement between the rows, such as target_lsn 100
// against 101, or put a forbidden zero in one row. Cases that set both rows alike keep them in
// agreement, so the refusal has to come from the value itself. In duplicate_key both rows carry
// oid 16384 while their relfilenodes still differ (16384 and 16390), so the repeated oid alone is
// enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRelationInternals,
    ::testing::Values(
        RefusedInternals{"different_target_lsn", [](auto& r) { r[1].target_lsn = 101; }},
        RefusedInternals{"different_generation", [](auto& r) { r[1].source_generation = "x"; }},
        RefusedInternals{"different_proof_flag", [](auto& r) { r[1].proof_verified = false; }},
        RefusedInternals{"negative_target_lsn",
                         [](auto& r) { r[0].target_lsn = r[1].target_lsn = -1; }},
        RefusedInternals{"unknown_proof_kind",
                         [](auto& r) { r[0].proof_kind = r[1].proof_kind = "direct"; }},
        RefusedInternals{"relfilenode_zero", [](auto& r) { r[1].relfilenode = 0; }},
        RefusedInternals{"oid_zero", [](auto& r) { r[1].oid = 0; }},
        RefusedInternals{"relkind_zero", [](auto& r) { r[1].relkind = '\0'; }},
        RefusedInternals{"tablespace_zero", [](auto& r) { r[1].effective_tablespace_oid = 0; }},
        RefusedInternals{"proven_without_generation",
                         [](auto& r) {
                             // Cleared in both rows so that they still agree; what is left is
                             // proof_verified being true with no generation behind it.
                             for (auto& row : r) row.materialization_generation.clear();
                         }},
        RefusedInternals{"duplicate_key", [](auto& r) { r[1].oid = r[0].oid; }}),
    [](const auto& info) { return std::string(info.param.name); });

// When the caller already has a transaction open, the store neither commits nor rolls it back on
// failure. The deletion of the old records therefore stays pending, and the caller must roll back
// to get them again.
TEST_F(CatalogStore, InsideCallersTransactionFailureLeavesDeleteForCallerToUndo) {
    ASSERT_TRUE(store_.replace_relation_internals({internal_row(1259)}));
    ASSERT_TRUE(exec_sql(store_.connection(), "BEGIN IMMEDIATE;"));
    std::vector<RelationInternalRow> rows = {internal_row(16384)};
    rows[0].relfilenode = 0;
    EXPECT_FALSE(store_.replace_relation_internals(rows));
    EXPECT_EQ(sqlite3_get_autocommit(store_.connection()), 0);  // still the caller's
    // Counted on the store's own connection: the deletion is uncommitted, so a reader outside it
    // would still see the old row.
    StatementGuard count;
    ASSERT_TRUE(count.prepare(store_.connection(), "SELECT count(*) FROM cat_relation_internal"));
    ASSERT_EQ(sqlite3_step(count.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(count.get(), 0), 0);
    // Ends the read before the rollback, instead of leaving it to the guard's destructor at the
    // end of the test.
    count.finalize_statement();
    ASSERT_TRUE(exec_sql(store_.connection(), "ROLLBACK;"));
    // The rollback brings back relation 1259, and nothing of 16384 was stored.
    EXPECT_EQ(query("SELECT oid FROM cat_relation_internal;"), "1259\n");
}

TEST_F(CatalogStore, AttributeCodesAndNamespaceUpsert) {
    CatAttributeRow attribute;
    attribute.db_oid = 5;
    attribute.attrelid = 16384;
    attribute.attname = "a";
    attribute.atttypid = 701;
    attribute.attnum = 1;
    attribute.attlen = 8;
    attribute.atttypmod = -1;
    attribute.attalign = 'd';
    attribute.attstorage = 'p';
    attribute.attbyval = true;
    // The largest 32-bit value must be stored as 4294967295 and not wrap to -1, while atttypmod,
    // which is signed, must stay -1.
    attribute.attcollation = 4294967295u;
    ASSERT_TRUE(store_.upsert_cat_attribute(attribute));
    // quote() prints '' for empty text and NULL for a null, so this shows that an unset
    // attcompression is stored as empty text.
    EXPECT_EQ(query("SELECT attalign,attstorage,quote(attcompression),attbyval,atttypmod,"
                    "attcollation FROM cat_attribute;"),
              "d|p|''|1|-1|4294967295\n");

    ASSERT_TRUE(store_.upsert_cat_namespace(5, 2200, "public", false));
    // Same database and oid as the line above: the second call updates the name and the proof flag
    // of the one row instead of adding another.
    ASSERT_TRUE(store_.upsert_cat_namespace(5, 2200, "renamed", true));
    EXPECT_EQ(query("SELECT db_oid,oid,nspname,proof_verified FROM cat_namespace;"),
              "5|2200|renamed|1\n");

    ASSERT_TRUE(store_.upsert_cat_database(5, "postgres", true, "pg_database", 6, true));
    ASSERT_TRUE(store_.upsert_cat_class(5, 16384, 2200, "t", 16384, 3, true, true, ""));
    EXPECT_EQ(query("SELECT datname,encoding FROM cat_database;"), "postgres|6\n");
    EXPECT_EQ(query("SELECT relname,relnatts FROM cat_class;"), "t|3\n");

    // A value the table refuses is reported, not dropped silently.
    EXPECT_FALSE(store_.upsert_cat_database(6, "x", true, "guessed", -1, false));
    EXPECT_EQ(query("SELECT count(*) FROM cat_database;"), "1\n");
}

// This store is never opened. Each writer must answer false, including the empty replacement,
// which succeeds on an open store.
TEST(CatalogStoreClosed, RowWritersReportFailure) {
    WorkStore store("");
    EXPECT_FALSE(store.upsert_cat_database(1, "x", true, "pg_database", 6, true));
    EXPECT_FALSE(store.upsert_cat_namespace(1, 2, "x", true));
    EXPECT_FALSE(store.upsert_cat_class(1, 2, 3, "x", 4, 1, true, true, ""));
    EXPECT_FALSE(store.upsert_cat_attribute(CatAttributeRow{}));
    EXPECT_FALSE(store.replace_relation_internals({}));
}

// One active, complete, enumerated generation whose relation maps name catalogs.
class MappedCatalog : public CatalogStore {
protected:
    void SetUp() override {
        // Must come first: it opens the store and so creates the tables filled below.
        CatalogStore::SetUp();
        // The generation goes in as 'collecting' and is sealed by the last statement, because rows
        // of a sealed generation can no longer be changed. In database 5 the map names 1259 once
        // (16001) but 1249 twice (16002 and 16003), which gives the tests an ambiguous entry.
        ASSERT_EQ(query(
                      "INSERT INTO relation_manifest_generation VALUES('S','G','','','',7,1,"
                      "202307071,1,1,8192,16777216,'cluster_complete',8192,131072,'collecting',0,0);"
                      "INSERT INTO direct_relmap_file VALUES('S','G',1664,0,'global/pg_filenode.map',"
                      "2,0,1),('S','G',1663,5,'base/5/pg_filenode.map',3,0,1);"
                      "INSERT INTO catalog_relation_locator VALUES('S','G',1664,0,0,1262,1262),"
                      "('S','G',1664,0,1,1260,1260),('S','G',1663,5,0,1259,16001),"
                      "('S','G',1663,5,1,1249,16002),('S','G',1663,5,2,1249,16003);"
                      "UPDATE relation_manifest_generation SET state='complete',"
                      "enumeration_complete=1,active=1;"),
                  "");
    }
};

struct MappedCase {
    const char* name;
    uint32_t tablespace;
    uint32_t database;
    uint32_t catalog;
    const char* identity;
    const char* generation;
    bool resolved;
    uint32_t filenode;
};

class MappedCatalogCases : public MappedCatalog, public ::testing::WithParamInterface<MappedCase> {};

TEST_P(MappedCatalogCases, ResolvesOnlyFromOneProvenMapEntry) {
    const MappedCase& c = GetParam();
    // Starts at a value no case expects, so a refusal must actively set the result to 0 and not
    // just leave it alone.
    uint32_t filenode = 99;
    EXPECT_EQ(store_.resolve_mapped_catalog_filenode(c.tablespace, c.database, c.catalog,
                                                     c.identity, c.generation, filenode),
              c.resolved);
    EXPECT_EQ(filenode, c.filenode);
}

// Tablespace 1664 goes with database 0, and 1663 with a real database; mixing them is refused.
// (1663, 5, 1259) has one locator and gives 16001. (1663, 5, 1249) has two, and neither is picked.
INSTANTIATE_TEST_SUITE_P(
    Cases, MappedCatalogCases,
    ::testing::Values(MappedCase{"database_map", 1663, 5, 1259, "S", "G", true, 16001},
                      MappedCase{"shared_map", 1664, 0, 1262, "S", "G", true, 1262},
                      MappedCase{"named_twice", 1663, 5, 1249, "S", "G", false, 0},
                      MappedCase{"not_in_map", 1663, 5, 2619, "S", "G", false, 0},
                      MappedCase{"shared_with_database", 1664, 5, 1262, "S", "G", false, 0},
                      MappedCase{"database_map_database_zero", 1663, 0, 1259, "S", "G", false, 0},
                      MappedCase{"other_tablespace", 1700, 5, 1259, "S", "G", false, 0},
                      MappedCase{"catalog_zero", 1663, 5, 0, "S", "G", false, 0},
                      MappedCase{"empty_identity", 1663, 5, 1259, "", "G", false, 0},
                      MappedCase{"other_generation", 1663, 5, 1259, "S", "H", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MappedCatalog, UnparsedMapOrInactiveGenerationIsNotTrusted) {
    uint32_t filenode = 0;
    // Rows of a sealed generation are immutable; retire it through its row instead.
    ASSERT_EQ(query("UPDATE relation_manifest_generation SET active=0;"), "");
    // The database_map case resolves this very lookup to 16001, so clearing active is the only
    // reason for the refusal.
    EXPECT_FALSE(store_.resolve_mapped_catalog_filenode(1663, 5, 1259, "S", "G", filenode));
    EXPECT_EQ(filenode, 0u);
}

}  // namespace
}  // namespace zediz::internal

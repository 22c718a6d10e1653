// Edge cases of the catalog tree on a task store written by hand, the display filter, the
// name rule, table ids, and a task.db edited with the sqlite3 CLI.

#include <gtest/gtest.h>

#include <random>

#include "catalog/catalog_tree.h"
#include "catalog/table_id.h"
#include "support/ingest_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "support/test_support.h"
#include "workstore/sql_helpers.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Writes one cat_class row and then `columns` cat_attribute rows numbered from 1. natts is the
// number the class row promises and columns the number really stored, so 3 and 2 make a table that
// lacks its third column. A failed ASSERT_TRUE leaves only this helper: the test is marked failed,
// but the caller goes on.
void add_table(WorkStore& s, std::uint32_t db, std::uint32_t oid, const std::string& name,
               int natts, int columns, bool complete = true) {
    ASSERT_TRUE(s.upsert_cat_class(db, oid, 2200, name, oid, natts, true, complete, ""));
    for (int i = 1; i <= columns; ++i) {
        CatAttributeRow a;
        a.db_oid = db;
        a.attrelid = oid;
        a.attname = "c" + std::to_string(i);
        // Type 23 is int4, and the length, alignment, storage and by-value flag below are its true
        // ones, so a column from here contradicts nothing about its type.
        a.atttypid = 23;
        a.attnum = i;
        a.attlen = 4;
        a.atttypmod = -1;
        a.attalign = 'i';
        a.attstorage = 'p';
        a.attbyval = true;
        a.metadata_verified = true;
        ASSERT_TRUE(s.upsert_cat_attribute(a));
    }
}

// Matches on the oids inside the table descriptor, not on the entry around it. The pointer leads
// into the tree, so it dies with the vector; null means that the table was left out.
const TableDescriptor* find(const std::vector<CatalogDatabaseEntry>& tree, std::uint32_t db,
                            std::uint32_t oid) {
    for (const auto& e : tree)
        for (const auto& t : e.tables)
            if (t.database_oid == db && t.rel_oid == oid) return &t;
    return nullptr;
}

// Keeps the tree's order, so comparing the result with a list checks the sorting as well as the
// names.
std::vector<std::string> display_names(const std::vector<CatalogDatabaseEntry>& tree) {
    std::vector<std::string> out;
    for (const auto& e : tree) out.push_back(e.display_name);
    return out;
}

TEST(CatalogTreeEdgeCases, HandWrittenStore) {
    TempDir tmp;
    TaskStore task = open_task_store(tmp.path());
    WorkStore& s = *task.store;
    // An unnamed database falls back to "Database 5". Database 11 below does have the name
    // template1, but with the flag false, so it must appear as "Database 11" and not as a second
    // template1.
    ASSERT_TRUE(s.upsert_cat_database(5, "", false, "unknown", -1, false));
    ASSERT_TRUE(s.upsert_cat_database(7, "alpha", true, "pg_database", 6, true));
    ASSERT_TRUE(s.upsert_cat_database(9, "zeta", true, "pg_database", 6, true));
    ASSERT_TRUE(s.upsert_cat_database(1, "template1", true, "pg_database", 6, true));
    ASSERT_TRUE(s.upsert_cat_database(4, "template0", true, "pg_database", 6, true));
    ASSERT_TRUE(s.upsert_cat_database(11, "template1", false, "unknown", -1, false));
    ASSERT_TRUE(s.upsert_cat_namespace(7, 2200, "public", true));
    add_table(s, 5, 16384, "t5", 1, 1);
    // PostgreSQL gives user objects oids from 16384 up. 16383 is the last one below that and must
    // not come out of the loader, while 16384 must.
    add_table(s, 7, 16383, "below_user_oids", 1, 1);
    add_table(s, 7, 16384, "first_user_oid", 1, 1);
    add_table(s, 7, 16390, "two_identities", 1, 1);
    // Three columns promised, two stored: the descriptor must come out incomplete but keep the two
    // columns that exist.
    add_table(s, 7, 16391, "promises_three", 3, 2, false);
    add_table(s, 7, 16392, "orders_pkey_backup", 1, 1);
    add_table(s, 7, 16393, "MY_TABLE", 1, 1);
    // Zero promised and zero stored agree, so a table without columns can still be complete.
    add_table(s, 7, 16394, "empty_but_complete", 0, 0);
    add_table(s, 9, 16400, "z", 1, 1);
    add_table(s, 1, 16500, "made_in_template1", 1, 1);
    add_table(s, 11, 16600, "unknown_template1_name", 1, 1);
    sqlite3* db = s.connection();
    // Two identity rows for one table: neither is taken.
    for (const char* lsn : {"0", "100"}) {
        // The two rows differ in a single value and both belong to table 16390, so nothing singles
        // one out. The checks on `two` then expect the same defaults as for a table with no
        // identity at all.
        ASSERT_TRUE(
            exec_sql(db, std::string("INSERT INTO cat_relation_internal VALUES('direct_file',"
                                     "'src','gen','gen',") +
                             lsn + ",7,16390,2200,0,1663,16390,0,'r',1)"));
    }
    // Only table 16384 gets such a row. Its state, reason, proof kind and the page counts 4 and 3
    // must reach the descriptor unchanged.
    ASSERT_TRUE(exec_sql(db,
                         "INSERT INTO table_recovery_availability VALUES(7,16384,'degraded',"
                         "'pages_missing','verified_direct','clean_mvcc','s','g','g',1663,16384,"
                         "4,3,1,1)"));

    const auto tree = load_catalog_tree(s);
    // One entry for each stored database, even number 4, which has no table. In the loader's order
    // "Database 5" stands before "Database 11", so the unnamed ones are not sorted by their label
    // as text.
    ASSERT_EQ(tree.size(), 6u);
    // Loader order: known names first, then by name and oid.
    EXPECT_EQ(display_names(tree), (std::vector<std::string>{"alpha", "template0", "template1",
                                                             "zeta", "Database 5", "Database 11"}));
    EXPECT_EQ(find(tree, 7, 16383), nullptr);
    const TableDescriptor* first = find(tree, 7, 16384);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->table_id, "db_7__rel_16384");
    EXPECT_EQ(first->schema_name, "public");
    EXPECT_TRUE(first->schema_metadata_proven);
    EXPECT_EQ(first->recovery_state, "degraded");
    EXPECT_EQ(first->recovery_reason, "pages_missing");
    EXPECT_EQ(first->proof_kind, "verified_direct");
    EXPECT_EQ(first->expected_pages, 4);
    EXPECT_EQ(first->bound_pages, 3);
    EXPECT_TRUE(first->descriptor_complete);
    const TableDescriptor* two = find(tree, 7, 16390);
    ASSERT_NE(two, nullptr);
    // With no identity taken the descriptor falls back to empty, "unknown" and "unverified", yet
    // the table itself stays in the tree.
    EXPECT_TRUE(two->source_identity.empty());
    EXPECT_EQ(two->byte_order, "unknown");
    EXPECT_EQ(two->proof_kind, "unverified");
    EXPECT_FALSE(two->direct_proof);
    const TableDescriptor* three = find(tree, 7, 16391);
    ASSERT_NE(three, nullptr);
    EXPECT_FALSE(three->descriptor_complete);
    EXPECT_EQ(three->columns.size(), 2u);
    const TableDescriptor* empty = find(tree, 7, 16394);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->descriptor_complete);

    // Here the labels are compared as text: "Database 11" comes before "Database 5" because '1' is
    // less than '5', and both come before "alpha" because capitals sort before small letters.
    const auto shown = filter_catalog_tree_for_display(tree);
    // Display order by name and oid; template1 (known or not) keeps its tables; template0 and
    // databases without tables go; unproven tables with system-looking names stay.
    EXPECT_EQ(display_names(shown), (std::vector<std::string>{"Database 11", "Database 5", "alpha",
                                                              "template1", "zeta"}));
    // looks_like_system_table_name says yes to both this table's name and MY_TABLE, so these two
    // lines show that the name alone does not hide a table.
    EXPECT_NE(find(shown, 7, 16392), nullptr);
    EXPECT_NE(find(shown, 7, 16393), nullptr);
    EXPECT_NE(find(shown, 1, 16500), nullptr);
    EXPECT_EQ(tree.size(), 6u) << "the input is unchanged";

    // The filter drops a table that is neither complete nor has columns.
    std::vector<CatalogDatabaseEntry> built(1);
    built[0].datname = built[0].display_name = "x";
    // Neither table has columns and only the second is marked complete. One survivor shows that
    // completeness is enough to stay, and the last check shows that the right one stayed.
    built[0].tables.resize(2);
    built[0].tables[1].descriptor_complete = true;
    const auto filtered = filter_catalog_tree_for_display(built);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].tables.size(), 1u);
    EXPECT_TRUE(filtered[0].tables[0].descriptor_complete);
}

TEST(CatalogTreeEdgeCases, ClosedStoreAndFailedStatementGiveNothing) {
    WorkStore closed("");
    EXPECT_TRUE(load_catalog_tree(closed).empty());
    TempDir tmp;
    TaskStore task = open_task_store(tmp.path());
    ASSERT_TRUE(task.store->upsert_cat_database(7, "alpha", true, "pg_database", 6, true));
    add_table(*task.store, 7, 16384, "t", 1, 1);
    // Proves that the store loads before the rename, so the empty result afterwards can only come
    // from the missing table.
    ASSERT_EQ(load_catalog_tree(*task.store).size(), 1u);
    // The databases and classes can still be read, but a failed column query must empty the whole
    // tree instead of giving tables that seem to have no columns.
    ASSERT_TRUE(exec_sql(task.store->connection(), "ALTER TABLE cat_attribute RENAME TO gone"));
    EXPECT_TRUE(load_catalog_tree(*task.store).empty());
}

// Nearly every edit spoils a different table, so a single load shows each effect by itself. SQLite
// can hold text or a huge number in a column declared as integer, so the loader has to check each
// value it reads.
TEST(CatalogTreeEdgeCases, EditedTaskDbGivesDefaultsOrDropsNeverACrash) {
    TempDir tmp;
    TaskStore task = open_task_store(tmp.path());
    WorkStore& s = *task.store;
    ASSERT_TRUE(s.upsert_cat_database(7, "alpha", true, "pg_database", 6, true));
    for (std::uint32_t oid = 16384; oid < 16392; ++oid)
        add_table(s, 7, oid, "t" + std::to_string(oid), 2, 2);
    const auto db = task.folder / "task.db";
    const std::string edits =
        "PRAGMA ignore_check_constraints=ON;"
        "UPDATE cat_database SET encoding='utf8',encoding_proven='yes';"
        "UPDATE cat_class SET oid=99999999999 WHERE oid=16384;"
        "UPDATE cat_class SET relnatts='two' WHERE oid=16385;"
        "UPDATE cat_class SET relname=NULL,relnamespace='x',relfilenode=-5 WHERE oid=16386;"
        "UPDATE cat_attribute SET atttypid='abc' WHERE attrelid=16387 AND attnum=1;"
        "UPDATE cat_attribute SET attnum=1e20 WHERE attrelid=16388 AND attnum=2;"
        "UPDATE cat_attribute SET attlen=4294967296,attalign='long' WHERE attrelid=16389;"
        "UPDATE cat_attribute SET attname=NULL,metadata_verified=7 WHERE attrelid=16390;"
        "INSERT INTO cat_class(db_oid,oid,relname) VALUES(7,'text oid','y');"
        "INSERT INTO cat_class(db_oid,oid,relname,relnatts) VALUES(7,-1,'negative',1);"
        "INSERT INTO cat_attribute(db_oid,attrelid,attnum,attname) VALUES(7,16391,3,NULL);";
    EXPECT_EQ(sqlite_exec(db, edits), "");
    // The store was opened before the edits and reads them here through its own connection.
    const auto tree = load_catalog_tree(s);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].encoding, -1);
    EXPECT_FALSE(tree[0].encoding_proven);
    // 99999999999 is more than 4294967295, the largest 32-bit oid, so the row is dropped rather
    // than cut down to some other table's number.
    EXPECT_EQ(find(tree, 7, 16384), nullptr);
    for (const auto& t : tree[0].tables) {
        SCOPED_TRACE(t.table_id);
        EXPECT_GE(t.rel_oid, 16384u);
        if (t.rel_oid != 16391) {
            // Table 16386 lost its name, namespace and file number but kept its column count and
            // both columns, so completeness must not depend on those three. The others checked
            // here have a bad count or a bad column. 16391 is left to the end of the test.
            EXPECT_EQ(t.descriptor_complete, t.rel_oid == 16386) << "only untouched columns";
        }
    }
    const TableDescriptor* natts = find(tree, 7, 16385);
    ASSERT_NE(natts, nullptr);
    EXPECT_EQ(natts->expected_natts, -1) << "a text is no column count: never complete";
    const TableDescriptor* typed = find(tree, 7, 16387);
    ASSERT_NE(typed, nullptr);
    // The column with the unreadable type stays in the list but loses its verified mark, so the
    // table can still be listed without counting as complete.
    EXPECT_FALSE(typed->columns[0].metadata_verified);
    EXPECT_EQ(find(tree, 7, 16388)->columns.size(), 1u) << "no position for attnum 1e20";
    // 'long' is not a single character, so the alignment becomes the zero character and not 'l'.
    EXPECT_EQ(find(tree, 7, 16389)->columns[0].attalign, '\0');
    // The added column has no name but a usable position, so it is kept. Three columns against a
    // promised two make the table incomplete.
    EXPECT_EQ(find(tree, 7, 16391)->columns.size(), 3u);
    EXPECT_FALSE(find(tree, 7, 16391)->descriptor_complete);
}

TEST(SystemLookingNames, TheRuleAsDefined) {
    for (const char* name :
         {"", "_staging", "pg_x", "sql_jobs", "idx_terms", "MY_TABLE", "USERS", "user_keys",
          "orders_pkey_backup", "a_seq", "price_check", "t_toast"}) {
        EXPECT_TRUE(looks_like_system_table_name(name)) << name;
    }
    // Near misses of the names above: AB is all capitals like USERS but has only two letters,
    // My_Table mixes the cases of MY_TABLE, and keys lacks the underscore that user_keys has.
    for (const char* name : {"AB", "My_Table", "orders", "keys", "数据"}) {
        EXPECT_FALSE(looks_like_system_table_name(name)) << name;
    }
}

TEST(TableIds, FormatParseAndRoundTrip) {
    // The largest 32-bit value must print as unsigned; treated as signed it would come out as -1.
    EXPECT_EQ(format_table_id(4294967295u, 16384), "db_4294967295__rel_16384");
    EXPECT_EQ(format_table_id(16384, 16385), "db_16384__rel_16385");
    std::uint32_t d = 0, r = 0;
    EXPECT_TRUE(parse_table_id("db_1__rel_2", d, r));
    EXPECT_EQ(d, 1u);
    EXPECT_EQ(r, 2u);
    // An id has one spelling only, so leading zeros, capitals, a trailing space or a further part
    // are refused. So are a relation oid of 0 and 4294967296, which is one more than 32 bits can
    // hold and would wrap to 0.
    for (const char* bad : {"db_01__rel_2", "db_1__rel_0", "db_1__rel_2__rel_3", "db___rel_2",
                            "DB_1__rel_2", "db_1_rel_2", "db_", "", "db_1__rel_",
                            "db_4294967296__rel_1", "db_1__rel_2 ", "db_-1__rel_2"}) {
        EXPECT_FALSE(parse_table_id(bad, d, r)) << bad;
    }
    // The fixed seed gives the same pairs on every run, so a failure can be repeated. The range
    // starts at 1 because relation oid 0 is refused by the parser.
    std::mt19937 random(20261226);
    std::uniform_int_distribution<std::uint32_t> oid(1, 4294967295u);
    for (int i = 0; i < 10000; ++i) {
        const std::uint32_t a = oid(random), b = oid(random);
        ASSERT_TRUE(parse_table_id(format_table_id(a, b), d, r));
        ASSERT_EQ(d, a);
        ASSERT_EQ(r, b);
    }
}

}  // namespace
}  // namespace zediz::internal

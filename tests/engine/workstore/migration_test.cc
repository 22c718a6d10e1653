// Migration of task.db files written by earlier engines. Each legacy layout is crafted with the
// sqlite3 CLI, then opened by the store; the CLI reads the result back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

// Earlier engines created the legacy page index on every open, so their files hold it.
constexpr const char* kLegacyPageIndex =
    "CREATE TABLE zediz_page (id INTEGER PRIMARY KEY AUTOINCREMENT,offset INTEGER NOT NULL,"
    "img_path TEXT NOT NULL);CREATE INDEX idx_zediz_page_path ON zediz_page(img_path);"
    "CREATE INDEX idx_zediz_page_off ON zediz_page(offset);";

// gtest builds a new fixture object for each test, so no test sees another's file. A test crafts
// or prepares task.db through the CLI, lets the store open it, and checks the result through the
// CLI again, which keeps the checks independent of the store's own reading code.
class LegacyTaskDb : public ::testing::Test {
protected:
    // The store and the CLI must be given this same path, as the file on disk is the only thing
    // they share.
    std::string path() const { return (dir_ / "task.db").string(); }
    // Puts the legacy page index in front of the caller's SQL, so a crafted file holds zediz_page
    // besides the tables under test. The fatal assertion ends this helper but not the calling
    // test, which then goes on to its next statement. Starting rc at -1 means an exit code that
    // was not filled in counts as a failure.
    void craft(const std::string& sql) {
        int rc = -1;
        const std::string out = sqlite_cli(path(), std::string(kLegacyPageIndex) + sql, &rc);
        ASSERT_EQ(rc, 0) << out;
    }
    // The store is a local, so it is destroyed before the caller sees the result. Queries made
    // after this call therefore read the file with no store object left from it.
    bool open_store() {
        WorkStore store(path());
        return store.open();
    }
    // Passes no exit code, so a failing statement does not stop the test by itself. Tests that
    // expect a refusal search the returned text for the error message, and tests that expect
    // success compare it with the exact output.
    std::string query(const std::string& sql) const { return sqlite_cli(path(), sql); }

    TempDir dir_;
};

// The CHECK list here accepts 'direct' and lacks 'verified_fragment'. SQLite has no ALTER TABLE
// form that edits a CHECK list, so widening it takes a new table and a copy of the rows.
constexpr const char* kOldRelationInternal =
    "CREATE TABLE cat_relation_internal(proof_kind TEXT NOT NULL CHECK(proof_kind IN "
    "('direct_file','wal_replay','unverified','direct')),source_identity TEXT NOT NULL,"
    "source_generation TEXT NOT NULL,materialization_generation TEXT NOT NULL,target_lsn INTEGER "
    "NOT NULL,database_oid INTEGER NOT NULL,oid INTEGER NOT NULL,relnamespace INTEGER NOT NULL,"
    "reltablespace INTEGER NOT NULL,effective_tablespace_oid INTEGER NOT NULL,relfilenode "
    "INTEGER NOT NULL,reltoastrelid INTEGER NOT NULL,relkind TEXT NOT NULL,proof_verified "
    "INTEGER NOT NULL,PRIMARY KEY(source_identity,source_generation,materialization_generation,"
    "target_lsn,database_oid,oid));";

// Both rows use proof kinds that the old and the rebuilt table accept, so the copy has no reason
// to drop or refuse one.
TEST_F(LegacyTaskDb, RelationInternalWithoutVerifiedFragmentIsRebuiltKeepingRows) {
    craft(std::string(kOldRelationInternal) +
          "INSERT INTO cat_relation_internal VALUES('direct_file','s','g','g',0,5,1259,11,0,1663,"
          "1259,0,'r',1),('wal_replay','s','g','g',0,5,2619,11,0,1663,2619,0,'r',0);");
    ASSERT_TRUE(open_store());
    // sqlite_schema keeps the text of the CREATE statement, so finding the word there shows that
    // the constraint itself was replaced, not just that the rows survived.
    EXPECT_NE(query("SELECT sql FROM sqlite_schema WHERE name='cat_relation_internal';")
                  .find("verified_fragment"),
              std::string::npos);
    EXPECT_EQ(query("SELECT proof_kind,oid FROM cat_relation_internal ORDER BY oid;"),
              "direct_file|1259\nwal_replay|2619\n");
    // Exactly one of the two names may exist. A rebuild that left its _v2 table beside the lookup
    // index would give 2, and one that lost both would give 0.
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_schema WHERE name IN "
                    "('cat_relation_internal_lookup','cat_relation_internal_v2');"),
              "1\n");
}

// The first open creates the current layout and the second must find nothing to rebuild. The inner
// scope ends the first store before the file is read.
TEST_F(LegacyTaskDb, CurrentRelationInternalIsLeftAlone) {
    {
        WorkStore store(path());
        ASSERT_TRUE(store.open());
    }
    // The root page is compared along with the SQL because a needless rebuild could end with
    // identical text, while a newly created table would normally sit on another page.
    const std::string before =
        query("SELECT rootpage,sql FROM sqlite_schema WHERE name='cat_relation_internal';");
    ASSERT_TRUE(open_store());
    EXPECT_EQ(query("SELECT rootpage,sql FROM sqlite_schema WHERE name='cat_relation_internal';"),
              before);
}

// A row the rebuilt table refuses makes the copy fail, so the whole migration is undone.
TEST_F(LegacyTaskDb, FailedMigrationLeavesTheDumpUnchanged) {
    // The old CHECK lets 'direct' in, so crafting succeeds and the refusal comes during the
    // migration. The export_generation table lacks export_root, a column the migration adds, so a
    // partly kept migration would also show up in the dump.
    craft(std::string(kOldRelationInternal) +
          "INSERT INTO cat_relation_internal VALUES('direct','s','g','g',0,5,1259,11,0,1663,1259,"
          "0,'r',1);CREATE TABLE export_generation(generation TEXT PRIMARY KEY,final_leaf TEXT NOT "
          "NULL,exact_manifest TEXT NOT NULL,state TEXT NOT NULL,error_token TEXT NOT NULL DEFAULT "
          "'');INSERT INTO export_generation VALUES('1','ZeDIZ_generation_1','{}','publishing','');");
    // The dump holds both schema and rows as SQL text, so one string comparison covers changes to
    // either.
    const std::string before = query(".dump");
    // The store is a named local here, unlike in open_store(), because is_open() has to be asked
    // after the failed open.
    WorkStore store(path());
    EXPECT_FALSE(store.open());
    EXPECT_FALSE(store.is_open());
    EXPECT_EQ(query(".dump"), before);
    // SQLite cannot switch into WAL inside a transaction and records the mode in the database
    // file. The mode therefore outlives the rollback, and .dump does not show it.
    EXPECT_EQ(query("PRAGMA journal_mode;"), "wal\n");
}

// Three unrelated tables each lack newer columns. The two that hold a row show the defaults given
// to existing data, and the empty one shows the resulting column order.
TEST_F(LegacyTaskDb, MissingColumnsAreAddedWithDefaults) {
    craft(
        "CREATE TABLE export_generation(generation TEXT PRIMARY KEY,final_leaf TEXT NOT NULL,"
        "exact_manifest TEXT NOT NULL,state TEXT NOT NULL,error_token TEXT NOT NULL DEFAULT '');"
        "INSERT INTO export_generation VALUES('7','ZeDIZ_generation_7','{}','completed','');"
        "CREATE TABLE cat_class(db_oid INTEGER,oid INTEGER,relname TEXT,relfilenode INTEGER,"
        "PRIMARY KEY(db_oid,oid));INSERT INTO cat_class VALUES(5,16384,'t',16384);"
        "CREATE TABLE scan_s2_generation(scan_generation TEXT PRIMARY KEY,state TEXT NOT NULL,"
        "active INTEGER NOT NULL,report_json TEXT NOT NULL DEFAULT '');");
    ASSERT_TRUE(open_store());
    // Comparing with '' prints 1 for an empty string, while NULL='' is NULL and prints as nothing.
    // The expected 7|1 thus tells the two apart.
    EXPECT_EQ(query("SELECT generation,export_root='' FROM export_generation;"), "7|1\n");
    // No internal relation record exists for this class, so relnamespace stays at its default 0.
    EXPECT_EQ(query("SELECT relnamespace,relnatts,descriptor_verified,descriptor_complete,"
                    "descriptor_degradation_reason='' FROM cat_class;"),
              "0|0|0|0|1\n");
    // ALTER TABLE ADD COLUMN appends, so the four old columns must come first and the added ones
    // follow in the order they were added. Reordering the additions changes this string.
    EXPECT_EQ(query("SELECT group_concat(name,',') FROM pragma_table_info('scan_s2_generation');"),
              "scan_generation,state,active,report_json,algorithm_version,inventory_fingerprint,"
              "wal_page_count,island_count,record_count,block_ref_count,relation_link_count,"
              "rescue_count\n");
}

// Two opens are needed: the first adds relnamespace and creates cat_relation_internal, the records
// are then planted, and the second open does the filling. Oid 100 has one record with namespace
// 2200 and takes it, while oid 200 has 2200 and 2300 and keeps 0.
TEST_F(LegacyTaskDb, ClassNamespaceIsTakenOnlyFromOneProvenInternalRecord) {
    craft(
        "CREATE TABLE cat_class(db_oid INTEGER,oid INTEGER,relname TEXT,relfilenode INTEGER,"
        "PRIMARY KEY(db_oid,oid));INSERT INTO cat_class VALUES(5,100,'one',100),(5,200,'two',200);");
    {
        WorkStore store(path());
        ASSERT_TRUE(store.open());
    }
    // Two proven records for oid 200 with different namespaces: ambiguous, left at 0.
    ASSERT_EQ(sqlite_cli(path(),
                         "UPDATE cat_class SET relnamespace=0;INSERT INTO cat_relation_internal "
                         "VALUES('direct_file','s','g','g',0,5,100,2200,0,1663,100,0,'r',1),"
                         "('direct_file','s','g','g',0,5,200,2200,0,1663,200,0,'r',1),"
                         "('direct_file','s','g2','g2',0,5,200,2300,0,1663,200,0,'r',1);"),
              "");
    ASSERT_TRUE(open_store());
    EXPECT_EQ(query("SELECT oid,relnamespace FROM cat_class ORDER BY oid;"), "100|2200\n200|0\n");
}

// The old key is the generation alone, while the current one is the pair of source identity and
// generation. A changed primary key needs a rebuilt table, and the rebuilt rows must not stay
// active.
TEST_F(LegacyTaskDb, GenerationTableKeyedOtherwiseIsRebuiltInactive) {
    craft(
        "CREATE TABLE relation_manifest_generation(generation TEXT PRIMARY KEY,source_identity "
        "TEXT NOT NULL,disk_identity TEXT NOT NULL,partition_identity TEXT NOT NULL,"
        "filesystem_identity TEXT NOT NULL,state TEXT NOT NULL,enumeration_complete INTEGER NOT "
        "NULL,active INTEGER NOT NULL);INSERT INTO relation_manifest_generation VALUES"
        "('ZeDIZ.fragment.1.0','fragment:/a#1','','','','complete',1,1),"
        "('ZeDIZ.fragment.2.0','fragment:/b#2','','','','complete',1,1);");
    ASSERT_TRUE(open_store());
    // The pk column of table_info is the position within the primary key, counted from 1, and 0
    // for other columns. The output therefore proves the order of the key as well as its members.
    EXPECT_EQ(query("SELECT name,pk FROM pragma_table_info('relation_manifest_generation') WHERE "
                    "pk>0 ORDER BY pk;"),
              "source_identity|1\ngeneration|2\n");
    // Both rows went in with active 1 and come back with 0, while their state stays 'complete'.
    // The layout columns are filled with 8192-byte blocks and 131072 blocks per segment, which
    // makes 1 GiB per segment.
    EXPECT_EQ(query("SELECT generation,state,active,block_size,relation_segment_blocks FROM "
                    "relation_manifest_generation ORDER BY generation;"),
              "ZeDIZ.fragment.1.0|complete|0|8192|131072\n"
              "ZeDIZ.fragment.2.0|complete|0|8192|131072\n");
}

// Active generations owning a 'direct_file' row must pass the proof form of their scope at
// every open, or they are demoted to 'failed'.
struct DemotionCase {
    // Becomes the suffix of the test name, so it may hold only letters, digits and underscores and
    // must be unique within the suite.
    const char* name;
    const char* generation;  // generation name
    // Pasted unquoted into a VALUES list, so it must supply exactly eight SQL values: seven
    // numbers, then the scope in its own quotes.
    const char* control;     // system_identifier..xlog_segment_size, proof_scope
    bool direct_file_row;
    bool auxiliary_row;
    bool parsed_relmap;
    bool snapshot_proof;
    const char* expected;  // state|enumeration_complete|active
};

// LegacyTaskDb already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class GenerationDemotion : public LegacyTaskDb,
                           public ::testing::WithParamInterface<DemotionCase> {};

// Builds one generation with the evidence chosen by the flags, marks it complete and active, and
// reopens the store. The checks run on that second open, since the generation did not exist at the
// first.
TEST_P(GenerationDemotion, FollowsTheProofFormOfItsScope) {
    {
        WorkStore store(path());
        ASSERT_TRUE(store.open());
    }
    const DemotionCase& c = GetParam();
    const std::string g = c.generation;
    // The generation starts as 'collecting' because its guards refuse evidence rows in any other
    // state. Sealing it has to be the last statement of the batch.
    std::string sql = "INSERT INTO relation_manifest_generation VALUES('S','" + g + "','','',''," +
                      c.control + ",8192,131072,'collecting',0,0);";
    if (c.direct_file_row) {
        // The file is 8192 bytes, which matches expected_pages 1 at the block size of 8192 given
        // to the generation above.
        sql += "INSERT INTO relation_file_manifest(proof_kind,source_generation,source_identity,"
               "disk_identity,partition_identity,filesystem_identity,inode_identity,"
               "tablespace_oid,database_oid,relation_number,fork,segment_no,relative_path,"
               "file_size,expected_pages,extent_complete,checksum_ok,mapping_complete,"
               "source_snapshot_stable,full_read_complete,content_sha256,"
               "materialization_generation,materialization_status) VALUES('direct_file','" +
               g + "','S','','','','i',1663,5,16384,0,0,'base/5/16384',8192,1,0,1,1,1,1,'','" + g +
               "','materialized_complete');";
    }
    if (c.auxiliary_row) {
        sql += "INSERT INTO direct_auxiliary_manifest(source_identity,source_generation,"
               "relative_path,source_inode_identity,materialized_inode_identity,file_size,"
               "content_sha256,source_snapshot_stable,full_read_complete,materialization_status) "
               "VALUES('S','" + g + "','global/pg_control','a','b',8192,'',1,1,"
               "'materialized_complete');";
    }
    if (c.parsed_relmap) {
        sql += "INSERT INTO direct_relmap_file VALUES('S','" + g +
               "',1664,0,'global/pg_filenode.map',1,0,1);";
    }
    if (c.snapshot_proof) {
        sql += "INSERT INTO direct_catalog_snapshot_proof(source_identity,source_generation,"
               "pg_xact_complete,pg_subtrans_complete,pg_multixact_offsets_complete,"
               "pg_multixact_members_complete,pg_xact_file_count,pg_subtrans_file_count,"
               "pg_multixact_offsets_file_count,pg_multixact_members_file_count,"
               "pg_twophase_empty) VALUES('S','" + g + "',1,1,1,1,1,1,1,1,1);";
    }
    // Needs no WHERE clause, as the fresh database holds just the one generation inserted above.
    sql += "UPDATE relation_manifest_generation SET state='complete',enumeration_complete=1,"
           "active=1;";
    // The whole batch goes through one CLI call. Inserts and updates print nothing, so any output
    // is an error message and stops the test before a half-built generation is judged.
    ASSERT_EQ(sqlite_cli(path(), sql), "");
    ASSERT_TRUE(open_store());
    EXPECT_EQ(query("SELECT state,enumeration_complete,active FROM relation_manifest_generation;"),
              std::string(c.expected) + "\n");
}

constexpr const char* kShutDownCluster = "7,1,202307071,1,16777216,8192,16777216,'cluster_complete'";
// Differs from kShutDownCluster in its fourth value alone, 2 instead of 1, so a different outcome
// with the same rows comes from that value.
constexpr const char* kRunningCluster = "7,1,202307071,2,16777216,8192,16777216,'cluster_complete'";
// A fragment carries no control values: the seven numbers must be 0, and a case below that sets
// just the first to 7 is demoted.
constexpr const char* kFragment = "0,0,0,0,0,0,0,'base_fragment'";

// The failing cases each change one thing against proven_cluster or proven_fragment, so a failure
// points to one condition. The case without direct rows keeps the unfit control values yet stays
// complete|1|1, which shows that the check applies just to generations owning a 'direct_file' row.
// A snapshot proof is not required for a cluster and is forbidden for a fragment.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerationDemotion,
    ::testing::Values(
        DemotionCase{"cluster_not_shut_down", "ZeDIZ.direct.1.0", kRunningCluster, true, true,
                     true, false, "failed|0|0"},
        DemotionCase{"cluster_not_shut_down_without_direct_rows", "ZeDIZ.direct.1.0",
                     kRunningCluster, false, true, true, false, "complete|1|1"},
        DemotionCase{"proven_cluster", "ZeDIZ.direct.1.0", kShutDownCluster, true, true, true,
                     false, "complete|1|1"},
        DemotionCase{"cluster_without_auxiliary_files", "ZeDIZ.direct.1.0", kShutDownCluster,
                     true, false, true, false, "failed|0|0"},
        DemotionCase{"cluster_without_parsed_relmap", "ZeDIZ.direct.1.0", kShutDownCluster, true,
                     true, false, false, "failed|0|0"},
        DemotionCase{"cluster_with_unknown_scope", "ZeDIZ.direct.1.0",
                     "7,1,202307071,1,16777216,8192,16777216,'cluster_guess'", true, true, true,
                     false, "failed|0|0"},
        DemotionCase{"proven_fragment", "ZeDIZ.fragment.1.0", kFragment, true, false, false,
                     false, "complete|1|1"},
        DemotionCase{"fragment_with_direct_name", "ZeDIZ.direct.1.0", kFragment, true, false,
                     false, false, "failed|0|0"},
        DemotionCase{"fragment_with_control_values", "ZeDIZ.fragment.1.0",
                     "7,0,0,0,0,0,0,'base_fragment'", true, false, false, false, "failed|0|0"},
        DemotionCase{"fragment_with_snapshot_proof", "ZeDIZ.fragment.1.0", kFragment, true,
                     false, false, true, "failed|0|0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks one generation through its life: rows go in while it is collecting, then both adding and
// deleting are refused once it is complete.
TEST_F(LegacyTaskDb, SealedGenerationRowsAreImmutable) {
    {
        WorkStore store(path());
        ASSERT_TRUE(store.open());
    }
    const std::string row =
        "INSERT INTO relation_file_manifest(proof_kind,source_generation,source_identity,"
        "disk_identity,partition_identity,filesystem_identity,inode_identity,tablespace_oid,"
        "database_oid,relation_number,fork,segment_no,relative_path,file_size,expected_pages,"
        "extent_complete,checksum_ok,mapping_complete,source_snapshot_stable,full_read_complete,"
        "content_sha256,materialization_generation,materialization_status) VALUES('direct_file',"
        "'G','S','','','','i',1663,5,16384,0,SEG,'base/5/16384',8192,1,0,1,1,1,1,'','G',"
        "'materialized_complete');";
    // Works on a copy, so the template keeps its placeholder for the next call. The search is
    // case-sensitive and passes over the column name segment_no.
    auto with_segment = [&](const char* segment) {
        std::string sql = row;
        sql.replace(sql.find("SEG"), 3, segment);
        return sql;
    };
    ASSERT_EQ(sqlite_cli(path(), "INSERT INTO relation_manifest_generation VALUES('S','G','','',"
                                 "'',0,0,0,0,0,0,0,'base_fragment',8192,131072,'collecting',0,0);" +
                                     with_segment("0") +
                                     "UPDATE relation_manifest_generation SET state='complete';"),
              "");
    // Uses segment 1, since segment 0 is already stored. The refusal then has to come from the
    // generation's state and not from a duplicate row.
    EXPECT_NE(query(with_segment("1")).find("manifest generation is not collecting"),
              std::string::npos);
    EXPECT_NE(query("DELETE FROM relation_file_manifest;").find("manifest generation is sealed"),
              std::string::npos);
    EXPECT_EQ(query("SELECT count(*) FROM relation_file_manifest;"), "1\n");
    // Page rows outside any generation stay writable.
    EXPECT_EQ(query("INSERT INTO cat_filenode_page(identity_kind,source_identity,locator_known,"
                    "system_identifier,timeline,tablespace_oid,database_oid,relation_number,fork,"
                    "block_known,absolute_block_number,img_path,materialized_offset,score) VALUES("
                    "'physical','path:/x',0,0,0,0,0,0,0,0,-1,'/x',0,0);DELETE FROM "
                    "cat_filenode_page;"),
              "");
    // Now the page row names source S and generation G, which is sealed, so the guard applies. The
    // accepted insert before it left source_generation out and so belonged to no generation.
    EXPECT_NE(query("INSERT INTO cat_filenode_page(identity_kind,source_identity,"
                    "source_generation,locator_known,system_identifier,timeline,tablespace_oid,"
                    "database_oid,relation_number,fork,block_known,absolute_block_number,img_path,"
                    "materialized_offset,score) VALUES('physical','S','G',0,0,0,0,0,0,0,0,-1,'/x',"
                    "0,0);")
                  .find("page generation is not collecting"),
              std::string::npos);
}

// A row for `table` in generation G of source S: every NOT NULL column without a default gets
// a plain value of its type (CHECK constraints are switched off for the session that inserts
// it, so one builder serves every guarded table).
std::string guarded_row_insert(const std::string& path, const std::string& table) {
    // Reads the live schema, so the store must have created the table before this call. The CLI
    // prints one line per column with fields split by '|', and notnull is quoted because it is
    // also an SQLite keyword.
    const std::string columns = sqlite_cli(
        path, "SELECT name, type, \"notnull\", dflt_value IS NULL FROM pragma_table_info('" +
                  table + "');");
    std::string names;
    std::string values;
    std::size_t start = 0;
    while (start < columns.size()) {
        const std::size_t end = columns.find('\n', start);
        // Without a closing newline, end is npos and substr takes the rest of the text. Setting
        // start to the size then ends the loop.
        const std::string line = columns.substr(start, end - start);
        start = end == std::string::npos ? columns.size() : end + 1;
        std::vector<std::string> f;
        // b runs one step past the last character so that the final field, which has no '|' after
        // it, is pushed too. A line such as file_size|INTEGER|1|1 gives four fields.
        for (std::size_t a = 0, b = 0; b <= line.size(); ++b) {
            if (b == line.size() || line[b] == '|') {
                f.push_back(line.substr(a, b - a));
                a = b + 1;
            }
        }
        // Drops an empty line or error text that does not have the expected shape.
        if (f.size() != 4) continue;
        std::string value;
        // The two identity columns are set even when they are nullable or have a default, because
        // they tie the row to generation G of source S. Other columns are filled just when NOT
        // NULL without a default. The id of cat_filenode_page is left out this way, and SQLite
        // assigns it.
        if (f[0] == "source_identity")
            value = "'S'";
        else if (f[0] == "source_generation")
            value = "'G'";
        else if (f[2] == "1" && f[3] == "1")
            value = f[1] == "TEXT" ? "'x'" : "1";
        else
            continue;
        names += (names.empty() ? "" : ",") + f[0];
        values += (values.empty() ? "" : ",") + value;
    }
    return "INSERT INTO " + table + "(" + names + ") VALUES(" + values + ");";
}

// The messages are searched for as substrings, so text the CLI prints around them does not matter.
struct GuardCase {
    const char* table;
    const char* insert_message;  // inserting into a generation that is not collecting
    const char* sealed_message;  // updating or deleting a row of a sealed generation
};

class SealedGenerationGuards : public LegacyTaskDb,
                               public ::testing::WithParamInterface<GuardCase> {};

// Every guarded table refuses an insert into a sealed generation, and an update or a delete of
// a row the generation already holds, each with its own message; the row stays.
TEST_P(SealedGenerationGuards, RefuseEveryWriteWithTheTablesMessage) {
    const GuardCase& c = GetParam();
    ASSERT_TRUE(open_store());
    const std::string row = guarded_row_insert(path(), c.table);
    ASSERT_EQ(query("PRAGMA ignore_check_constraints=ON;INSERT INTO relation_manifest_generation "
                    "VALUES('S','G','','','',0,0,0,0,0,0,0,'base_fragment',8192,131072,"
                    "'collecting',0,0);" +
                    row + "UPDATE relation_manifest_generation SET state='complete';"),
              "")
        << row;
    const std::string count = "SELECT count(*) FROM " + std::string(c.table) + ";";
    ASSERT_EQ(query(count), "1\n");
    // The same row is sent again in a new session, where CHECK constraints are back on. The guard
    // has to answer ahead of those checks and of any duplicate key, or another message would
    // appear.
    const std::string insert_error = query(row);
    EXPECT_NE(insert_error.find(c.insert_message), std::string::npos) << insert_error;
    // Assigning the column to itself changes no value, but SQLite still fires update triggers for
    // the row, so the refusal does not depend on a real change.
    const std::string update_error =
        query("UPDATE " + std::string(c.table) + " SET source_identity=source_identity;");
    EXPECT_NE(update_error.find(c.sealed_message), std::string::npos) << update_error;
    const std::string delete_error = query("DELETE FROM " + std::string(c.table) + ";");
    EXPECT_NE(delete_error.find(c.sealed_message), std::string::npos) << delete_error;
    EXPECT_EQ(query(count), "1\n");
}

// The table name doubles as the test name, so each table can appear once. A newly guarded table
// needs a row here with its own pair of messages.
INSTANTIATE_TEST_SUITE_P(
    EveryGuardedTable, SealedGenerationGuards,
    ::testing::Values(
        GuardCase{"relation_file_manifest", "manifest generation is not collecting",
                  "manifest generation is sealed"},
        GuardCase{"direct_auxiliary_manifest", "auxiliary generation is not collecting",
                  "auxiliary generation is sealed"},
        GuardCase{"direct_catalog_snapshot_proof", "catalog snapshot generation is not collecting",
                  "catalog snapshot generation is sealed"},
        GuardCase{"direct_catalog_snapshot_directory",
                  "catalog directory generation is not collecting",
                  "catalog directory generation is sealed"},
        GuardCase{"direct_relmap_file", "relmap generation is not collecting",
                  "relmap generation is sealed"},
        GuardCase{"catalog_relation_locator", "catalog locator generation is not collecting",
                  "catalog locator generation is sealed"},
        GuardCase{"cat_filenode_page", "page generation is not collecting",
                  "page generation is sealed"}),
    [](const auto& info) { return std::string(info.param.table); });

TEST_F(LegacyTaskDb, TaskIdentityRowRefusesUpdateAndDelete) {
    ASSERT_TRUE(open_store());
    // The table needs a row first, because a row trigger has nothing to refuse when no row
    // matches.
    ASSERT_EQ(query("PRAGMA ignore_check_constraints=ON;" +
                    guarded_row_insert(path(), "task_pg_identity")),
              "");
    // Setting rowid to itself touches the row without naming any column of the table, so this
    // check survives changes to its columns.
    EXPECT_NE(query("UPDATE task_pg_identity SET rowid=rowid;").find("task_identity_immutable"),
              std::string::npos);
    EXPECT_NE(query("DELETE FROM task_pg_identity;").find("task_identity_immutable"),
              std::string::npos);
    EXPECT_EQ(query("SELECT count(*) FROM task_pg_identity;"), "1\n");
}

// Starts with no file at all. The values changed after the first open must survive the second, so
// the initial state may be written just when it is absent.
TEST_F(LegacyTaskDb, FreshFileRecordsFirstIndexStateAndLaterOpensKeepIt) {
    {
        WorkStore store(path());
        ASSERT_TRUE(store.open());
        EXPECT_EQ(store.get_task_metadata("filenode_index_state"), "unindexed");
        EXPECT_EQ(store.get_task_metadata("filenode_reindex_required"), "1");
        ASSERT_TRUE(store.set_task_metadata("filenode_index_state", "ready"));
        ASSERT_TRUE(store.set_task_metadata("filenode_reindex_required", "0"));
    }
    WorkStore store(path());
    ASSERT_TRUE(store.open());
    EXPECT_EQ(store.get_task_metadata("filenode_index_state"), "ready");
    EXPECT_EQ(store.get_task_metadata("filenode_reindex_required"), "0");
}

// This layout has nothing but a file number, a path, an offset and a score. Tablespace, database
// and block must be worked out from these during the conversion.
constexpr const char* kLegacyPageTable =
    "CREATE TABLE cat_filenode_page(id INTEGER PRIMARY KEY AUTOINCREMENT,relfilenode INTEGER,"
    "img_path TEXT,offset INTEGER,score INTEGER);";

struct LegacyPageCase {
    const char* name;
    const char* values;    // relfilenode, img_path, offset, score
    // The full string goes on after the path with identity_kind, source_identity, authority_kind
    // and content_state.
    const char* expected;  // locator_known|block_known|tablespace|database|block|offset|score|path
};

class LegacyPageConversion : public LegacyTaskDb,
                             public ::testing::WithParamInterface<LegacyPageCase> {};

TEST_P(LegacyPageConversion, RowGetsLocatorOnlyWhenPathAndOffsetProveIt) {
    craft(std::string(kLegacyPageTable) + "INSERT INTO cat_filenode_page(relfilenode,img_path,"
                                          "offset,score) VALUES(" +
          GetParam().values + ");");
    ASSERT_TRUE(open_store());
    EXPECT_EQ(query("SELECT locator_known,block_known,tablespace_oid,database_oid,"
                    "absolute_block_number,materialized_offset,score,img_path,identity_kind,"
                    "source_identity,authority_kind,content_state FROM cat_filenode_page;"),
              std::string(GetParam().expected) + "\n");
    // Even a row that gained a full locator leaves the index marked incomplete with a reindex
    // required, so the outcome of a single row does not change these keys.
    EXPECT_EQ(query("SELECT key,value FROM task_metadata WHERE key LIKE 'filenode_%' ORDER BY key;"),
              "filenode_index_state|incomplete_legacy_index\nfilenode_legacy_rows|1\n"
              "filenode_reindex_required|1\nfilenode_schema_version|4\n");
}

// A locator needs a main-fork path whose file number equals relfilenode and an offset on a block
// boundary. Offset 8192 in the first segment gives block 8192/8192 = 1, and offset 0 in segment 1
// gives 1*131072 + 0 = 131072. Rows that fail keep their offset and score but get block -1. The
// "./" in a path is removed, and a NULL path becomes an empty string.
INSTANTIATE_TEST_SUITE_P(
    Rows, LegacyPageConversion,
    ::testing::Values(
        LegacyPageCase{"main_fork_block_1", "16384,'/img/base/5/16384',8192,77",
                       "1|1|1663|5|1|8192|77|/img/base/5/16384|physical|legacy:/img/base/5/16384|"
                       "none|unattributed"},
        LegacyPageCase{"other_relfilenode", "16385,'/img/base/5/16384',8192,77",
                       "0|0|0|0|-1|8192|77|/img/base/5/16384|physical|legacy:/img/base/5/16384|"
                       "none|unattributed"},
        LegacyPageCase{"unaligned_offset", "16384,'/img/base/5/16384',100,3",
                       "0|0|0|0|-1|100|3|/img/base/5/16384|physical|legacy:/img/base/5/16384|"
                       "none|unattributed"},
        LegacyPageCase{"second_segment", "16384,'/img/base/5/./16384.1',0,1",
                       "1|1|1663|5|131072|0|1|/img/base/5/16384.1|physical|"
                       "legacy:/img/base/5/16384.1|none|unattributed"},
        LegacyPageCase{"fsm_fork", "16384,'/img/base/5/16384_fsm',0,1",
                       "0|0|0|0|-1|0|1|/img/base/5/16384_fsm|physical|legacy:/img/base/5/16384_fsm|"
                       "none|unattributed"},
        LegacyPageCase{"null_path", "16384,NULL,0,1",
                       "0|0|0|0|-1|0|1||physical|legacy:|none|unattributed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The first row is valid and the second is block-aligned but negative. The unchanged dump shows
// that one bad row also undoes the conversion of the good one.
TEST_F(LegacyTaskDb, NegativeLegacyOffsetFailsTheMigration) {
    craft(std::string(kLegacyPageTable) +
          "INSERT INTO cat_filenode_page(relfilenode,img_path,offset,score) VALUES"
          "(16384,'/img/base/5/16384',0,1),(16384,'/img/base/5/16384',-8192,1);");
    const std::string before = query(".dump");
    EXPECT_FALSE(open_store());
    EXPECT_EQ(query(".dump"), before);
}

TEST_F(LegacyTaskDb, EmptyLegacyPageTableConvertsToEmptyCurrentTable) {
    craft(kLegacyPageTable);
    ASSERT_TRUE(open_store());
    EXPECT_EQ(query("SELECT count(*) FROM cat_filenode_page;"), "0\n");
    EXPECT_EQ(query("SELECT value FROM task_metadata WHERE key='filenode_legacy_rows';"), "0\n");
    EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('cat_filenode_page') WHERE "
                    "name='identity_kind';"),
              "1\n");
    // In LIKE the underscore matches any single character, so this covers whatever table or index
    // name ends in v2 after at least one character.
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_schema WHERE name LIKE '%_v2';"), "0\n");
}

// The table already has identity_kind, so it is completed in place of being converted from the
// legacy form, and its row keeps its score of 5.
TEST_F(LegacyTaskDb, PageTableMissingNewerColumnsIsCompleted) {
    craft(
        "CREATE TABLE cat_filenode_page(id INTEGER PRIMARY KEY AUTOINCREMENT,identity_kind TEXT "
        "NOT NULL,source_identity TEXT NOT NULL,locator_known INTEGER NOT NULL,system_identifier "
        "INTEGER NOT NULL,timeline INTEGER NOT NULL,tablespace_oid INTEGER NOT NULL,database_oid "
        "INTEGER NOT NULL,relation_number INTEGER NOT NULL,fork INTEGER NOT NULL,block_known "
        "INTEGER NOT NULL,absolute_block_number INTEGER NOT NULL,img_path TEXT NOT NULL,"
        "materialized_offset INTEGER NOT NULL,score INTEGER NOT NULL);CREATE INDEX "
        "filenode_path_lookup ON cat_filenode_page(img_path);INSERT INTO cat_filenode_page("
        "identity_kind,source_identity,locator_known,system_identifier,timeline,tablespace_oid,"
        "database_oid,relation_number,fork,block_known,absolute_block_number,img_path,"
        "materialized_offset,score) VALUES('physical','path:/x',0,0,0,0,0,0,0,0,-1,'/x',0,5);");
    ASSERT_TRUE(open_store());
    EXPECT_EQ(query("SELECT authority_kind,source_generation,relation_manifest_id,content_state,"
                    "score FROM cat_filenode_page;"),
              "none||0|unattributed|5\n");
    // An index of this name already exists with one column. Creating it only if the name is
    // missing would keep the old one, so its columns have to be compared as well.
    EXPECT_EQ(query("SELECT group_concat(name,',') FROM (SELECT name FROM "
                    "pragma_index_info('filenode_path_lookup') ORDER BY seqno);"),
              "img_path,materialized_offset\n");
    // This file did not go through the legacy conversion, so its state is the ordinary first one
    // and not incomplete_legacy_index.
    EXPECT_EQ(query("SELECT value FROM task_metadata WHERE key='filenode_index_state';"),
              "unindexed\n");
}

}  // namespace
}  // namespace zediz::internal

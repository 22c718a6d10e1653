// The page identity index over a real cluster ingested from its data directory, with the
// rebuilt catalog seeded from the server's own pg_class and pg_attribute rows of the user
// relations with storage (relkinds r, t, m).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "manifest/page_identity_index.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/cat_attribute_row.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// The tests ingest a stored cluster into a fresh work store, fill the catalog tables from the
// cluster's recorded rows, and then run bind_filenode_pages on the result. What the call returns
// is compared with the state string kept in the store, because later code can see only the latter.
// Seeding has to come before binding, since coverage is judged against the catalog rows present at
// that moment. Each test has its own ingest, so the states forced by hand and the deleted rows do
// not reach the next one.
constexpr const char* kCluster = "page_identity";

class PageIdentityOnCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        cluster = ingest_direct(kCluster);
        // A fatal failure in SetUp keeps the test body from running, so no test works on a cluster
        // that ingested nothing.
        ASSERT_GT(cluster->ingest_result, 0);
        db_oid = fixture_database_oid(kCluster);
    }

    // Seeds cat_class and cat_attribute from the oracle; `with_view` adds the view too.
    void seed_catalog(bool with_view) {
        // All inserts are gathered into one script and run as a single transaction, so the catalog
        // tables receive the whole seed at once.
        std::string sql = "BEGIN;";
        for (const OracleClass& c : oracle_classes(kCluster)) {
            const bool storage = c.relkind == "r" || c.relkind == "t" || c.relkind == "m";
            // Other relkinds, such as indexes, are dropped here. A view passes only on request,
            // because it has a catalog row but no file, which is the case the failing test needs.
            if (!storage && !(with_view && c.relkind == "v")) continue;
            sql +=
                "INSERT INTO cat_class(db_oid,oid,relnamespace,relname,relfilenode,relnatts) "
                "VALUES(" +
                std::to_string(db_oid) + "," + std::to_string(c.oid) + "," +
                std::to_string(c.relnamespace) + ",'" + c.relname + "'," +
                std::to_string(c.relfilenode) + "," + std::to_string(c.relnatts) + ");";
            // The attribute file is read again for each kept relation and filtered by its first
            // column, so columns of skipped relations never enter cat_attribute. Fields 0 to 5 are
            // attrelid, attnum, attname, atttypid, atttypmod and attlen, in the order of the
            // insert's column list.
            for (const auto& a : read_tsv(pg16_cluster(kCluster) / "oracle" / "pg_attribute.tsv")) {
                if (std::stoul(*a.at(0)) != c.oid) continue;
                sql +=
                    "INSERT INTO cat_attribute(db_oid,attrelid,attnum,attname,atttypid,"
                    "atttypmod,attlen) VALUES(" +
                    std::to_string(db_oid) + "," + *a.at(0) + "," + *a.at(1) + ",'" + *a.at(2) +
                    "'," + *a.at(3) + "," + *a.at(4) + "," + *a.at(5) + ");";
            }
        }
        // An empty string from sqlite_exec means success; otherwise the returned text appears in
        // the failure output.
        ASSERT_EQ(sqlite_exec(cluster->db(), sql + "COMMIT;"), "");
    }

    std::string state() { return cluster->task.store->filenode_index_state(); }

    std::unique_ptr<IngestedCluster> cluster;
    std::uint32_t db_oid = 0;
};

TEST_F(PageIdentityOnCluster, CompleteCoverageIsReadyAndLosingATableMakesItIncomplete) {
    seed_catalog(false);
    // The starting value -1 is no progress figure, so a callback that is never called cannot pass
    // the check below.
    double last_progress = -1;
    const FilenodeBindResult first = bind_filenode_pages(
        *cluster->task.store, [&](double p, const std::string&) { last_progress = p; });
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(first.ready) << first.message;
    EXPECT_TRUE(first.message.empty());
    EXPECT_EQ(state(), "ready");
    // The last value the callback receives is 95, not 100, even when the call ends ready.
    EXPECT_EQ(last_progress, 95.0);
    // Every page of every copied main fork is one path-index location.
    EXPECT_EQ(std::to_string(first.bound_count),
              sqlite_value(cluster->db(),
                           "select count(*) from cat_filenode_page where fork=0 and "
                           "identity_kind='physical' and img_path like '%/base/%'"));

    // One user table's pages made unavailable: its manifest and page rows removed.
    std::uint32_t small = 0;
    // Page and manifest rows are keyed by relation_number, which is the relfilenode and not the
    // OID, so the name is translated first.
    for (const OracleClass& c : oracle_classes(kCluster))
        if (c.relname == "small") small = c.relfilenode;
    // The generation is set to collecting while its rows are removed and then made complete and
    // active again. The next call therefore meets a proven generation that lacks one table, not an
    // unfinished one. Page rows go before the manifest rows they refer to.
    ASSERT_EQ(sqlite_exec(cluster->db(),
                          "UPDATE relation_manifest_generation SET state='collecting',active=0;"
                          "DELETE FROM cat_filenode_page WHERE relation_number=" +
                              std::to_string(small) +
                              ";DELETE FROM relation_file_manifest WHERE relation_number=" +
                              std::to_string(small) +
                              ";UPDATE relation_manifest_generation SET state='complete',"
                              "active=1;"),
              "");
    // An empty progress callback is accepted.
    const FilenodeBindResult second = bind_filenode_pages(*cluster->task.store, {});
    // ok and ready answer different questions: the call itself ran through, but the catalog still
    // lists a table without pages. Callers must test ready before relying on the index.
    EXPECT_TRUE(second.ok);
    EXPECT_FALSE(second.ready);
    EXPECT_EQ(second.message,
              "page identity index is incomplete; rescan the original PostgreSQL files or disk "
              "image");
    EXPECT_EQ(state(), "incomplete");
    // Incomplete stays incomplete: the state moves there only from "ready".
    ASSERT_TRUE(cluster->task.store->mark_filenode_index_incomplete("failed"));
    // The table is still absent, so this run is incomplete too, yet the forced "failed" must
    // survive it. The return value does not matter here, only the stored state.
    bind_filenode_pages(*cluster->task.store, {});
    EXPECT_EQ(state(), "failed");
}

// PostgreSQL gives a view relfilenode 0, so its catalog row can never be matched to pages. This is
// treated as a failure of the call, unlike a table whose pages are merely absent.
TEST_F(PageIdentityOnCluster, RelationWithoutStorageFailsTheCall) {
    seed_catalog(true);
    const FilenodeBindResult result = bind_filenode_pages(*cluster->task.store, {});
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.ready);
    // The count is zero although the other relations have pages, so a failed call reports no
    // partial result.
    EXPECT_EQ(result.bound_count, 0);
    EXPECT_EQ(result.message,
              "page identity rebuild failed; rescan the original PostgreSQL files or disk image");
    EXPECT_EQ(state(), "failed");
    EXPECT_TRUE(cluster->task.store->filenode_reindex_needed());
    // The call's own message is general; the coverage check, run directly, names the exact cause.
    const UserTableCoverage coverage = check_user_table_coverage(*cluster->task.store);
    EXPECT_FALSE(coverage.ok);
    EXPECT_EQ(coverage.reason, "catalog relation has no authoritative physical filenode");
}

TEST_F(PageIdentityOnCluster, NoUserTableIsIncompleteAndReadyBecomesIncomplete) {
    // The state is forced to ready first, because "incomplete" is reached only from there; from
    // another state the mark would not show.
    ASSERT_TRUE(cluster->task.store->mark_filenode_index_ready());
    const FilenodeBindResult result = bind_filenode_pages(*cluster->task.store, {});
    // An empty catalog is not an error: ok stays true and only ready is false.
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(result.ready);
    EXPECT_EQ(state(), "incomplete");
    EXPECT_EQ(check_user_table_coverage(*cluster->task.store).reason,
              "no recoverable user table catalog is available");
}

// Inside a caller's transaction the call neither commits nor rolls back: the caller's
// rollback undoes the mark.
TEST_F(PageIdentityOnCluster, CallerTransactionDecidesTheMark) {
    seed_catalog(false);
    sqlite3* db = cluster->task.store->connection();
    ASSERT_EQ(sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
    const FilenodeBindResult result = bind_filenode_pages(*cluster->task.store, {});
    EXPECT_TRUE(result.ready);
    // SQLite leaves autocommit mode while a transaction is open, so a zero here proves that the
    // call did not end the caller's transaction.
    EXPECT_FALSE(sqlite3_get_autocommit(db));
    // The same connection sees its own uncommitted mark.
    EXPECT_EQ(state(), "ready");
    ASSERT_EQ(sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The rollback restores the state from before BEGIN, which shows that the mark was written
    // inside the caller's transaction and not on its own.
    EXPECT_EQ(state(), "unindexed");
}

// A WAL page tag that names no logical page fails the whole call.
TEST_F(PageIdentityOnCluster, UnmatchedWalTagFails) {
    seed_catalog(false);
    // The first row points to a path that no page row has, and it alone causes the failure. The
    // second has an empty path and is ignored, so it covers the skip in the same run.
    ASSERT_EQ(sqlite_exec(cluster->db(),
                          "CREATE TABLE wal_page_tag(system_identifier INTEGER,timeline INTEGER,"
                          "tablespace_oid INTEGER,database_oid INTEGER,relation_number INTEGER,"
                          "fork INTEGER,block_number INTEGER,latest_record_end INTEGER,"
                          "materialized_path TEXT,materialized_offset INTEGER,status TEXT,"
                          "confidence INTEGER);INSERT INTO wal_page_tag VALUES(1,1,1663,5,1259,"
                          "0,0,100,'/nowhere/page.img',0,'complete_fpi',1);"
                          "INSERT INTO wal_page_tag VALUES(1,1,1663,5,1259,0,0,100,'',0,"
                          "'complete_fpi',1);"),
              "");
    const FilenodeBindResult result = bind_filenode_pages(*cluster->task.store, {});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(state(), "failed");
    // Ignored tags alone (empty path, other status) leave the index to the other steps.
    ASSERT_EQ(sqlite_exec(cluster->db(), "UPDATE wal_page_tag SET status='partial';"), "");
    // The earlier failure left "failed" behind, so the state is set back by hand before the index
    // is judged again.
    ASSERT_TRUE(cluster->task.store->mark_filenode_index_ready());
    EXPECT_TRUE(bind_filenode_pages(*cluster->task.store, {}).ready);
}

}  // namespace
}  // namespace zediz::internal

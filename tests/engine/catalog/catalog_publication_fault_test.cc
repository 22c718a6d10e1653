// The catalog publication is all or nothing. After a successful rebuild of a real cluster, a
// second rebuild is made to fail at every step of its publication: SQLite ending the
// transaction by itself (a write interrupted through a progress handler on the store's
// connection, which rolls the whole transaction back as a full disk or an I/O error does), a
// writer or the COMMIT failing through their fault points, the page binding failing, and a
// publication in which every table is quarantined. Each returns false and leaves the published
// tables, readiness keys and coverage report byte-identical.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_publication.h"
#include "catalog/catalog_rebuild.h"
#include "foundation/test_hooks.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// The published tables, readiness keys and coverage report as text.
std::string published_state(const std::filesystem::path& db) {
    const CommandResult dump = run_command(
        "sqlite3 " + shell_quote(db.string()) +
        " '.dump cat_database cat_namespace cat_class cat_attribute cat_relation_internal "
        "table_recovery_availability'");
    std::string state = dump.output;
    for (const auto& row : sqlite_rows(db,
                                       "SELECT key,value FROM task_metadata WHERE key IN "
                                       "('recovery_readiness','recoverable_table_count',"
                                       "'degraded_table_count','quarantined_table_count',"
                                       "'filenode_index_state','filenode_reindex_required',"
                                       "'catalog_coverage_report') "
                                       "ORDER BY key"))
        state += row[0] + "=" + row[1] + "\n";
    return state;
}

// Counts the progress calls made while a write statement runs and interrupts the write
// running at the `target`-th of them, once (target < 0: only count).
struct WriteInterrupter {
    sqlite3* db = nullptr;
    std::int64_t target = -1;
    std::int64_t write_calls = 0;
    bool fired = false;

    static int on_progress(void* self) {
        auto* w = static_cast<WriteInterrupter*>(self);
        bool writing = false;
        for (sqlite3_stmt* s = sqlite3_next_stmt(w->db, nullptr); s != nullptr && !writing;
             s = sqlite3_next_stmt(w->db, s))
            writing = sqlite3_stmt_busy(s) && !sqlite3_stmt_readonly(s);
        if (!writing || w->fired) return 0;
        ++w->write_calls;
        if (w->write_calls != w->target) return 0;
        w->fired = true;
        return 1;
    }
};

class PublicationFaults : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cluster = ingest_direct("rebuild_shapes").release();
        ASSERT_GT(cluster->ingest_result, 0);
        ASSERT_TRUE(build_catalog_from_scan(*cluster->task.store, 16, {}));
        baseline = new std::string(published_state(cluster->db()));
    }
    static void TearDownTestSuite() {
        delete cluster;
        delete baseline;
    }
    void TearDown() override {
        if (kTestHooksCompiledIn) reset_test_hooks();
    }
    WorkStore& store() { return *cluster->task.store; }
    // A rebuild that is to fail: false, the catalog as before, no transaction left open.
    void expect_failed_rebuild_changes_nothing(const std::string& what) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(build_catalog_from_scan(store(), 16, {}));
        EXPECT_NE(last_catalog_load_error_text(), "");
        EXPECT_EQ(sqlite3_get_autocommit(store().connection()), 1);
        EXPECT_EQ(published_state(cluster->db()), *baseline);
    }
    static IngestedCluster* cluster;
    static std::string* baseline;
};
IngestedCluster* PublicationFaults::cluster = nullptr;
std::string* PublicationFaults::baseline = nullptr;

// Rebuilds of an already rebuilt task, each with one write interrupted at a point swept over
// everything from the table checks to the commit: each fails and changes nothing.
void sweep_write_interrupts(IngestedCluster& cluster, const std::string& baseline) {
    WorkStore& store = *cluster.task.store;
    sqlite3* db = store.connection();
    WriteInterrupter counter{db};
    // The handler goes in once the catalog is loaded, so every step from the table checks to
    // the commit is covered.
    const auto install = [&](WriteInterrupter& w) {
        return [&w, db](double percent, const std::string& text) {
            if (percent == 78.0 && text == "catalog")
                sqlite3_progress_handler(db, 8, &WriteInterrupter::on_progress, &w);
        };
    };
    ASSERT_TRUE(build_catalog_from_scan(store, 16, install(counter)));
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    ASSERT_EQ(published_state(cluster.db()), baseline);
    ASSERT_GT(counter.write_calls, 100);

    constexpr std::int64_t kPoints = 40;
    for (std::int64_t i = 0; i <= kPoints; ++i) {
        WriteInterrupter w{db, 1 + (counter.write_calls - 1) * i / kPoints};
        SCOPED_TRACE("call " + std::to_string(w.target));
        clear_last_catalog_load_texts();
        const bool ok = build_catalog_from_scan(store, 16, install(w));
        sqlite3_progress_handler(db, 0, nullptr, nullptr);
        EXPECT_EQ(sqlite3_get_autocommit(db), 1);
        EXPECT_EQ(published_state(cluster.db()), baseline);
        EXPECT_TRUE(w.fired);
        EXPECT_FALSE(ok);
    }
}

TEST_F(PublicationFaults, SqliteEndingTheTransactionAtAnyWriteLeavesTheCatalog) {
    sweep_write_interrupts(*cluster, *baseline);
}

// Every table recoverable: the index is "ready" before the rebuild, so the page binding marks
// it again inside the publication, and after an interrupted mark its own failure path writes
// the "failed" state, which must not commit on its own either.
TEST(PublicationFaultsReadyIndex, SqliteEndingTheTransactionAtAnyWriteLeavesTheCatalog) {
    auto cluster = ingest_direct("vacuum_full_pg_class");
    ASSERT_GT(cluster->ingest_result, 0);
    ASSERT_TRUE(build_catalog_from_scan(*cluster->task.store, 16, {}));
    const std::string baseline = published_state(cluster->db());
    ASSERT_NE(baseline.find("recovery_readiness=ready\n"), std::string::npos) << baseline;
    ASSERT_NE(baseline.find("filenode_index_state=ready\n"), std::string::npos) << baseline;
    sweep_write_interrupts(*cluster, baseline);
}

TEST_F(PublicationFaults, AnyWriterOrTheCommitFailing) {
    if (!kTestHooksCompiledIn) GTEST_SKIP() << "fault points are compiled into test builds only";
    reset_test_hooks();
    ASSERT_TRUE(build_catalog_from_scan(store(), 16, {}));
    const std::int64_t writes = test_hook_visits(kPublicationWritePoint);
    ASSERT_GT(writes, 100);
    EXPECT_EQ(test_hook_visits(kPublicationCommitPoint), 1);
    // The first writes, every tenth one, and the last ones.
    std::vector<std::int64_t> skips;
    for (std::int64_t k = 0; k < writes; ++k)
        if (k < 5 || k % (writes / 25) == 0 || k >= writes - 8) skips.push_back(k);
    for (const std::int64_t skip : skips) {
        reset_test_hooks();
        arm_test_hook_failure(kPublicationWritePoint, skip, 1);
        expect_failed_rebuild_changes_nothing("write " + std::to_string(skip));
    }
    reset_test_hooks();
    arm_test_hook_failure(kPublicationCommitPoint, 0, 1);
    expect_failed_rebuild_changes_nothing("commit");
    EXPECT_EQ(last_catalog_load_error_text(), "catalog atomic publication commit failed");
}

// The coverage report belongs to its catalog: a rebuild that fails at its commit leaves the
// report of the catalog before, here one that named a gap, and the next one replaces it.
TEST_F(PublicationFaults, AFailedRebuildKeepsThePreviousCoverageReport) {
    if (!kTestHooksCompiledIn) GTEST_SKIP() << "fault points are compiled into test builds only";
    const std::string earlier =
        R"({"road":"direct","direct_refused":"","complete":false,"gaps":[{"database_oid":5,)"
        R"("database_name":"postgres","relation_oid":0,"relation_name":"","reason":"x"}]})";
    const std::string key = "catalog_coverage_report";
    ASSERT_TRUE(store().set_task_metadata(key, earlier));
    reset_test_hooks();
    arm_test_hook_failure(kPublicationCommitPoint, 0, 1);
    EXPECT_FALSE(build_catalog_from_scan(store(), 16, {}));
    EXPECT_EQ(store().get_task_metadata(key), earlier);
    reset_test_hooks();
    ASSERT_TRUE(build_catalog_from_scan(store(), 16, {}));
    EXPECT_EQ(published_state(cluster->db()), *baseline);
}

TEST_F(PublicationFaults, PageBindingFailing) {
    // A usable WAL page tag that names no proven page makes the binding fail.
    ASSERT_EQ(sqlite_exec(cluster->db(),
                          "CREATE TABLE wal_page_tag(system_identifier INTEGER,timeline INTEGER,"
                          "tablespace_oid INTEGER,database_oid INTEGER,relation_number INTEGER,"
                          "fork INTEGER,block_number INTEGER,latest_record_end INTEGER,"
                          "materialized_path TEXT,materialized_offset INTEGER,status TEXT,"
                          "confidence INTEGER);INSERT INTO wal_page_tag VALUES(1,1,1663,5,1259,"
                          "0,0,100,'/nowhere/page.img',0,'complete_fpi',1);"),
              "");
    expect_failed_rebuild_changes_nothing("binding");
    EXPECT_EQ(last_catalog_load_error_text(),
              "page identity index is incomplete; rescan the original PostgreSQL files or disk "
              "image");
    ASSERT_EQ(sqlite_exec(cluster->db(), "DROP TABLE wal_page_tag;"), "");
    ASSERT_TRUE(build_catalog_from_scan(store(), 16, {}));
    EXPECT_EQ(published_state(cluster->db()), *baseline);
}

TEST_F(PublicationFaults, NothingIsPublishedWhenEveryTableIsQuarantined) {
    CatalogClassRow parent;
    parent.database_oid = 5;
    parent.oid = 70000;
    parent.relname = "parent_only";
    parent.relkind = 'p';
    parent.relnatts = 0;
    parent.exact_decode = parent.catalog_decoded = parent.tuple_accepted = true;
    parent.proof_kind = "direct_file";
    parent.proof_verified = true;
    CatalogClassIndex classes;
    classes.add(parent);
    CatalogAttributeRowList attributes;
    CatalogNamespaceIndex namespaces;
    CatalogDatabaseCollector databases;
    databases.add({5, "postgres", 6, 1663});
    SelectedTableMap tables = select_catalog_tables(classes, attributes);
    check_table_descriptors(tables, attributes);
    ASSERT_EQ(tables.size(), 1u);
    const TablePageFacts facts;
    CatalogPublication publication;
    publication.context.store = &store();
    publication.context.databases = &databases;
    publication.context.pages = &facts;
    publication.class_index = &classes;
    publication.merged_attributes = &attributes;
    publication.namespaces = &namespaces;
    publication.tables = &tables;
    publication.databases = catalog_database_values({5}, databases, false);
    std::string failure;
    EXPECT_FALSE(publish_catalog(publication, {}, failure));
    EXPECT_EQ(failure, "no table has safe recovery availability");
    EXPECT_EQ(sqlite3_get_autocommit(store().connection()), 1);
    EXPECT_EQ(published_state(cluster->db()), *baseline);
}

}  // namespace
}  // namespace zediz::internal

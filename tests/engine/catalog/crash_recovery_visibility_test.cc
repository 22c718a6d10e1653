// A cluster whose server was killed with a transaction open, recovered and stopped cleanly:
// the crashed transaction keeps status 0 in pg_xact, which the server reads as aborted. Its
// catalog and table rows must be invisible, the versions it replaced or deleted visible, and
// no catalog tuple of pg_class, pg_attribute, pg_namespace or pg_database may stay unproven.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_visibility_direct.h"
#include "engine/catalog/direct_cluster_tuples.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

constexpr const char* kCluster = "crash_recovery";
constexpr auto V = TupleVisibility::visible;
constexpr auto I = TupleVisibility::invisible;

class CrashRecoveryVisibility : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        cluster = ingest_direct(kCluster).release();
        if (cluster->ingest_result > 0)
            snapshot = build_catalog_visibility_snapshot(*cluster->task.store, &error).release();
    }
    static void TearDownTestSuite() {
        delete snapshot;
        delete cluster;
        snapshot = nullptr;
        cluster = nullptr;
    }
    static std::filesystem::path oracle() { return pg16_cluster(kCluster) / "oracle"; }
    static IngestedCluster* cluster;
    static CatalogVisibilitySnapshot* snapshot;
    static std::string error;
};
IngestedCluster* CrashRecoveryVisibility::cluster = nullptr;
CatalogVisibilitySnapshot* CrashRecoveryVisibility::snapshot = nullptr;
std::string CrashRecoveryVisibility::error;

TEST_F(CrashRecoveryVisibility, CrashedTransactionReadsAsAbortedAndTheServerAgrees) {
    ASSERT_TRUE(snapshot) << error;
    const auto statuses = read_tsv(oracle() / "xact_status.tsv");
    ASSERT_FALSE(statuses.empty());
    std::size_t crashed = 0;
    for (const auto& row : statuses) {
        XactStatus status;
        const auto xid = static_cast<std::uint32_t>(std::stoul(*row.at(0)));
        ASSERT_TRUE(snapshot->read_xact_status(xid, status, nullptr)) << xid;
        if (*row.at(1) == "committed") {
            EXPECT_EQ(status, XactStatus::committed) << xid;
        } else if (*row.at(1) == "aborted") {
            // Nothing wrote an abort for it: the commit log still says 0.
            EXPECT_EQ(status, XactStatus::in_progress) << xid;
            ++crashed;
        }
    }
    EXPECT_EQ(crashed, 1u);
}

TEST_F(CrashRecoveryVisibility, TableRowsOfTheCrashedTransactionAreInvisibleAndItsVictimsVisible) {
    ASSERT_TRUE(snapshot) << error;
    struct Kind {
        const char* table;
        std::uint16_t lp;
        TupleVisibility verdict;
        const char* reason;
    };
    const Kind kinds[] = {
        {"altered", 1, V, "xmax_invalid_value"},
        {"altered", 3, V, "xmax_invalid_value"},
        {"altered", 4, I, "xmin_aborted_hint"},      // inserted by it, read since
        {"victim_read", 1, V, "xmax_aborted_hint"},  // deleted by it, read since
        {"victim_read", 3, V, "xmax_aborted_hint"},  // updated by it, read since
        {"victim_read", 4, V, "xmax_invalid_value"},
        {"victim_read", 5, I, "xmin_aborted_hint"},  // its new version, read since
        {"victim_unread", 1, V, "xmax_aborted"},     // deleted by it, never read
        {"victim_unread", 3, V, "xmax_aborted"},
        {"victim_unread", 5, I, "xmin_aborted"},  // its new version, never read
    };
    const std::set<TupleKey> seen = oracle_ctids(oracle() / "visible_rows.tsv");
    std::map<TupleKey, std::pair<TupleVisibility, std::string>> judged;
    const std::uint32_t db = fixture_database_oid(kCluster);
    for_each_direct_tuple(
        *cluster->task.store, oracle_relations(oracle(), db),
        [&](const std::string& table, const DirectTuple& t) {
            std::string reason;
            const auto verdict = classify_parent_tuple_visibility(snapshot, *t.page, t.bytes,
                                                                  t.length, t.relation_pages,
                                                                  t.line_pointer, nullptr, &reason);
            const TupleKey key{table, static_cast<std::uint32_t>(t.page->absolute_block_number),
                               t.line_pointer};
            judged[key] = {verdict, reason};
            // After the crash reading, every row is proven either way, as the server sees it.
            EXPECT_EQ(verdict, seen.count(key) ? V : I) << table << " lp " << t.line_pointer;
        });
    for (const Kind& k : kinds) {
        const auto found = judged.find({k.table, 0, k.lp});
        ASSERT_NE(found, judged.end()) << k.table << " lp " << k.lp;
        EXPECT_EQ(found->second.first, k.verdict) << k.table << " lp " << k.lp;
        EXPECT_EQ(found->second.second, k.reason) << k.table << " lp " << k.lp;
    }
}

TEST_F(CrashRecoveryVisibility, NoCatalogTupleStaysUnprovenAndVerdictsMatchTheServer) {
    ASSERT_TRUE(snapshot) << error;
    const std::set<TupleKey> seen = oracle_ctids(oracle() / "catalog_visible_rows.tsv");
    const std::uint32_t fixture = fixture_database_oid(kCluster);
    std::map<std::string, int> counts;
    for (const auto& row : read_tsv(oracle() / "databases.tsv")) {
        const auto db = static_cast<std::uint32_t>(std::stoul(*row.at(0)));
        // pg_database is shared: judged once.
        std::set<std::string> names{"pg_class", "pg_attribute", "pg_namespace"};
        if (db == fixture) names.insert("pg_database");
        const auto relations = oracle_relations(oracle(), db, names);
        ASSERT_EQ(relations.size(), names.size());
        for_each_direct_tuple(
            *cluster->task.store, relations, [&](const std::string& catalog, const DirectTuple& t) {
                const TupleLocation location{
                    static_cast<std::uint32_t>(t.page->absolute_block_number), t.line_pointer,
                    t.relation_pages};
                std::string reason;
                const auto verdict = classify_catalog_tuple_visibility(snapshot, t.bytes, t.length,
                                                                       location, nullptr, &reason);
                EXPECT_NE(verdict, TupleVisibility::unproven)
                    << catalog << " db " << db << " lp " << t.line_pointer << " " << reason;
                ++counts[std::string(tuple_visibility_name(verdict))];
                // The server's view was taken in database "fixture"; the harness opened template0
                // on the oracle's copy (a new pg_database version), so pg_database has no oracle.
                if (db == fixture && catalog != "pg_database") {
                    const bool server_sees =
                        seen.count({catalog, location.block_number, t.line_pointer}) != 0;
                    EXPECT_EQ(verdict, server_sees ? V : I)
                        << catalog << " block " << location.block_number << " lp " << t.line_pointer
                        << " " << reason;
                }
            });
    }
    EXPECT_GT(counts["visible"], 1000);
    EXPECT_GT(counts["invisible"], 0);  // the crashed ALTER's and CREATE's rows at least
}

}  // namespace
}  // namespace zediz::internal

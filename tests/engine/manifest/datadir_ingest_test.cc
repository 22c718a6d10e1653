// Data-directory ingest on working copies of real PostgreSQL 16 clusters: the direct road
// with its proofs, every fallback to the fragment road, and a cancel at its cancel points.
// sha256sum, the sqlite3 CLI and the server's own pg_relation_filenode are the oracles; every
// test proves that the input tree was not written.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "manifest/base_fragment_ingest_log.h"
#include "manifest/datadir_ingest.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::sqlite_rows;
using zediz::testing::sqlite_value;
using zediz::testing::TempDir;

// Runs the ingest on scratch copies of clusters and judges it from outside, by reading task.db and
// comparing a snapshot of the input tree from before with one from after. The rows of the
// generation table are condensed into counts by state, activity and name prefix, which tell the
// direct road, the fragment road and a failed run apart. Tests that damage their copy do so before
// the first snapshot, so that the comparison covers the ingest alone. The cancel test first counts
// the polls of a full run and then repeats the ingest with a stop at chosen polls.
struct Generations {
    int total = 0;
    int direct_active = 0;
    int fragment_active = 0;
    int failed = 0;
    std::string active_name;
};

// A complete generation that is no longer active adds to the total alone. With several active rows
// active_name keeps the last one read, and the query sets no order, so the name is meaningful just
// where one active generation is expected.
Generations generations_of(const fs::path& db) {
    Generations g;
    for (const auto& row : sqlite_rows(db, "select generation, state, active from "
                                           "relation_manifest_generation")) {
        ++g.total;
        if (row[1] == "failed") ++g.failed;
        if (row[1] == "complete" && row[2] == "1") {
            g.active_name = row[0];
            if (row[0].starts_with("ZeDIZ.direct.")) ++g.direct_active;
            if (row[0].starts_with("ZeDIZ.fragment.")) ++g.fragment_active;
        }
    }
    return g;
}

// The server's pg_relation_filenode of every relation of every database, by database oid.
std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> oracle_filenodes(
    const std::string& cluster) {
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> out;
    const fs::path oracle = zediz::testing::pg16_cluster(cluster) / "oracle";
    for (const auto& db : zediz::testing::read_tsv(oracle / "databases.tsv")) {
        const std::uint32_t dboid = std::stoul(*db[0]);
        for (const auto& rel : zediz::testing::read_tsv(oracle / *db[0] / "relations.tsv")) {
            // The filenode column can be null, as it is for relations without storage such as
            // views; those are left out, so looking one up fails the test instead of giving 0.
            if (rel[5]) out[dboid][std::stoul(*rel[0])] = std::stoul(*rel[5]);
        }
    }
    return out;
}

class DirectIngest : public ::testing::TestWithParam<const char*> {};

TEST_P(DirectIngest, SealsOneProvenDirectGeneration) {
    const std::string cluster = GetParam();
    TempDir tmp;
    const fs::path pgdata = tmp.path() / "pgdata";
    zediz::testing::copy_tree(zediz::testing::pg16_data(cluster), pgdata);
    // Taken once the copy is finished and before the ingest starts; any later and a write by the
    // ingest could slip into the reference.
    const std::string before = zediz::testing::tree_snapshot(pgdata);
    auto task = zediz::testing::open_task_store(tmp.path());
    const fs::path db = task.folder / "task.db";

    const std::int32_t pages = load_base_global_into_db(*task.store, {pgdata.string()}, {}, {});
    EXPECT_GT(pages, 0);
    const Generations g = generations_of(db);
    EXPECT_EQ(g.total, 1);
    EXPECT_EQ(g.direct_active, 1);
    ASSERT_FALSE(g.active_name.empty());
    EXPECT_EQ(sqlite_value(db, "select proof_scope from relation_manifest_generation"),
              "cluster_complete");

    const std::size_t rows =
        zediz::testing::expect_generation_matches_source(task.folder, g.active_name, pgdata);
    // Counts the files independently of the ingest's own name parser. The pattern wants a number
    // without a leading zero, then an optional fork and an optional segment, so "1249_fsm" and
    // "16384.1" count while "pg_filenode.map" and "PG_VERSION" do not.
    const zediz::testing::CommandResult files = zediz::testing::run_command(
        "cd " + zediz::testing::shell_quote(pgdata.string()) +
        " && find base global -type f -regextype posix-extended "
        "-regex '.*/[1-9][0-9]*(_(fsm|vm|init))?(\\.[1-9][0-9]*)?' | wc -l");
    // wc ends its output with a newline, so one is added to the expected count.
    EXPECT_EQ(std::to_string(rows) + "\n", files.output);
    // Empty relation files must have manifest rows too. This check makes sure that the cluster
    // really has some, so that the count above covers them.
    EXPECT_GT(std::stoi(sqlite_value(db, "select count(*) from relation_file_manifest where "
                                         "file_size = 0")),
              0);

    // Each relation map row agrees with the server's own mapping of that catalog.
    const auto oracle = oracle_filenodes(cluster);
    const auto locators = sqlite_rows(db, "select tablespace_oid, database_oid, catalog_oid, "
                                          "physical_filenode from catalog_relation_locator");
    EXPECT_FALSE(locators.empty());
    std::set<std::uint32_t> databases_with_maps;
    for (const auto& row : locators) {
        const std::uint32_t database = std::stoul(row[1]);
        const std::uint32_t catalog = std::stoul(row[2]);
        const std::uint32_t filenode = std::stoul(row[3]);
        databases_with_maps.insert(database);
        // Shared catalogs (tablespace 1664) are seen from every database.
        const std::uint32_t seen_from = row[0] == "1664" ? oracle.begin()->first : database;
        ASSERT_TRUE(oracle.count(seen_from)) << seen_from;
        const auto& rels = oracle.at(seen_from);
        // Stops here when the catalog is absent, because at() below would throw instead of
        // reporting which one.
        ASSERT_TRUE(rels.count(catalog)) << "catalog " << catalog;
        EXPECT_EQ(rels.at(catalog), filenode) << "catalog " << catalog << " db " << database;
    }
    // Global locators add database 0 to the set: a cluster with three databases in the oracle must
    // give four entries.
    EXPECT_EQ(databases_with_maps.size(), oracle.size() + 1);  // every database and global/
    EXPECT_EQ(zediz::testing::tree_snapshot(pgdata), before);
}

INSTANTIATE_TEST_SUITE_P(Clusters, DirectIngest,
                         ::testing::Values("fresh", "heap_types", "vacuum_full_pg_class",
                                           "sort_spill"));

// Guards the sort_spill case above: without a pgsql_tmp folder in the fixture that case would
// still pass, but would no longer show that leftover temporary files are tolerated.
TEST(DirectIngestFixture, SortSpillLeftItsTemporaryFolder) {
    EXPECT_TRUE(fs::is_directory(zediz::testing::pg16_data("sort_spill") / "base" / "pgsql_tmp"));
}

// An ingest input that must not take the direct road. Some clusters are unsuitable as they stand
// and leave damage empty; the others start from "fresh" and are spoiled in the copy.
struct Fallback {
    const char* name;
    const char* cluster;
    std::function<void(const fs::path&)> damage;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Fallback& f, std::ostream* os) { *os << f.name; }

class DirectFallback : public ::testing::TestWithParam<Fallback> {};

TEST_P(DirectFallback, LandsInASealedFragmentGeneration) {
    const Fallback& c = GetParam();
    TempDir tmp;
    const fs::path pgdata = tmp.path() / "pgdata";
    zediz::testing::copy_tree(zediz::testing::pg16_data(c.cluster), pgdata);
    // Calling an empty std::function throws, hence the test. The damage goes to the working copy,
    // never to the shared fixture, and comes before the snapshot.
    if (c.damage) c.damage(pgdata);
    const std::string before = zediz::testing::tree_snapshot(pgdata);
    auto task = zediz::testing::open_task_store(tmp.path());
    const fs::path db = task.folder / "task.db";

    EXPECT_GT(load_base_global_into_db(*task.store, {pgdata.string()}, {}, {}), 0);
    const Generations g = generations_of(db);
    // A total of one means that the attempt at the direct road leaves no second row behind, not
    // even a failed one.
    EXPECT_EQ(g.total, 1);
    EXPECT_EQ(g.fragment_active, 1);
    EXPECT_EQ(g.direct_active, 0);
    // The fragment road claims no cluster identity, so its scope comes with system identifier 0
    // even where the control file is intact.
    EXPECT_EQ(sqlite_value(db, "select proof_scope || ' ' || system_identifier from "
                               "relation_manifest_generation"),
              "base_fragment 0");
    // The comparison is with the damaged copy, so the fragment must hold what was really given to
    // the ingest.
    zediz::testing::expect_generation_matches_source(task.folder, g.active_name, pgdata);
    EXPECT_EQ(zediz::testing::tree_snapshot(pgdata), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectFallback,
    ::testing::Values(
        Fallback{"not_cleanly_stopped", "immediate_stop", {}},
        Fallback{"data_checksums", "checksums", {}},
        Fallback{"no_root_version", "fresh",
                 [](const fs::path& d) { fs::remove(d / "PG_VERSION"); }},
        Fallback{"empty_xact", "fresh",
                 [](const fs::path& d) {
                     // Empties pg_xact but keeps the folder itself, so the case is about missing
                     // contents and not a missing directory.
                     for (const auto& e : fs::directory_iterator(d / "pg_xact")) fs::remove(e.path());
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DirectIngestSelection, TwoDataDirectoriesTakeTheFragmentRoad) {
    TempDir tmp;
    const fs::path a = tmp.path() / "a";
    const fs::path b = tmp.path() / "b";
    zediz::testing::copy_tree(zediz::testing::pg16_data("fresh"), a);
    zediz::testing::copy_tree(zediz::testing::pg16_data("fresh"), b);
    const std::string before = zediz::testing::tree_snapshot(a) + zediz::testing::tree_snapshot(b);
    auto task = zediz::testing::open_task_store(tmp.path());
    EXPECT_GT(load_base_global_into_db(*task.store, {a.string(), b.string()}, {}, {}), 0);
    const Generations g = generations_of(task.folder / "task.db");
    // Each input directory gets its own generation and both stay active together, unlike a rerun
    // on one directory, where the newer replaces the older.
    EXPECT_EQ(g.total, 2);
    EXPECT_EQ(g.fragment_active, 2);
    EXPECT_EQ(zediz::testing::tree_snapshot(a) + zediz::testing::tree_snapshot(b), before);
}

// Cancels at the k-th poll; remembers whether the generation folder existed then (the
// generation row is written right after the folder is made, with no poll between).
struct CancelAt {
    // The default 0 never cancels, because the first poll already counts as 1.
    int k = 0;
    int polls = 0;
    bool folder_existed = false;
    fs::path task_folder;
    bool operator()() {
        // True is returned for one poll only; later polls get false again. The ingest therefore
        // has to act on the first true and may not ask a second time to confirm it.
        if (++polls != k) return false;
        for (const auto& e : fs::directory_iterator(task_folder)) {
            if (e.path().filename().string().starts_with("ZeDIZ.")) folder_existed = true;
        }
        return true;
    }
};

TEST(DirectIngestCancel, EveryPhaseEndsWithoutASealedGeneration) {
    TempDir tmp;
    const fs::path pgdata = tmp.path() / "pgdata";
    zediz::testing::copy_tree(zediz::testing::pg16_data("fresh"), pgdata);
    const std::string before = zediz::testing::tree_snapshot(pgdata);

    int total = 0;
    {
        auto task = zediz::testing::open_task_store(tmp.path() / "count");
        // Counts the polls of an undisturbed run by always answering false. The later runs use the
        // same input, so the total marks the last poll at which they can be stopped.
        CancelCallback counter = [&total] { ++total; return false; };
        ASSERT_GT(load_base_global_into_db(*task.store, {pgdata.string()}, {}, counter), 0);
    }
    // More than 100 polls keep the points below distinct in purpose: total - 3 lies beyond 55, and
    // the smallest twelfth is at least 8.
    ASSERT_GT(total, 100);
    // Dense at the start and the very end, where phases are short, with eleven evenly spread
    // points between: a total of 120 adds 10, 20 and so on to 110. The set drops duplicates.
    std::set<int> points{1, 2, 3, 4, 5, 8, 13, 21, 34, 55, total - 3, total - 2, total - 1, total};
    for (int i = 1; i < 12; ++i) points.insert(total * i / 12);
    for (const int k : points) {
        SCOPED_TRACE("cancel at poll " + std::to_string(k) + " of " + std::to_string(total));
        // Each point gets its own store, so rows and folders of an earlier cancelled run cannot
        // enter the counts.
        const fs::path run = tmp.path() / ("run" + std::to_string(k));
        auto task = zediz::testing::open_task_store(run);
        // std::function copies its callable, so the counter lives behind a shared pointer;
        // otherwise the test would read folder_existed from an object that was never polled.
        auto state = std::make_shared<CancelAt>();
        state->k = k;
        state->task_folder = task.folder;
        CancelCallback cancel = [state] { return (*state)(); };
        EXPECT_EQ(load_base_global_into_db(*task.store, {pgdata.string()}, {}, cancel), -1);
        const Generations g = generations_of(task.folder / "task.db");
        EXPECT_EQ(g.direct_active + g.fragment_active, 0);
        // Cancelled before the folder is made, a run leaves no row; cancelled later, it leaves
        // exactly one, and the next check requires that row to be marked failed.
        EXPECT_EQ(g.total, state->folder_existed ? 1 : 0);
        EXPECT_EQ(g.failed, g.total);
    }
    EXPECT_EQ(zediz::testing::tree_snapshot(pgdata), before);
}

TEST(DirectIngestReruns, SecondRunSupersedesTheFirst) {
    TempDir tmp;
    const fs::path pgdata = tmp.path() / "pgdata";
    zediz::testing::copy_tree(zediz::testing::pg16_data("fresh"), pgdata);
    const std::string before = zediz::testing::tree_snapshot(pgdata);
    auto task = zediz::testing::open_task_store(tmp.path());
    const std::int32_t first = load_base_global_into_db(*task.store, {pgdata.string()}, {}, {});
    ASSERT_GT(first, 0);
    // The second run must report the same number of pages, so it does the work again instead of
    // returning early with nothing to do.
    EXPECT_EQ(load_base_global_into_db(*task.store, {pgdata.string()}, {}, {}), first);
    const fs::path db = task.folder / "task.db";
    // Reads as one source, two complete generations, one of them active: the identity is stable
    // across runs, and the older generation is kept but deactivated.
    EXPECT_EQ(sqlite_value(db, "select count(distinct source_identity) || ' ' || count(*) || ' ' "
                               "|| sum(active) from relation_manifest_generation where "
                               "state = 'complete'"),
              "1 2 1");
    EXPECT_EQ(zediz::testing::tree_snapshot(pgdata), before);
}

}  // namespace
}  // namespace zediz::internal

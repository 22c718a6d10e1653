// The visibility snapshot and the parent-tuple classifier on a real cluster taken by the
// data-directory road (tuple_visibility_direct: stopped fast, no prepared transaction). The
// oracle took each tuple's header with pageinspect from a restarted copy before anything read
// the tables there, the rows a fresh SELECT sees, and pg_xact_status of every plain id in a
// header. The classifier must never call visible a row the server does not see, nor
// invisible one it sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_visibility_direct.h"
#include "engine/catalog/direct_cluster_tuples.h"
#include "manifest/filenode_page_record.h"
#include "manifest/verified_file.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

// The same name picks the ingested copy, the oracle directory and the original pg_xact directory,
// so the expected values and the judged bytes come from one cluster.
constexpr const char* kCluster = "tuple_visibility_direct";
constexpr auto V = TupleVisibility::visible;
constexpr auto I = TupleVisibility::invisible;
constexpr auto U = TupleVisibility::unproven;

// One row covers the line pointers first_lp to last_lp, both included, and all of them must share
// verdict and reason. A table whose tuples differ takes several rows: updated_read has 1 to 2 for
// the replaced versions and 3 to 4 for the new ones.
struct KindExpectation {
    const char* table;
    std::uint16_t first_lp, last_lp;
    // Checked against the oracle's row list and not against the classifier, so a mistake in this
    // table shows up apart from a wrong verdict.
    bool server_sees;
    TupleVisibility verdict;
    // Compared as exact text. It pins the path taken through the classifier, since for example a
    // visible verdict can end in xmax_invalid_value, xmax_aborted or xmax_lock_only.
    const char* reason;
};

// Every tuple of the fixture by kind, with the verdict built. A row deleted under a lock is
// judged by the multixact's updating member (the subtransaction, committed with its parent).
// Every row the server sees is visible.
const KindExpectation kKinds[] = {
    {"committed_read", 1, 3, true, V, "xmax_invalid_value"},
    {"committed_unread", 1, 3, true, V, "xmax_invalid_value"},
    {"aborted_read", 1, 2, false, I, "xmin_aborted_hint"},
    {"aborted_unread", 1, 2, false, I, "xmin_aborted"},
    {"deleted_read", 1, 2, false, I, "xmax_committed_hint"},
    {"deleted_read", 3, 3, true, V, "xmax_invalid_value"},
    {"deleted_unread", 1, 2, false, I, "xmax_committed"},
    {"delete_aborted_read", 1, 2, true, V, "xmax_aborted_hint"},
    {"delete_aborted_unread", 1, 2, true, V, "xmax_aborted"},
    {"updated_read", 1, 2, false, I, "xmax_committed_hint"},
    {"updated_read", 3, 4, true, V, "xmax_invalid_value"},
    {"updated_unread", 1, 2, false, I, "xmax_committed"},
    {"updated_unread", 3, 4, true, V, "xmax_invalid_value"},
    {"update_aborted", 1, 2, true, V, "xmax_aborted_hint"},
    {"update_aborted", 3, 4, false, I, "xmin_aborted_hint"},
    {"locked_update_vacuumed", 1, 2, true, V, "xmax_lock_only"},
    {"locked_share_vacuumed", 1, 2, true, V, "xmax_lock_only"},
    {"locked_key_share_vacuumed", 1, 2, true, V, "xmax_lock_only"},
    {"locked_update", 1, 2, true, V, "xmax_lock_only"},
    {"fk_parent_single", 1, 2, true, V, "xmax_lock_only"},
    {"fk_child_single", 1, 2, true, V, "xmax_invalid_value"},
    {"fk_parent_multi", 1, 2, true, V, "xmax_invalid_value"},
    {"fk_child_multi", 1, 4, true, V, "xmax_invalid_value"},
    {"multixact_locked_vacuumed", 1, 2, true, V, "xmax_invalid_value"},
    {"multixact_deleted", 1, 2, false, I, "xmax_committed"},
    {"subtransaction_aborted", 1, 1, true, V, "xmax_invalid_value"},
    {"subtransaction_aborted", 2, 2, false, I, "xmin_aborted"},
    {"subtransaction_aborted", 3, 3, true, V, "xmax_invalid_value"},
    {"alter_aborted", 1, 2, true, V, "xmax_invalid_value"},
    {"frozen", 1, 2, true, V, "xmax_invalid_value"},
    {"altered_often", 1, 2, true, V, "xmax_invalid_value"},
};

// Reads one value from a CSV with a header line and one line of values. The column index is the
// number of commas before the name in the header. The name must be present, its first match must
// be the column itself rather than part of an earlier name, and values must not contain commas.
std::string csv_field(const std::string& csv, const std::string& name) {
    const std::string header = csv.substr(0, csv.find('\n'));
    std::size_t column = 0;
    // For the header "a,b,c" and the name "c" the match is at position 4, two commas lie before
    // it, and column becomes 2.
    for (std::size_t at = 0; at < header.find(name); ++at)
        if (header[at] == ',') ++column;
    std::string values = csv.substr(csv.find('\n') + 1);
    // Each pass cuts off one leading value with its comma, so after column passes the wanted value
    // stands first. Column 0 needs no pass.
    for (std::size_t c = 0; c < column; ++c) values = values.substr(values.find(',') + 1);
    // The value ends at a comma, or at the line end if it is the last column.
    return values.substr(0, values.find_first_of(",\n"));
}

// The tests share one ingested cluster. The one that damages the copied control file has to come
// last, because the others need a snapshot that can still be built.
class DirectVisibilityOnCluster : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. release() hands ownership to the raw static
    // pointer, which TearDownTestSuite deletes.
    static void SetUpTestSuite() { cluster = ingest_direct(kCluster).release(); }
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    // GoogleTest creates a new fixture object for each test, so the cluster has to be static to
    // outlive a single test.
    static IngestedCluster* cluster;
    static fs::path oracle() { return pg16_cluster(kCluster) / "oracle"; }
};
IngestedCluster* DirectVisibilityOnCluster::cluster = nullptr;

// Compares the snapshot with two independent sources: the ids with the oracle's control.csv, and
// the mapped status files with the listing of the fixture's own pg_xact directory.
TEST_F(DirectVisibilityOnCluster, SnapshotHoldsTheCheckpointIdsAndEveryPgXactFile) {
    ASSERT_GT(cluster->ingest_result, 0);
    // Starts non-empty so that the check below proves a successful build clears the caller's error
    // text.
    std::string error = "stale";
    const auto snapshot = build_catalog_visibility_snapshot(*cluster->task.store, &error);
    ASSERT_TRUE(snapshot) << error;
    EXPECT_EQ(error, "");
    const std::string control = read_binary(oracle() / "control.csv");
    const std::string next = csv_field(control, "next_xid");  // "epoch:xid"
    const std::uint64_t epoch = std::stoull(next.substr(0, next.find(':')));
    const std::uint64_t low = std::stoull(next.substr(next.find(':') + 1));
    // A full id carries the epoch in its upper 32 bits. For example "1:5" gives 4294967296 + 5 =
    // 4294967301, while next_xid keeps just the 5.
    EXPECT_EQ(snapshot->next_full_xid, (epoch << 32) | low);
    EXPECT_EQ(snapshot->next_xid, low);
    EXPECT_EQ(std::to_string(snapshot->oldest_xid), csv_field(control, "oldest_xid"));
    // The full form of the oldest id lies as far behind the next full id as the two short ids lie
    // apart. With epoch 0, next 750 and oldest 700 the distance is 50 and the result is 700.
    EXPECT_EQ(snapshot->oldest_full_xid, snapshot->next_full_xid - (low - snapshot->oldest_xid));
    EXPECT_EQ(std::to_string(snapshot->next_multi), csv_field(control, "next_multixact_id"));
    EXPECT_EQ(std::to_string(snapshot->next_multi_offset), csv_field(control, "next_multi_offset"));
    EXPECT_EQ(std::to_string(snapshot->oldest_multi), csv_field(control, "oldest_multi_xid"));
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(pg16_data(kCluster) / "pg_xact"))
        files.insert("pg_xact/" + e.path().filename().string());
    // Comparing whole sets catches both a pg_xact file the snapshot left out and a mapped path
    // that has no file in the cluster.
    std::set<std::string> mapped;
    for (const auto& [segment, path] : snapshot->xact_segments) mapped.insert(path);
    EXPECT_EQ(mapped, files);
    // The snapshot holds the address of the store it was built from, so the store must outlive any
    // status read made through the snapshot.
    EXPECT_EQ(snapshot->store, cluster->task.store.get());
}

// Judges all tuples first and then checks twice: against the server's view, where unproven is
// tolerated, and against kKinds, where verdict and reason must match exactly.
TEST_F(DirectVisibilityOnCluster, ParentClassifierMatchesEveryKindAndNeverContradictsTheServer) {
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    const auto snapshot = build_catalog_visibility_snapshot(store, nullptr);
    ASSERT_TRUE(snapshot);
    const std::uint32_t db = fixture_database_oid(kCluster);
    const std::set<TupleKey> seen = oracle_ctids(oracle() / "visible_rows.tsv");
    // Keyed by table, block and line pointer, the same key the oracle's list uses, so the two can
    // be matched directly.
    std::map<TupleKey, std::pair<TupleVisibility, std::string>> judged;
    for_each_direct_tuple(
        store, oracle_relations(oracle(), db), [&](const std::string& table, const DirectTuple& t) {
            ParentTupleLineage lineage;
            std::string reason;
            const auto verdict = classify_parent_tuple_visibility(
                snapshot.get(), *t.page, t.bytes, t.length, t.relation_pages, t.line_pointer,
                &lineage, &reason);
            judged[{table, static_cast<std::uint32_t>(t.page->absolute_block_number),
                    t.line_pointer}] = {verdict, reason};
            // An unproven verdict must leave this flag false too; a caller that reads just the
            // flag then never takes an undecided tuple for a visible one.
            EXPECT_EQ(lineage.visible, verdict == V);
            EXPECT_EQ(lineage.relation_number, t.page->relation_number);
            EXPECT_EQ(lineage.database_oid, db);
            EXPECT_EQ(lineage.line_pointer, t.line_pointer);
            EXPECT_EQ(lineage.source_generation, snapshot->proof.generation);
            // Stays false even for a visible tuple: a verdict from this call does not by itself
            // mark the lineage as proven.
            EXPECT_FALSE(lineage.proven);
        });
    // Without this an empty walk would let the comparison with the server pass with nothing
    // compared.
    ASSERT_FALSE(judged.empty());
    for (const auto& [key, verdict] : judged) {
        // The check is one-sided on purpose of the rule it tests: a seen row may be visible or
        // unproven, an unseen one invisible or unproven. Just the two contradictions fail.
        const bool server_sees = seen.count(key) != 0;
        if (server_sees)
            EXPECT_NE(verdict.first, I) << std::get<0>(key) << " " << std::get<2>(key);
        else
            EXPECT_NE(verdict.first, V) << std::get<0>(key) << " " << std::get<2>(key);
    }
    std::size_t covered = 0;
    for (const auto& kind : kKinds)
        for (std::uint16_t lp = kind.first_lp; lp <= kind.last_lp; ++lp) {
            // The block is fixed at 0, so each fixture table is expected to fit its tuples on the
            // first page. A tuple on a later page would be judged but not covered, and the final
            // count would differ.
            const TupleKey key{kind.table, 0, lp};
            const auto found = judged.find(key);
            // Has to stop the test, because the lines below dereference the iterator.
            ASSERT_NE(found, judged.end()) << kind.table << " lp " << lp;
            ++covered;
            EXPECT_EQ(seen.count(key) != 0, kind.server_sees) << kind.table << " lp " << lp;
            EXPECT_EQ(found->second.first, kind.verdict) << kind.table << " lp " << lp;
            EXPECT_EQ(found->second.second, kind.reason) << kind.table << " lp " << lp;
        }
    // covered counts line pointers from the table, not distinct keys, so the ranges in kKinds must
    // not overlap; a repeated one would raise the count without covering another tuple.
    EXPECT_EQ(covered, judged.size());  // every tuple of the fixture has its kind above
}

// Starts from a real page record and breaks one property at a time. Whatever the property, the
// classifier must answer unproven with the same lineage reason and hand back a cleared lineage.
TEST_F(DirectVisibilityOnCluster, PageOutsideTheProvenCopyIsRefused) {
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    const auto snapshot = build_catalog_visibility_snapshot(store, nullptr);
    ASSERT_TRUE(snapshot);
    bool listed = false;
    // The flag tells a failed listing from a successful one that found no pages.
    const auto pages = store.list_verified_filenode_pages(listed);
    ASSERT_TRUE(listed);
    FilenodePageRecord base;
    // There is no break, so base ends up as the last page that passes the filter.
    for (const auto& page : pages)
        if (page.database_oid == fixture_database_oid(kCluster) && page.fork == 0 && page.lease &&
            page.relation_number >= 16384)
            base = page;
    // The filter accepts just pages with a lease, so an empty lease here means that no page
    // matched.
    ASSERT_TRUE(base.lease);
    // The tuple bytes are all zero. The reason expected below speaks of the page's lineage and not
    // of the header, so the page must be refused ahead of any header check.
    std::vector<std::uint8_t> tuple(64, 0);
    // Captureless lambdas convert to the plain function pointer. The 2^32 block case matters
    // because 4294967296 cut to 32 bits would become block 0, a valid one, so the range has to be
    // tested on the wide value.
    struct Case {
        const char* what;
        void (*change)(FilenodePageRecord&);
    } const cases[] = {
        {"no lease", [](FilenodePageRecord& p) { p.lease.reset(); }},
        {"logical", [](FilenodePageRecord& p) { p.identity_kind = "logical"; }},
        {"complete_fpi", [](FilenodePageRecord& p) { p.authority_kind = "complete_fpi"; }},
        {"other source", [](FilenodePageRecord& p) { p.source_identity += "x"; }},
        {"other generation", [](FilenodePageRecord& p) { p.materialization_generation += "x"; }},
        {"wal record", [](FilenodePageRecord& p) { p.latest_record_end_lsn = 8; }},
        {"timeline", [](FilenodePageRecord& p) { p.timeline += 1; }},
        {"fork", [](FilenodePageRecord& p) { p.fork = 1; }},
        {"block unknown", [](FilenodePageRecord& p) { p.block_known = false; }},
        {"block 2^32", [](FilenodePageRecord& p) { p.absolute_block_number = 1ll << 32; }},
        {"not a direct file", [](FilenodePageRecord& p) { p.proof_kind = "fragment"; }},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps one change from leaking into the next, so a failure points
        // to a single property.
        FilenodePageRecord page = base;
        c.change(page);
        ParentTupleLineage lineage;
        // A leftover value that the refused call must wipe; the check for 0 below would prove
        // nothing on a fresh lineage.
        lineage.xmin = 7;
        std::string reason;
        EXPECT_EQ(classify_parent_tuple_visibility(snapshot.get(), page, tuple.data(), tuple.size(),
                                                   1u << 20, 1, &lineage, &reason),
                  U)
            << c.what;
        EXPECT_EQ(reason, "parent_physical_tuple_lineage_unproven") << c.what;
        EXPECT_EQ(lineage.xmin, 0u) << c.what;
        EXPECT_TRUE(lineage.source_identity.empty()) << c.what;
    }
    std::string reason;
    // The page is the unchanged base, so the missing snapshot alone causes the refusal. The null
    // lineage shows that this output is optional.
    EXPECT_EQ(classify_parent_tuple_visibility(nullptr, base, tuple.data(), tuple.size(), 1u << 20,
                                               1, nullptr, &reason),
              U);
    EXPECT_EQ(reason, "parent_physical_tuple_lineage_unproven");
}

// An immediate stop skips PostgreSQL's shutdown checkpoint, so the control file does not describe
// a cleanly stopped cluster. The test ingests its own cluster and leaves the suite's shared one
// alone.
TEST(DirectVisibilitySnapshot, ClusterStoppedImmediatelyGetsNoSnapshot) {
    const auto cluster = ingest_direct("immediate_stop");
    std::string error;
    EXPECT_FALSE(build_catalog_visibility_snapshot(*cluster->task.store, &error));
    EXPECT_FALSE(error.empty());
}

// Runs last in the suite: it changes the copied control file.
TEST_F(DirectVisibilityOnCluster, ZChangedControlFileIsRefusedByItsLeaseAndThenByItsChecks) {
    ASSERT_GT(cluster->ingest_result, 0);
    fs::path target;
    // Searches under the task folder, so the file damaged below is the task's copy and not the
    // fixture itself.
    for (const auto& e : fs::recursive_directory_iterator(cluster->task.folder))
        if (e.path().generic_string().ends_with("/global/pg_control")) target = e.path();
    ASSERT_FALSE(target.empty());
    const std::string q = shell_quote(target.string());
    // cp -p keeps the modification time. The copy must be made before the byte is overwritten,
    // since it is the reference from which touch -r later restores that time.
    const fs::path stamp = cluster->tmp / "control_stamp";
    ASSERT_EQ(run_command("cp -p " + q + " " + shell_quote(stamp.string())).exit_code, 0);
    // Byte 64 is the checkpoint's next transaction id: the CRC no longer matches.
    ASSERT_EQ(run_command("chmod u+w " + q + " && printf '\\377' | dd of=" + q +
                          " bs=1 seek=64 conv=notrunc status=none")
                  .exit_code,
              0);
    std::string error;
    EXPECT_FALSE(build_catalog_visibility_snapshot(*cluster->task.store, &error));
    // The lease refused before any check ran (a cached lease by its identity re-check, a
    // fresh one by its hash).
    EXPECT_NE(error, "");
    // This text belongs to the control checks. Excluding it shows that the refusal came earlier,
    // from the lease.
    EXPECT_NE(error, "pg16_clean_control_proof_invalid");

    // The manifest row brought in line with the changed bytes (same file, same time stamp):
    // a fresh lease verifies the copy, and the control checks refuse it.
    ASSERT_EQ(run_command("touch -r " + shell_quote(stamp.string()) + " " + q).exit_code, 0);
    // sha256sum prints 64 hex digits followed by the file name, and the cut keeps the digits.
    const std::string sum = run_command("sha256sum " + q).output.substr(0, 64);
    // The printed 1 proves that the update hit exactly one manifest row. With no row hit the old
    // hash would stay, and the next refusal would again come from the lease instead of the control
    // checks.
    EXPECT_EQ(sqlite_exec(cluster->db(),
                          "drop trigger direct_aux_collecting_update;"
                          " update direct_auxiliary_manifest set content_sha256='" +
                              sum +
                              "' where relative_path='global/pg_control';"
                              " select changes();"),
              "1\n");
    // A second store on the same database starts without the leases the first one holds, so the
    // copy is verified against the updated hash.
    WorkStore reopened((cluster->task.folder / "task.db").string());
    ASSERT_TRUE(reopened.open());
    EXPECT_FALSE(build_catalog_visibility_snapshot(reopened, &error));
    EXPECT_EQ(error, "pg16_clean_control_proof_invalid");
}

}  // namespace
}  // namespace zediz::internal

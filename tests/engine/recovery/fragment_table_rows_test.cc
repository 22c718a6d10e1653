// Rows of catalogued tables from base fragments: the database folder of the fragment_hints
// cluster copied alone and ingested, the server's catalog rows published, and the table rows
// recovered from the hint bits alone, compared with what the server shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "catalog/catalog_tree.h"
#include "manifest/base_fragment_ingest.h"
#include "manifest/base_fragment_ingest_log.h"
#include "recovery/fragment_table_rows.h"
#include "recovery/toast_collect.h"
#include "support/fragment_rows_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

const std::string kCluster = "fragment_hints";

using Values = std::vector<std::optional<std::string>>;

Values values_of(const RecoveredRow& row) {
    Values out;
    for (const RecoveredCell& cell : row) out.push_back(cell.value);
    return out;
}

// table -> the server's rows (id, v[, big]) of hint_rows.tsv, sorted.
std::map<std::string, std::vector<Values>> server_rows() {
    std::map<std::string, std::vector<Values>> out;
    for (const TsvRow& r : read_tsv(pg16_cluster(kCluster) / "oracle" / "hint_rows.tsv")) {
        Values v(r.begin() + 1, r.end());
        if (*r[0] == "compressed") v.pop_back();
        out[*r[0]].push_back(std::move(v));
    }
    for (auto& [table, rows] : out) std::sort(rows.begin(), rows.end());
    return out;
}

struct Fixture {
    std::unique_ptr<FragmentDatabase> db;
    std::vector<CatalogDatabaseEntry> tree;

    explicit Fixture(const std::set<std::uint32_t>& left_out = {},
                     const std::function<void(const std::filesystem::path&)>& edit = {}) {
        db = ingest_database_fragments(kCluster, fixture_database_oid(kCluster), left_out, edit);
        EXPECT_GT(db->ingest_result, 0);  // pages ingested
        publish_fragment_catalog(*db->task.store, kCluster, db->database_oid);
        tree = load_catalog_tree(*db->task.store);
    }
    WorkStore& store() { return *db->task.store; }
    TableDescriptor table(const std::string& name) const {
        for (const auto& entry : tree)
            for (const auto& t : entry.tables)
                if (t.relation_name == name) {
                    // What the availability evaluation of the rebuild decides for a table whose
                    // pages are all bound (its table is not written by these fixtures).
                    TableDescriptor d = t;
                    d.recovery_state = "recoverable";
                    return d;
                }
        ADD_FAILURE() << "no table " << name;
        return {};
    }
};

std::int64_t unhinted_total() {
    const auto rows = read_tsv(pg16_cluster(kCluster) / "oracle" / "unhinted.tsv");
    return std::stoll(*rows.at(0).at(0)) + std::stoll(*rows.at(0).at(1));
}

TEST(FragmentTableRows, ReturnsOnlyServerRowsAndCountsTheUnhintedAsUnproven) {
    const std::string before = tree_snapshot(pg16_data(kCluster));
    Fixture f;
    const auto server = server_rows();
    std::uint64_t unproven = 0;
    for (const std::string name : {"hinted", "compressed"}) {
        const TableDescriptor d = f.table(name);
        ASSERT_EQ(d.proof_kind, "verified_fragment") << name;
        const TableRowsResult r = recover_fragment_table_rows(f.store(), d, 0);
        ASSERT_TRUE(r.ok) << name << ": " << r.error;
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.visibility_kind, "fragment_hint");
        EXPECT_EQ(r.toast_skipped_rows, 0u) << name;
        EXPECT_EQ(r.skipped_rows, r.unproven_rows) << name;
        EXPECT_EQ(r.rows.size(), r.visible_rows) << name;
        std::vector<Values> got;
        for (const RecoveredRow& row : r.rows) got.push_back(values_of(row));
        std::sort(got.begin(), got.end());
        const std::vector<Values>& want = server.at(name);
        // Every returned row is one the server shows (duplicates counted) ...
        EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end())) << name;
        // ... and every server row left out is one of the unproven tuples.
        EXPECT_LE(want.size() - got.size(), r.unproven_rows) << name;
        EXPECT_GT(got.size(), 0u) << name;
        unproven += r.unproven_rows;
    }
    EXPECT_EQ(static_cast<std::int64_t>(unproven), unhinted_total());
    EXPECT_EQ(tree_snapshot(pg16_data(kCluster)), before);
}

TEST(FragmentTableRows, AMissingToastRelationSkipsEachToastedRowOnceAndKeepsTheRest) {
    const std::uint32_t db = fixture_database_oid(kCluster);
    const OracleRelationFiles files = oracle_relation_files(kCluster, db, "hinted");
    ASSERT_NE(files.toast_relfilenode, 0u);
    Fixture f({files.toast_relfilenode});
    const TableDescriptor d = f.table("hinted");
    const auto server = server_rows().at("hinted");
    // Frozen survivors with an external value: ids divisible by 4 up to 40, none deleted.
    const std::uint64_t toasted = 10;
    for (int round = 0; round < 2; ++round) {
        const TableRowsResult r = recover_fragment_table_rows(f.store(), d, 0);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.toast_skipped_rows, toasted);
        EXPECT_EQ(r.skipped_rows, r.unproven_rows + toasted);
        EXPECT_EQ(r.rows.size() + toasted, r.visible_rows);
        for (const RecoveredRow& row : r.rows) {
            EXPECT_FALSE(row.at(2).value.has_value()) << "a kept row held an external value";
            EXPECT_TRUE(std::binary_search(server.begin(), server.end(), values_of(row)));
        }
        // Stored once per position, however often the table is read.
        const RowSkipSummary summary = f.store().summarize_row_skips(db, d.rel_oid);
        EXPECT_EQ(summary.skipped_rows, static_cast<std::int64_t>(toasted));
        ASSERT_EQ(summary.reasons.size(), 1u);
        // The TOAST relation is catalogued but its pages are gone: not a missing catalog row.
        EXPECT_EQ(summary.reasons[0], "external_toast_unavailable:toast_relation_lineage_unproven");
    }
    const std::string rows = sqlite_exec(
        f.db->db(),
        "SELECT DISTINCT column_index, column_name FROM recovery_row_skip_observation;");
    EXPECT_EQ(rows, "3|big\n");

    // A store that refuses the observation ends the table; the counters keep their values.
    TableDescriptor unnamed = d;
    unnamed.schema_name.clear();
    const TableRowsResult failed = recover_fragment_table_rows(f.store(), unnamed, 0);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "recovery_row_skip_observation_persist_failed");
    EXPECT_TRUE(failed.rows.empty());
    EXPECT_EQ(failed.visibility_kind, "fragment_hint");
    EXPECT_GT(failed.visible_rows, 0u);
}

// The fragment generation proof is loaded once for the tables and external values read under
// it, not per table or value (each load reads every manifest row and page of the generation);
// a seal (here: a re-ingest
// of the same folder, a new generation) and a close of the store make it load again, and the
// rows stay the same.
TEST(FragmentTableRows, ExternalValuesShareOneProofLoadUntilASealOrAClose) {
    Fixture f;
    const auto server = server_rows().at("hinted");
    const auto rows_of = [&](const TableDescriptor& d) {
        const TableRowsResult r = recover_fragment_table_rows(f.store(), d, 0);
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.toast_skipped_rows, 0u);
        std::vector<Values> got;
        for (const RecoveredRow& row : r.rows) got.push_back(values_of(row));
        std::sort(got.begin(), got.end());
        return got;
    };
    const auto loads_while = [](const std::function<void()>& read) {
        const std::uint64_t before = toast_fragment_proof_loads();
        read();
        return toast_fragment_proof_loads() - before;
    };

    std::vector<Values> first;
    EXPECT_EQ(loads_while([&] { first = rows_of(f.table("hinted")); }), 1u);
    const std::size_t external = static_cast<std::size_t>(std::count_if(
        first.begin(), first.end(), [](const Values& v) { return v[2].has_value(); }));
    EXPECT_EQ(external, 10u);  // the frozen survivors with a value of their own
    EXPECT_TRUE(std::includes(server.begin(), server.end(), first.begin(), first.end()));
    EXPECT_EQ(loads_while([&] { EXPECT_EQ(rows_of(f.table("hinted")), first); }), 0u);

    const std::string generation = f.table("hinted").source_generation;
    ASSERT_GT(load_base_fragments_into_db(f.store(), {f.db->base.string()}, {}, {}), 0);
    publish_fragment_catalog(f.store(), kCluster, f.db->database_oid);
    f.tree = load_catalog_tree(f.store());
    ASSERT_NE(f.table("hinted").source_generation, generation);
    EXPECT_EQ(loads_while([&] { EXPECT_EQ(rows_of(f.table("hinted")), first); }), 1u);

    const std::string db = f.db->db().string();
    f.db->task.store = std::make_unique<WorkStore>(db);
    ASSERT_TRUE(f.store().open());
    // The table's own pages are judged under the same kept proof: a table without external
    // values takes the one load, and the TOAST values of the next table take none.
    EXPECT_EQ(loads_while([&] {
                  const TableRowsResult r =
                      recover_fragment_table_rows(f.store(), f.table("compressed"), 0);
                  EXPECT_TRUE(r.ok) << r.error;
              }),
              1u);
    EXPECT_EQ(loads_while([&] { EXPECT_EQ(rows_of(f.table("hinted")), first); }), 0u);
}

TEST(FragmentTableRows, RowCapKeepsTheFirstRowsAndStillCountsAll) {
    Fixture f;
    const TableDescriptor d = f.table("hinted");
    const TableRowsResult all = recover_fragment_table_rows(f.store(), d, 0);
    const TableRowsResult capped = recover_fragment_table_rows(f.store(), d, 5);
    const TableRowsResult negative = recover_fragment_table_rows(f.store(), d, -1);
    ASSERT_TRUE(all.ok && capped.ok && negative.ok);
    ASSERT_GT(all.rows.size(), 5u);
    ASSERT_EQ(capped.rows.size(), 5u);
    EXPECT_EQ(negative.rows.size(), all.rows.size());
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(values_of(capped.rows[i]), values_of(all.rows[i]));
    EXPECT_EQ(capped.visible_rows, all.visible_rows);
    EXPECT_EQ(capped.unproven_rows, all.unproven_rows);
    EXPECT_EQ(capped.invisible_rows, all.invisible_rows);
}

TEST(FragmentTableRows, DescriptorsOffThisRoadAreRefused) {
    Fixture f;
    const TableDescriptor good = f.table("hinted");
    struct Case {
        const char* what;
        std::function<void(TableDescriptor&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"quarantined", [](TableDescriptor& d) { d.recovery_state = "quarantined"; },
         "fragment_table_availability_unproven"},
        {"as of a WAL position", [](TableDescriptor& d) { d.target_lsn = 1; },
         "fragment_table_availability_unproven"},
        {"no fragment proof", [](TableDescriptor& d) { d.fragment_proof = false; },
         "fragment_table_availability_unproven"},
        {"direct proof kind", [](TableDescriptor& d) { d.proof_kind = "verified_direct"; },
         "fragment_table_availability_unproven"},
        {"big-endian", [](TableDescriptor& d) { d.byte_order = "big"; },
         "fragment_table_availability_unproven"},
        {"materialized elsewhere", [](TableDescriptor& d) { d.materialization_generation += "x"; },
         "fragment_table_availability_unproven"},
        {"tablespace 0", [](TableDescriptor& d) { d.effective_tablespace_oid = 0; },
         "fragment_table_availability_unproven"},
        {"another generation",
         [](TableDescriptor& d) { d.source_generation = d.materialization_generation = "other"; },
         "fragment_generation_mismatch"},
    };
    for (const Case& c : cases) {
        TableDescriptor d = good;
        c.change(d);
        const TableRowsResult r = recover_fragment_table_rows(f.store(), d, 0);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_TRUE(r.rows.empty()) << c.what;
        EXPECT_EQ(r.visibility_kind, "fragment_hint") << c.what;
        EXPECT_EQ(r.visible_rows + r.invisible_rows + r.unproven_rows, 0u) << c.what;
    }
}

// Page rows of task.db edited with the sqlite3 CLI: states the sealed copy cannot produce.
TEST(FragmentTableRows, UnsoundPagesEndTheTable) {
    struct Case {
        const char* what;
        std::string sql;  // on the table's page rows; "@" stands for its relation number
        const char* error;
    };
    const std::string first = " WHERE relation_number=@ AND fork=0 AND absolute_block_number=0;";
    const std::vector<Case> cases = {
        {"corrupt page", "UPDATE cat_filenode_page SET content_state='corrupt'" + first,
         "fragment_page_header_invalid"},
        {"new_zero page with data", "UPDATE cat_filenode_page SET content_state='new_zero'" + first,
         "fragment_page_header_invalid"},
        // The generation's own re-proof already refuses a page row that is no physical page
        // of a plain copy, or one missing (task.db's CHECK admits no empty authority kind).
        {"replayed authority", "UPDATE cat_filenode_page SET authority_kind='complete_fpi'" + first,
         "fragment_generation_mismatch"},
        {"logical identity", "UPDATE cat_filenode_page SET identity_kind='logical'" + first,
         "fragment_generation_mismatch"},
        {"one page short",
         "DELETE FROM cat_filenode_page WHERE relation_number=@ AND fork=0 AND "
         "absolute_block_number=(SELECT max(absolute_block_number) FROM cat_filenode_page "
         "WHERE relation_number=@ AND fork=0);",
         "fragment_generation_mismatch"},
    };
    for (const Case& c : cases) {
        Fixture f;
        const TableDescriptor d = f.table("hinted");
        std::string sql;
        for (const char ch : c.sql)
            sql += ch == '@' ? std::to_string(d.relfilenode) : std::string(1, ch);
        // The sealed generation's guards refuse any edit; this copy of task.db drops them.
        std::string drop;
        std::istringstream triggers(
            sqlite_exec(f.db->db(),
                        "SELECT name FROM sqlite_master WHERE type='trigger' AND "
                        "tbl_name='cat_filenode_page';"));
        for (std::string name; std::getline(triggers, name);) drop += "DROP TRIGGER " + name + ";";
        ASSERT_EQ(sqlite_exec(f.db->db(), drop + sql), "") << c.what;
        const TableRowsResult r = recover_fragment_table_rows(f.store(), d, 0);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_TRUE(r.rows.empty()) << c.what;
    }
}

TEST(FragmentTableRows, AnAllZeroTrailingPageIsSkipped) {
    const std::uint32_t db = fixture_database_oid(kCluster);
    const OracleRelationFiles files = oracle_relation_files(kCluster, db, "hinted");
    Fixture plain;
    Fixture padded({}, [&](const std::filesystem::path& folder) {
        const auto file = folder / std::to_string(files.relfilenode);
        std::filesystem::resize_file(file, std::filesystem::file_size(file) + 8192);
    });
    const TableRowsResult want =
        recover_fragment_table_rows(plain.store(), plain.table("hinted"), 0);
    const TableRowsResult got =
        recover_fragment_table_rows(padded.store(), padded.table("hinted"), 0);
    ASSERT_TRUE(want.ok) << want.error;
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (std::size_t i = 0; i < got.rows.size(); ++i)
        EXPECT_EQ(values_of(got.rows[i]), values_of(want.rows[i]));
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

// PostgreSQL 15 writes the same heap, TOAST and LZ4 formats: its database folder, with
// PG_VERSION rewritten to 16 and without its relation map (whose layout changed in 16) in the
// copy, taken by the fragment road gives the server's values.
TEST(FragmentTableRows, Lz4ValuesOfAVersion15FolderEqualTheServersText) {
    const std::string cluster = "pg15_lz4_frozen";  // frozen: the hint bits prove the rows
    const std::uint32_t db = fixture_database_oid(cluster);
    auto fragments = ingest_database_fragments(cluster, db, {}, [](const std::filesystem::path& f) {
        write_file(f / "PG_VERSION", "16\n");
        std::filesystem::remove(f / "pg_filenode.map");
    });
    ASSERT_GT(fragments->ingest_result, 0) << last_ingest_error_text();
    publish_fragment_catalog(*fragments->task.store, cluster, db);
    TableDescriptor lz;
    for (const auto& entry : load_catalog_tree(*fragments->task.store))
        for (const auto& t : entry.tables)
            if (t.relation_name == "lz") lz = t;
    lz.recovery_state = "recoverable";
    const TableRowsResult r = recover_fragment_table_rows(*fragments->task.store, lz, 0);
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<Values> got;
    for (const RecoveredRow& row : r.rows) got.push_back(values_of(row));
    std::vector<Values> want;
    for (const TsvRow& row : read_tsv(pg16_cluster(cluster) / "oracle" / "lz_text.tsv")) {
        want.push_back({row.at(0), row.at(1)});
        EXPECT_EQ(*row.at(2), "lz4") << *row.at(0);
    }
    ASSERT_EQ(want.size(), 3u);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(r.unproven_rows, 0u);
    EXPECT_EQ(r.toast_skipped_rows, 0u);
}

}  // namespace
}  // namespace zediz::internal

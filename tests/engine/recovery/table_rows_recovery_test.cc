// Rows of catalogued tables from the proven direct copy: a fixture cluster's data folder
// copied, ingested whole and its server's catalog rows published, then every table recovered
// and judged by PostgreSQL 16 itself (the written script loaded into a fresh database gives
// the source's sorted COPY text and column types), and the refusals of descriptors, page rows
// and tuples that the proven copy does not support.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog_tree.h"
#include "recovery/fragment_table_rows.h"
#include "recovery/table_rows_recovery.h"
#include "support/direct_rows_fixtures.h"
#include "support/oracle_tables.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

constexpr std::int32_t kExportCap = 1000001;
const char* const kMalformed = "a bound LP_NORMAL tuple could not be parsed exactly";
const char* const kUnproven = "parent_final_visibility_unproven";

using Values = std::vector<std::optional<std::string>>;

Values values_of(const RecoveredRow& row) {
    Values out;
    for (const RecoveredCell& cell : row) out.push_back(cell.value);
    return out;
}

// ---------------------------------------------------------------------------------------------
// main_road: every table of both databases.

struct Database {
    const char* name;
    const char* tag;
};
const Database kDatabases[] = {{"Main Road", "road"}, {"dönnées", "donnees"}};

class MainRoadDirect : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        road_ = new DirectCluster("main_road", {"Main Road", "dönnées"});
    }
    static void TearDownTestSuite() {
        delete road_;
        road_ = nullptr;
    }
    static DirectCluster* road_;
};
DirectCluster* MainRoadDirect::road_ = nullptr;

TEST_F(MainRoadDirect, ScriptsOfRecoveredTablesRoundTripThroughAFreshDatabase) {
    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    std::size_t compared = 0;
    for (std::size_t db = 0; db < 2; ++db) {
        std::vector<RoundTripTable> loaded;
        std::vector<const OracleTable*> sources;
        const auto tables =
            load_oracle_tables("main_road", kDatabases[db].name, kDatabases[db].tag);
        for (const OracleTable& source : tables) {
            const TableDescriptor d =
                road_->table_by_oid(road_->databases[db], source.descriptor.rel_oid);
            const std::string& name = d.relation_name;
            ASSERT_EQ(d.proof_kind, "verified_direct") << name;
            ASSERT_TRUE(d.direct_proof) << name;
            TableRowsResult r = recover_table_rows(road_->store(), d, kExportCap);
            EXPECT_EQ(r.visibility_kind, "unproven") << name;
            EXPECT_EQ(r.visible_rows + r.invisible_rows + r.unproven_rows + r.skipped_rows, 0u);
            if (name == "t_default") {
                // Tuples older than ADD COLUMN ... DEFAULT need the stored default: refused,
                // never given NULL in its place.
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.error, kMalformed);
                EXPECT_TRUE(r.rows.empty());
                continue;
            }
            if (name == "t_multi" && !r.ok) {
                // The updated row's old version carries a multixact updater: never different
                // rows, at worst a refusal that names the classifier's reason.
                EXPECT_EQ(r.error.rfind(std::string(kUnproven) + ": ", 0), 0u) << r.error;
                EXPECT_TRUE(r.rows.empty());
                std::cout << "[ note ] t_multi refused: " << r.error << "\n";
                continue;
            }
            ASSERT_TRUE(r.ok) << name << ": " << r.error;
            EXPECT_EQ(r.error, "");
            EXPECT_EQ(r.rows.size(), source.ctids.size()) << name;
            loaded.push_back(RoundTripTable{d, std::move(r.rows)});
            sources.push_back(&source);
        }
        const auto outcomes =
            sql_round_trip(fresh, std::string("direct ") + kDatabases[db].tag, loaded);
        ASSERT_EQ(outcomes.size(), sources.size());
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const OracleTable& source = *sources[i];
            const RoundTripOutcome& o = outcomes[i];
            const std::string& name = source.descriptor.relation_name;
            ASSERT_TRUE(o.written) << name << ": " << o.write_error;
            ASSERT_TRUE(o.loaded) << name << ": " << o.load_output;
            std::vector<std::string> expected = source.copy_lines;
            // Every row loads, the one holding a stored U+FFFD included.
            EXPECT_EQ(o.rows_left_out, 0u) << name;
            if (name == "t_replacement") {
                EXPECT_EQ(std::count_if(
                              o.copy_lines.begin(), o.copy_lines.end(),
                              [](auto& l) { return l.find("\xef\xbf\xbd") != std::string::npos; }),
                          1);
            }
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(o.copy_lines, expected) << name;
            EXPECT_EQ(o.format_types, source.format_types) << name;
            ++compared;
        }
    }
    EXPECT_GE(compared, 25u);
    // Nothing was written to the input.
    EXPECT_EQ(tree_snapshot(road_->ingested->pgdata), road_->input_before);
}

TEST_F(MainRoadDirect, DescriptorsThisRoadCannotProveAreRefusedWithTheirReason) {
    const TableDescriptor toasty = road_->table(0, "public", "toasty");
    const TableDescriptor plain = road_->table(1, "My Schema", "UPPER");  // int4 only
    ASSERT_NE(toasty.reltoastrelid, 0u);
    ASSERT_EQ(plain.reltoastrelid, 0u);
    struct Case {
        const char* what;
        bool toast;  // start from the table with a TOAST relation
        std::function<void(TableDescriptor&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"incomplete", false, [](TableDescriptor& d) { d.descriptor_complete = false; },
         "metadata_unverified"},
        {"unverified column", false,
         [](TableDescriptor& d) { d.columns[0].metadata_verified = false; }, "metadata_unverified"},
        {"big-endian", false, [](TableDescriptor& d) { d.byte_order = "big"; },
         "metadata_unverified"},
        {"byte order unproven", false, [](TableDescriptor& d) { d.byte_order_proven = false; },
         "metadata_unverified"},
        {"LATIN1", false, [](TableDescriptor& d) { d.encoding = 8; }, "metadata_unverified"},
        {"encoding unproven", false, [](TableDescriptor& d) { d.encoding_proven = false; },
         "metadata_unverified"},
        // Metadata is judged before anything else.
        {"incomplete and as of a position", true,
         [](TableDescriptor& d) {
             d.descriptor_complete = false;
             d.target_lsn = 1;
         },
         "metadata_unverified"},
        {"as of a position, TOAST", true, [](TableDescriptor& d) { d.target_lsn = 1; },
         "toast_asof_visibility_unproven"},
        {"as of a position", false, [](TableDescriptor& d) { d.target_lsn = 1; },
         "parent_asof_visibility_unproven"},
        {"no direct proof", false, [](TableDescriptor& d) { d.direct_proof = false; }, kUnproven},
        {"no source identity", false, [](TableDescriptor& d) { d.source_identity.clear(); },
         kUnproven},
        {"materialized elsewhere", false,
         [](TableDescriptor& d) { d.materialization_generation += "x"; }, kUnproven},
        {"another generation", false,
         [](TableDescriptor& d) { d.source_generation = d.materialization_generation = "other"; },
         kUnproven},
        {"tablespace 0", false, [](TableDescriptor& d) { d.effective_tablespace_oid = 0; },
         "database default tablespace is unavailable for this relation"},
        // The binding's own reason.
        {"no such relation file", false, [](TableDescriptor& d) { d.relfilenode = 999999; },
         "relation manifest is missing"},
    };
    for (const Case& c : cases) {
        TableDescriptor d = c.toast ? toasty : plain;
        c.change(d);
        const TableRowsResult r = recover_table_rows(road_->store(), d, kExportCap);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_TRUE(r.rows.empty()) << c.what;
        EXPECT_EQ(r.visibility_kind, "unproven") << c.what;
    }
    // Untouched, both recover.
    EXPECT_TRUE(recover_table_rows(road_->store(), toasty, kExportCap).ok);
    EXPECT_TRUE(recover_table_rows(road_->store(), plain, kExportCap).ok);
}

TEST_F(MainRoadDirect, AFragmentProvenDescriptorGetsExactlyWhatTheFragmentRoadGives) {
    for (const auto& change : std::vector<std::function<void(TableDescriptor&)>>{
             [](TableDescriptor& d) { d.proof_kind = "verified_fragment"; },
             [](TableDescriptor& d) { d.fragment_proof = true; }}) {
        TableDescriptor d = road_->table(0, "public", "t_short");
        ASSERT_TRUE(d.direct_proof);
        change(d);
        const TableRowsResult got = recover_table_rows(road_->store(), d, kExportCap);
        const TableRowsResult want = recover_fragment_table_rows(road_->store(), d, kExportCap);
        EXPECT_EQ(got.ok, want.ok);
        EXPECT_EQ(got.error, want.error);
        EXPECT_FALSE(got.error.empty());
        EXPECT_EQ(got.visibility_kind, "fragment_hint");
        EXPECT_EQ(got.rows.size(), want.rows.size());
    }
}

TEST_F(MainRoadDirect, AnEmptyRelationGivesNoRowsAndAZeroColumnTableItsRows) {
    const TableRowsResult empty =
        recover_table_rows(road_->store(), road_->table(0, "public", "t_empty"), kExportCap);
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_TRUE(empty.rows.empty());
    const TableRowsResult zero =
        recover_table_rows(road_->store(), road_->table(0, "public", "t_zero"), kExportCap);
    ASSERT_TRUE(zero.ok) << zero.error;
    ASSERT_EQ(zero.rows.size(), 2u);
    EXPECT_TRUE(zero.rows[0].empty());
}

// The TOAST relation's file is left out of the copy: the first external value fails the
// table with the TOAST reader's reason; a table without external values is unaffected.
TEST(TableRowsRecovery, AnUnrebuildableToastValueFailsTheTableWithItsReason) {
    const std::uint32_t db = oracle_database_oid("main_road", "Main Road");
    std::string toast_file;
    DirectCluster probe("main_road", {"Main Road"});
    const TableDescriptor toasty = probe.table(0, "public", "toasty");
    for (const TsvRow& row :
         read_tsv(pg16_cluster("main_road") / "oracle" / std::to_string(db) / "relations.tsv")) {
        if (std::stoul(*row[0]) == toasty.reltoastrelid) toast_file = *row[6];
    }
    ASSERT_FALSE(toast_file.empty());
    DirectCluster cut("main_road", {"Main Road"},
                      [&](const fs::path& pgdata) { fs::remove(pgdata / toast_file); });
    const TableRowsResult r =
        recover_table_rows(cut.store(), cut.table(0, "public", "toasty"), kExportCap);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_NE(r.error, kMalformed);
    EXPECT_TRUE(r.rows.empty());
    std::cout << "[ note ] toasty without its TOAST file: " << r.error << "\n";
    const TableRowsResult plain =
        recover_table_rows(cut.store(), cut.table(0, "public", "t_short"), kExportCap);
    EXPECT_TRUE(plain.ok) << plain.error;
    EXPECT_EQ(plain.rows.size(), 40u);
}

// ---------------------------------------------------------------------------------------------
// direct_rows: one table of 250 visible rows over several pages, 10 deleted tuples among them.

const std::string kMany = "direct_rows";

// Visible rows in scan order: (ctid, id, v).
std::vector<TsvRow> many_rows() {
    return read_tsv(pg16_cluster(kMany) / "oracle" / "many_rows.tsv");
}

struct HeapItem {
    std::uint64_t block = 0;
    std::uint64_t offset = 0;  // of the tuple in its page
};

// The table's LP_NORMAL items in block and item order: the k-th is the row with id k (the
// rows were inserted in id order and never updated).
std::vector<HeapItem> many_items() {
    const std::uint32_t db = oracle_database_oid(kMany, "fixture");
    std::string file;
    const fs::path oracle = pg16_cluster(kMany) / "oracle" / std::to_string(db);
    for (const TsvRow& row : read_tsv(oracle / "relations.tsv"))
        if (*row[2] == "t_many") file = *row[6];
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, HeapItem>> items;
    for (const TsvRow& row : read_tsv(oracle / "heap_items.tsv")) {
        if (*row[0] != file || *row[4] != "1") continue;
        const std::uint64_t block = std::stoull(*row[1]);
        items.push_back({{block, std::stoull(*row[2])}, HeapItem{block, std::stoull(*row[3])}});
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<HeapItem> out;
    for (const auto& [key, item] : items) out.push_back(item);
    return out;
}

fs::path many_file(const fs::path& pgdata) {
    const std::uint32_t db = oracle_database_oid(kMany, "fixture");
    for (const TsvRow& row :
         read_tsv(pg16_cluster(kMany) / "oracle" / std::to_string(db) / "relations.tsv"))
        if (*row[2] == "t_many") return pgdata / *row[6];
    ADD_FAILURE() << "no t_many";
    return {};
}

// Makes the text value of the row with this id claim one byte more than its tuple holds.
void overrun_value(const fs::path& pgdata, std::size_t id) {
    const HeapItem item = many_items().at(id - 1);
    std::fstream f(many_file(pgdata), std::ios::in | std::ios::out | std::ios::binary);
    const std::uint64_t at = item.block * 8192 + item.offset + 24 + 4;  // header, then int4
    f.seekg(static_cast<std::streamoff>(at));
    char header = 0;
    f.read(&header, 1);
    const std::size_t length = 100 + std::to_string(id).size();
    ASSERT_EQ(static_cast<unsigned char>(header), ((length + 1) << 1) | 1) << "short varlena";
    header = static_cast<char>(((length + 2) << 1) | 1);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&header, 1);
    ASSERT_TRUE(f.good());
}

TEST(TableRowsRecovery, ACapKeepsTheFirstRowsInPageAndItemOrder) {
    DirectCluster c(kMany, {"fixture"});
    const TableDescriptor d = c.table(0, "public", "t_many");
    const auto oracle = many_rows();
    ASSERT_EQ(oracle.size(), 250u);
    ASSERT_GT(many_items().back().block, 2u) << "the table spans several pages";
    const TableRowsResult all = recover_table_rows(c.store(), d, kExportCap);
    ASSERT_TRUE(all.ok) << all.error;
    ASSERT_EQ(all.rows.size(), oracle.size());
    for (std::size_t i = 0; i < oracle.size(); ++i) {
        EXPECT_EQ(values_of(all.rows[i]), Values(oracle[i].begin() + 1, oracle[i].end())) << i;
    }
    // A sink is handed exactly the rows the result would hold, in their order.
    struct Collect final : RecoveredRowSink {
        std::vector<RecoveredRow> rows;
        void take(RecoveredRow&& row) override { rows.push_back(std::move(row)); }
    };
    for (const std::int32_t cap : {1, 100, 249, 250, 251}) {
        const TableRowsResult capped = recover_table_rows(c.store(), d, cap);
        ASSERT_TRUE(capped.ok) << cap;
        ASSERT_EQ(capped.rows.size(), std::min<std::size_t>(cap, 250)) << cap;
        for (std::size_t i = 0; i < capped.rows.size(); ++i)
            EXPECT_EQ(values_of(capped.rows[i]), values_of(all.rows[i])) << cap;
        Collect sink;
        const TableRowsResult streamed = recover_table_rows(c.store(), d, cap, &sink);
        ASSERT_TRUE(streamed.ok) << cap;
        EXPECT_TRUE(streamed.rows.empty()) << cap;
        ASSERT_EQ(sink.rows.size(), capped.rows.size()) << cap;
        for (std::size_t i = 0; i < sink.rows.size(); ++i)
            EXPECT_EQ(values_of(sink.rows[i]), values_of(capped.rows[i])) << cap;
    }
    // A cap below 1 keeps nothing, but the table is still read and checked.
    const TableRowsResult none = recover_table_rows(c.store(), d, 0);
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.rows.empty());
}

TEST(TableRowsRecovery, AMalformedVisibleTupleFailsTheTableEvenPastTheCap) {
    // Row 259 is the last visible one; row 26 was deleted and is invisible.
    struct Case {
        std::size_t id;
        bool ok;
    };
    for (const Case& c : {Case{259, false}, Case{26, true}}) {
        DirectCluster cluster(kMany, {"fixture"},
                              [&](const fs::path& pgdata) { overrun_value(pgdata, c.id); });
        const TableDescriptor d = cluster.table(0, "public", "t_many");
        for (const std::int32_t cap : {100, kExportCap}) {
            const TableRowsResult r = recover_table_rows(cluster.store(), d, cap);
            EXPECT_EQ(r.ok, c.ok) << c.id << " cap " << cap << ": " << r.error;
            if (c.ok) {
                EXPECT_EQ(r.rows.size(), std::min<std::size_t>(cap, 250));
            } else {
                EXPECT_EQ(r.error, kMalformed) << c.id;
                EXPECT_TRUE(r.rows.empty());
            }
        }
    }
}

// Page rows of task.db edited with the sqlite3 CLI, and zero blocks appended to the relation
// file of the copy before the ingest: states the sealed copy itself cannot produce.
TEST(TableRowsRecovery, PageStatesTheProvenCopyCannotHoldGiveTheirTexts) {
    const std::string asof = "toast_asof_visibility_unproven";  // t_many has a TOAST relation
    const std::string block0 = " WHERE relation_number=@ AND fork=0 AND absolute_block_number=0;";
    const std::string last =
        " WHERE relation_number=@ AND fork=0 AND absolute_block_number=(SELECT "
        "max(absolute_block_number) FROM cat_filenode_page WHERE relation_number=@ AND fork=0);";
    struct Case {
        const char* what;
        int zero_blocks;    // appended to the relation file before the ingest
        std::string sql;    // on the table's page rows; "@" stands for its relation number
        std::string error;  // empty: recovered, same rows as the plain copy
    };
    const std::vector<Case> cases = {
        {"zero block appended", 1, "", ""},
        {"zero block marked valid", 1,
         "UPDATE cat_filenode_page SET content_state='valid_pg'" + last, kUnproven},
        {"page with data marked new", 0,
         "UPDATE cat_filenode_page SET content_state='new_zero'" + block0,
         "a sealed PageIsNew block changed after publication"},
        {"corrupt page", 0, "UPDATE cat_filenode_page SET content_state='corrupt'" + block0,
         "a mapped relation block has a corrupt PostgreSQL page header; exact table recovery is "
         "blocked"},
        {"unattributed page", 0,
         "UPDATE cat_filenode_page SET content_state='unattributed'" + block0, kUnproven},
        // Lineage is checked for every page before any page is read: the corrupt first page
        // is never looked at.
        {"WAL record on the last page", 0,
         "UPDATE cat_filenode_page SET content_state='corrupt'" + block0 +
             "UPDATE cat_filenode_page SET latest_record_end_lsn=1" + last,
         asof},
        {"page proven by a full-page image", 0,
         "UPDATE cat_filenode_page SET authority_kind='complete_fpi'" + last, asof},
        // The binding of the manifest to its pages refuses these first, with its own reason.
        {"logical page", 0, "UPDATE cat_filenode_page SET identity_kind='logical'" + last,
         "relation page lookup is ambiguous, discontinuous, or unreadable"},
        {"one page short", 0, "DELETE FROM cat_filenode_page" + last,
         "bound page count does not match the relation manifest"},
    };
    std::vector<Values> plain;
    for (const TsvRow& row : many_rows()) plain.push_back(Values(row.begin() + 1, row.end()));
    for (const Case& c : cases) {
        DirectCluster cluster(kMany, {"fixture"}, [&](const fs::path& pgdata) {
            const fs::path file = many_file(pgdata);
            fs::resize_file(file, fs::file_size(file) + 8192u * c.zero_blocks);
        });
        const TableDescriptor d = cluster.table(0, "public", "t_many");
        if (!c.sql.empty()) {
            ASSERT_EQ(edit_page_rows(cluster.ingested->db(), c.sql, d.relfilenode), "") << c.what;
        }
        const TableRowsResult r = recover_table_rows(cluster.store(), d, kExportCap);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
            std::vector<Values> got;
            for (const RecoveredRow& row : r.rows) got.push_back(values_of(row));
            EXPECT_EQ(got, plain) << c.what;
            continue;
        }
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_TRUE(r.rows.empty()) << c.what;
    }
}

}  // namespace
}  // namespace zediz::internal

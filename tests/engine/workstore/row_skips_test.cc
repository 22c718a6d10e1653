// Row-skip observations: validation before any statement, one row per tuple column and
// category, and the per-table summary over active, complete generations only.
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

// Builds one valid row-skip observation and runs the store's record_row_skip and
// summarize_row_skips around it. Most cases start from observation() and change only the fields
// they are about, so a refusal or a different summary can be put down to that change. The fixture
// opens the store on a temporary task.db and seeds two generations of one source, and stored rows
// are read back through the sqlite command line, not through the store. The last test needs no
// fixture, because it uses a store that was not opened.
RowSkipObservation observation() {
    RowSkipObservation o;
    o.source_identity = "fragment:/b#1";
    o.source_generation = "ZeDIZ.fragment.1.0";
    o.materialization_generation = "ZeDIZ.fragment.1.0";
    o.database_oid = 5;
    o.relation_oid = 16384;
    o.relation_number = 16384;
    o.schema_name = "public";
    o.relation_name = "t";
    o.block_number = 3;
    o.item_number = 7;
    o.column_index = 2;
    o.column_name = "body";
    o.category = "external_toast_unavailable";
    o.reason = "toast_chunk_missing";
    return o;
}

class RowSkips : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store_.open());
        // Both generations are 'complete' and differ in the final flag, 1 for 1.0 and 0 for 0.0,
        // so leaving 0.0 out of a summary can only come from its inactive flag.
        ASSERT_EQ(query("INSERT INTO relation_manifest_generation VALUES('fragment:/b#1',"
                        "'ZeDIZ.fragment.1.0','','','',0,0,0,0,0,0,0,'base_fragment',8192,131072,"
                        "'complete',1,1),('fragment:/b#1','ZeDIZ.fragment.0.0','','','',0,0,0,0,0,"
                        "0,0,'base_fragment',8192,131072,'complete',1,0);"),
                  "");
    }
    std::string query(const std::string& sql) const {
        return sqlite_cli((dir_ / "task.db").string(), sql);
    }

    // The order matters: store_ builds its path from dir_, so dir_ has to be constructed first,
    // and store_ is destroyed while dir_ still exists.
    TempDir dir_;
    WorkStore store_{(dir_ / "task.db").string()};
};

struct RefusedSkip {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; their auto&
    // parameter becomes RowSkipObservation& in the conversion.
    void (*spoil)(RowSkipObservation&);
};

class RefusedRowSkip : public RowSkips, public ::testing::WithParamInterface<RefusedSkip> {};

TEST_P(RefusedRowSkip, NothingIsWritten) {
    RowSkipObservation o = observation();
    GetParam().spoil(o);
    EXPECT_FALSE(store_.record_row_skip(o));
    EXPECT_EQ(query("SELECT count(*) FROM recovery_row_skip_observation;"), "0\n");
}

// Each case spoils one aspect of a valid observation. Several sit right at an edge: column 0 and
// 1601 lie on either side of the range 1 to 1600, and block 4294967295 is the largest 32-bit
// value, which PostgreSQL reserves for "no block".
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRowSkip,
    ::testing::Values(
        RefusedSkip{"column_1601", [](auto& o) { o.column_index = 1601; }},
        RefusedSkip{"column_0", [](auto& o) { o.column_index = 0; }},
        RefusedSkip{"unknown_category", [](auto& o) { o.category = "toast_missing"; }},
        RefusedSkip{"empty_reason", [](auto& o) { o.reason.clear(); }},
        RefusedSkip{"empty_schema", [](auto& o) { o.schema_name.clear(); }},
        RefusedSkip{"empty_generation", [](auto& o) { o.materialization_generation.clear(); }},
        RefusedSkip{"item_0", [](auto& o) { o.item_number = 0; }},
        RefusedSkip{"relation_number_0", [](auto& o) { o.relation_number = 0; }},
        RefusedSkip{"block_out_of_range", [](auto& o) { o.block_number = 4294967295LL; }},
        RefusedSkip{"negative_block", [](auto& o) { o.block_number = -1; }},
        RefusedSkip{"pointer_without_value_id",
                    [](auto& o) {
                        // external_value_id keeps its default here; a flagged pointer is refused
                        // without it even though the relation oid and the size are given.
                        o.has_external_pointer = true;
                        o.external_toast_relation_oid = 16390;
                        o.external_expected_size = 10;
                    }},
        RefusedSkip{"pointer_size_too_large",
                    [](auto& o) {
                        o.has_external_pointer = true;
                        o.external_value_id = 1;
                        o.external_toast_relation_oid = 16390;
                        // 2^30, one above the 1073741823 that ExternalPointerValuesAreStored gets
                        // accepted.
                        o.external_expected_size = 1073741824;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RowSkips, SameTupleColumnTwiceKeepsOneRow) {
    EXPECT_TRUE(store_.record_row_skip(observation()));
    // A repeat reports success, not failure, so a caller may record the same skip again without
    // checking first.
    EXPECT_TRUE(store_.record_row_skip(observation()));
    // quote() makes the NULL visible, which the command line would otherwise print as nothing.
    // Without has_external_pointer the value id is stored as NULL, not as 0.
    EXPECT_EQ(query("SELECT count(*),quote(external_value_id) FROM recovery_row_skip_observation;"),
              "1|NULL\n");
}

TEST_F(RowSkips, ExternalPointerValuesAreStored) {
    RowSkipObservation o = observation();
    o.has_external_pointer = true;
    // 2^32-1 has to come back as a positive number; a pass through a signed 32-bit type would turn
    // it into -1.
    o.external_value_id = 4294967295u;
    o.external_expected_size = 1073741823;
    o.external_toast_relation_oid = 16390;
    ASSERT_TRUE(store_.record_row_skip(o));
    EXPECT_EQ(query("SELECT external_value_id,external_expected_size,external_toast_relation_oid "
                    "FROM recovery_row_skip_observation;"),
              "4294967295|1073741823|16390\n");
}

TEST_F(RowSkips, SummaryCountsTuplesOfActiveGenerationsOnly) {
    RowSkipObservation o = observation();
    ASSERT_TRUE(store_.record_row_skip(o));
    o.column_index = 3;  // a second column of the same tuple
    o.category = "external_toast_relation_missing";
    o.reason = "toast_relation_absent";
    ASSERT_TRUE(store_.record_row_skip(o));
    RowSkipObservation inactive = observation();
    inactive.source_generation = "ZeDIZ.fragment.0.0";
    // Another item makes this a second tuple, so counting the inactive generation would raise
    // skipped_rows to 2 and add a third reason.
    inactive.item_number = 9;
    inactive.reason = "old";
    ASSERT_TRUE(store_.record_row_skip(inactive));

    const RowSkipSummary summary = store_.summarize_row_skips(5, 16384);
    // Two rows were recorded for item 7, in columns 2 and 3, but they are one skipped tuple. The
    // reasons are "category:reason" strings in sorted order: the one recorded second comes first.
    EXPECT_EQ(summary.skipped_rows, 1);
    EXPECT_EQ(summary.reasons,
              (std::vector<std::string>{"external_toast_relation_missing:toast_relation_absent",
                                        "external_toast_unavailable:toast_chunk_missing"}));
    EXPECT_EQ(store_.summarize_row_skips(5, 0).skipped_rows, 0);
    EXPECT_TRUE(store_.summarize_row_skips(6, 16384).reasons.empty());
}

TEST_F(RowSkips, SummaryListsFirstSixteenReasonsInOrder) {
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        RowSkipObservation o = observation();
        // Item numbers start at 1 because 0 is refused, and each differs so that the twenty rows
        // are twenty tuples.
        o.item_number = static_cast<uint16_t>(i + 1);
        // Reasons run backwards, "rt" for i=0 down to "ra" for i=19, so insertion order cannot
        // pass for sorted order.
        o.reason = "r" + std::string(1, static_cast<char>('a' + 19 - i));
        ASSERT_TRUE(store_.record_row_skip(o));
    }
    for (int i = 0; i < 16; ++i) {
        expected.push_back("external_toast_unavailable:r" + std::string(1, static_cast<char>('a' + i)));
    }
    const RowSkipSummary summary = store_.summarize_row_skips(5, 16384);
    // The cap of sixteen applies to the reasons, "ra" to "rp", and not to the row count.
    EXPECT_EQ(summary.skipped_rows, 20);
    EXPECT_EQ(summary.reasons, expected);
}

TEST(RowSkipsClosed, ClosedStoreRefusesAndSummarizesEmpty) {
    WorkStore store("");
    EXPECT_FALSE(store.record_row_skip(observation()));
    const RowSkipSummary summary = store.summarize_row_skips(5, 16384);
    EXPECT_EQ(summary.skipped_rows, 0);
    EXPECT_TRUE(summary.reasons.empty());
}

}  // namespace
}  // namespace zediz::internal

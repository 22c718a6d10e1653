// TOAST values as real servers store them: inline pglz (PostgreSQL 16) and inline LZ4
// (PostgreSQL 15, same heap and TOAST format) rebuild byte-equal to the server's value;
// external values, whose TOAST relation cannot be proven without the work store, are refused
// with their reason and never shortened.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/heap_rows.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

struct Expected {
    std::optional<std::string> value;
    std::string compression;
};

void check_table(const std::string& cluster, const std::string& table,
                 const std::vector<FixtureColumn>& columns, const std::string& oracle_file,
                 std::size_t value_column, std::size_t compression_column) {
    const auto rows = decode_fixture_table(cluster, "fixture", table, columns);
    const auto oracle = read_tsv(pg16_cluster(cluster) / "oracle" / oracle_file);
    ASSERT_EQ(rows.size(), oracle.size());
    std::size_t inline_compressed = 0;
    for (const DecodedRow& row : rows) {
        ASSERT_FALSE(row.values.empty() || !row.values[0]) << row.ctid;
        const std::string id = *row.values[0];
        const TsvRow* expected = nullptr;
        for (const TsvRow& o : oracle) {
            if (*o[0] == id) expected = &o;
        }
        ASSERT_NE(expected, nullptr) << id;
        const std::optional<std::string>& server_value = (*expected)[value_column];
        if (row.toast_failed) {
            // Refused values are external ones: the value fails (the row is not decoded),
            // never a shorter, empty or different value.
            EXPECT_EQ(row.toast_message, "TOAST recovery context is unavailable") << id;
            EXPECT_FALSE(row.decoded) << id;
            continue;
        }
        ASSERT_TRUE(row.decoded) << row.ctid;
        EXPECT_EQ(row.values[value_column], server_value) << table << " id " << id;
        const auto& method = (*expected)[compression_column];
        inline_compressed += method.has_value() && (*method == "pglz" || *method == "lz4");
    }
    EXPECT_GE(inline_compressed, 1u) << "an inline-compressed value was rebuilt";
}

TEST(ToastValues, InlinePglzRebuildsByteEqualOnPostgres16) {
    const std::vector<FixtureColumn> columns = {{"id", 23, 4, -1, 'i', "integer"},
                                                {"v_external", 25, -1, -1, 'i', "text"},
                                                {"v_extended", 25, -1, -1, 'i', "text"}};
    check_table("heap_types", "toasted", columns, "toasted_text.tsv", 2, 4);
}

TEST(ToastValues, InlineLz4RebuildsByteEqualOnPostgres15) {
    const std::vector<FixtureColumn> columns = {{"id", 23, 4, -1, 'i', "integer"},
                                                {"v", 25, -1, -1, 'i', "text"}};
    check_table("pg15_lz4", "lz", columns, "lz_text.tsv", 1, 2);
}

}  // namespace
}  // namespace zediz::internal

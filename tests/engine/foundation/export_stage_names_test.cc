// File-name rules of export folders.
#include <gtest/gtest.h>

#include <string>

#include "foundation/export_stage.h"

namespace zediz::internal {
namespace {

// A table and two plain tests pin down which file names count as export files. Every row sends one
// name through both is_export_owned_name and is_prefixed_sql_file_name, because the answers are
// independent: rescue_12.sql fails the first and passes the second. The plain tests then check the
// digit rules through is_plain_decimal and match_numbered_sql_name directly.
struct NameCase {
    const char* name;
    bool owned;
    bool prefixed_rescue;  // is_prefixed_sql_file_name(name, "rescue_")
};

class ExportOwnedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(ExportOwnedNames, Classifies) {
    EXPECT_EQ(is_export_owned_name(GetParam().name), GetParam().owned) << GetParam().name;
    EXPECT_EQ(is_prefixed_sql_file_name(GetParam().name, "rescue_"), GetParam().prefixed_rescue)
        << GetParam().name;
}

// The rows sit on the edges of the rules. confirmed_ takes up to six digits, leading zeros
// included, and refuses seven; rescue_ with two digits is not owned, with three it is. Numbers in
// a task name may be neither empty nor zero-led (db_05), and .SQL in capitals does not match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportOwnedNames,
    ::testing::Values(NameCase{"ZeDIZ_manifest.json", true, false},
                      NameCase{"recovery_report.json", true, false},
                      NameCase{"confirmed.sql", true, false},
                      NameCase{"confirmed_1.sql", true, false},
                      NameCase{"confirmed_000001.sql", true, false},
                      NameCase{"confirmed_1234567.sql", false, false},
                      NameCase{"confirmed_.sql", false, false},
                      NameCase{"rescue_12.sql", false, true},
                      NameCase{"rescue_012.sql", true, true},
                      NameCase{"rescue_999999.sql", true, true},
                      NameCase{"rescue_1a3.sql", false, false},
                      NameCase{"ZeDIZ_task_1_export_db_5_nsp_2200_rel_16384.sql", true, false},
                      NameCase{"ZeDIZ_task_1_export_db_05_nsp_2200_rel_16384.sql", false, false},
                      NameCase{"ZeDIZ_task_1_export_db_5_nsp__rel_16384.sql", false, false},
                      NameCase{"ZeDIZ_task_1_export_db_5_nsp_2_rel_3_rel_4.sql", false, false},
                      NameCase{"ZeDIZ_task_1_export_db_5_nsp_2_rel_3.SQL", false, false},
                      NameCase{"ZeDIZ_t_0", false, false},
                      NameCase{"../confirmed.sql", false, false},
                      NameCase{"", false, false}));

TEST(PlainDecimal, NoLeadingZeroNoSign) {
    EXPECT_TRUE(is_plain_decimal("1"));
    EXPECT_TRUE(is_plain_decimal("1000"));
    // Zero itself is refused, not just zeros in front of other digits.
    EXPECT_FALSE(is_plain_decimal("0"));
    EXPECT_FALSE(is_plain_decimal("01"));
    EXPECT_FALSE(is_plain_decimal("+1"));
    EXPECT_FALSE(is_plain_decimal(""));
}

TEST(NumberedSqlName, MinimumDigitCount) {
    EXPECT_TRUE(match_numbered_sql_name("rescue_001.sql", "rescue_", 3));
    EXPECT_FALSE(match_numbered_sql_name("rescue_01.sql", "rescue_", 3));
    // A minimum of 0 still does not admit a name without any digit.
    EXPECT_FALSE(match_numbered_sql_name("rescue_.sql", "rescue_", 0));
}

}  // namespace
}  // namespace zediz::internal

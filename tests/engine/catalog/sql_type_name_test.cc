// SQL type names: the catalog facts must agree or no type is written. The server's own
// verdict on every fixture column is the datum oracle's SqlTypeOracle test.

#include "catalog/sql_type_name.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/table_descriptor.h"

namespace zediz::internal {
namespace {

// Feeds hand-made catalog facts to sql_type_for_column and compares the SQL text it returns, then
// pins the defaults and copy behaviour of the descriptors that carry such facts. Each row sets a
// type oid, a type modifier and a label on one fresh column. An empty expected string means the
// facts disagree or name no type that may be written.
struct TypeCase {
    // Zero leaves only the label to go by: "varchar:0010" still gives VARCHAR(10), while "point"
    // gives nothing.
    std::uint32_t oid;
    // The encoding depends on the type: varchar and bpchar store length + 4, so 14 means 10, while
    // bit stores 8 as 8. -1 means no modifier.
    std::int32_t typmod;
    const char* label;
    const char* sql;
};

class SqlTypeForColumn : public ::testing::TestWithParam<TypeCase> {};

TEST_P(SqlTypeForColumn, AgreesOrIsEmpty) {
    ColumnDescriptor c;
    c.type_oid = GetParam().oid;
    c.atttypmod = GetParam().typmod;
    c.type = GetParam().label;
    EXPECT_EQ(sql_type_for_column(c), GetParam().sql) << GetParam().oid << " " << GetParam().label;
}

// For numeric:5:-3 the scale takes the low 11 bits: 0x7FF & -3 is 2045, and 2045 - 2048 gives -3
// back. Cases have no name generator, so gtest numbers them by position and the failure message
// has to print oid and label.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlTypeForColumn,
    ::testing::Values(
        TypeCase{1043, 14, "varchar:10", "VARCHAR(10)"}, TypeCase{1043, 14, "varchar", ""},
        TypeCase{1043, 4, "varchar:0", ""}, TypeCase{1700, ((10 << 16) | 2) + 4, "numeric:10:2", "NUMERIC(10,2)"},
        TypeCase{1700, ((10 << 16) | 2) + 4, "numeric:10,2", ""},
        TypeCase{1700, ((5 << 16) | (0x7FF & -3)) + 4, "numeric:5:-3", "NUMERIC(5,-3)"},
        TypeCase{1560, -1, "bit", ""}, TypeCase{1560, 8, "bit:8", "BIT(8)"},
        TypeCase{1083, 3, "time", "TIME(3)"}, TypeCase{1083, 7, "time", ""},
        TypeCase{23, 0, "int4", ""}, TypeCase{18, -1, "char:2", ""},
        TypeCase{18, -1, "char:1", "\"char\""},
        // A bare bpchar has no length; CHAR would be read back as character(1).
        TypeCase{1042, -1, "bpchar", "bpchar"}, TypeCase{1042, 9, "bpchar:5", "CHAR(5)"},
        TypeCase{1562, -1, "varbit", "BIT VARYING"}, TypeCase{1562, 16, "varbit:16", "BIT VARYING(16)"},
        TypeCase{1033, -1, "aclitem", ""}, TypeCase{1034, -1, "unsupported_oid:1034", ""},
        TypeCase{0, -1, "numeric:12:0", "NUMERIC(12,0)"}, TypeCase{0, -1, "numeric:12", ""},
        TypeCase{0, -1, "numeric:0012:-0", ""}, TypeCase{0, -1, "varchar:0010", "VARCHAR(10)"},
        TypeCase{0, -1, "varchar:10485761", ""}, TypeCase{0, -1, "unsupported_oid:600", ""},
        TypeCase{0, -1, "point", ""}, TypeCase{0, -1, "char:2", ""}, TypeCase{0, -1, "bpchar", "bpchar"},
        TypeCase{0, -1, "decimal", "NUMERIC"}, TypeCase{0, 5, "int4", ""}));

TEST(CatalogRecords, Defaults) {
    const TableDescriptor t;
    EXPECT_EQ(t.proof_kind, "unverified");
    EXPECT_EQ(t.byte_order, "unknown");
    EXPECT_EQ(t.schema_proof_kind, "unproven");
    EXPECT_EQ(t.visibility_kind, "unproven");
    EXPECT_EQ(t.recovery_state, "quarantined");
    EXPECT_EQ(t.recovery_reason, "availability_not_evaluated");
    EXPECT_EQ(t.encoding, -1);
    EXPECT_EQ(t.rel_oid, 0u);
    EXPECT_FALSE(t.descriptor_complete);
    const ColumnDescriptor c;
    EXPECT_EQ(c.attstattarget, -1);
    EXPECT_EQ(c.atttypmod, -1);
    // PostgreSQL numbers user columns from 1, so 0 cannot pass for a real one.
    EXPECT_EQ(c.attnum, 0);
    EXPECT_EQ(c.attalign, 0);
}

TEST(CatalogRecords, CopiesOwnTheirColumns) {
    TableDescriptor t;
    t.columns.push_back(ColumnDescriptor{});
    t.columns[0].name = "a";
    TableDescriptor copy = t;
    // Writing through the copy must leave t alone, which a shared column list would break.
    copy.columns[0].name = "b";
    EXPECT_EQ(t.columns[0].name, "a");
    TableDescriptor moved = std::move(copy);
    EXPECT_EQ(moved.columns[0].name, "b");
}

}  // namespace
}  // namespace zediz::internal

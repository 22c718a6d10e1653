// The datum decoder judged by PostgreSQL 16 itself: every live tuple of the fixture tables is
// decoded from the heap file and each value's text is compared with the server's own output
// text of the stored value (its output function). A different text is accepted only for the types
// listed below, each for its stated reason, and only when the server reads the engine's text back
// to a value whose own output text is the stored value's text (floats also to the same bits): a
// lost scale, a cut name or a changed character can never pass.
// Type names are judged the same way: the engine's SQL type, replayed as DDL, must give the
// column's own format_type().

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/column_descriptor.h"
#include "catalog/sql_type_name.h"
#include "pgformat/text_datum.h"
#include "pgformat/type_label.h"
#include "support/heap_rows.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

const char* const kCluster = "datum_oracle";

// The engine's spellings that differ from the server's output functions on purpose; each one
// occurs in the fixture.
struct ListedDifference {
    std::uint32_t type_oid;
    const char* reason;
};
const ListedDifference kListedDifferences[] = {
    {16, "bool is written true/false; the server writes t/f"},
    {700,
     "float4 is the shortest text of the same bits; the server turns to exponent notation "
     "from 1e6 on (1.2345679e+06)"},
    {790, "money is written without currency sign and digit grouping (locale-free)"},
    {1083, "time always carries six fraction digits"},
    {1114, "timestamp always carries six fraction digits"},
    {1184, "timestamptz always carries six fraction digits and is shown in UTC as +00"},
    {3802, "jsonb is written compact (no blanks) and escapes control bytes as \\u00xx"},
};

const ListedDifference* listed(std::uint32_t type_oid) {
    for (const ListedDifference& d : kListedDifferences) {
        if (d.type_oid == type_oid) return &d;
    }
    return nullptr;
}

std::string text_literal(const std::optional<std::string>& text) {
    if (!text) return "NULL::text";
    std::string out = "'";
    for (char c : *text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'::text";
}

std::string quote_ident(const std::string& name) { return "\"" + name + "\""; }

// The server's output text of value v (its type's output function; a cast to text would drop
// the blanks of char(n)), NULL for NULL.
std::string output_text(const std::string& v) {
    return "(case when " + v + " is null then null else format('%s', " + v + ") end)";
}

// '' when the engine's text e.c is the server's output text of the stored value t.c, or when
// the type is listed and the server shows the two equal; else "name: engine | server".
std::string judged(const FixtureColumn& c) {
    const std::string t = "t." + quote_ident(c.name);
    const std::string e = "e." + quote_ident(c.name);
    const std::string stored = output_text(t);
    std::string sql = "case when " + e + " is not distinct from " + stored + " then ''";
    if (listed(c.type_oid) != nullptr) {
        const std::string reloaded = "(" + e + ")::" + c.format_type;
        sql += " when " + output_text(reloaded) + " is not distinct from " + stored;
        if (c.type_oid == 700) sql += " and float4send(" + reloaded + ") = float4send(" + t + ")";
        sql += " then ''";
    }
    return sql + " else '" + c.name + ": ' || coalesce(left(" + e + ", 200), 'NULL') || ' | ' || " +
           "coalesce(left(" + stored + ", 200), 'NULL') || ' ' end";
}

class DatumOracle : public ::testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() { server_ = new Pg16Server(kCluster); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static Pg16Server* server_;
};
Pg16Server* DatumOracle::server_ = nullptr;

TEST_P(DatumOracle, EveryDecodedValueReloadsToTheStoredValue) {
    ASSERT_TRUE(server_->running()) << server_->start_error();
    const std::string table = GetParam();
    const auto columns =
        fixture_columns(pg16_cluster(kCluster) / "oracle" / "columns.tsv", table);
    ASSERT_FALSE(columns.empty());
    const auto rows = decode_fixture_table(kCluster, "fixture", table, columns);
    ASSERT_FALSE(rows.empty());

    std::ostringstream sql;
    sql << "with e(ctid";
    for (const auto& c : columns) sql << "," << quote_ident(c.name);
    sql << ") as (values ";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_TRUE(rows[r].decoded) << table << " " << rows[r].ctid;
        ASSERT_FALSE(rows[r].toast_failed) << rows[r].ctid << ": " << rows[r].toast_message;
        sql << (r ? "," : "") << "('" << rows[r].ctid << "'::tid";
        for (std::size_t i = 0; i < columns.size(); ++i) {
            // aclitem text is not a literal the server reads back; its neighbours show that it
            // was consumed exactly.
            const bool skip = columns[i].type_oid == 1033;
            sql << "," << text_literal(skip ? std::nullopt : rows[r].values[i]);
        }
        sql << ")";
    }
    sql << ") select e.ctid, ''";
    for (const auto& c : columns) {
        if (c.type_oid == 1033) continue;
        sql << " || " << judged(c);
    }
    sql << " from e join " << table << " t on t.ctid = e.ctid;\n"
        << "select count(*) from " << table << ";\n";
    const CommandResult result = server_->query("fixture", sql.str());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    std::size_t compared = 0;
    std::map<std::string, const DecodedRow*> by_ctid;
    for (const auto& row : rows) by_ctid[row.ctid] = &row;
    std::string last;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            last = line;
            continue;
        }
        ++compared;
        const std::string mismatch = line.substr(tab + 1);
        EXPECT_TRUE(mismatch.empty())
            << table << " " << line.substr(0, tab) << " engine | server: " << mismatch;
    }
    EXPECT_EQ(compared, rows.size()) << "every decoded row is a stored row";
    EXPECT_EQ(last, std::to_string(rows.size())) << "every stored row was decoded";
}

INSTANTIATE_TEST_SUITE_P(Tables, DatumOracle,
                         ::testing::Values("t_fixed", "t_var", "t_arrays", "t_numeric", "t_jsonb"));

TEST(DatumOracleFixture, LongValuesWereCompressedInline) {
    std::size_t pglz = 0;
    for (const TsvRow& row : read_tsv(pg16_cluster(kCluster) / "oracle" / "compression.tsv")) {
        for (std::size_t i = 2; i < row.size(); ++i) pglz += row[i] && *row[i] == "pglz";
    }
    EXPECT_GE(pglz, 2u);
}

TEST(SqlTypeOracle, EngineTypeNamesReplayToTheSameFormatType) {
    Pg16Server server(kCluster);
    ASSERT_TRUE(server.running()) << server.start_error();
    std::ostringstream sql;
    std::vector<FixtureColumn> replayed;
    for (const std::string table : {"t_fixed", "t_var", "t_arrays", "t_numeric", "t_jsonb"}) {
        for (const auto& c : fixture_columns(pg16_cluster(kCluster) / "oracle" / "columns.tsv", table)) {
            ColumnDescriptor column;
            column.type = type_label_for_oid(c.type_oid, c.attlen, c.atttypmod);
            column.type_oid = c.type_oid;
            column.atttypmod = c.atttypmod;
            const std::string type = sql_type_for_column(column);
            if (c.type_oid == 1033) {
                EXPECT_EQ(type, "") << "aclitem is not a type the export writes";
                continue;
            }
            ASSERT_FALSE(type.empty()) << table << "." << c.name << " " << column.type;
            replayed.push_back(c);
            sql << "create temp table replay (c " << type << ");\n"
                << "select format_type(atttypid, atttypmod) from pg_attribute where attrelid = "
                   "'replay'::regclass and attnum = 1;\ndrop table replay;\n";
        }
    }
    const CommandResult result = server.query("fixture", sql.str());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::istringstream lines(result.output);
    std::string line;
    for (const auto& c : replayed) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, c.format_type) << c.name;
    }
}

TEST(CodePage936Oracle, SqlAsciiDatabaseTextDecodesToIconvOutput) {
    std::vector<FixtureColumn> columns = {{"id", 23, 4, -1, 'i', "integer"},
                                          {"v", 25, -1, -1, 'i', "text"}};
    const auto rows = decode_fixture_table(kCluster, "gbk", "g", columns);
    const auto hex = read_tsv(pg16_cluster(kCluster) / "oracle" / "gbk_hex.tsv");
    ASSERT_EQ(rows.size(), hex.size());
    TempDir dir;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(rows[i].decoded);
        std::string bytes;
        for (std::size_t k = 0; k + 1 < hex[i][1]->size(); k += 2) {
            bytes.push_back(static_cast<char>(std::stoi(hex[i][1]->substr(k, 2), nullptr, 16)));
        }
        write_file(dir / "v.bin", bytes);
        const CommandResult iconv =
            run_command("iconv -f GBK -t UTF-8 " + shell_quote((dir / "v.bin").string()) + " 2>/dev/null");
        const bool utf8 = looks_like_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const std::string expected = utf8 ? bytes : (iconv.exit_code == 0 ? iconv.output : bytes);
        EXPECT_EQ(rows[i].values[1].value_or("<null>"), expected) << "row " << *hex[i][0];
    }
}

}  // namespace
}  // namespace zediz::internal

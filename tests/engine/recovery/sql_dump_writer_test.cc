// The SQL dump writer and its quoting and text rules: the script's exact lines, literals in
// both forms, left-out rows, identifiers, and a live server reading 10,000 random literals
// back to the same bytes.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/current_logger.h"
#include "recovery/sql_dump_writer.h"
#include "support/pg16_server.h"

namespace zediz::internal {
namespace {

using zediz::testing::CommandResult;
using zediz::testing::Pg16Server;

// Turns descriptors and rows into SQL scripts and checks them line by line, first through
// write_table_sql_dump, which fills one string, and then through SqlDumpRenderer, which takes
// begin and then one add_row for each row. Both must give the same bytes and the same error
// tokens. Two outcomes for a bad row are kept apart: invalid text drops the row, counts it and
// carries on, while a row that does not fit the columns fails the whole script. The last test
// hands quoted literals to a running PostgreSQL server, so the quoting is judged by the real
// parser as well as by expected strings.
ColumnDescriptor column(const std::string& name, const std::string& type, std::uint32_t oid) {
    ColumnDescriptor c;
    c.name = name;
    c.type = type;
    c.type_oid = oid;
    c.metadata_verified = true;
    return c;
}

// Gives a descriptor the writer accepts as it stands, so a test can break one thing and know what
// caused the refusal. Attribute numbers start at 1 and follow the position in the list, with
// dropped columns counted in both the numbering and expected_natts. The size has to be read before
// the columns are moved away.
TableDescriptor catalog_table(std::vector<ColumnDescriptor> columns, std::string schema = "public",
                              std::string name = "t") {
    TableDescriptor d;
    d.schema_name = std::move(schema);
    d.relation_name = std::move(name);
    d.descriptor_complete = true;
    d.schema_metadata_proven = true;
    for (std::size_t i = 0; i < columns.size(); ++i) columns[i].attnum = static_cast<int>(i + 1);
    d.expected_natts = static_cast<int>(columns.size());
    d.columns = std::move(columns);
    return d;
}

TableDescriptor id_name() {
    return catalog_table({column("id", "int4", 23), column("name", "text", 25)});
}

RecoveredRow row(std::vector<std::pair<std::string, std::optional<std::string>>> cells) {
    RecoveredRow r;
    for (auto& [n, v] : cells) r.push_back(RecoveredCell{n, v});
    return r;
}

// A newline at the end of the script adds no empty last element, so this view cannot tell whether
// the final newline is there; the first test checks that on the string itself.
std::vector<std::string> lines(const std::string& sql) {
    std::vector<std::string> out;
    std::istringstream in(sql);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// With this setting on, a backslash inside plain quotes is an ordinary character, so only the E''
// form treats it as an escape. The server test sends the same two lines before its literals.
const char* const kSet = "SET standard_conforming_strings = on;";
const char* const kEncoding = "SET client_encoding = 'UTF8';";

TEST(SqlDumpWriter, OneRowScriptLineByLine) {
    std::string sql, error;
    // Starts at 99 so that the later 0 proves the writer set it.
    std::uint64_t left_out = 99;
    ASSERT_TRUE(write_table_sql_dump(id_name(), {row({{"id", "1"}, {"name", "O'Brien"}})}, sql,
                                     &error, &left_out));
    EXPECT_EQ(error, "");
    EXPECT_EQ(left_out, 0u);
    EXPECT_EQ(lines(sql),
              (std::vector<std::string>{
                  kSet, kEncoding, "CREATE SCHEMA IF NOT EXISTS \"public\";",
                  "CREATE TABLE \"public\".\"t\" (", "  \"id\" INTEGER,", "  \"name\" TEXT", ");",
                  "INSERT INTO \"public\".\"t\" (\"id\", \"name\") VALUES ('1', 'O''Brien');"}));
    EXPECT_EQ(sql.back(), '\n');
    EXPECT_EQ(sql.find("\n\n"), std::string::npos);
}

// A backslash, carriage return, line feed or tab switches the literal to the E'' form with
// escapes; other control bytes such as 07 stay raw between plain quotes. A single quote is doubled
// in both forms. Text with a NUL gives an empty string, which is not a literal at all, whereas the
// empty value gives two quotes. Callers therefore have to screen out such values first.
TEST(SqlDumpWriter, LiteralForms) {
    struct Case {
        std::string value;
        std::string literal;
    } cases[] = {
        {"", "''"},
        {"plain", "'plain'"},
        {"it's", "'it''s'"},
        {"a\\b", "E'a\\\\b'"},
        {"cr\rlf\ntab\t'", "E'cr\\rlf\\ntab\\t'''"},
        {"bell\x07 and \x1f", "'bell\x07 and \x1f'"},
        {"   kept blanks   ", "'   kept blanks   '"},
        {std::string("nul\0", 4), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_sql_literal(c.value), c.literal) << c.value;
}

TEST(SqlDumpWriter, ValuesNullsAndDroppedColumns) {
    auto d = catalog_table(
        {column("id", "int4", 23), column("gone", "dropped", 0), column("name", "text", 25)});
    d.columns[1].attisdropped = true;
    std::string sql, error;
    // The second row lists name before id, yet its values follow the column order of the
    // descriptor. The missing value becomes NULL and the empty text becomes '', so the two stay
    // distinct.
    ASSERT_TRUE(write_table_sql_dump(d,
                                     {row({{"id", std::nullopt}, {"name", ""}}),
                                      row({{"name", "x\ty"}, {"id", "2"}, {"other", "ignored"}})},
                                     sql, &error));
    const auto l = lines(sql);
    // Two SET lines, the schema line, the CREATE line, two columns and the closing line make
    // seven, and the two rows make nine.
    ASSERT_EQ(l.size(), 9u);
    EXPECT_EQ(l[4], "  \"id\" INTEGER,");
    EXPECT_EQ(l[5], "  \"name\" TEXT");
    EXPECT_EQ(l[7], "INSERT INTO \"public\".\"t\" (\"id\", \"name\") VALUES (NULL, '');");
    EXPECT_EQ(l[8], "INSERT INTO \"public\".\"t\" (\"id\", \"name\") VALUES ('2', E'x\\ty');");
    EXPECT_EQ(sql.find("gone"), std::string::npos);
}

TEST(SqlDumpWriter, RowsWithInvalidTextAreLeftOutAndCounted) {
    // After the NUL come a lone continuation byte, a lead byte with nothing after it and one with
    // a wrong follower. The next three are overlong forms of the slash in two, three and four
    // bytes. The rest are the surrogate U+D800, the value U+110000 just past the Unicode range,
    // and a five-byte form.
    const std::vector<std::string> bad = {std::string("a\0b", 3),
                                          "\x80",
                                          "\xc3",
                                          "\xc3(",
                                          "\xc0\xaf",
                                          "\xe0\x80\xaf",
                                          "\xf0\x80\x80\xaf",
                                          "\xed\xa0\x80",
                                          "\xf4\x90\x80\x80",
                                          "\xf8\x88\x80\x80\x80"};
    // Mostly the edges of what is allowed: U+0080 and U+07FF for two bytes, U+0800 for three,
    // U+D7FF just below the surrogates, U+10000 and U+10FFFF for four. U+FFFD is accepted as well,
    // so a replacement character already in the data does not cost the row, and neither does the
    // noncharacter U+FFFE.
    const std::vector<std::string> good = {"",
                                           "ascii",
                                           "\xc2\x80",
                                           "\xdf\xbf",
                                           "\xe0\xa0\x80",
                                           "\xef\xbf\xbc",
                                           "\xef\xbf\xbd",
                                           "ok \xef\xbf\xbd",
                                           "\xef\xbf\xbe",
                                           "\xf0\x90\x80\x80",
                                           "\xf4\x8f\xbf\xbf",
                                           "\xed\x9f\xbf",
                                           "\x7f\x01"};
    std::vector<RecoveredRow> rows;
    for (const auto& b : bad) {
        EXPECT_TRUE(row_has_invalid_text(row({{"id", "1"}, {"name", b}}))) << b;
        rows.push_back(row({{"id", "1"}, {"name", b}}));
    }
    for (const auto& g : good) {
        // The null id shows that a cell without a value does not count as invalid text.
        EXPECT_FALSE(row_has_invalid_text(row({{"id", std::nullopt}, {"name", g}}))) << g;
        rows.push_back(row({{"id", "2"}, {"name", g}}));
    }
    std::string sql, error;
    std::uint64_t left_out = 0;
    ASSERT_TRUE(write_table_sql_dump(id_name(), rows, sql, &error, &left_out)) << error;
    EXPECT_EQ(left_out, bad.size());
    // Seven lines come before the first INSERT, and each of the 13 good rows adds one, giving 20.
    EXPECT_EQ(lines(sql).size(), 7 + good.size());
    // This count covers the rows handed in, 10 bad and 13 good, so it stays at 23 although the
    // script holds only 13.
    EXPECT_EQ(recovered_row_count(rows), bad.size() + good.size());
}

TEST(SqlDumpWriter, ZeroColumnTable) {
    auto d = catalog_table({column("gone", "dropped", 0)});
    d.columns[0].attisdropped = true;
    std::string sql, error;
    // Rows without cells still carry information, namely how many there are, so each must produce
    // its own INSERT.
    ASSERT_TRUE(write_table_sql_dump(d, {RecoveredRow{}, RecoveredRow{}}, sql, &error));
    EXPECT_EQ(lines(sql),
              (std::vector<std::string>{kSet, kEncoding, "CREATE SCHEMA IF NOT EXISTS \"public\";",
                                        "CREATE TABLE \"public\".\"t\" (", ");",
                                        "INSERT INTO \"public\".\"t\" DEFAULT VALUES;",
                                        "INSERT INTO \"public\".\"t\" DEFAULT VALUES;"}));
    // A cell here has no column to go to. With live columns an extra cell is ignored, but in a
    // table without any it fails the script and clears the output.
    EXPECT_FALSE(write_table_sql_dump(d, {row({{"x", "1"}})}, sql, &error));
    EXPECT_EQ(error, "zero_column_row_not_empty");
    EXPECT_EQ(sql, "");
}

TEST(SqlDumpWriter, TableNamesAndSchemas) {
    // A user-DDL table without a schema: unqualified name, no schema line.
    auto user = catalog_table({column("a", "int4", 0)}, "", "We\"ird");
    // The proof flag is false and the script is still written, because the two source fields below
    // name the user's own DDL and pairing. The catalog table at the end of this test has the same
    // false flag without those sources and is refused.
    user.schema_metadata_proven = false;
    user.sql_identity_source = "user_ddl";
    user.relation_mapping_source = "user_explicit_pair";
    std::string sql, error;
    ASSERT_TRUE(write_table_sql_dump(user, {}, sql, &error)) << error;
    EXPECT_EQ(lines(sql), (std::vector<std::string>{kSet, kEncoding, "CREATE TABLE \"We\"\"ird\" (",
                                                    "  \"a\" INTEGER", ");"}));
    // A catalog table without a schema name cannot be qualified.
    auto catalog = catalog_table({column("a", "int4", 23)}, "");
    EXPECT_FALSE(write_table_sql_dump(catalog, {}, sql, &error));
    EXPECT_EQ(error, "schema_metadata_unproven");
    EXPECT_EQ(sql, "");
    auto unproven = catalog_table({column("a", "int4", 23)});
    unproven.schema_metadata_proven = false;
    EXPECT_FALSE(write_table_sql_dump(unproven, {}, sql, &error));
    EXPECT_EQ(error, "schema_metadata_unproven");
}

TEST(SqlDumpWriter, Refusals) {
    struct Case {
        const char* what;
        TableDescriptor d;
        std::vector<RecoveredRow> rows;
        const char* token;
    };
    // Every descriptor starts from the accepted id_name table, and the changes touch only its
    // second column or one of its names.
    auto incomplete = id_name();
    incomplete.columns[1].metadata_verified = false;
    auto empty_column = id_name();
    empty_column.columns[1].name = "";
    auto nul_column = id_name();
    nul_column.columns[1].name = std::string("na\0me", 5);
    auto nul_table = id_name();
    nul_table.relation_name = std::string("t\0", 2);
    auto nul_schema = id_name();
    nul_schema.schema_name = std::string("s\0", 2);
    auto unsupported = id_name();
    // The type text and the type number are changed together so that they do not contradict each
    // other.
    unsupported.columns[1].type = "unsupported_oid:2277";
    unsupported.columns[1].type_oid = 2277;
    // The last case has a cell called nam instead of name. A missing cell is an error and is not
    // written as NULL, which would pass for a real null in the data.
    std::vector<Case> cases = {
        {"incomplete", incomplete, {}, "metadata_unverified"},
        {"empty column name", empty_column, {}, "invalid_sql_identifier"},
        {"NUL in a column name", nul_column, {}, "invalid_sql_identifier"},
        {"NUL in the table name", nul_table, {}, "invalid_sql_identifier"},
        {"NUL in the schema name", nul_schema, {}, "invalid_sql_identifier"},
        {"no SQL type", unsupported, {}, "unsupported_export_type"},
        {"missing cell", id_name(), {row({{"id", "1"}, {"nam", "x"}})}, "row_column_missing"},
    };
    for (const Case& c : cases) {
        // The old text in sql shows that a refusal clears the output and does not merely leave it
        // alone.
        std::string sql = "stale", error;
        EXPECT_FALSE(write_table_sql_dump(c.d, c.rows, sql, &error)) << c.what;
        EXPECT_EQ(error, c.token) << c.what;
        EXPECT_EQ(sql, "") << c.what;
    }
}

// The streamed form gives the whole script's bytes, and a refused row ends it: nothing of
// that row is written, later rows are refused too, and the token is the whole script's.
TEST(SqlDumpWriter, RendererInPiecesEqualsTheWholeScript) {
    // The third row has invalid text. Its add_row call must still return true and write nothing,
    // because being left out is not a failure; the renderer's count must then equal that of the
    // whole script.
    const std::vector<RecoveredRow> rows = {row({{"id", "1"}, {"name", "it's"}}),
                                            row({{"id", std::nullopt}, {"name", "a\\b"}}),
                                            row({{"id", "3"}, {"name", "\x80"}}),
                                            row({{"name", "reordered"}, {"id", "4"}})};
    const TableDescriptor d = id_name();
    std::string whole, error;
    std::uint64_t left_out = 0;
    ASSERT_TRUE(write_table_sql_dump(d, rows, whole, &error, &left_out)) << error;
    SqlDumpRenderer renderer;
    std::string pieces;
    ASSERT_TRUE(renderer.begin(d, pieces));
    for (const RecoveredRow& r : rows) ASSERT_TRUE(renderer.add_row(r, pieces));
    EXPECT_EQ(pieces, whole);
    EXPECT_EQ(renderer.rows_left_out(), left_out);
    // The token stays null even though a row was left out.
    EXPECT_EQ(renderer.error_token(), nullptr);

    auto zero = catalog_table({column("gone", "dropped", 0)});
    zero.columns[0].attisdropped = true;
    struct Case {
        const char* what;
        TableDescriptor d;
        RecoveredRow good;
        RecoveredRow bad;
        const char* token;
    };
    // Each case pairs a row that fits its table with one that does not, so the good row can be
    // offered both before and after the failure.
    const Case cases[] = {
        {"missing cell", d, rows[0], row({{"id", "1"}, {"nam", "x"}}), "row_column_missing"},
        {"cells in a zero-column table", zero, RecoveredRow{}, row({{"x", "1"}}),
         "zero_column_row_not_empty"},
    };
    for (const Case& c : cases) {
        SqlDumpRenderer r;
        std::string out;
        ASSERT_TRUE(r.begin(c.d, out)) << c.what;
        ASSERT_TRUE(r.add_row(c.good, out)) << c.what;
        // Taken after the good row, so the comparisons below show that a refused row adds nothing,
        // not even the start of an INSERT.
        const std::string before = out;
        EXPECT_FALSE(r.add_row(c.bad, out)) << c.what;
        EXPECT_EQ(out, before) << c.what;
        EXPECT_STREQ(r.error_token(), c.token) << c.what;
        // The same row was accepted a moment ago, so the refusal comes from the failed state the
        // renderer keeps and not from the row.
        EXPECT_FALSE(r.add_row(c.good, out)) << c.what;
        EXPECT_EQ(out, before) << c.what;
        std::string sql;
        EXPECT_FALSE(write_table_sql_dump(c.d, {c.good, c.bad}, sql, &error)) << c.what;
        EXPECT_EQ(error, c.token) << c.what;
    }
    auto incomplete = id_name();
    incomplete.columns[1].metadata_verified = false;
    std::string out;
    // This is the renderer that finished a good script above. A failed begin replaces its earlier
    // good state, so even a row it took before is refused.
    EXPECT_FALSE(renderer.begin(incomplete, out));
    EXPECT_EQ(out, "");
    EXPECT_STREQ(renderer.error_token(), "metadata_unverified");
    EXPECT_FALSE(renderer.add_row(rows[0], out));
}

TEST(SqlDumpWriter, Identifiers) {
    std::string out, error;
    ASSERT_TRUE(quote_sql_identifier("select", out, &error));
    EXPECT_EQ(out, "\"select\"");
    ASSERT_TRUE(quote_sql_identifier("My \"Schema\"", out, &error));
    EXPECT_EQ(out, "\"My \"\"Schema\"\"\"");
    // The lengths are given so that the NUL bytes reach the function. The output still holds the
    // quoted name from the call before, which a refusal has to clear.
    for (const std::string& bad : {std::string(), std::string("\0", 1), std::string("a\0b", 3)}) {
        EXPECT_FALSE(quote_sql_identifier(bad, out, &error));
        EXPECT_EQ(out, "");
        EXPECT_EQ(error, "invalid_sql_identifier");
    }
    ASSERT_TRUE(quote_qualified_table_name("ünï", "x", true, out, &error));
    EXPECT_EQ(out, "\"ünï\".\"x\"");
    EXPECT_FALSE(quote_qualified_table_name("s", "", true, out, &error));
    EXPECT_EQ(error, "invalid_sql_identifier");
    // Both names are fine here; the false flag alone causes the refusal.
    EXPECT_FALSE(quote_qualified_table_name("s", "x", false, out, &error));
    EXPECT_EQ(error, "schema_metadata_unproven");
}

// Random valid UTF-8 strings, biased to the bytes the literal rule treats specially.
std::string random_utf8(std::mt19937& rng) {
    // Besides single special bytes, the list has pairs that could end a literal early or look like
    // the start of one, and multi-byte characters kept whole so that joining pieces cannot split
    // them.
    static const std::vector<std::string> pieces = {"'",
                                                    "\\",
                                                    "\r",
                                                    "\n",
                                                    "\t",
                                                    "\x01",
                                                    "\x1f",
                                                    "\x7f",
                                                    "\"",
                                                    "E'",
                                                    "''",
                                                    "\\'",
                                                    "a",
                                                    "Z",
                                                    " ",
                                                    "\xc3\xa9",
                                                    "\xe4\xb8\xad",
                                                    "\xf0\x9f\x98\x80",
                                                    "\xef\xbf\xbc",
                                                    "\xf4\x8f\xbf\xbf",
                                                    "$$",
                                                    "--",
                                                    ";"};
    std::string s;
    // Zero pieces is possible, so the empty string turns up as well.
    const int n = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int i = 0; i < n; ++i) {
        if (rng() % 3 == 0) {
            // The range starts at 1 because a NUL would make the text invalid, and stops at 127
            // because a single byte above that is not valid UTF-8 on its own.
            s.push_back(static_cast<char>(std::uniform_int_distribution<int>(1, 127)(rng)));
        } else {
            s += pieces[rng() % pieces.size()];
        }
    }
    return s;
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The byte has to be unsigned: as a negative char, c3 would give a negative index after the
    // shift. Here it gives 12 and 3, written as c3.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(SqlDumpWriterServer, RandomLiteralsReadBackToTheirBytes) {
    Pg16Server server("fresh");
    ASSERT_TRUE(server.running()) << server.start_error();
    // A fixed seed gives the same strings on every run, so a failing index can be looked at again.
    std::mt19937 rng(20261226);
    std::ostringstream sql;
    sql << kSet << "\n" << kEncoding << "\n";
    constexpr int kCount = 10000;
    for (int i = 0; i < kCount; ++i) {
        const std::string value = random_utf8(rng);
        // Stops the test if the generator ever makes text the literal rule cannot quote, since the
        // resulting gap in the SQL would be a syntax error with a less clear cause.
        ASSERT_FALSE(row_has_invalid_text(row({{"v", value}})));
        // The server hashes the text it parsed from the literal and the bytes it decoded from hex,
        // a form that needs no quoting. Only the index and the comparison are printed, so line
        // feeds inside a value cannot disturb the line count.
        sql << "select " << i << ", md5(" << quote_sql_literal(value) << ") = md5(decode('"
            << hex(value) << "', 'hex'));\n";
    }
    const CommandResult result = server.query("postgres", sql.str());
    // The output can run to thousands of lines, so a failure message shows just its start.
    ASSERT_EQ(result.exit_code, 0) << result.output.substr(0, 2000);
    std::istringstream in(result.output);
    int seen = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before the comparison, hence the minus one: the first line must read 0, a tab
        // and t.
        ++seen;
        EXPECT_EQ(line, std::to_string(seen - 1) + "\tt");
    }
    // The loop checks only lines that arrived, so output that stopped early would pass without
    // this.
    EXPECT_EQ(seen, kCount);
}

}  // namespace
}  // namespace zediz::internal

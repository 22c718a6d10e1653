// Preview databases: the exact schema and identity row as the sqlite3 CLI shows them, rows
// matched by name with invalid-text rows left out, failed writes leaving no file, and the
// reader refusing every identity or count that differs.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "recovery/preview_database.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using zediz::testing::run_command;
using zediz::testing::TempDir;

// Builds table descriptors and rows by hand, writes them to SQLite files and checks the result by
// two routes: the sqlite3 command line tool and the matching reader. The tool looks at the file
// without the project's own reading code, so a mistake shared by writer and reader would still
// show. Steps inside a test often work on the file left by the step before, so their order
// matters.
ColumnDescriptor column(const std::string& name, bool dropped = false) {
    ColumnDescriptor c;
    c.name = name;
    c.type = dropped ? "dropped" : "text";
    c.attisdropped = dropped;
    return c;
}

// The relation id is the largest unsigned 32-bit value, which would become -1 if it passed through
// a signed 32-bit integer.
TableDescriptor descriptor(std::vector<ColumnDescriptor> columns) {
    TableDescriptor d;
    d.database_oid = 5;
    d.namespace_oid = 2200;
    d.rel_oid = 4294967295u;
    d.schema_name = "public";
    d.relation_name = "t";
    d.schema_metadata_proven = true;
    d.columns = std::move(columns);
    return d;
}

RecoveredRow row(std::vector<std::pair<std::string, std::optional<std::string>>> cells) {
    RecoveredRow r;
    for (auto& [n, v] : cells) r.push_back({n, v});
    return r;
}

// The SQL stands inside double quotes on the command line, so a double quote in it has to arrive
// with a backslash before it. Only the output is returned, not the exit code.
std::string sqlite(const std::string& path, const std::string& sql) {
    return run_command("sqlite3 -batch '" + path + "' \"" + sql + "\"").output;
}

TEST(PreviewDatabase, FileNameIsTheIdDigest) {
    EXPECT_EQ(preview_file_name("pair:00000000000000000000000000000001").size(),
              std::string("ZeDIZ_preview_.db").size() + 64);
    EXPECT_EQ(preview_file_name("x"), preview_file_name("x"));
    EXPECT_EQ(quote_preview_identifier("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(quote_preview_identifier(""), "\"\"");
    // An empty result means the name was refused, while the empty name above gives two quote
    // characters. The length is passed because a plain literal would end at the NUL.
    EXPECT_EQ(quote_preview_identifier(std::string("a\0b", 3)), "");
}

TEST(PreviewDatabase, WritesLiveColumnsAndAcceptedRows) {
    TempDir dir;
    const std::string path = (dir / "preview" / "p.db").string();
    const TableDescriptor d = descriptor({column("a"), column("b", true), column("c\"q")});
    // Four rows go in and three are kept, as the third has a NUL byte in its text. The first gives
    // its cells in reverse order, with one that matches no column.
    const std::vector<RecoveredRow> rows = {
        row({{"c\"q", "1"}, {"a", ""}, {"other", "x"}}), row({{"a", std::nullopt}, {"c\"q", "2"}}),
        row({{"a", std::string("n\0ul", 4)}, {"c\"q", "3"}}), row({{"a", "é"}, {"c\"q", "4"}})};
    ASSERT_TRUE(write_preview_database(path, d, rows));
    EXPECT_EQ(
        sqlite(path, ".schema"),
        "CREATE TABLE IF NOT EXISTS \"ZeDIZ_preview_db_5_nsp_2200_rel_4294967295\" (\"a\" TEXT, "
        "\"c\"\"q\" TEXT);\n"
        "CREATE TABLE ZeDIZ_identity(database_oid INTEGER,namespace_oid INTEGER,relation_oid "
        "INTEGER,schema_name TEXT,relation_name TEXT,schema_metadata_proven INTEGER,"
        "column_count INTEGER,row_count INTEGER);\n");
    // The last two numbers count what was stored: two live columns, since b is dropped, and three
    // rows.
    EXPECT_EQ(sqlite(path, "SELECT * FROM ZeDIZ_identity"), "5|2200|4294967295|public|t|1|2|3\n");
    // Without quote() the tool would print NULL and the empty string alike.
    EXPECT_EQ(
        sqlite(
            path,
            "SELECT quote(a), \\\"c\\\"\\\"q\\\" FROM ZeDIZ_preview_db_5_nsp_2200_rel_4294967295"),
        "''|1\nNULL|2\n'é'|4\n");

    std::vector<RecoveredRow> back;
    // Cells come back in column order, so index 0 is a even for the first row, which was given the
    // other way round.
    ASSERT_TRUE(read_preview_database(path, d, 2, 3, back));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0][0].value, "");
    EXPECT_FALSE(back[1][0].value.has_value());
    EXPECT_EQ(back[2][1].name, "c\"q");
}

TEST(PreviewDatabase, FailedWritesLeaveNoFile) {
    TempDir dir;
    const std::string path = (dir / "p.db").string();
    const TableDescriptor d = descriptor({column("a"), column("b")});
    // This good file has to exist first: the refused write after it must remove it, not just avoid
    // making a new one.
    ASSERT_TRUE(write_preview_database(path, d, {row({{"a", "1"}, {"b", "2"}})}));
    EXPECT_FALSE(write_preview_database(path, d, {row({{"a", "1"}})}));  // no cell for b
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(write_preview_database(path, d, {RecoveredRow{}}));
    EXPECT_FALSE(std::filesystem::exists(path));

    const TableDescriptor none = descriptor({column("x", true)});
    // The empty row refused above is accepted here, because no live column lacks a cell.
    ASSERT_TRUE(write_preview_database(path, none, {RecoveredRow{}}));
    EXPECT_EQ(sqlite(path, ".tables"), "ZeDIZ_identity\n");
    EXPECT_FALSE(write_preview_database(path, none, {row({{"x", "1"}})}));
    EXPECT_FALSE(std::filesystem::exists(path));

    // A link at the path is not followed: the link is removed and a new file made.
    const std::string target = (dir / "target").string();
    // The target does not exist, so a writer that followed the link would create it.
    std::filesystem::create_symlink(target, dir / "link.db");
    ASSERT_TRUE(write_preview_database((dir / "link.db").string(), d, {}));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.db"));
}

TEST(PreviewDatabase, ReaderRefusesEveryDifference) {
    TempDir dir;
    const std::string path = (dir / "p.db").string();
    const TableDescriptor d = descriptor({column("a")});
    ASSERT_TRUE(write_preview_database(path, d, {row({{"a", "1"}}), row({{"a", "2"}})}));
    std::vector<RecoveredRow> back;
    ASSERT_TRUE(read_preview_database(path, d, 1, 2, back));
    EXPECT_FALSE(read_preview_database(path, d, 1, 1, back));
    // The two rows of the earlier successful read are gone, so a refused read leaves no old rows
    // behind.
    EXPECT_TRUE(back.empty());
    EXPECT_FALSE(read_preview_database(path, d, 1, 3, back));
    EXPECT_FALSE(read_preview_database(path, d, 2, 2, back));
    // Each call changes one field of a fresh copy and keeps the right counts, so a refusal can
    // only come from that field.
    auto differs = [&](auto change) {
        TableDescriptor other = d;
        change(other);
        return !read_preview_database(path, other, 1, 2, back);
    };
    EXPECT_TRUE(differs([](TableDescriptor& t) { t.database_oid = 6; }));
    EXPECT_TRUE(differs([](TableDescriptor& t) { t.namespace_oid = 1; }));
    EXPECT_TRUE(differs([](TableDescriptor& t) { t.rel_oid = 1; }));
    EXPECT_TRUE(differs([](TableDescriptor& t) { t.schema_name = "s"; }));
    EXPECT_TRUE(differs([](TableDescriptor& t) { t.relation_name = "u"; }));
    EXPECT_TRUE(differs([](TableDescriptor& t) { t.schema_metadata_proven = false; }));
    // Both identity rows now match the descriptor, so the refusal rests on there being two.
    sqlite(path, "INSERT INTO ZeDIZ_identity SELECT * FROM ZeDIZ_identity");
    EXPECT_FALSE(read_preview_database(path, d, 1, 2, back));
    // Row 2 is the copy just inserted. The stored count and the requested count then agree on 101
    // while the table still holds two rows, and that agreement must not be enough.
    sqlite(path,
           "DELETE FROM ZeDIZ_identity WHERE rowid = 2; UPDATE ZeDIZ_identity SET row_count = 101");
    EXPECT_FALSE(read_preview_database(path, d, 1, 101, back));
    EXPECT_FALSE(read_preview_database((dir / "missing.db").string(), d, 1, 2, back));
}

}  // namespace
}  // namespace zediz::internal

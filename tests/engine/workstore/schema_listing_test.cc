// The schema a new task.db receives, read back with the sqlite3 CLI and compared with the
// hand-written listing of every table, column, key, index and trigger, and with the whole
// stored CREATE text of every object (CHECKs, REFERENCES, partial-index conditions, trigger
// conditions and bodies included).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::normalized_listing_file;
using zediz::testing::read_file;
using zediz::testing::schema_listing;
using zediz::testing::source_root;
using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

// Outside single-quoted literals, every run of white space becomes one blank and no blank
// stays next to a parenthesis, comma or semicolon; literals are kept byte for byte.
std::string normalized_sql(const std::string& text) {
    auto tight = [](char c) { return c == '(' || c == ')' || c == ',' || c == ';'; };
    std::string out;
    bool quoted = false;
    bool blank = false;
    for (char c : text) {
        if (quoted) {
            out += c;
            quoted = c != '\'';
            continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            blank = !out.empty();
            continue;
        }
        if (blank && !tight(out.back()) && !tight(c)) out += ' ';
        blank = false;
        out += c;
        quoted = c == '\'';
    }
    return out;
}

using SchemaText = std::map<std::string, std::string>;  // "<type> <name> on <table>" -> SQL

// Every object of the file's sqlite_schema with its stored text (empty for autoindexes).
SchemaText stored_schema(const std::string& db_path) {
    const std::string rows = sqlite_cli(
        db_path,
        "SELECT type||' '||name||' on '||tbl_name||char(31)||ifnull(sql,'')||char(29) FROM "
        "sqlite_schema;");
    SchemaText schema;
    std::size_t start = 0;
    for (std::size_t end; (end = rows.find('\x1d', start)) != std::string::npos; start = end + 1) {
        std::string row = rows.substr(start, end - start);
        if (!row.empty() && row.front() == '\n') row.erase(0, 1);
        const std::size_t split = row.find('\x1f');
        if (split == std::string::npos) continue;
        schema[row.substr(0, split)] = normalized_sql(row.substr(split + 1));
    }
    return schema;
}

// The expected file: a header line per object, its text on the indented lines below it.
SchemaText expected_schema() {
    std::istringstream in(read_file(source_root() / "tests/engine/workstore/expected_schema.sql"));
    SchemaText schema;
    std::string current;
    std::string text;
    auto flush = [&] {
        if (!current.empty()) schema[current] = normalized_sql(text);
        text.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("  ", 0) == 0) {
            text += line.substr(2) + "\n";
        } else {
            flush();
            current = line;
        }
    }
    flush();
    return schema;
}

std::string expected_listing() {
    return normalized_listing_file(
        (source_root() / "tests/engine/workstore/expected_schema.txt").string());
}

TEST(TaskDbSchema, FreshFileMatchesHandWrittenListing) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
    }
    EXPECT_EQ(schema_listing(path), expected_listing());
    EXPECT_EQ(sqlite_cli(path, "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(sqlite_cli(path, "PRAGMA journal_mode;"), "wal\n");
}

TEST(TaskDbSchema, FreshFileStoresTheExpectedTextOfEveryObject) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
    }
    const SchemaText expected = expected_schema();
    const SchemaText stored = stored_schema(path);
    ASSERT_GT(expected.size(), 150u);  // the expected file was read
    for (const auto& [object, text] : expected) {
        const auto found = stored.find(object);
        if (found == stored.end()) {
            ADD_FAILURE() << "missing: " << object;
            continue;
        }
        EXPECT_EQ(found->second, text) << object;
    }
    for (const auto& [object, text] : stored) {
        EXPECT_TRUE(expected.count(object) == 1) << "not expected: " << object << "\n  " << text;
    }
}

TEST(TaskDbSchema, SecondOpenChangesNothing) {
    TempDir dir;
    const std::string path = (dir / "task.db").string();
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
        ASSERT_TRUE(store.set_task_metadata("filenode_index_state", "ready"));
    }
    const std::string first = sqlite_cli(path, "SELECT type,name,sql FROM sqlite_schema ORDER BY 1,2;");
    {
        WorkStore store(path);
        ASSERT_TRUE(store.open());
        EXPECT_EQ(store.get_task_metadata("filenode_index_state"), "ready");
        EXPECT_EQ(store.get_task_metadata("filenode_schema_version"), "4");
    }
    EXPECT_EQ(sqlite_cli(path, "SELECT type,name,sql FROM sqlite_schema ORDER BY 1,2;"), first);
    EXPECT_EQ(schema_listing(path), expected_listing());
}

}  // namespace
}  // namespace zediz::internal

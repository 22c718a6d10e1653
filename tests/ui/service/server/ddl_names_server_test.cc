// The CREATE TABLE name reader against the server: corpora of quoting forms and of UNLOGGED
// tables run in a fresh database, and the tables the server created (ordinary and
// partitioned, by oid) are exactly the names the reader finds, in order. The backslash cases also
// agree with the engine's own DDL reader.
#include "recovery/user_ddl.h"
#include "support/pg16_server.h"
#include "ui/service/ddl_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Binary mode keeps the corpus bytes as they are. A file that can't be opened gives an empty
// string, which the server test rejects before it queries.
std::string corpus(const char* name) {
    std::ifstream in(std::string(VARNHOLT_SOURCE_ROOT) + "/tests/fixtures/ddl/" + name,
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Names = std::vector<std::pair<std::string, std::string>>;

// A name without a schema is reported under public, where the server puts such a table by default:
// "create table t ()" gives {public, t}, the same pair the catalog query returns.
Names readerNames(const std::string& text) {
    Names names;
    const varnholt::ui::DdlScript script =
        varnholt::ui::parseCreateTableNames(QString::fromStdString(text));
    for (const auto& name : script.names()) {
        names.emplace_back(name.schemaName.value_or(QStringLiteral("public")).toStdString(),
                           name.tableName.toStdString());
    }
    return names;
}

TEST(DdlNamesServer, CorpusNamesAreTheServersTables) {
    zediz::testing::Pg16Server server("fresh");
    ASSERT_TRUE(server.running()) << server.start_error();
    // template0 is the template PostgreSQL lets a new database leave with another encoding and
    // locale, so the cluster's own defaults don't matter here.
    auto made = server.query("postgres",
                             "CREATE DATABASE ddl_names ENCODING 'UTF8' TEMPLATE template0 "
                             "LC_COLLATE 'C' LC_CTYPE 'C';");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    for (const char* file : {"names_corpus.sql", "backslash_cases.sql", "persistence_forms.sql"}) {
        SCOPED_TRACE(file);
        const std::string text = corpus(file);
        ASSERT_FALSE(text.empty());
        // The three corpora share one database. The highest oid before a run marks off the tables
        // of earlier files and the system catalogs, so the listing below holds just what this file
        // created.
        const auto before =
            server.query("ddl_names", "SELECT coalesce(max(oid::bigint), 0) FROM pg_class;");
        ASSERT_EQ(before.exit_code, 0) << before.output;
        const auto ran = server.query("ddl_names", text);
        ASSERT_EQ(ran.exit_code, 0) << ran.output;
        // Relation kinds r and p leave out the indexes, sequences and TOAST tables that a CREATE
        // TABLE can add. Oids are handed out in rising order, so sorting by them gives the order
        // of creation. The substr cuts the newline off the earlier query's output before the
        // number goes into the SQL.
        const auto listed = server.query(
            "ddl_names",
            "SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
            "c.relnamespace WHERE c.relkind IN ('r', 'p') AND c.oid::bigint > " +
                before.output.substr(0, before.output.find('\n')) + " ORDER BY c.oid;");
        ASSERT_EQ(listed.exit_code, 0) << listed.output;
        Names server_names;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);) {
            const auto tab = line.find('\t');
            // A row is schema, tab, table; a line without a tab is no row.
            if (tab == std::string::npos) continue;
            server_names.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
        // Comparing the vectors checks the order and repeated names too, not just the set of
        // tables.
        EXPECT_EQ(readerNames(text), server_names);
    }
}

TEST(DdlNamesServer, BackslashCasesAgreeWithTheEngineReader) {
    const std::string text = corpus("backslash_cases.sql");
    std::string error;
    // No server is needed here: both readers get the same text, and a parse error in the engine's
    // reader ends the test with its message.
    const auto parsed = zediz::internal::parse_create_table_statements(text, &error);
    ASSERT_TRUE(parsed.ok) << error;
    Names engine;
    for (const auto& table : parsed.tables) {
        // The same default as in readerNames, so an unqualified table compares equal on both
        // sides.
        engine.emplace_back(table.schema_qualified ? table.schema_name : "public",
                            table.table_name);
    }
    EXPECT_EQ(readerNames(text), engine);
}

}  // namespace

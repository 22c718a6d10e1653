// Rows of the main_road cluster's user tables decoded straight from their heap files, judged
// by PostgreSQL 16 itself: every visible tuple's values reload to the stored values, and the
// SQL script written from them loads under a LATIN1 client into a fresh database whose sorted
// COPY text and column types equal the source's.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "recovery/sql_dump_writer.h"
#include "support/oracle_tables.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Decodes the tables of two databases from their heap files and lets a running PostgreSQL server
// judge the result. One test sends the decoded values back as a VALUES list and joins them to the
// stored rows by ctid. The others write SQL scripts from the rows, load them into a separate fresh
// server and compare the COPY text. The table t_default is the expected exception throughout: its
// older tuples must be refused, so recover() gives no rows for it.
const char* const kCluster = "main_road";

struct Database {
    const char* name;
    const char* tag;
};
// One name has a space and the other non-ASCII letters, so names have to be passed on unchanged;
// the tags are plain ASCII.
const Database kDatabases[] = {{"Main Road", "road"}, {"dönnées", "donnees"}};

// The table whose ADD COLUMN ... DEFAULT 7 left older tuples that need the stored default.
bool is_default_table(const OracleTable& t) { return t.descriptor.relation_name == "t_default"; }

std::string qualified(const TableDescriptor& d) {
    std::string out;
    quote_qualified_table_name(d.schema_name, d.relation_name, true, out);
    return out;
}

std::string ident(const std::string& name) {
    std::string out;
    quote_sql_identifier(name, out);
    return out;
}

// Builds an SQL condition that is true or false but never NULL, because "is not distinct from"
// treats two NULLs as equal. Floats (700 and 701) are compared by their binary form, which tells
// -0 from 0. json (114) and xml (142) have no equality operator, so their text is compared.
std::string same_value(const ColumnDescriptor& c) {
    const std::string t = "t." + ident(c.name);
    const std::string e = "e." + ident(c.name);
    switch (c.type_oid) {
        case 700:
            return "float4send(" + t + ") is not distinct from float4send(" + e + ")";
        case 701:
            return "float8send(" + t + ") is not distinct from float8send(" + e + ")";
        case 114:
        case 142:
            return t + "::text is not distinct from " + e + "::text";
        default:
            return t + " is not distinct from " + e;
    }
}

// Starting a server is slow, so one source server is shared by the suite. It is created before the
// first test and deleted after the last, and tests should only read from it.
class MainRoadRows : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { source_ = new Pg16Server(kCluster); }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }
    static Pg16Server* source_;
};
Pg16Server* MainRoadRows::source_ = nullptr;

TEST_F(MainRoadRows, EveryVisibleTupleDecodesToTheStoredValues) {
    ASSERT_TRUE(source_->running()) << source_->start_error();
    std::size_t tables_seen = 0;
    for (const Database& db : kDatabases) {
        for (const OracleTable& table : load_oracle_tables(kCluster, db.name, db.tag)) {
            ++tables_seen;
            const TableDescriptor& d = table.descriptor;
            const auto tuples = decode_oracle_table(kCluster, db.name, table);
            // A tuple count equal to the number of COPY lines shows that no visible row was missed
            // before single values are compared.
            ASSERT_EQ(tuples.size(), table.copy_lines.size()) << d.relation_name;
            // Dropped columns produce no cell, so leaving them out here lets the cells, live and
            // format_types share one index.
            std::vector<const ColumnDescriptor*> live;
            for (const auto& c : d.columns) {
                if (!c.attisdropped) live.push_back(&c);
            }
            std::ostringstream sql;
            sql << "with e(ctid";
            for (const auto* c : live) sql << "," << ident(c->name);
            sql << ") as (values ";
            std::size_t compared = 0;
            for (const DecodedTuple& t : tuples) {
                EXPECT_FALSE(t.toast_failed)
                    << d.relation_name << t.ctid << ": " << t.toast_message;
                // Only the default table may have refused tuples; they are left out of the VALUES
                // list and of the count.
                if (!t.result.ok) {
                    // Older tuples of the default table are refused, never given NULL.
                    EXPECT_TRUE(is_default_table(table)) << d.relation_name << " " << t.ctid;
                    EXPECT_EQ(t.result.failure, RowDecodeFailure::malformed);
                    continue;
                }
                ASSERT_EQ(t.result.cells.size(), live.size()) << d.relation_name;
                // The comma goes before each row but the first, since compared is still 0 there.
                sql << (compared++ ? "," : "") << "('" << t.ctid << "'::tid";
                for (std::size_t i = 0; i < live.size(); ++i) {
                    EXPECT_EQ(t.result.cells[i].name, live[i]->name);
                    const auto& v = t.result.cells[i].value;
                    // The cast makes the server parse the decoded text with the column's own type,
                    // and it also gives a bare NULL a type.
                    sql << "," << (v ? quote_sql_literal(*v) : std::string("NULL"))
                        << "::" << table.format_types[i];
                }
                sql << ")";
            }
            if (is_default_table(table)) {
                EXPECT_EQ(compared, 1u) << "only the tuple written after ADD COLUMN decodes";
            } else {
                EXPECT_EQ(compared, tuples.size()) << d.relation_name;
            }
            // A VALUES list without rows is not valid SQL, and without live columns there is
            // nothing to compare.
            if (compared == 0 || live.empty()) continue;
            sql << ") select e.ctid, ''";
            for (const auto* c : live) {
                // A matching column adds nothing, so a correct row returns its ctid and an empty
                // string. If column b differs and holds 7, the text is "b:7 ". The coalesce is
                // needed because one NULL would turn the whole concatenation into NULL and lose
                // the report.
                sql << " || case when " << same_value(*c) << " then '' else "
                    << quote_sql_literal(c->name + ":") << " || coalesce(t." << ident(c->name)
                    << "::text, 'NULL') || ' ' end";
            }
            sql << " from e join " << qualified(d) << " t on t.ctid = e.ctid;\n";
            // With this setting a backslash inside a plain quoted literal stands for itself.
            const CommandResult result =
                source_->query(db.name, "set standard_conforming_strings = on;\n" + sql.str());
            ASSERT_EQ(result.exit_code, 0) << d.relation_name << ": " << result.output;
            std::istringstream lines(result.output);
            std::size_t matched = 0;
            for (std::string line; std::getline(lines, line);) {
                const std::size_t tab = line.find('\t');
                // A result row has a tab between the ctid and the differences; other output lines
                // are skipped.
                if (tab == std::string::npos) continue;
                ++matched;
                EXPECT_EQ(line.substr(tab + 1), "")
                    << d.relation_name << " " << line.substr(0, tab);
            }
            // The join drops a decoded tuple whose ctid is not stored, so the mismatch shows up
            // only in this count.
            EXPECT_EQ(matched, compared)
                << d.relation_name << ": every decoded tuple is a stored row";
        }
    }
    // Guards against a pass with nothing checked, should the loader return few tables or none.
    EXPECT_GE(tables_seen, 27u);
}

// Rows of a table as the direct path gives them: all visible tuples decoded, or the table
// refused at the first that does not decode.
struct Recovered {
    bool ok = true;
    std::string error;
    std::vector<RecoveredRow> rows;
};

Recovered recover(const std::string& database, const OracleTable& table) {
    Recovered r;
    for (DecodedTuple& t : decode_oracle_table(kCluster, database, table)) {
        // Both flags are needed: a row can decode with ok set although fetching its external value
        // failed, and then holds an empty text.
        if (!t.result.ok || t.toast_failed) {
            r.ok = false;
            r.error = t.toast_failed ? t.toast_message
                                     : "a bound LP_NORMAL tuple could not be parsed exactly";
            // Rows gathered before the failure are thrown away, so a caller gets the whole table
            // or nothing.
            r.rows.clear();
            return r;
        }
        r.rows.push_back(std::move(t.result.cells));
    }
    return r;
}

TEST_F(MainRoadRows, ScriptsRoundTripThroughAFreshDatabase) {
    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    std::size_t compared = 0;
    for (const Database& db : kDatabases) {
        const auto tables = load_oracle_tables(kCluster, db.name, db.tag);
        std::vector<RoundTripTable> loaded;
        // Filled in step with loaded, so outcome i belongs to source i. The pointers refer to
        // elements of tables, which stays unchanged until this round of the loop ends.
        std::vector<const OracleTable*> sources;
        for (const OracleTable& table : tables) {
            Recovered r = recover(db.name, table);
            if (is_default_table(table)) {
                EXPECT_FALSE(r.ok);
                EXPECT_EQ(r.error, "a bound LP_NORMAL tuple could not be parsed exactly");
                continue;
            }
            ASSERT_TRUE(r.ok) << table.descriptor.relation_name << ": " << r.error;
            loaded.push_back(RoundTripTable{table.descriptor, std::move(r.rows)});
            sources.push_back(&table);
        }
        const auto outcomes = sql_round_trip(fresh, std::string("copy of ") + db.name, loaded);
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
            // The row counts alone would not show a changed character, so exactly one line must
            // still contain the UTF-8 bytes of U+FFFD.
            if (name == "t_replacement") {
                EXPECT_EQ(std::count_if(o.copy_lines.begin(), o.copy_lines.end(),
                                        [](const std::string& l) {
                                            return l.find("\xef\xbf\xbd") != std::string::npos;
                                        }),
                          1);
            }
            // Only the expected lines are sorted here; the outcome's lines are compared as they
            // come and must already be in the same byte order.
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(o.copy_lines, expected) << name;
            EXPECT_EQ(o.format_types, source.format_types) << name;
            ++compared;
        }
    }
    // The default table is skipped before it is counted, so this floor is lower than the one for
    // tables seen.
    EXPECT_GE(compared, 26u);
}

// The script's encoding line is what makes a LATIN1 client load UTF-8 values as they are:
// without it every non-ASCII value arrives as other characters, with no error.
TEST_F(MainRoadRows, ScriptWithoutItsEncodingLineLoadsOtherCharacters) {
    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    const auto tables = load_oracle_tables(kCluster, "Main Road", "road");
    const auto upper = std::find_if(tables.begin(), tables.end(), [](const OracleTable& t) {
        return t.descriptor.relation_name == "UPPER";
    });
    ASSERT_NE(upper, tables.end());
    Recovered r = recover("Main Road", *upper);
    ASSERT_TRUE(r.ok) << r.error;
    std::string sql;
    ASSERT_TRUE(write_table_sql_dump(upper->descriptor, r.rows, sql));
    const std::string line = "SET client_encoding = 'UTF8';\n";
    const std::size_t at = sql.find(line);
    // Must hold before the erase, which would throw if the position were npos.
    ASSERT_NE(at, std::string::npos);
    sql.erase(at, line.size());
    ASSERT_TRUE(create_fresh_database(fresh, "no encoding line"));
    TempDir dir;
    write_file(dir / "script.sql", sql);
    const CommandResult load = load_sql_script(fresh, "no encoding line", dir / "script.sql");
    // The load has to succeed, since the point is that the wrong characters come in without an
    // error.
    ASSERT_EQ(load.exit_code, 0) << load.output;
    const CommandResult copy =
        fresh.query("no encoding line", "copy \"My Schema\".\"UPPER\" to stdout;\n");
    std::vector<std::string> expected = upper->copy_lines;
    std::istringstream in(copy.output);
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) got.push_back(l);
    // Equal counts show that the difference checked next is not caused by lost rows.
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_NE(got, expected);
}

}  // namespace
}  // namespace zediz::internal

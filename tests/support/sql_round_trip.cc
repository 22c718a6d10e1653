/*
 * Loads generated table dumps into a real PostgreSQL server and reads back what the server
 * understood. sql_round_trip creates one database, then writes, loads and queries each table in
 * turn, recording the result in the outcome with the same index. A table that fails keeps its
 * error text, and the next one is still tried.
 */
#include "support/sql_round_trip.h"

#include <algorithm>
#include <sstream>

#include "recovery/sql_dump_writer.h"

namespace zediz::testing {

using namespace zediz::internal;

namespace {

std::string identifier(const std::string& name) {
    std::string out;
    quote_sql_identifier(name, out);
    return out;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

// template0 is required because PostgreSQL refuses an encoding or locale that differs from the one
// in template1. The server's output is handed back on success as well.
bool create_fresh_database(const Pg16Server& server, const std::string& database,
                           std::string* output) {
    const CommandResult r = server.query(
        "postgres", "create database " + identifier(database) +
                        " encoding 'UTF8' lc_collate 'C' lc_ctype 'C' template template0;\n");
    if (output != nullptr) *output = r.output;
    return r.exit_code == 0;
}

// The \i command runs the script in the same session, so the encoding and the open transaction
// apply to it.
CommandResult load_sql_script(const Pg16Server& server, const std::string& database,
                              const std::filesystem::path& script) {
    // The server's query runs psql on a file; this one sets LATIN1 first and runs the script
    // inside one transaction, as PGCLIENTENCODING=LATIN1 psql --single-transaction -f would.
    return server.query(database, "\\encoding LATIN1\nbegin;\n\\i " +
                                      quote_sql_literal(script.string()) + "\ncommit;\n");
}

std::vector<RoundTripOutcome> sql_round_trip(const Pg16Server& server, const std::string& database,
                                             const std::vector<RoundTripTable>& tables) {
    std::vector<RoundTripOutcome> out(tables.size());
    std::string created;
    if (!create_fresh_database(server, database, &created)) {
        // Without a database no table can be tried, so every outcome gets the same message.
        for (auto& o : out) o.load_output = "cannot create the database: " + created;
        return out;
    }
    TempDir dir;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        RoundTripOutcome& o = out[i];
        const TableDescriptor& d = tables[i].descriptor;
        std::string sql;
        o.written = write_table_sql_dump(d, tables[i].rows, sql, &o.write_error, &o.rows_left_out);
        if (!o.written) continue;
        const auto script = dir / ("table_" + std::to_string(i) + ".sql");
        write_file(script, sql);
        const CommandResult load = load_sql_script(server, database, script);
        o.loaded = load.exit_code == 0;
        if (!o.loaded) {
            o.load_output = load.output;
            continue;
        }
        const std::string qualified = identifier(d.schema_name) + "." + identifier(d.relation_name);
        const CommandResult copy = server.query(database, "copy " + qualified + " to stdout;\n");
        o.copy_lines = split_lines(copy.output);
        // A table without an ORDER BY has no promised row order, so the lines are sorted to make
        // them comparable. COPY escapes newlines inside values, so one line is one row.
        std::sort(o.copy_lines.begin(), o.copy_lines.end());
        // The type modifier is passed on so that lengths and precisions show, as in numeric(10,2).
        // System columns have negative numbers and dropped ones stay in the catalog, so both are
        // filtered out. The regclass cast parses its text as an identifier, so the name needs its
        // identifier quoting inside the literal too.
        const CommandResult types = server.query(
            database,
            "select format_type(atttypid, atttypmod) from pg_attribute where attrelid = " +
                quote_sql_literal(qualified) +
                "::regclass and attnum > 0 and not attisdropped order by attnum;\n");
        o.format_types = split_lines(types.output);
    }
    return out;
}

}  // namespace zediz::testing

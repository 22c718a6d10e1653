/*
 * Renders a database's schema, as the sqlite3 tool reports it, and a hand-written listing into the
 * same text, so the two can be compared as strings. Both are gathered in a map from block header
 * to body lines, which render writes out. The map sorts the headers, while body lines keep the
 * order in which they were added. A separate helper hashes bytes through the shell.
 */
#include "support/work_store_fixtures.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "support/test_support.h"

namespace zediz::testing {
namespace {

// Empty parts are kept, so n separators always give n + 1 parts: "a||" yields "a", "" and "".
// Callers rely on this when they check the field count.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::string render(const std::map<std::string, std::vector<std::string>>& blocks) {
    std::string out;
    for (const auto& [header, body] : blocks) {
        out += header + "\n";
        for (const std::string& line : body) out += "  " + line + "\n";
    }
    return out;
}

}  // namespace

std::string sqlite_cli(const std::string& db_path, const std::string& sql, int* exit_code) {
    // run_command collects standard output only, so 2>&1 is what brings sqlite3's error messages
    // into the returned text.
    const CommandResult result =
        run_command("sqlite3 -batch -separator '|' " + shell_quote(db_path) + " " +
                    shell_quote(sql) + " 2>&1");
    if (exit_code != nullptr) *exit_code = result.exit_code;
    return result.output;
}

std::string schema_listing(const std::string& db_path) {
    std::map<std::string, std::vector<std::string>> blocks;
    const std::string objects =
        sqlite_cli(db_path, "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY 1, 2;");
    for (const std::string& line : lines_of(objects)) {
        const auto f = split(line, '|');
        // A line that does not split into the three selected fields, such as an error message
        // without a separator, is passed over.
        if (f.size() != 3) continue;
        // Indexing the map creates the block with an empty body, so the header is rendered even if
        // no line is added later.
        if (f[0] == "table") blocks["table " + f[1]];
        if (f[0] == "trigger") blocks["trigger " + f[1] + " on " + f[2]];
    }
    const std::string columns = sqlite_cli(
        db_path,
        "SELECT m.name, p.cid, p.name, p.type, p.\"notnull\", quote(p.dflt_value), p.pk FROM "
        "sqlite_schema m, pragma_table_info(m.name) p WHERE m.type='table' ORDER BY m.name, "
        "p.cid;");
    for (const std::string& line : lines_of(columns)) {
        const auto f = split(line, '|');
        if (f.size() != 7) continue;
        // The row t|0|id|INTEGER|1|NULL|1 becomes "id INTEGER nn pk1" in the block "table t".
        std::string column = f[2];
        if (!f[3].empty()) column += " " + f[3];
        if (f[4] == "1") column += " nn";
        // A bare NULL means the column has no default. An explicit DEFAULT NULL is stored as text,
        // arrives in quotes and is rendered as " =NULL".
        if (f[5] != "NULL") {
            // quote() of the stored default text: strip the outer quoting SQLite adds.
            std::string dflt = f[5];
            if (dflt.size() >= 2 && dflt.front() == '\'' && dflt.back() == '\'') {
                dflt = dflt.substr(1, dflt.size() - 2);
                std::string unescaped;
                for (size_t i = 0; i < dflt.size(); ++i) {
                    unescaped += dflt[i];
                    // quote() doubles inner quotes, so one of each pair is skipped. A stored
                    // default 'a' arrives as '''a''' and ends up as 'a' again, with its own
                    // quotes.
                    if (dflt[i] == '\'' && i + 1 < dflt.size() && dflt[i + 1] == '\'') ++i;
                }
                dflt = unescaped;
            }
            column += " =" + dflt;
        }
        // The number is the column's position in the primary key, counted from 1, so a composite
        // key shows pk1, pk2 and so on.
        if (f[6] != "0") column += " pk" + f[6];
        blocks["table " + f[0]].push_back(column);
    }
    // The inner ORDER BY seqno puts the columns in index order. Indexes SQLite creates itself for
    // PRIMARY KEY and UNIQUE constraints are listed as well.
    const std::string indexes = sqlite_cli(
        db_path,
        "SELECT m.name, m.tbl_name, (SELECT group_concat(c.name, ',') FROM (SELECT name FROM "
        "pragma_index_info(m.name) ORDER BY seqno) c) FROM sqlite_schema m WHERE "
        "m.type='index' ORDER BY m.name;");
    for (const std::string& line : lines_of(indexes)) {
        const auto f = split(line, '|');
        if (f.size() != 3) continue;
        blocks["index " + f[0] + " on " + f[1] + " (" + f[2] + ")"];
    }
    return render(blocks);
}

std::string normalized_listing_file(const std::string& listing_path) {
    std::map<std::string, std::vector<std::string>> blocks;
    std::string current;
    for (const std::string& raw : lines_of(read_file(listing_path))) {
        if (raw.empty() || raw[0] == '#') continue;
        // Two leading spaces mark a body line of the latest header. They are cut off here because
        // render adds them again.
        if (raw.rfind("  ", 0) == 0) {
            blocks[current].push_back(raw.substr(2));
        } else {
            current = raw;
            blocks[current];
        }
    }
    return render(blocks);
}

}  // namespace zediz::testing

namespace zediz::testing {

std::string sha256sum_of_bytes(const std::string& bytes) {
    std::string format;
    for (unsigned char c : bytes) {
        // Each byte takes four characters and the terminator, for example \047 for a single quote.
        // Quotes and percent signs therefore reach neither the shell nor printf as special
        // characters.
        char escape[6];
        std::snprintf(escape, sizeof escape, "\\%03o", c);
        format += escape;
    }
    const CommandResult result = run_command("printf '" + format + "' | sha256sum");
    return result.output.substr(0, 64);
}

}  // namespace zediz::testing

#pragma once
// User table definitions: the CREATE TABLE statements of a text a user hands over (a pg_dump
// -s file, a hand-written definition), read only as far as they decide how a heap row lies on
// disk: column names, their order and their types, from a fixed set of scalar types and the
// two arrays int4[] and text[]. Constraints, defaults, options, inheritance and partitioning
// are stepped over. Each accepted column is a ColumnDescriptor with the type facts of
// PostgreSQL 16's pg_type, so the row decoders can walk tuples of the table.
//
// Contract: every operation answers a ParsedDdl whose `ok` decides; on failure `tables` is
// empty and the optional error text holds the message (an empty message for a column item
// without a type). Nothing throws for bad input; the scans are iterative, so deep nesting of
// comments or parentheses costs no stack, and each statement costs time linear in its size
// (a table holds at most kMaxDdlColumns columns, as in PostgreSQL). Stateless: any thread may
// parse.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/column_descriptor.h"

namespace zediz::internal {

// The largest DDL file read; a larger path is most likely an image or a heap file given by
// mistake, and reading it whole would exhaust memory.
inline constexpr std::int64_t kMaxDdlFileBytes = 256LL * 1024 * 1024;

// PostgreSQL's own limit on the columns of a table; a statement with more is refused before
// its further columns are read.
inline constexpr std::size_t kMaxDdlColumns = 1600;

// What a parse keeps of the statements it accepts. A file may hold a whole schema dump, and
// a caller that needs one table must not hold every other one in memory. Every statement the
// parse reads is still checked, so a fault in it fails the parse as before.
struct DdlParseScope {
    // Stop once this many statements were accepted (0: read the whole text). A caller that
    // needs exactly one table asks for 2: a second statement already decides, and what
    // follows it is never read.
    std::size_t stop_after = 0;
    // Keep only the statements naming this table (either schema); the others are checked
    // and dropped. None: keep every statement.
    std::optional<std::string> table_name;

    static DdlParseScope up_to(std::size_t statements) {
        DdlParseScope scope;
        scope.stop_after = statements;
        return scope;
    }
    static DdlParseScope named(std::string table) {
        DdlParseScope scope;
        scope.table_name = std::move(table);
        return scope;
    }
};

struct ParsedDdlTable {
    std::string schema_name;  // empty when the name was not qualified
    std::string table_name;
    bool schema_qualified = false;
    std::vector<ColumnDescriptor> columns;  // at least one
};

struct ParsedDdl {
    // The accepted statements the scope keeps, in the order of the statements. Empty only on
    // failure, or when the scope named a table no accepted statement names.
    std::vector<ParsedDdlTable> tables;
    bool ok = false;

    // The one definition that belongs to (schema, table), judged against the tables the
    // caller can offer (`known`: schema and table name pairs); none when it is not known,
    // ambiguous or absent. A qualified definition wins; an unqualified one is taken only when
    // the table name is not shared by several known tables. Exact byte comparisons.
    std::optional<ParsedDdlTable> find_table(
        const std::vector<std::pair<std::string, std::string>>& known, std::string_view schema_name,
        std::string_view table_name) const;
};

// Reads the file at `utf8_path` (a regular file of at most kMaxDdlFileBytes, read as raw
// bytes) and parses it.
ParsedDdl parse_ddl_file(std::string_view utf8_path, std::string* error = nullptr,
                         const DdlParseScope& scope = {});

// Parses every CREATE TABLE statement of `text` (CREATE [TEMP | TEMPORARY | UNLOGGED] TABLE
// [IF NOT EXISTS] name (...)); every other CREATE is passed over. No encoding is assumed: the
// syntax is ASCII, other bytes survive only inside quoted identifiers, literals and comments.
ParsedDdl parse_create_table_statements(std::string_view text, std::string* error = nullptr,
                                        const DdlParseScope& scope = {});

// One column item ("name type [clauses]") into `column`, numbered `attnum`.
bool parse_column_definition(std::string_view item, int attnum, ColumnDescriptor& column,
                             std::string* error);
// One type text ("character varying(20)", "int[]") into the type fields of `column`.
bool parse_user_column_type(std::string_view type_text, ColumnDescriptor& column,
                            std::string* error);

}  // namespace zediz::internal

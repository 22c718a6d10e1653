#pragma once
// The SQL script of one recovered table, and the quoting and text-validity rules used wherever
// the engine writes SQL or previews rows.
//
// Script: "SET standard_conforming_strings = on;", "SET client_encoding = 'UTF8';" (the script
// is UTF-8 and says so, so psql under any client encoding loads the same values), the schema
// when there is one, the CREATE TABLE, then one INSERT per row. Every identifier is quoted,
// every value is a quoted literal exactly as decoded (never trimmed or written bare); lines
// end in one LF; no transaction statements, comments or blank lines.
//
// Kept here rather than with the export generations: the preview databases, one floor lower
// than the exports, use the same text rule. Pure functions on caller-owned data; any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/recovered_row.h"

namespace zediz::internal {

// '"' + identifier with '"' doubled + '"'. Fails "invalid_sql_identifier" for an empty
// identifier or one holding a NUL byte (output then empty).
bool quote_sql_identifier(std::string_view identifier, std::string& out,
                          std::string* error = nullptr);

// "<schema>"."<table>". Fails "schema_metadata_unproven" when the schema is not proven or its
// name is empty, "invalid_sql_identifier" when either name cannot be quoted.
bool quote_qualified_table_name(std::string_view schema, std::string_view table, bool schema_proven,
                                std::string& out, std::string* error = nullptr);

// A standard-conforming literal: plain '...' with apostrophes doubled, or E'...' (also
// backslash, CR, LF, TAB escaped) when the value holds one of those four bytes. Other bytes,
// other control bytes included, are copied. A value holding NUL has no literal: empty text.
std::string quote_sql_literal(std::string_view value);

// True when a present value of the row holds a NUL byte, malformed or overlong UTF-8, a
// surrogate, or a code point above U+10FFFF: such rows go to no dump and no preview. A stored
// U+FFFD is valid text and is kept.
bool row_has_invalid_text(const RecoveredRow& row);

std::uint64_t recovered_row_count(const std::vector<RecoveredRow>& rows);

// The table's identity is proven well enough for an exact export.
bool allows_exact_recovery(const TableDescriptor& descriptor);

// The SQL identity comes from a user CREATE TABLE or the rescued catalog and its names quote.
bool has_user_ddl_sql_identity(const TableDescriptor& descriptor);

// Renders the script of the table and rows into sql. Success: true, sql ends in LF, and
// *rows_left_out (when given) holds how many rows were left out for invalid text. Failure:
// false, sql empty, *error one of "metadata_unverified", "schema_metadata_unproven",
// "invalid_sql_identifier", "unsupported_export_type", "zero_column_row_not_empty",
// "row_column_missing", "sql_literal_nul_unsupported", "export_write_failed".
bool write_table_sql_dump(const TableDescriptor& descriptor, const std::vector<RecoveredRow>& rows,
                          std::string& sql, std::string* error = nullptr,
                          std::uint64_t* rows_left_out = nullptr);

// The same script in pieces, for a writer that streams it while the rows are still being
// recovered: begin appends the statements before the rows, add_row each row's INSERT (or
// nothing, counting it, for a row left out for invalid text). A refusal (false) carries the
// token write_table_sql_dump would give and appends nothing; the renderer then refuses every
// further call. The bytes of begin + every add_row equal write_table_sql_dump's script.
// The descriptor given to begin must outlive the renderer (its column names are not copied).
class SqlDumpRenderer {
  public:
    SqlDumpRenderer();
    ~SqlDumpRenderer();
    SqlDumpRenderer(const SqlDumpRenderer&) = delete;
    SqlDumpRenderer& operator=(const SqlDumpRenderer&) = delete;

    bool begin(const TableDescriptor& descriptor, std::string& out);
    bool add_row(const RecoveredRow& row, std::string& out);
    const char* error_token() const { return token_; }  // null while nothing was refused
    std::uint64_t rows_left_out() const { return left_out_; }

  private:
    struct Columns;
    bool fail(const char* token);

    std::unique_ptr<Columns> columns_;  // the begun script's columns; null before and after a refusal
    const char* token_ = nullptr;
    std::uint64_t left_out_ = 0;
};

// The log line of a script that left rows out for invalid text (none for 0).
void log_rows_left_out(std::uint64_t left_out);

}  // namespace zediz::internal

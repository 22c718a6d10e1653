#pragma once
// Preview databases: one small SQLite file per previewed table in the task folder's
// preview/ subfolder, holding the first recovered rows as text in a table named after the
// relation's OIDs, and one identity row (OIDs, names, column and row counts). The layout and
// statements are an external interface: exact texts, no pragma, default journal.
//
// Contract: the writer answers true with the file committed, or false with no file left at
// the path (an older file there is removed first). Only a failure to create the parent folder
// throws (std::filesystem::filesystem_error). The reader answers true only for a faithful
// preview of the given table with the sealed counts. Neither opens a symbolic link. No locks:
// one task operation at a time writes or reads a task's files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/recovered_row.h"

namespace zediz::internal {

// "ZeDIZ_preview_" + SHA-256 of the table id (64 lower-case hex digits) + ".db".
std::string preview_file_name(std::string_view table_id);

// The data table's name: "ZeDIZ_preview_db_<db>_nsp_<nsp>_rel_<rel>".
std::string preview_table_name(const TableDescriptor& descriptor);

// '"' + name with '"' doubled + '"'; empty text for a name holding NUL. An empty name gives "".
std::string quote_preview_identifier(std::string_view name);

// Writes rows (cells matched to live columns by name; rows with invalid text left out).
bool write_preview_database(std::string_view utf8_path, const TableDescriptor& descriptor,
                            const std::vector<RecoveredRow>& rows);

// Reads the rows back when the identity row equals the descriptor and the sealed counts.
bool read_preview_database(std::string_view utf8_path, const TableDescriptor& descriptor,
                           std::int32_t expected_column_count, std::int64_t expected_row_count,
                           std::vector<RecoveredRow>& rows);

}  // namespace zediz::internal

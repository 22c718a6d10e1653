/*
 * Stores one table's recovered rows as text in a SQLite file, and reads them back only when the
 * file's identity row equals the descriptor and the expected counts. Writing removes an older
 * file, then creates the tables and inserts the rows in one transaction; a failure there rolls
 * back, closes and deletes. Reading checks the identity first, then selects the live columns in
 * descriptor order. Both directions derive the table name and column list from the descriptor, so
 * they must be given matching ones.
 */
#include "recovery/preview_database.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"
#include "recovery/sql_dump_writer.h"

namespace zediz::internal {
namespace {

constexpr const char* kIdentityCreate =
    "CREATE TABLE ZeDIZ_identity(database_oid INTEGER,namespace_oid INTEGER,relation_oid "
    "INTEGER,schema_name TEXT,relation_name TEXT,schema_metadata_proven INTEGER,column_count "
    "INTEGER,row_count INTEGER)";
// The insert names no columns, so its marks follow the column order of kIdentityCreate.
// kIdentitySelect keeps that order too: parameter n comes back as result column n - 1.
constexpr const char* kIdentityInsert = "INSERT INTO ZeDIZ_identity VALUES(?,?,?,?,?,?,?,?)";
constexpr const char* kIdentitySelect =
    "SELECT database_oid,namespace_oid,relation_oid,schema_name,relation_name,"
    "schema_metadata_proven,column_count,row_count FROM ZeDIZ_identity";

// The removal's result is ignored and a std::invalid_argument is swallowed, so clean-up does not
// replace the caller's own outcome.
void remove_path(std::string_view utf8_path) {
    try {
        platform::remove_file_at(platform::kNoHandle, utf8_to_path(utf8_path));
    } catch (const std::invalid_argument&) {
    }
}

// The file is removed only after the handle is closed, because Windows does not delete a file
// SQLite still holds open. When BEGIN itself failed, ROLLBACK finds no transaction and its error
// is ignored.
bool rollback_preview_database(sqlite3* db, std::string_view utf8_path) {
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
    remove_path(utf8_path);
    return false;
}

// The pointers refer into d.columns, so the descriptor must outlive the result and its column
// vector must not change meanwhile.
std::vector<const ColumnDescriptor*> live_columns(const TableDescriptor& d) {
    std::vector<const ColumnDescriptor*> live;
    for (const ColumnDescriptor& c : d.columns) {
        if (!c.attisdropped) live.push_back(&c);
    }
    return live;
}

// Finalizes at scope end, also after a failed prepare, since sqlite3_finalize accepts null. Do not
// copy an instance: both copies would finalize the same statement.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};

// A null result means the row lacks the column, which differs from a found cell whose value is
// absent (SQL NULL). The first cell of that name wins.
const RecoveredCell* find_cell(const RecoveredRow& row, const std::string& name) {
    for (const RecoveredCell& cell : row) {
        if (cell.name == name) return &cell;
    }
    return nullptr;
}

// Must run inside the caller's open transaction: a false return may leave tables or rows behind,
// which the caller rolls back.
bool write_rows(sqlite3* db, const TableDescriptor& d, const std::vector<RecoveredRow>& rows) {
    std::string table;
    if (!quote_sql_identifier(preview_table_name(d), table)) return false;
    const std::vector<const ColumnDescriptor*> live = live_columns(d);
    if (live.empty()) {
        for (const RecoveredRow& row : rows) {
            if (!row.empty()) return false;
        }
    }
    // The identity row is written before the data and needs the accepted count, so all rows are
    // judged first and the verdicts kept for the insert loop. Five rows with one holding invalid
    // text store a row_count of 4.
    std::vector<bool> refused(rows.size(), false);
    std::int64_t accepted = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        refused[i] = row_has_invalid_text(rows[i]);
        if (!refused[i]) ++accepted;
    }
    std::vector<std::string> names;
    for (const ColumnDescriptor* c : live) {
        std::string q;
        if (!quote_sql_identifier(c->name, q)) return false;
        names.push_back(std::move(q));
    }
    // SQLite has no tables without columns, so a table with no live column gets the identity table
    // alone.
    if (!live.empty()) {
        std::string create = "CREATE TABLE " + table + " (";
        for (std::size_t i = 0; i < names.size(); ++i)
            create += (i ? ", " : "") + names[i] + " TEXT";
        create += ")";
        if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    }
    if (sqlite3_exec(db, kIdentityCreate, nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    {
        Statement ins;
        if (sqlite3_prepare_v2(db, kIdentityInsert, -1, &ins.stmt, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_int64(ins.stmt, 1, d.database_oid);
        sqlite3_bind_int64(ins.stmt, 2, d.namespace_oid);
        sqlite3_bind_int64(ins.stmt, 3, d.rel_oid);
        sqlite3_bind_text(ins.stmt, 4, d.schema_name.data(), static_cast<int>(d.schema_name.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(ins.stmt, 5, d.relation_name.data(),
                          static_cast<int>(d.relation_name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(ins.stmt, 6, d.schema_metadata_proven ? 1 : 0);
        sqlite3_bind_int(ins.stmt, 7, static_cast<int>(live.size()));
        sqlite3_bind_int64(ins.stmt, 8, accepted);
        if (sqlite3_step(ins.stmt) != SQLITE_DONE) return false;
    }
    if (live.empty()) return true;
    std::string insert = "INSERT INTO " + table + " (";
    std::string marks;
    for (std::size_t i = 0; i < names.size(); ++i) {
        insert += (i ? ", " : "") + names[i];
        marks += i ? ", ?" : "?";
    }
    insert += ") VALUES (" + marks + ")";
    Statement ins;
    if (sqlite3_prepare_v2(db, insert.c_str(), -1, &ins.stmt, nullptr) != SQLITE_OK) return false;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (refused[r]) continue;
        // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
        // first row the reset changes nothing.
        if (sqlite3_reset(ins.stmt) != SQLITE_OK || sqlite3_clear_bindings(ins.stmt) != SQLITE_OK) {
            return false;
        }
        if (rows[r].empty()) return false;
        for (std::size_t i = 0; i < live.size(); ++i) {
            const RecoveredCell* cell = find_cell(rows[r], live[i]->name);
            if (!cell) return false;
            const int at = static_cast<int>(i + 1);
            if (cell->value) {
                // The length parameter is an int; a larger size would turn negative in the cast,
                // which SQLite takes as "read up to the first NUL".
                if (cell->value->size() > 2147483647u) return false;
                if (sqlite3_bind_text(ins.stmt, at, cell->value->data(),
                                      static_cast<int>(cell->value->size()),
                                      SQLITE_TRANSIENT) != SQLITE_OK) {
                    return false;
                }
            } else if (sqlite3_bind_null(ins.stmt, at) != SQLITE_OK) {
                return false;
            }
        }
        if (sqlite3_step(ins.stmt) != SQLITE_DONE) return false;
    }
    return true;
}

// The text is fetched before its byte count, because fetching may convert the value and so change
// the count. Comparing by length keeps embedded NUL bytes significant.
bool text_equals(sqlite3_stmt* s, int column, const std::string& expected) {
    if (sqlite3_column_type(s, column) != SQLITE_TEXT) return false;  // NULL is a mismatch
    const unsigned char* text = sqlite3_column_text(s, column);
    const int length = sqlite3_column_bytes(s, column);
    return text && std::string_view(reinterpret_cast<const char*>(text), length) == expected;
}

bool read_rows(sqlite3* db, const TableDescriptor& d, std::int32_t expected_columns,
               std::int64_t expected_rows, std::vector<RecoveredRow>& rows) {
    {
        Statement id;
        if (sqlite3_prepare_v2(db, kIdentitySelect, -1, &id.stmt, nullptr) != SQLITE_OK)
            return false;
        if (sqlite3_step(id.stmt) != SQLITE_ROW) return false;
        sqlite3_stmt* s = id.stmt;
        if (sqlite3_column_int64(s, 0) != d.database_oid ||
            sqlite3_column_int64(s, 1) != d.namespace_oid ||
            sqlite3_column_int64(s, 2) != d.rel_oid || !text_equals(s, 3, d.schema_name) ||
            !text_equals(s, 4, d.relation_name) ||
            sqlite3_column_int64(s, 5) != (d.schema_metadata_proven ? 1 : 0) ||
            sqlite3_column_int64(s, 6) != expected_columns ||
            sqlite3_column_int64(s, 7) != expected_rows) {
            return false;
        }
        // The second step must report the end: the file has to hold exactly one identity row.
        if (sqlite3_step(id.stmt) != SQLITE_DONE) return false;
    }
    const std::vector<const ColumnDescriptor*> live = live_columns(d);
    // The stored column count already equalled the expected one; this ties both to the
    // descriptor's live columns before any name is used.
    if (static_cast<std::int64_t>(live.size()) != expected_columns || expected_rows > 100)
        return false;
    // With no data table to select from, only an expected count of zero succeeds.
    if (live.empty()) return expected_rows == 0;
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < live.size(); ++i) {
        const std::string q = quote_preview_identifier(live[i]->name);
        if (q.empty()) return false;
        select += (i ? "," : "") + q;
    }
    select += " FROM " + quote_preview_identifier(preview_table_name(d));
    Statement sel;
    if (sqlite3_prepare_v2(db, select.c_str(), -1, &sel.stmt, nullptr) != SQLITE_OK) return false;
    std::int64_t read = 0;
    while (true) {
        const int rc = sqlite3_step(sel.stmt);
        if (rc == SQLITE_DONE) break;
        // Stops at the first surplus row: with 3 expected, the fourth SQLITE_ROW arrives while
        // read is 3 and fails. Too few rows are caught by the comparison after the loop.
        if (rc != SQLITE_ROW || read >= expected_rows) return false;
        RecoveredRow row;
        for (std::size_t i = 0; i < live.size(); ++i) {
            RecoveredCell cell{live[i]->name, std::nullopt};
            const int c = static_cast<int>(i);
            // The type is asked before the text so that NULL becomes an absent value, while empty
            // text stays a present, empty one.
            if (sqlite3_column_type(sel.stmt, c) != SQLITE_NULL) {
                const unsigned char* text = sqlite3_column_text(sel.stmt, c);
                const int length = sqlite3_column_bytes(sel.stmt, c);
                cell.value =
                    text ? std::string(reinterpret_cast<const char*>(text), length) : std::string();
            }
            row.push_back(std::move(cell));
        }
        rows.push_back(std::move(row));
        ++read;
    }
    return read == expected_rows;
}

}  // namespace

// Hashing keeps path separators and other awkward characters of the id out of the file name. A
// digest of unexpected length gives empty text.
std::string preview_file_name(std::string_view table_id) {
    const std::string digest = sha256_hex(table_id);
    if (digest.size() != 64) return {};
    return "ZeDIZ_preview_" + digest + ".db";
}

// OIDs 5, 2200 and 16384 give ZeDIZ_preview_db_5_nsp_2200_rel_16384; a renamed relation keeps its
// table name.
std::string preview_table_name(const TableDescriptor& d) {
    return "ZeDIZ_preview_db_" + std::to_string(d.database_oid) + "_nsp_" +
           std::to_string(d.namespace_oid) + "_rel_" + std::to_string(d.rel_oid);
}

// The empty refusal cannot be confused with a quoted empty name, which still has two quote
// characters. For other names without NUL the result equals that of quote_sql_identifier, which
// the writer uses.
std::string quote_preview_identifier(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return {};
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool write_preview_database(std::string_view utf8_path, const TableDescriptor& descriptor,
                            const std::vector<RecoveredRow>& rows) {
    // SQLite takes the path as a C string and would stop at an embedded NUL, opening a different
    // file.
    if (utf8_path.empty() || utf8_path.find('\0') != std::string_view::npos) return false;
    const std::filesystem::path path = utf8_to_path(utf8_path);
    int err = 0;
    if (path.has_parent_path() && !platform::make_directories(path.parent_path(), &err)) {
        throw std::filesystem::filesystem_error("cannot create the preview folder",
                                                path.parent_path(),
                                                std::error_code(err, std::generic_category()));
    }
    // An older file would be opened as it is, and its existing tables would make CREATE TABLE
    // fail.
    remove_path(utf8_path);
    const std::string native(utf8_path);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(native.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still hands back a handle that must be closed; closing null is
        // harmless.
        sqlite3_close_v2(db);
        remove_path(utf8_path);
        return false;
    }
    if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        !write_rows(db, descriptor, rows) ||
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return rollback_preview_database(db, utf8_path);
    }
    // Plain sqlite3_close reports a statement left unfinalized, where sqlite3_close_v2 would
    // answer OK and defer the close. The v2 call then serves as the fallback.
    if (sqlite3_close(db) != SQLITE_OK) {
        sqlite3_close_v2(db);
        remove_path(utf8_path);
        return false;
    }
    return true;
}

bool read_preview_database(std::string_view utf8_path, const TableDescriptor& descriptor,
                           std::int32_t expected_column_count, std::int64_t expected_row_count,
                           std::vector<RecoveredRow>& rows) {
    rows.clear();
    const std::string native(utf8_path);
    if (native.find('\0') != std::string::npos) return false;
    sqlite3* db = nullptr;
    // Without the create flag a missing file is a failure, not a new empty database.
    if (sqlite3_open_v2(native.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return false;
    }
    const bool ok = read_rows(db, descriptor, expected_column_count, expected_row_count, rows);
    sqlite3_close_v2(db);
    // read_rows appends as it goes and may fail afterwards, so the rows gathered so far are
    // dropped.
    if (!ok) rows.clear();
    return ok;
}

}  // namespace zediz::internal

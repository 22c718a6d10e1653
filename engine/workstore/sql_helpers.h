#pragma once
// Small SQL helpers shared by every store of the work store. They work on a raw connection,
// discard SQLite's own error texts and never throw; the calling store turns a failure into its
// own token.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zediz::internal {

class WorkStore;

// Owns one prepared statement and finalizes it on every exit.
class StatementGuard {
public:
    StatementGuard() = default;
    explicit StatementGuard(sqlite3_stmt* statement) : statement_(statement) {}
    ~StatementGuard() { finalize_statement(); }
    StatementGuard(const StatementGuard&) = delete;
    StatementGuard& operator=(const StatementGuard&) = delete;

    // Prepares `sql` on `db`; false (and no statement) when db is null or preparation fails.
    bool prepare(sqlite3* db, std::string_view sql);
    sqlite3_stmt* get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }
    void finalize_statement();

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Runs one or more statements through sqlite3_exec; true when the result is SQLITE_OK.
bool exec_sql(sqlite3* db, const char* sql);
inline bool exec_sql(sqlite3* db, const std::string& sql) { return exec_sql(db, sql.c_str()); }
// "BEGIN IMMEDIATE"; false for a null connection.
bool exec_begin_immediate(sqlite3* db);
bool exec_commit(sqlite3* db);
// Rolls back when the store is open, stores the token; always false.
bool rollback_and_set_error(WorkStore& store, const char* token, std::string* error);
// Stores the token, empties the report; always false.
bool set_error_token(std::string* error, std::string& report, const char* token);
// Stores the token when an error text is given; always false.
bool fail_with(std::string* error, const char* token);

// Binds a copy of the text (embedded NULs are kept by the length).
int bind_text(sqlite3_stmt* statement, int index, const std::string& text);
// Column as text; empty for NULL.
std::string column_text(sqlite3_stmt* statement, int index);

// INSERT ... ON CONFLICT(key) DO UPDATE; true only when the step reports done.
bool upsert_task_metadata(sqlite3* db, const std::string& key, const std::string& value);

// Canonical serialisation from which every fingerprint of the work store is built.
void append_u64_be(std::string& out, uint64_t value);
void append_length_prefixed_text(std::string& out, std::string_view text);
// Appends the label and the rows of `sql` (every parameter bound to `bind_value`): per row
// its column count and each value tagged 0 NULL, 1 INTEGER, 2 TEXT; then the row count.
// False when the query cannot be prepared, yields REAL or BLOB, or stops with an error.
bool append_query_rows_canonical(sqlite3* db, const std::string& bind_value,
                                 const std::string& label, const std::string& sql,
                                 std::string& out);

}  // namespace zediz::internal

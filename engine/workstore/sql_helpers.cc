/*
 * Wraps the SQLite calls the store repeats: preparing, binding, reading, transactions and failure
 * reporting. Failures come back as false and SQLite's own message is dropped, so callers see only
 * their own token. The append functions build on one another to turn query results into one
 * unambiguous byte string.
 */
#include "workstore/sql_helpers.h"

#include "workstore/work_store.h"

namespace zediz::internal {

bool StatementGuard::prepare(sqlite3* db, std::string_view sql) {
    // Dropping the previous statement first lets one guard be prepared repeatedly; after a failed
    // prepare it holds nothing.
    finalize_statement();
    if (db == nullptr) return false;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return false;
    }
    statement_ = statement;
    // SQL that is empty or only a comment prepares with SQLITE_OK but no statement, which counts
    // as failure here.
    return statement_ != nullptr;
}

void StatementGuard::finalize_statement() {
    if (statement_ != nullptr) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

bool exec_sql(sqlite3* db, const char* sql) {
    if (db == nullptr) return false;
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc == SQLITE_OK;
}

bool exec_begin_immediate(sqlite3* db) {
    if (db == nullptr) return false;
    // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not midway
    // through the transaction.
    return exec_sql(db, "BEGIN IMMEDIATE");
}

bool exec_commit(sqlite3* db) { return exec_sql(db, "COMMIT"); }

bool rollback_and_set_error(WorkStore& store, const char* token, std::string* error) {
    // The result of ROLLBACK is ignored, so the caller's token is reported even if no transaction
    // was open.
    if (store.is_open()) exec_sql(store.connection(), "ROLLBACK");
    if (error != nullptr) *error = token;
    return false;
}

bool set_error_token(std::string* error, std::string& report, const char* token) {
    if (error != nullptr) *error = token;
    // Clearing the report keeps partial text from accompanying an error.
    report.clear();
    return false;
}

bool fail_with(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
}

int bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may be a temporary.
    return sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    // NULL and empty text both read as an empty string; callers that must tell them apart check
    // the column type first.
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(statement, index)));
}

bool upsert_task_metadata(sqlite3* db, const std::string& key, const std::string& value) {
    StatementGuard statement;
    if (!statement.prepare(db, "INSERT INTO task_metadata(key,value) VALUES(?,?) "
                               "ON CONFLICT(key) DO UPDATE SET value=excluded.value")) {
        return false;
    }
    bind_text(statement.get(), 1, key);
    bind_text(statement.get(), 2, value);
    return sqlite3_step(statement.get()) == SQLITE_DONE;
}

void append_u64_be(std::string& out, uint64_t value) {
    // Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xffu));
    }
}

void append_length_prefixed_text(std::string& out, std::string_view text) {
    // The length keeps neighbouring texts apart: "ab","c" and "a","bc" encode differently.
    append_u64_be(out, text.size());
    out.append(text.data(), text.size());
}

bool append_query_rows_canonical(sqlite3* db, const std::string& bind_value,
                                 const std::string& label, const std::string& sql,
                                 std::string& out) {
    StatementGuard statement;
    if (!statement.prepare(db, sql)) return false;
    const int parameters = sqlite3_bind_parameter_count(statement.get());
    // Every parameter receives the same value, so the query cannot depend on two different ones.
    for (int i = 1; i <= parameters; ++i) bind_text(statement.get(), i, bind_value);
    append_length_prefixed_text(out, label);
    uint64_t rows = 0;
    for (;;) {
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) break;
        // On failure `out` keeps what was already appended, so the caller must discard it.
        if (rc != SQLITE_ROW) return false;
        const int columns = sqlite3_column_count(statement.get());
        append_u64_be(out, static_cast<uint64_t>(columns));
        for (int c = 0; c < columns; ++c) {
            // A tag byte precedes each value, so NULL (one byte), integer 0 and empty text (nine
            // bytes each) stay distinct.
            switch (sqlite3_column_type(statement.get(), c)) {
                case SQLITE_NULL:
                    out.push_back('\0');
                    break;
                case SQLITE_INTEGER:
                    out.push_back('\1');
                    append_u64_be(out, static_cast<uint64_t>(
                                           sqlite3_column_int64(statement.get(), c)));
                    break;
                case SQLITE_TEXT:
                    out.push_back('\2');
                    append_length_prefixed_text(out, column_text(statement.get(), c));
                    break;
                default:  // REAL and BLOB have no canonical form
                    return false;
            }
        }
        ++rows;
    }
    // The row count comes last because it is known only after stepping. Rows are encoded as they
    // arrive, so a repeatable result needs an ordering in `sql`.
    append_u64_be(out, rows);
    return true;
}

}  // namespace zediz::internal

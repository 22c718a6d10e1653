#pragma once
// Small statement helpers shared by the scan stores (stage 1, 2a, 2b). Every statement is
// prepared for one call and finalized when its ScanStatement leaves scope, on every exit.

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite3.h"

namespace zediz::internal {

class ScanStatement {
public:
    ScanStatement(sqlite3* db, std::string_view sql) {
        if (db != nullptr &&
            sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
    }
    ~ScanStatement() { sqlite3_finalize(stmt_); }
    ScanStatement(const ScanStatement&) = delete;
    ScanStatement& operator=(const ScanStatement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }

    bool text(int index, std::string_view value) {
        return sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool integer(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK; }
    bool null(int index) { return sqlite3_bind_null(stmt_, index) == SQLITE_OK; }
    // Binds the same text to every parameter of the statement.
    bool text_everywhere(std::string_view value) {
        const int count = sqlite3_bind_parameter_count(stmt_);
        for (int i = 1; i <= count; ++i) {
            if (!text(i, value)) return false;
        }
        return true;
    }
    int step() { return sqlite3_step(stmt_); }
    // Steps once and reports whether the statement ran to completion.
    bool run() { return sqlite3_step(stmt_) == SQLITE_DONE; }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    int64_t column_int(int index) const { return sqlite3_column_int64(stmt_, index); }
    bool column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
    std::string column_string(int index) const {
        const unsigned char* bytes = sqlite3_column_text(stmt_, index);
        if (bytes == nullptr) return std::string();
        return std::string(reinterpret_cast<const char*>(bytes),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// A 64-bit value as the high and low 32-bit halves the scan tables store.
inline int64_t high_half(uint64_t value) { return static_cast<int64_t>(value >> 32); }
inline int64_t low_half(uint64_t value) { return static_cast<int64_t>(value & 0xffffffffULL); }
inline uint64_t join_halves(int64_t high, int64_t low) {
    return (static_cast<uint64_t>(high) << 32) | (static_cast<uint64_t>(low) & 0xffffffffULL);
}

inline bool set_scan_error(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
}

}  // namespace zediz::internal

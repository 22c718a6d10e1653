#include "workstore/schema_probes.h"

#include "workstore/sql_helpers.h"

namespace zediz::internal {

bool table_exists(sqlite3* db, const std::string& name) {
    StatementGuard statement;
    if (!statement.prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=? LIMIT 1")) {
        return false;
    }
    bind_text(statement.get(), 1, name);
    return sqlite3_step(statement.get()) == SQLITE_ROW;
}

namespace {

// Table names reach the pragma text only from the migration's own constants; quoting keeps
// the statement one identifier whatever the name holds.
std::string quoted_identifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        // An embedded quote is doubled, so a"b becomes "a""b" and cannot end the identifier early.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

bool column_exists(sqlite3* db, const std::string& table, const std::string& column) {
    StatementGuard statement;
    if (!statement.prepare(db, "PRAGMA table_info(" + quoted_identifier(table) + ")")) return false;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        if (column_text(statement.get(), 1) == column) return true;
    }
    return false;
}

bool has_source_generation_key(sqlite3* db, const std::string& table) {
    StatementGuard statement;
    if (!statement.prepare(db, "PRAGMA table_info(" + quoted_identifier(table) + ")")) return false;
    bool identity_first = false;
    bool generation_second = false;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        const std::string name = column_text(statement.get(), 1);
        // Field 5 is the column's 1-based place in the primary key, 0 outside it. PRIMARY
        // KEY(source_identity, generation) gives 1 and 2; the reverse order answers false.
        const int64_t pk = sqlite3_column_int64(statement.get(), 5);
        if (name == "source_identity" && pk == 1) identity_first = true;
        if (name == "generation" && pk == 2) generation_second = true;
    }
    return identity_first && generation_second;
}

}  // namespace zediz::internal

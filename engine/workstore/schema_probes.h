#pragma once
// Probes of the stored schema used by the migration. Each answers false also when its query
// cannot be prepared.

#include <sqlite3.h>

#include <string>

namespace zediz::internal {

bool table_exists(sqlite3* db, const std::string& name);
// Exact, case-sensitive comparison of the column names of PRAGMA table_info.
bool column_exists(sqlite3* db, const std::string& table, const std::string& column);
// source_identity is the first and generation the second primary-key column.
bool has_source_generation_key(sqlite3* db, const std::string& table);

}  // namespace zediz::internal

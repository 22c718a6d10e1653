#pragma once
// The count queries of the rescue-generation audit: twenty-one structural rules (each counts
// the violations of one rule) and fourteen counters. Every parameter is the stage-1
// generation name (?1).

#include <cstdint>
#include <string>

#include "sqlite3.h"

namespace zediz::internal {

struct S2bAuditRule {
    const char* token;
    const char* sql;
};

struct S2bAuditCounter {
    int index;  // position of the counter among the sixteen of S2bGenerationRow
    const char* sql;
};

extern const S2bAuditRule kS2bAuditRules[21];
extern const S2bAuditCounter kS2bAuditCounters[14];

// Prepares `sql`, binds `bind` to every parameter and reads the first column of its one row;
// false for a null connection, a failed prepare, no row or more than one row.
bool query_single_int64(sqlite3* connection, const std::string& bind, const char* sql, int64_t& out);

}  // namespace zediz::internal

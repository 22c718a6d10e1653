// Trust state of the page identity index, kept as two task_metadata keys that always change
// together: filenode_index_state and filenode_reindex_required.

#include <sqlite3.h>

#include <string>

#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// The two reading queries below spell these key names out in their SQL text, so a renamed key must
// change there too.
constexpr const char* kStateKey = "filenode_index_state";
constexpr const char* kReindexKey = "filenode_reindex_required";

// Writes both keys inside a named savepoint; a failed upsert or release rolls back to the
// savepoint so that neither key changes alone.
bool mark_index_state(sqlite3* db, const char* savepoint, const std::string& state,
                      const char* reindex) {
    if (db == nullptr) return false;
    const std::string name(savepoint);
    // A savepoint nests inside a transaction the caller may already hold, and opens one of its own
    // when there is none.
    if (!exec_sql(db, "SAVEPOINT " + name + ";")) return false;
    const bool written = upsert_task_metadata(db, kStateKey, state) &&
                         upsert_task_metadata(db, kReindexKey, reindex);
    if (written && exec_sql(db, "RELEASE " + name + ";")) return true;
    // ROLLBACK TO undoes the writes but leaves the savepoint open, so the RELEASE after it is
    // needed to close it.
    exec_sql(db, "ROLLBACK TO " + name + ";");
    exec_sql(db, "RELEASE " + name + ";");
    return false;
}

}  // namespace

// A failed prepare, a missing row and a null value all answer "unavailable", so callers cannot
// tell an error from an absent key.
std::string WorkStore::filenode_index_state() const {
    static const std::string kUnavailable = "unavailable";
    StatementGuard statement;
    if (!statement.prepare(db, "SELECT value FROM task_metadata WHERE key='filenode_index_state'"))
        return kUnavailable;
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return kUnavailable;
    if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) return kUnavailable;
    return column_text(statement.get(), 0);
}

// Leans towards true: a failed query, or a missing key read as "unavailable" or "1", asks for a
// reindex. State "partial_ready" with flag "0" gives false, while "ready" with flag "1" still
// gives true.
bool WorkStore::filenode_reindex_needed() const {
    StatementGuard statement;
    if (!statement.prepare(
            db,
            "SELECT COALESCE((SELECT value FROM task_metadata WHERE key='filenode_index_state'),"
            "'unavailable'),COALESCE((SELECT value FROM task_metadata WHERE "
            "key='filenode_reindex_required'),'1')"))
        return true;
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return true;
    const std::string state = column_text(statement.get(), 0);
    const std::string reindex = column_text(statement.get(), 1);
    const bool settled = state == "ready" || state == "partial_ready";
    return !(settled && reindex == "0");
}

bool WorkStore::mark_filenode_index_ready() {
    return mark_index_state(db, "filenode_mark_ready", "ready", "0");
}

bool WorkStore::mark_filenode_index_partial_ready() {
    return mark_index_state(db, "filenode_mark_partial_ready", "partial_ready", "0");
}

// Refuses "ready" because that state belongs with flag "0", while this method writes "1".
bool WorkStore::mark_filenode_index_incomplete(const std::string& state) {
    if (db == nullptr || state.empty() || state == "ready") return false;
    return mark_index_state(db, "filenode_mark_incomplete", state, "1");
}

}  // namespace zediz::internal

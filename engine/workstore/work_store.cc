#include "workstore/work_store.h"

#include <sqlite3.h>

#include <atomic>
#include <utility>

#include "foundation/paths.h"
#include "workstore/export_reverifier.h"
#include "workstore/schema_sql.h"
#include "workstore/sql_helpers.h"
#include "workstore/store_cache_drops.h"

namespace zediz::internal {

namespace {
// Tokens name stores for the life of the process; 0 is never given out.
std::atomic<std::uint64_t> next_store_token{1};
}  // namespace

WorkStore::WorkStore(std::string task_db_path)
    : task_db_path(std::move(task_db_path)), store_token(next_store_token.fetch_add(1)) {}

WorkStore::~WorkStore() {
    // Caches above the store hold leases that use this connection: they go first.
    announce_store_cache_drop(store_token);
    if (db != nullptr) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
}

namespace {

// True when the task's path can be named in UTF-8 and handed to the OS unchanged, and names a
// folder: the text converts to a native path and back to the very same text, and its parent
// is not empty. Every file kept beside task.db is located through that folder.
bool task_path_round_trips(const std::string& text) {
    if (text.empty()) return false;
    try {
        const NativePath path = utf8_to_path(text);
        return path_to_utf8(path) == text && !path_to_utf8(path.parent_path()).empty();
    } catch (...) {
        return false;  // a NUL byte: SQLite would open the text up to it, another file
    }
}

}  // namespace

bool WorkStore::open() {
    if (db != nullptr) return true;
    // Without an examiner the generations an earlier run left 'publishing' could not be
    // settled; refusing here makes a missing installation fail at once.
    if (installed_export_generation_reverifier() == nullptr) return false;
    // Refused before SQLite is asked, so that nothing is created for such a path.
    if (!task_path_round_trips(task_db_path)) return false;
    // Plain open: read-write, create when missing, and no threading flag, so the connection
    // keeps the library's serialized mode.
    sqlite3* connection = nullptr;
    const int rc = sqlite3_open(task_db_path.c_str(), &connection);
    if (rc != SQLITE_OK) {
        // A handle SQLite allocated for a refused file is closed here; the store stays closed.
        sqlite3_close_v2(connection);
        return false;
    }
    db = connection;
    // The results of these settings are ignored: the migration's own checks decide.
    sqlite3_busy_timeout(db, 5000);
    exec_sql(db, "PRAGMA journal_mode=WAL;");
    exec_sql(db, "PRAGMA synchronous=NORMAL;");
    exec_sql(db, kLegacyPageTableSql);
    if (!migrate_schema()) {
        sqlite3_close_v2(db);
        db = nullptr;
        return false;
    }
    // Generations left in 'publishing' by an earlier run are settled before anything else uses
    // the store; the outcome does not decide whether the store opens.
    recover_unfinished_exports();
    return true;
}

std::string WorkStore::task_folder() const {
    if (task_db_path.empty()) return {};
    try {
        return path_to_utf8(utf8_to_path(task_db_path).parent_path());
    } catch (...) {
        return {};  // a path that no OS call can carry has no folder
    }
}

std::string WorkStore::get_task_metadata(const std::string& key) const {
    if (db == nullptr || key.empty()) return {};
    StatementGuard statement;
    if (!statement.prepare(db, "SELECT value FROM task_metadata WHERE key=?")) return {};
    bind_text(statement.get(), 1, key);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return {};
    return column_text(statement.get(), 0);
}

bool WorkStore::set_task_metadata(const std::string& key, const std::string& value) {
    if (db == nullptr || key.empty()) return false;
    return upsert_task_metadata(db, key, value);
}

}  // namespace zediz::internal

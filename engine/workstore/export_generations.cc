// The export journal's state changes and the settling of generations an earlier run left in
// 'publishing'.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "workstore/export_reverifier.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// The state a generation must be in for each new state; null for a state that may not be set.
const char* prior_state_guard(const std::string& new_state) {
    if (new_state == "publishing") return "state='exporting'";
    if (new_state == "completed") return "state='publishing'";
    if (new_state == "failed" || new_state == "cancelled") {
        return "state IN ('exporting','publishing')";
    }
    return nullptr;
}

}  // namespace

bool WorkStore::set_export_generation_state(const std::string& generation,
                                            const std::string& new_state,
                                            const std::string& error_token) {
    const char* guard = prior_state_guard(new_state);
    if (guard == nullptr || db == nullptr) return false;
    StatementGuard statement;
    if (!statement.prepare(db, std::string("UPDATE export_generation SET state=?,error_token=? "
                                           "WHERE generation=? AND ") + guard)) {
        return false;
    }
    bind_text(statement.get(), 1, new_state);
    bind_text(statement.get(), 2, error_token);
    bind_text(statement.get(), 3, generation);
    if (sqlite3_step(statement.get()) != SQLITE_DONE) return false;
    return sqlite3_changes(db) == 1;
}

bool WorkStore::recover_unfinished_exports() {
    if (db == nullptr) return false;
    std::vector<std::pair<std::string, std::string>> publishing;
    {
        StatementGuard statement;
        if (!statement.prepare(db, "SELECT generation,export_root FROM export_generation WHERE "
                                   "state='publishing' ORDER BY generation")) {
            return false;
        }
        for (;;) {
            const int rc = sqlite3_step(statement.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return false;  // nothing has been changed yet
            publishing.emplace_back(column_text(statement.get(), 0),
                                    column_text(statement.get(), 1));
        }
    }
    for (const auto& [generation, export_root] : publishing) {
        if (generation.empty() || export_root.empty()) {
            set_export_generation_state(generation, "failed", "export_root_unproven");
            continue;
        }
        // open() refuses to run without an examiner, so there is always one here.
        if (const ExportGenerationReverifier examine = installed_export_generation_reverifier()) {
            examine(*this, generation, export_root);
        }
    }
    return true;
}

}  // namespace zediz::internal

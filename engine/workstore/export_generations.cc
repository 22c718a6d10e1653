// The export journal's state changes and the settling, when the store opens, of generations
// an earlier run left unfinished.
//
// Steps of the settling (recover_unfinished_exports):
//  1. Read every 'publishing' and every 'exporting' row; nothing changes unless both lists
//     were read to their end.
//  2. 'publishing', in generation order: an empty generation or root is 'failed'
//     ("export_root_unproven"). A generation folder whose lock is held belongs to a live
//     publisher (this process or another on the same task.db), which verifies it itself: left
//     alone. A staging folder still there means the run ended before its rename: removed
//     like an 'exporting' one below (a held one is left alone). Otherwise the examiner
//     re-verifies the published folder ('completed' or 'failed').
//  3. 'exporting': the stage "ZeDIZ_stage_<g>" is resolved under the journaled root by the
//     containment rules, creating nothing; held: left alone; otherwise its own files and then
//     the folder are removed (other entries stay, with a warning) and the row becomes
//     'failed' with "export_interrupted", also when the root no longer resolves.
//  4. Every SQL spool "ZeDIZ_export_spool_<g>" in the task folder that no live export holds
//     goes (a spool lives only as long as its export).
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/current_logger.h"
#include "foundation/export_stage_leftovers.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "workstore/export_reverifier.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

// The state a generation must be in for each new state; null for a state that may not be set.
const char* prior_state_guard(const std::string& new_state) {
    if (new_state == "publishing") return "state='exporting'";
    if (new_state == "completed") return "state='publishing'";
    if (new_state == "failed" || new_state == "cancelled") {
        return "state IN ('exporting','publishing')";
    }
    return nullptr;
}

struct UnfinishedExport {
    std::string generation;
    std::string export_root;
    std::string final_leaf;
};

// Every row in `state`, in generation order; false when the listing did not run to its end.
bool list_unfinished_exports(sqlite3* db, const char* state, std::vector<UnfinishedExport>& out) {
    StatementGuard statement;
    if (!statement.prepare(db,
                           "SELECT generation,export_root,final_leaf FROM export_generation "
                           "WHERE state=? ORDER BY generation")) {
        return false;
    }
    bind_text(statement.get(), 1, state);
    for (;;) {
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        out.push_back(UnfinishedExport{column_text(statement.get(), 0),
                                       column_text(statement.get(), 1),
                                       column_text(statement.get(), 2)});
    }
}

// The journaled root as a path; empty when its text is empty or no path can carry it.
NativePath journaled_root(const std::string& text) {
    if (text.empty()) return {};
    try {
        return utf8_to_path(text);
    } catch (...) {
        return {};
    }
}

void warn_foreign_stage_entries() {
    if (Logger* logger = current_logger()) {
        log_warning(logger, "interrupted export stage kept entries it does not own");
    }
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
    std::vector<UnfinishedExport> publishing;
    std::vector<UnfinishedExport> exporting;
    // Both lists are read whole before anything changes.
    if (!list_unfinished_exports(db, "publishing", publishing) ||
        !list_unfinished_exports(db, "exporting", exporting)) {
        return false;
    }
    const auto interrupted = [&](const std::string& generation) {
        set_export_generation_state(generation, "failed", "export_interrupted");
    };

    for (const UnfinishedExport& row : publishing) {
        if (row.generation.empty() || row.export_root.empty()) {
            set_export_generation_state(row.generation, "failed", "export_root_unproven");
            continue;
        }
        const NativePath root = journaled_root(row.export_root);
        // A live publisher holds its folder until it has verified it; it settles it itself.
        if (!root.empty() && export_folder_is_held(root, row.final_leaf)) continue;
        // Still a stage: the run ended between the journal's 'publishing' and the rename.
        const LeftoverRemoval stage =
            root.empty() ? LeftoverRemoval::absent
                         : remove_abandoned_export_stage(root, "ZeDIZ_stage_" + row.generation);
        if (stage == LeftoverRemoval::held) continue;
        if (stage == LeftoverRemoval::removed || stage == LeftoverRemoval::kept_entries) {
            if (stage == LeftoverRemoval::kept_entries) warn_foreign_stage_entries();
            interrupted(row.generation);
            continue;
        }
        // open() refuses to run without an examiner, so there is always one here.
        if (const ExportGenerationReverifier examine = installed_export_generation_reverifier()) {
            examine(*this, row.generation, row.export_root);
        }
    }
    for (const UnfinishedExport& row : exporting) {
        const NativePath root = journaled_root(row.export_root);
        const LeftoverRemoval stage =
            root.empty() || row.generation.empty()
                ? LeftoverRemoval::absent
                : remove_abandoned_export_stage(root, "ZeDIZ_stage_" + row.generation);
        if (stage == LeftoverRemoval::held) continue;  // a live export, here or elsewhere
        if (stage == LeftoverRemoval::kept_entries) warn_foreign_stage_entries();
        interrupted(row.generation);
    }
    // A spool lives only as long as its export, which holds it; any other one is debris
    // (also that of an export killed after its generation completed).
    const std::string folder = task_folder();
    pf::UniqueFd task_folder_fd;
    NativePath final_path;
    if (!folder.empty() &&
        open_pinned_directory(utf8_to_path(folder), task_folder_fd, final_path)) {
        remove_abandoned_export_spools(task_folder_fd.get());
    }
    return true;
}

}  // namespace zediz::internal

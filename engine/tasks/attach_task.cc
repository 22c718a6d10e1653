/*
 * Reopens a task folder that is already on disk and brings it back into memory as a task with its
 * catalog and previews. The caller's thread checks the folder, its task.db and the stored
 * PostgreSQL identity, registers the task as RUNNING and returns its id; a worker then finishes
 * along one of three roads picked by the stored task_mode. The registry and the set of ids being
 * attached share registry_mutex, so an id is admitted by one caller at a time. The scan and
 * recovery roads work on private copies of the table map and tree and swap them into the task
 * under data_mutex once previews are ready. Admission errors give 0 and a last error, while later
 * failures show in the task's state.
 */
#include "tasks/attach_task.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_rebuild.h"
#include "foundation/contained_paths.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "manifest/page_identity_index.h"
#include "recovery/preview_database.h"
#include "recovery/sql_dump_writer.h"
#include "recovery/table_rows_recovery.h"
#include "scan/s2b_stage.h"
#include "tasks/last_error.h"
#include "tasks/pair_task.h"
#include "tasks/preview_cache.h"
#include "tasks/progress_adapters.h"
#include "tasks/recovery_task.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"
#include "workstore/task_pg_identity.h"

namespace zediz::internal {

namespace {

// The most rows asked of the recovery for one table when its preview is rebuilt from the sources.
constexpr std::int32_t kPreviewRowLimit = 100;
constexpr const char* kIndexIncomplete =
    "page identity index is incomplete; rescan the original PostgreSQL files or disk image";
constexpr const char* kNoUserTables =
    "no user tables recovered from selected files; re-select sources or add catalog/heap "
    "fragments";

void store_progress(const TaskState& task, ProgressStage stage, double percent,
                    const char* message) {
    report_task_progress(nullptr, nullptr, task.id, static_cast<std::int32_t>(stage), percent,
                         message);
}

// Ends the task as FAILED but does not leave the caller, which has to return right after so that
// no later state is set over it.
void fail(TaskState& task, LastErrorCode code, const std::string& text) {
    end_task_with_error(task, TaskRunState::FAILED, code, text);
}

// The task id at the start of the folder's last name: a base-10 number as strtoll reads it
// (leading white space and a sign accepted, the rest ignored). Ids are positive: 0 and
// below, no digits or out of range give 0.
std::int64_t task_id_from_name(const std::string& name) {
    if (name.empty()) return 0;
    // strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise make a good name look out of range.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(name.c_str(), &end, 10);
    // An end pointer still at the start means no digits were read. "42-copy" gives 42, while
    // "task42", "0" and "-3" all give 0.
    if (end == name.c_str() || errno == ERANGE || value < 1) return 0;
    return static_cast<std::int64_t>(value);
}

// -1 when the count cannot be read.
std::int64_t count_rows(const WorkStore& store, const char* sql) {
    sqlite3* db = store.connection();
    if (db == nullptr) return -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return -1;
    }
    // Stays -1 when the statement yields no row, so callers that test for more than 0 treat an
    // unreadable table like an empty one.
    std::int64_t count = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return count;
}

// The "succeeded_table_ids" of a stored batch report, in order; false when the text is not
// a report holding that array of texts.
bool succeeded_ids_of_report(const WorkStore& store, const std::string& report,
                             std::vector<std::string>& ids) {
    ids.clear();
    sqlite3* db = store.connection();
    if (db == nullptr) return false;
    sqlite3_stmt* stmt = nullptr;
    // json_each gives one row per array element with the array index as key, so ordering by key
    // keeps the order of the report. Text that is not valid JSON makes the step fail, not the
    // prepare.
    const char* sql =
        "SELECT type, value FROM json_each(?1, '$.succeeded_table_ids') ORDER BY key";
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return false;
    }
    // SQLITE_STATIC makes SQLite read the report's own bytes without a copy; the string has to
    // outlive the statement, which is finalized before this function returns.
    sqlite3_bind_text(stmt, 1, report.data(), static_cast<int>(report.size()), SQLITE_STATIC);
    bool ok = true;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const unsigned char* type = sqlite3_column_text(stmt, 0);
        // An element of another JSON type, such as the number 7 (type "integer"), rejects the
        // whole list instead of being turned into text.
        if (type == nullptr || std::string(reinterpret_cast<const char*>(type)) != "text") {
            ok = false;
            break;
        }
        // The text is fetched before its byte count, the order in which SQLite keeps the pointer
        // valid and the length in the same encoding.
        const unsigned char* text = sqlite3_column_text(stmt, 1);
        ids.emplace_back(reinterpret_cast<const char*>(text),
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)));
    }
    // The loop also ends on a step error, and only SQLITE_DONE shows that the whole array was
    // read. After the break above, ok is already false.
    if (ok && rc != SQLITE_DONE) ok = false;
    sqlite3_finalize(stmt);
    // A partly read list is dropped, so a caller that goes on after false works with no ids at
    // all.
    if (!ok) ids.clear();
    return ok;
}

// The table ids whose preview file is one of the ".db" entries of the folder, in name order.
std::vector<std::string> ids_of_preview_files(const NativePath& folder, const TableMap& tables) {
    std::vector<NativePath> names;
    std::vector<std::string> files;
    if (!list_directory_names(folder, names)) return {};
    for (const NativePath& name : names) {
        if (name.extension() == ".db") files.push_back(path_to_utf8(name));
    }
    // Directory listings come in no fixed order; sorting makes the order of the ids, and so of the
    // rebuild, repeatable.
    std::sort(files.begin(), files.end());
    // File names are derived from ids and not the other way round, so the lookup is built from the
    // known tables. If two ids gave the same file name, emplace would keep the first one met.
    std::map<std::string, std::string> by_file;
    for (const auto& [id, descriptor] : tables) by_file.emplace(preview_file_name(id), id);
    std::vector<std::string> ids;
    for (const std::string& file : files) {
        // A ".db" file that belongs to no known table is passed over.
        const auto found = by_file.find(file);
        if (found != by_file.end()) ids.push_back(found->second);
    }
    return ids;
}

// Moves restored or rebuilt previews into the task: each previewed table's row estimate is
// its number of preview rows, in the table map and in the tree; everything is swapped in
// under one exclusive hold.
void publish_previews(TaskState& task, TableMap&& tables, std::vector<CatalogDatabaseEntry>&& tree,
                      PreviewRowsMap&& rows, std::vector<std::string>&& ids) {
    for (const std::string& id : ids) {
        const auto table = tables.find(id);
        const auto kept = rows.find(id);
        // An id lacking either its table or its rows keeps the estimate it had; it still stays in
        // the selection list.
        if (table == tables.end() || kept == rows.end()) continue;
        table->second.row_estimate = static_cast<std::int32_t>(recovered_row_count(kept->second));
    }
    // The tree holds its own copies of the descriptors, so they are refreshed from the map after
    // the estimates are set; otherwise the two would show different counts. Tables not in the map
    // stay as they are.
    for (CatalogDatabaseEntry& entry : tree) {
        for (TableDescriptor& table : entry.tables) {
            const auto present = tables.find(table.table_id);
            if (present != tables.end()) table = present->second;
        }
    }
    // The slow work is done by now and the lock covers only the swaps. The task's former contents
    // move into the caller's objects and are freed after the unlock, so readers do not wait for
    // that.
    std::unique_lock<std::shared_mutex> lock(task.data_mutex);
    task.tables.swap(tables);
    task.catalog_tree.swap(tree);
    task.preview_rows.swap(rows);
    task.selected_table_ids.swap(ids);
    lock.unlock();
}

// The copy is complete before the shared lock is released, so the caller can change it freely
// without holding data_mutex.
std::vector<CatalogDatabaseEntry> copy_task_tree(const TaskState& task) {
    std::shared_lock<std::shared_mutex> lock(task.data_mutex);
    return task.catalog_tree;
}

void finish_pair(TaskState& t) {
    std::string error;
    if (!restore_pair_task(t, &error)) {
        fail(t, LastErrorCode::STORAGE, error.empty() ? std::string("PAIR_TASK_STATE_INVALID") : error);
        return;
    }
    // Progress is reported before the state changes; the other exits that report 100 percent keep
    // the same order.
    store_progress(t, ProgressStage::RECOVERY, 100.0, "task attached");
    t.state.exchange(TaskRunState::FINISHED);
}

// Takes the stored scan through its checks in order: the inventory, the evidence, then the S2b
// stage. Each has to pass before the next runs, and tables and previews are handled only after all
// three.
void finish_scan(const std::shared_ptr<TaskState>& task) {
    TaskState& t = *task;
    WorkStore& store = *t.store;
    const std::string generation = read_active_scan_generation(store);

    std::string s1_state;
    std::string report;
    std::string error;
    if (!store.verify_s1_inventory(generation, s1_state, report, &error)) {
        fail(t, LastErrorCode::STORAGE,
             error.empty() ? std::string("scan inventory validation failed") : error);
        return;
    }
    // A scan stored as cancelled is a valid outcome here: the task ends CANCELLED and no error is
    // set, unlike a state that is neither "cancelled" nor "complete".
    if (s1_state == "cancelled") {
        t.state.exchange(TaskRunState::CANCELLED);
        return;
    }
    if (s1_state != "complete") {
        fail(t, LastErrorCode::STORAGE, "scan inventory is not complete");
        return;
    }
    // The inventory check may have left text behind even though it passed. Clearing it lets the
    // fallback message appear when the stored state is not "complete", since validation is then
    // not called and writes no error.
    error.clear();
    if (store.get_task_metadata("scan_s2_state") != "complete" ||
        !store.validate_s2a_generation(generation, report, &error)) {
        fail(t, LastErrorCode::STORAGE,
             error.empty() ? std::string("scan evidence validation failed") : error);
        return;
    }

    // The stage runs with this task's progress relay and cancel check, so a cancel during the
    // attach comes back as s2b.cancelled and is told apart from a failure below.
    const ProgressAdapter relay = progress_adapters::attach_rebuild(t.id);
    const S2bRescueResult s2b = run_scan_stage_s2b(
        store, generation, [relay](double p, const char* text) { relay(p, text); },
        make_cancel_check(task));
    if (!s2b.ok) {
        const std::string text =
            s2b.error.empty() ? std::string("saved recovery pages validation failed") : s2b.error;
        if (s2b.cancelled) {
            end_task_with_error(t, TaskRunState::CANCELLED, LastErrorCode::CANCELLED, text);
        } else {
            fail(t, LastErrorCode::STORAGE, text);
        }
        return;
    }

    // A failed write is not acted on: the listing and the restore take the generation as given.
    store.set_task_metadata("scan_active_generation", generation);
    // Has to come before the copies below, so that anything it puts into the task is in them. The
    // count also decides the final state when no preview is restored.
    const std::int64_t bound = list_s2b_selectable_tables(t, generation);

    // The restore steps are given copies, so when they fail part way the half-changed tables and
    // tree are dropped and the task keeps its listing.
    TableMap tables = copy_task_tables(t);
    std::vector<CatalogDatabaseEntry> tree = copy_task_tree(t);
    std::string reason;
    bool restored = restore_preview_descriptors(store, generation, tables, tree, reason);
    PreviewRowsMap rows;
    std::vector<std::string> ids;
    if (restored) {
        NativePath folder;
        restored = resolve_contained_path(utf8_to_path(t.task_dir), {"preview"}, folder) &&
                   restore_sealed_preview_cache(store, path_to_utf8(folder), tables, rows, ids,
                                                reason);
    }
    // A restore that succeeds with no ids does not count as finished here; it falls through to the
    // choice of the next state below.
    if (restored && !ids.empty()) {
        publish_previews(t, std::move(tables), std::move(tree), std::move(rows), std::move(ids));
        store_progress(t, ProgressStage::RECOVERY, 100.0, "verified preview restored");
        t.state.exchange(TaskRunState::FINISHED);
        return;
    }
    // The reason can be "verified" at this point when the restore passed but held no previews, and
    // that is not worth a warning.
    if (!reason.empty() && reason != "verified") {
        log_warning(t.logger.get(), "sealed preview cache not restored: " + reason);
    }
    // With at least one listed table the user can choose; 0 or a negative count leaves the task at
    // SCAN_READY.
    if (bound > 0) {
        store_progress(t, ProgressStage::CATALOG, 100.0, "WAL pages matched; tables ready");
        t.state.exchange(TaskRunState::AWAITING_SELECTION);
    } else {
        store_progress(t, ProgressStage::SCAN, 100.0, "scan ready; table structure required");
        t.state.exchange(TaskRunState::SCAN_READY);
    }
}

// The recovery road's page index must be trusted before the catalog is loaded from it.
bool page_index_trusted(WorkStore& store) {
    const std::int64_t bound =
        count_rows(store, "SELECT COUNT(*) FROM cat_filenode_page WHERE locator_known=1 AND fork=0");
    // A count of 0, an unreadable one (-1) and a raised reindex flag all lead to binding the pages
    // anew; an index in order skips that work.
    if (bound <= 0 || store.filenode_reindex_needed()) {
        const FilenodeBindResult result = bind_filenode_pages(store, nullptr);
        if (!result.ok || !result.ready) return false;
    }
    // The flag is read again after the binding, so a result marked ready is still refused while
    // the store asks for a reindex.
    return !store.filenode_reindex_needed();
}

// Rebuilds the previews the stored selection made, from the sources. False when the task
// has ended FAILED.
bool rebuild_previews(TaskState& t, const NativePath& folder) {
    WorkStore& store = *t.store;
    TableMap tables = copy_task_tables(t);
    const std::string report = store.get_task_metadata("selection_batch_report_json");
    std::vector<std::string> wanted;
    // Without a stored report the preview files in the folder tell which tables were chosen. An
    // unreadable report does not fall back to them: the list stays empty and the task ends
    // AWAITING_SELECTION.
    if (report.empty()) {
        wanted = ids_of_preview_files(folder, tables);
    } else if (!succeeded_ids_of_report(store, report, wanted)) {
        log_warning(t.logger.get(), "stored selection report unreadable; no preview rebuilt");
    }

    int error = 0;
    if (!wanted.empty() && !platform::make_directories(folder, &error)) {
        throw std::runtime_error("preview folder could not be created");
    }
    PreviewRowsMap rows;
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const std::string& id : wanted) {
        const auto found = tables.find(id);
        // The insert comes last in the test, so only a known table with a complete definition is
        // marked as seen. If the list is A, B, A, the second A fails the insert and is skipped.
        if (found == tables.end() || !found->second.descriptor_complete ||
            !seen.insert(id).second) {
            log_warning(t.logger.get(), "preview not rebuilt for table " + id +
                                            ": its definition is not held by the task");
            continue;
        }
        const TableDescriptor& d = found->second;
        TableRowsResult result = recover_table_rows(store, d, kPreviewRowLimit);
        // One blocked table fails the whole attach. Preview files written for earlier tables stay
        // on disk, but nothing is published to the task.
        if (!result.ok) {
            const std::string text =
                "exact recovery blocked for table " + d.relation_name + ": " + result.error;
            log_error(t.logger.get(), text);
            fail(t, LastErrorCode::STATE_CANNOT_GO_ON, text);
            return false;
        }
        NativePath file;
        if (!resolve_contained_path(utf8_to_path(t.task_dir), {"preview", preview_file_name(id)},
                                    file) ||
            !write_preview_database(path_to_utf8(file), d, result.rows)) {
            const std::string text = "failed to write preview database for table " + d.relation_name;
            log_error(t.logger.get(), text);
            fail(t, LastErrorCode::STORAGE, text);
            return false;
        }
        // The id and its rows are recorded only after the file is written, so the ids, the rows
        // and the files on disk agree when they are sealed.
        ids.push_back(id);
        rows[id] = std::move(result.rows);
    }

    // Worked out now because publishing moves ids away, and the final state below still depends on
    // the answer.
    const bool rebuilt = !ids.empty();
    // Sealing reads the maps and ids that publishing then moves out, so it has to come first. A
    // failed seal costs only a warning, as the previews in memory are still good.
    if (rebuilt && !report.empty() &&
        !seal_preview_cache_generation(store, path_to_utf8(folder), tables, rows, ids, report)) {
        log_warning(t.logger.get(), "rebuilt previews could not be sealed");
    }
    if (rebuilt) {
        publish_previews(t, std::move(tables), copy_task_tree(t), std::move(rows), std::move(ids));
    }
    store_progress(t, ProgressStage::CATALOG, 100.0, "task attached");
    t.state.exchange(rebuilt ? TaskRunState::FINISHED : TaskRunState::AWAITING_SELECTION);
    return true;
}

// Gets a catalog ready first, then settles the previews: no folder means a selection is still to
// be made, a sealed cache is restored, and otherwise the previews are rebuilt.
void finish_recovery(TaskState& t) {
    WorkStore& store = *t.store;
    // Stored class rows mean the catalog was built before, and only its page index needs checking.
    // A count of 0 or -1 goes to a full build from the scan.
    if (count_rows(store, "SELECT COUNT(*) FROM cat_class") > 0) {
        if (!page_index_trusted(store)) {
            fail(t, LastErrorCode::STATE_CANNOT_GO_ON, kIndexIncomplete);
            return;
        }
    } else if (!build_catalog_from_scan(store, t.pg_version, nullptr)) {
        fail(t, LastErrorCode::INTERNAL, "catalog build failed");
        return;
    }
    if (hydrate_catalog(t) == 0) {
        fail(t, LastErrorCode::NO_USER_TABLES, kNoUserTables);
        return;
    }

    NativePath folder;
    if (!resolve_contained_path(utf8_to_path(t.task_dir), {"preview"}, folder)) {
        throw std::runtime_error("preview folder unavailable");
    }
    platform::FileStatus status;
    int error = 0;
    // Only errors that say the folder does not exist count as "no previews yet". Another error,
    // such as EACCES, goes on to the restore, so it is not mistaken for a task without a
    // selection.
    if (!platform::status_at(platform::kNoHandle, folder, false, status, &error) &&
        (error == ENOENT || error == ENOTDIR)) {
        store_progress(t, ProgressStage::CATALOG, 100.0, "task attached");
        t.state.exchange(TaskRunState::AWAITING_SELECTION);
        return;
    }

    // Copied after hydration so that the tables just loaded are in it. If the restore fails this
    // copy is dropped, and the rebuild takes a fresh one.
    TableMap tables = copy_task_tables(t);
    PreviewRowsMap rows;
    std::vector<std::string> ids;
    std::string reason;
    if (restore_sealed_preview_cache(store, path_to_utf8(folder), tables, rows, ids, reason)) {
        publish_previews(t, std::move(tables), copy_task_tree(t), std::move(rows), std::move(ids));
        store_progress(t, ProgressStage::CATALOG, 100.0, "task attached");
        t.state.exchange(TaskRunState::FINISHED);
        return;
    }
    log_warning(t.logger.get(),
                "sealed preview cache not restored (" + reason + "); rebuilding from sources");
    // The result is not needed: either way the rebuild has already set the task's final state.
    rebuild_previews(t, folder);
}

}  // namespace

void run_attach_finish(TaskManager&, const std::shared_ptr<TaskState>& task) {
    TaskState& t = *task;
    if (!t.store) return;
    store_progress(t, ProgressStage::CATALOG, 0.0, "attaching task");
    const std::string mode = t.store->get_task_metadata("task_mode");
    if (mode == "explicit_heap_pair") {
        finish_pair(t);
    } else if (mode == "scan_v2") {
        // Takes the shared pointer and not the reference, because the cancel check handed to the
        // scan stage is made from it.
        finish_scan(task);
    } else {
        // Any other stored mode, including an absent one, takes the recovery road.
        finish_recovery(t);
    }
    log_task_status(t.logger.get(), t.state.load(), "attach");
}

// Returns the task's id, or 0 with the last error set. An id means the task is registered, not
// that the attach has finished; the outcome has to be read from its state.
std::int64_t TaskManager::attach_task(const char* task_dir, std::int32_t pg_version) {
    clear_last_error();
    if (task_dir == nullptr || task_dir[0] == '\0') {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "task_dir required");
        return 0;
    }
    if (pg_version != 16) {
        set_last_error(LastErrorCode::UNSUPPORTED_PG_MAJOR, "unsupported_pg_major");
        return 0;
    }
    if (work_root_text().empty()) set_work_root("");
    reap_finished_workers();

    NativePath folder = to_extended_path(utf8_to_path(task_dir));
    // A path ending in a separator has an empty last name: "/work/42/" becomes "/work/42", so the
    // id can be read from "42".
    if (!folder.has_filename()) folder = folder.parent_path();
    // task.db must be the folder's own regular file: a link could lead the store anywhere.
    platform::FileStatus status;
    if (!platform::status_at(platform::kNoHandle, folder / "task.db", false, status) ||
        status.kind != platform::FileKind::kRegular) {
        set_last_error(LastErrorCode::STORAGE, "task.db not found");
        return 0;
    }
    const std::int64_t id = task_id_from_name(path_to_utf8(folder.filename()));
    if (id == 0) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "invalid task dir name");
        return 0;
    }

    {
        std::unique_lock<std::mutex> lock(registry_mutex);
        for (;;) {
            // Looked up again after every wake, since a wake may concern another id or be
            // spurious. The lookup and the insert below share one hold of the mutex, so two
            // callers cannot both claim the id.
            const auto registered = registry.find(id);
            if (registered != registry.end()) {
                log_debug(registered->second->logger.get(),
                          "attach_task already in memory id=" + std::to_string(id));
                return id;
            }
            if (attaching_ids.insert(id).second) break;
            // Another caller is admitting this id. Its answer is not ours to give before it
            // is settled: once it registered the id we answer it, once it gave up we admit
            // the folder ourselves and answer with our own code and text.
            attach_signal.wait(lock);
        }
        // The counter is only ever raised: at 7, attaching 42 makes it 42, while attaching 3
        // leaves it. A failed admission does not lower it again.
        if (id > last_task_id) last_task_id = id;
    }
    // Until the task is registered, a failed admission takes its id out of the set again and
    // wakes the callers waiting for it.
    struct InFlight {
        TaskManager& manager;
        std::int64_t id;
        bool registered = false;
        // Runs on each early return and also when an exception leaves the function, so a waiting
        // caller is not left asleep on an id nobody is admitting.
        ~InFlight() {
            if (registered) return;
            {
                std::lock_guard<std::mutex> lock(manager.registry_mutex);
                manager.attaching_ids.erase(id);
            }
            manager.attach_signal.notify_all();
        }
    } in_flight{*this, id};

    // Declared after in_flight and so destroyed before it: on a failed admission this function
    // lets go of the task and its store first, and only then may a waiting caller try the same
    // folder.
    std::shared_ptr<TaskState> task = make_task_state();
    task->id = id;
    task->pg_version = 16;
    task->kind = 0;
    task->task_dir = path_to_utf8(folder);
    // Created before the store is opened, so that a failure to open can be written to the task's
    // log.
    task->logger = create_backend_logger(task->task_dir);
    task->task_db_path = path_to_utf8(folder / "task.db");
    task->store = std::make_unique<WorkStore>(task->task_db_path);
    if (task->task_dir.empty() || !task->store->open()) {
        log_error(task->logger.get(), "failed to open task db");
        set_last_error(LastErrorCode::STORAGE, "failed to open task db");
        return 0;
    }
    TaskPgIdentity identity;
    std::string error;
    if (!task->store->read_task_pg_identity(identity, &error)) {
        set_last_error(LastErrorCode::TASK_VERSION_MISMATCH,
                       error.empty() ? std::string("task_version_mismatch") : error);
        return 0;
    }
    // Three cases are kept apart: an identity that cannot be read is a mismatch, one that was
    // never stored marks a legacy task, and one that is present must be version 16 and locked.
    if (!identity.present) {
        set_last_error(LastErrorCode::LEGACY_TASK_VERSION, "legacy_task_version_missing");
        return 0;
    }
    if (identity.pg_major_version != 16 || !identity.locked) {
        set_last_error(LastErrorCode::TASK_VERSION_MISMATCH, "task_version_mismatch");
        return 0;
    }

    // Set before registration, because from then on other threads can find the task and read its
    // state and operation.
    task->state.store(TaskRunState::RUNNING);
    task->operation.store(TaskOperation::ATTACH);
    // Held until the worker's handle is stored: a shutdown that finds the task registered
    // waits here before it joins.
    std::unique_lock<std::mutex> worker_lock(task->worker_mutex);
    {
        // Taken while worker_mutex is held. Code that needs both mutexes has to take them in this
        // order, or it could deadlock with an attach.
        std::lock_guard<std::mutex> lock(registry_mutex);
        registry[id] = task;
        // Registering the id and taking it out of the set happen under one hold, so a waiting
        // caller cannot find it in neither place and admit the folder a second time.
        attaching_ids.erase(id);
        in_flight.registered = true;
    }
    attach_signal.notify_all();
    // The lambda holds its own shared pointer, so the task outlives this call and stays alive
    // while the worker's function exists.
    start_worker(task, worker_lock, [this, task] {
        run_task_worker(*this, task, [&] { run_attach_finish(*this, task); });
    });
    return id;
}

}  // namespace zediz::internal

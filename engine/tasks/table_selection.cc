// Table selection: admission and worker.

#include "tasks/table_selection.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "catalog/catalog_tree.h"
#include "export/batch_report.h"
#include "foundation/contained_paths.h"
#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/test_hooks.h"
#include "recovery/preview_database.h"
#include "recovery/sql_dump_writer.h"
#include "recovery/table_rows_recovery.h"
#include "recovery/user_ddl.h"
#include "tasks/last_error.h"
#include "tasks/preview_cache.h"
#include "tasks/progress_adapters.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"

namespace zediz::internal {
namespace {

// Checked before the caller's array is read and before room for its entries is reserved.
constexpr std::uint32_t kMaxSelectionTables = 65536;
// The row cap handed to all three recovery roads, so a preview holds a sample and not the table.
constexpr std::int32_t kPreviewRowLimit = 100;
constexpr std::int32_t kStageRecovery = static_cast<std::int32_t>(ProgressStage::RECOVERY);

// Works on the bytes A to Z alone, whatever the locale; bytes of non-ASCII letters pass through
// unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_folded(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) c = ascii_lower(c);
    return folded;
}

// Lowers the caller thread's operation depth when the admission returns.
class AdmissionDepth {
  public:
    // Raising and lowering are paired by scope, so every way out of the admission, a rethrown
    // exception included, lowers the depth again.
    AdmissionDepth() { raise_operation_depth(); }
    ~AdmissionDepth() { end_task_operation(nullptr); }
    AdmissionDepth(const AdmissionDepth&) = delete;
    AdmissionDepth& operator=(const AdmissionDepth&) = delete;
};

// Sets the last error and returns the code in one step, so that a refusal is a single return
// statement.
std::int32_t busy(const char* text) {
    set_last_error(LastErrorCode::BUSY, text);
    return 10;
}

// Everything one run keeps beside the task: its working table map and the rows it previewed.
struct SelectionRun {
    TaskState& task;
    ::ProgressCallback callback;
    void* user_data;
    std::string preview_folder;
    std::string scan_generation;
    // A private copy of the task's tables. The run edits it without the data lock, and each change
    // reaches the task only through publish_descriptor or publish_preview.
    TableMap tables;
    // Keyed by table id and filled only for previewed tables; the sealing step at the end reads it
    // together with `selected`.
    PreviewRowsMap rows;
    std::vector<std::string> selected;
    std::vector<TableSkipEntry> skipped;
    std::vector<std::pair<std::string, std::string>> known_names;
    bool known_names_built = false;
    // The rebuilt catalog's own descriptors, read once when a table selected without a file
    // still carries a user definition from an earlier run.
    TableMap catalog_descriptors;
    bool catalog_descriptors_read = false;
    // The rescue relays receive the addresses of `index` and `count`, so the main loop must
    // advance this very field and not a local counter.
    std::uint64_t index = 0;
    std::uint64_t count = 0;

    void progress(double percent, const char* message) const {
        report_task_progress(callback, user_data, task.id, kStageRecovery, percent, message);
    }
    // Counts the current table as done: with four tables, index 0 gives 25 and index 3 gives 100.
    // The zero case avoids a division by zero.
    double done_percent() const {
        return count == 0 ? 100.0
                          : static_cast<double>(index + 1) / static_cast<double>(count) * 100.0;
    }
};

// A descriptor the run built from a CREATE TABLE: it stays in the task even when the table is
// skipped later.
void publish_descriptor(TaskState& task, const std::string& id, TableDescriptor descriptor) {
    std::unique_lock<std::shared_mutex> lock(task.data_mutex);
    auto entry = task.tables.find(id);
    if (entry == task.tables.end()) {
        task.tables.emplace(id, std::move(descriptor));
    } else {
        // After the swap the parameter holds the old descriptor, which is freed when the function
        // ends and so outside the lock.
        std::swap(entry->second, descriptor);
    }
    lock.unlock();
}

// One previewed table: descriptor, rows, selected id and the tree's copies, swapped in under
// one exclusive hold; the old values are destroyed after the lock is released.
void publish_preview(TaskState& task, const TableDescriptor& descriptor, const PreviewRows& rows) {
    // The matches are counted under a shared hold first, so that the copies can be made with no
    // lock held and the exclusive hold spends its time mostly on swaps.
    std::size_t tree_matches = 0;
    {
        std::shared_lock<std::shared_mutex> lock(task.data_mutex);
        for (const CatalogDatabaseEntry& database : task.catalog_tree) {
            for (const TableDescriptor& table : database.tables) {
                if (table.table_id == descriptor.table_id) ++tree_matches;
            }
        }
    }
    std::vector<TableDescriptor> tree_copies(tree_matches, descriptor);
    TableDescriptor map_copy = descriptor;
    PreviewRows rows_copy = rows;
    std::string id = descriptor.table_id;
    std::unique_lock<std::shared_mutex> lock(task.data_mutex);
    // The subscript creates an empty entry when the task has none for this id, so a new table and
    // a known one take the same path.
    std::swap(task.tables[id], map_copy);
    std::swap(task.preview_rows[id], rows_copy);
    // Moves `id` away, so it has to follow the two map accesses that use it as key; the loop below
    // compares with the descriptor's own id instead.
    task.selected_table_ids.push_back(std::move(id));
    std::size_t next = 0;
    for (CatalogDatabaseEntry& database : task.catalog_tree) {
        for (TableDescriptor& table : database.tables) {
            // The tree may have changed between the two holds. The bound on `next` keeps an
            // additional match from reading past the prepared copies; such an entry keeps its old
            // descriptor.
            if (table.table_id == descriptor.table_id && next < tree_copies.size()) {
                std::swap(table, tree_copies[next++]);
            }
        }
    }
    lock.unlock();
}

// Ends the run with one of its three run-ending failures.
void fail_run(TaskState& task, const std::string& text) {
    // Only records the failure. The caller still has to return, and select_one_table returns false
    // so that the main loop stops without writing a report.
    end_task_with_error(task, TaskRunState::FAILED, LastErrorCode::STORAGE, text);
    log_task_status(task.logger.get(), TaskRunState::FAILED, text.c_str());
}

// Records one skipped table. `kept_reason` replaces the lookup's reason unless empty (case E
// keeps what the lookup left); `message` (may be null) is the progress message.
void skip_table(SelectionRun& run, const std::string& id, const char* lookup_reason,
                const std::string& kept_reason, const char* message, bool warn = true) {
    TableSkipEntry entry =
        check_table_recovery_availability(run.task.store.get(), id, lookup_reason);
    // An empty `kept_reason` therefore leaves the reason found by the lookup in the report, as for
    // a table with no catalog identity.
    if (!kept_reason.empty()) entry.reason = kept_reason;
    if (warn) log_warning(run.task.logger.get(), "table skipped: " + entry.reason);
    run.skipped.push_back(std::move(entry));
    if (message != nullptr) run.progress(run.done_percent(), message);
}

// Built from the working map when the first user file needs it and then reused, so definitions
// applied later in the run do not alter the list.
const std::vector<std::pair<std::string, std::string>>& known_names(SelectionRun& run) {
    if (!run.known_names_built) {
        for (const auto& [id, d] : run.tables)
            run.known_names.emplace_back(d.schema_name, d.relation_name);
        run.known_names_built = true;
    }
    return run.known_names;
}

// Such a branch already has its structure from the catalog: it needs no user file, and one that is
// given is not read. A pool table never qualifies, because `branch` is false for it.
bool is_catalog_bound_branch(const TableDescriptor& d, bool branch) {
    return branch && d.descriptor_complete &&
           d.relation_mapping_source == "scan_s2b_branch_catalog" &&
           d.sql_identity_source == "scan_s2b_catalog";
}

// Puts back the rebuilt catalog's descriptor of `d`'s table (its columns and sources); `d`
// stays as it is when the catalog no longer holds the table. The row estimate is kept.
void restore_catalog_descriptor(SelectionRun& run, TableDescriptor& d) {
    if (!run.catalog_descriptors_read) {
        // Set before the read, so a missing store or an empty catalog is remembered too and not
        // looked up again for the next table.
        run.catalog_descriptors_read = true;
        if (run.task.store) {
            for (CatalogDatabaseEntry& database : load_catalog_tree(*run.task.store)) {
                for (TableDescriptor& table : database.tables) {
                    // The key is copied out first because the same emplace call moves the table it
                    // comes from.
                    std::string key = table.table_id;
                    run.catalog_descriptors.emplace(std::move(key), std::move(table));
                }
            }
        }
    }
    const auto catalog = run.catalog_descriptors.find(d.table_id);
    if (catalog == run.catalog_descriptors.end()) return;
    // Saved because the assignment below replaces the whole descriptor, its estimate included.
    const std::int32_t estimate = d.row_estimate;
    d = catalog->second;
    d.row_estimate = estimate;
    publish_descriptor(run.task, d.table_id, d);
}

// The per-table sequence; false only when the run has ended (state and last error set).
bool select_one_table(SelectionRun& run, const TableSelectionEntry& entry) {
    // Works in three stages: settle the descriptor, recover a sample of rows, then write and
    // publish the preview. A skipped table returns true so that the batch goes on.
    const std::string& id = entry.table_id;
    auto found = run.tables.find(id);
    std::int64_t set_id = 0;
    std::int64_t branch_id = 0;
    const bool branch = parse_s2b_table_id(id, set_id, branch_id);
    // The pool test depends on the active scan generation. An id that neither test accepts is
    // treated as a catalog table.
    const bool pool = !branch && is_s2b_pool_table_id(id, run.scan_generation);

    if (branch || pool) {
        if (found == run.tables.end()) {
            skip_table(run, id, "s2b_user_ddl_required", "s2b_user_ddl_required", id.c_str());
            return true;
        }
        if (!is_catalog_bound_branch(found->second, branch)) {
            if (entry.ddl_path.empty()) {
                skip_table(run, id, "s2b_user_ddl_required", "s2b_user_ddl_required", id.c_str());
                return true;
            }
            std::string parse_error;
            // Exactly one table is wanted: a second one decides, whatever follows it.
            ParsedDdl parsed =
                parse_ddl_file(entry.ddl_path, &parse_error, DdlParseScope::up_to(2));
            // The scope stops at two tables, which is enough to tell one from several: a file with
            // five is refused just like a file with two, and so is one with none.
            if (!parsed.ok || parsed.tables.size() != 1) {
                std::string reason = "s2b_ddl_count_invalid";
                // The parser's own message is used only when parsing failed; a file that parsed
                // but holds the wrong number of tables keeps the count reason.
                if (!parsed.ok && !parse_error.empty()) reason = parse_error;
                skip_table(run, id, "s2b_ddl_count_invalid", reason, nullptr);
                return true;
            }
            TableDescriptor built =
                pool
                    ? apply_user_ddl_to_s2b_pool_descriptor(parsed.tables.front(), found->second)
                    : apply_user_ddl_to_s2b_branch_descriptor(parsed.tables.front(), found->second);
            // The working map is given its copy first, since the next line moves `built` into the
            // task.
            found->second = built;
            publish_descriptor(run.task, id, std::move(built));
        }
    } else {
        if (found == run.tables.end()) {
            // The empty reason lets the availability lookup decide what the report says.
            skip_table(run, id, "catalog_identity_missing", "", id.c_str());
            return true;
        }
        if (entry.ddl_path.empty() && found->second.descriptor_source == "user_ddl") {
            // Selected without a file, the table is read with the recovered structure again:
            // a definition an earlier run took from the user's file does not stay.
            restore_catalog_descriptor(run, found->second);
        }
        if (!entry.ddl_path.empty()) {
            std::string error;
            if (!descriptor_from_user_ddl(found->second, known_names(run), entry.ddl_path,
                                          &error)) {
                log_error(run.task.logger.get(), "user table definition unusable: " + error);
                // Passes false for the warning because the line above has already logged the error
                // with its cause.
                skip_table(run, id, "ddl_descriptor_unavailable", "ddl_descriptor_unavailable",
                           nullptr, false);
                return true;
            }
            publish_descriptor(run.task, id, found->second);
        }
    }

    // A reference into the working map, so the row estimate set below also reaches the map given
    // to the sealing step.
    TableDescriptor& d = found->second;
    if (!d.descriptor_complete) {
        // No columns at all means that there is no usable identity; with some columns known, the
        // table is reported as incomplete, with the descriptor's own reason if it has one.
        if (d.columns.empty()) {
            skip_table(run, id, "catalog_identity_missing", "", id.c_str());
        } else {
            skip_table(run, id, "descriptor_incomplete",
                       d.descriptor_degradation_reason.empty() ? "descriptor_incomplete"
                                                               : d.descriptor_degradation_reason,
                       d.relation_name.c_str());
        }
        return true;
    }

    const std::string file_name = preview_file_name(id);
    if (file_name.empty()) {
        fail_run(run.task, "preview_cache_identity_failed");
        return false;
    }
    // PostgreSQL keeps "ID" and "id" apart, a preview table cannot: skipped before writing,
    // so one such table never costs the whole batch.
    if (preview_column_names_conflict(d)) {
        skip_table(run, id, "preview_column_names_conflict", "preview_column_names_conflict",
                   d.relation_name.c_str());
        return true;
    }

    bool ok = false;
    std::string error;
    std::vector<RecoveredRow> rows;
    if (branch || pool) {
        const ProgressAdapter relay =
            pool ? progress_adapters::select_pool_table(run.callback, run.user_data, run.task.id,
                                                        &run.index, &run.count)
                 : progress_adapters::select_rescue_table(run.callback, run.user_data, run.task.id,
                                                          &run.index, &run.count);
        // The relay expects a null pointer for "no message", while the recovery passes a string,
        // so an empty one is translated. It is captured by reference and must outlive the recovery
        // call below.
        const PairProgressFunction progress = [&relay](double p, const std::string& m) {
            relay(p, m.empty() ? nullptr : m.c_str());
        };
        PairRowsResult result =
            pool ? recover_s2b_pool_rows(run.task, d, kPreviewRowLimit, progress)
                 : recover_s2b_branch_rows(run.task, d, kPreviewRowLimit, progress);
        ok = result.ok;
        error = std::move(result.error);
        rows = std::move(result.rows);
    } else {
        TableRowsResult result = recover_table_rows(*run.task.store, d, kPreviewRowLimit);
        ok = result.ok;
        error = std::move(result.error);
        rows = std::move(result.rows);
    }
    if (!ok && !error.empty()) {
        skip_table(run, id, "row_recovery_failed", error, d.relation_name.c_str());
        return true;
    }

    NativePath file;
    // The file is written before anything is published, so the task does not list a table as
    // selected when its preview file is missing. Unlike a skip, a failure here ends the run.
    if (!resolve_contained_path(utf8_to_path(run.task.task_dir), {"preview", file_name}, file) ||
        !write_preview_database(path_to_utf8(file), d, rows)) {
        const std::string text = "failed to write preview database for table " + d.relation_name;
        log_error(run.task.logger.get(), text);
        fail_run(run.task, text);
        return false;
    }

    // Set before publishing, so that the task's map and the tree copies carry the same number. It
    // counts the previewed rows, which the limit of 100 bounds, and not the whole table.
    d.row_estimate = static_cast<std::int32_t>(recovered_row_count(rows));
    publish_preview(run.task, d, rows);
    run.selected.push_back(id);
    // The rows are moved only now because publish_preview has to copy them first.
    run.rows[id] = std::move(rows);
    run.progress(run.done_percent(), d.relation_name.c_str());
    return true;
}

// The task's preview folder, created (never through a link) when missing; throws when it
// cannot be, which the worker guard answers with FAILED and 99.
std::string make_preview_folder(const TaskState& task) {
    NativePath folder;
    // The path is resolved beneath the task folder before anything is created, so a refused path
    // leaves the disk untouched.
    if (!resolve_contained_path(utf8_to_path(task.task_dir), {"preview"}, folder)) {
        throw std::runtime_error("preview folder unavailable");
    }
    int error = 0;
    if (!platform::make_directories(folder, &error)) {
        throw std::runtime_error("preview folder could not be created");
    }
    return path_to_utf8(folder);
}

}  // namespace

// Two live columns named "Total" and "total" both fold to "total", and the second insert fails.
// Dropped columns are passed over, so their names cannot cause a conflict.
bool preview_column_names_conflict(const TableDescriptor& descriptor) {
    std::set<std::string> seen;
    for (const ColumnDescriptor& c : descriptor.columns) {
        if (c.attisdropped) continue;
        if (!seen.insert(ascii_folded(c.name)).second) return true;
    }
    return false;
}

// 1. PREVIEWING, progress 0; a cancel before the first table ends CANCELLED, nothing changed.
// 2. Clear the selected ids; the preview folder; the active scan generation.
// 3. Each entry in order (per-table sequence); three failures end the run.
// 4. Store the report; seal the cache when a table was previewed (a failed seal only warns).
// 5. FINISHED, or AWAITING_SELECTION with 6 "no_selectable_tables" when nothing was previewed.
void run_select_tables(TaskManager&, const std::shared_ptr<TaskState>& task,
                       const std::vector<TableSelectionEntry>& entries, ::ProgressCallback callback,
                       void* user_data) {
    TaskState& t = *task;
    t.state.exchange(TaskRunState::PREVIEWING);
    log_task_status(t.logger.get(), TaskRunState::PREVIEWING, nullptr);
    report_task_progress(callback, user_data, t.id, kStageRecovery, 0.0, "");
    if (t.cancel_requested.load()) {
        t.state.exchange(TaskRunState::CANCELLED);
        return;
    }
    // Thrown and not returned, so that the worker guard around this function ends the task.
    if (!t.store) throw std::runtime_error("task work store unavailable");

    // The values are matched to the fields by position, so a field added to or moved in
    // SelectionRun has to be changed here as well.
    SelectionRun run{t,     callback, user_data,     {}, {}, {}, {}, {}, {}, {}, false, {},
                     false, 0,        entries.size()};
    replace_selected_table_ids(t, {});
    run.preview_folder = make_preview_folder(t);
    run.scan_generation = read_active_scan_generation(*t.store);
    // Copied once, before the first table: changes made to the task's tables by others after this
    // point are not seen by the run.
    run.tables = copy_task_tables(t);
    run.skipped.reserve(entries.size());

    for (run.index = 0; run.index < run.count; ++run.index) {
        test_hook_pause("table_selection.table");
        // False means that the state and last error are already set, so nothing may overwrite them
        // here.
        if (!select_one_table(run, entries[run.index])) return;
    }

    // Built before sealing because the same text is both stored with the task and passed to the
    // seal.
    const std::string report =
        build_batch_report_json("selection", run.count, run.selected, run.skipped);
    if (!t.store->set_task_metadata("selection_batch_report_json", report)) {
        fail_run(t, "selection_batch_report_persist_failed");
        return;
    }
    // With nothing previewed there is nothing to seal, and the check below ends the run
    // differently.
    if (!run.selected.empty() &&
        !seal_preview_cache_generation(*t.store, run.preview_folder, run.tables, run.rows,
                                       run.selected, report)) {
        log_warning(t.logger.get(),
                    "preview cache could not be sealed; history attach will rebuild from sources");
    }
    if (run.count > 0 && run.selected.empty()) {
        end_task_with_error(t, TaskRunState::AWAITING_SELECTION, LastErrorCode::STATE_CANNOT_GO_ON,
                            "no_selectable_tables");
        log_task_status(t.logger.get(), TaskRunState::AWAITING_SELECTION, "no_selectable_tables");
        return;
    }
    t.state.exchange(TaskRunState::FINISHED);
    log_task_status(t.logger.get(), TaskRunState::FINISHED, "select_tables done");
}

std::int32_t TaskManager::select_tables(std::int64_t id, const TableSelection* items,
                                        std::uint32_t count, ::ProgressCallback callback,
                                        void* user_data) {
    if (count > kMaxSelectionTables) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "table count exceeds hard limit");
        return 1;
    }
    std::shared_ptr<TaskState> task = find_task(id);
    if (!task || items == nullptr || count == 0) return 1;
    // Declared before the operation lock, and so destroyed after that lock has been released.
    FinalizeGuard finalize(*this, task);
    if (task->operation.load() != TaskOperation::NONE) {
        return busy("task operation already running");
    }
    // Tries the mutex without waiting, so a caller is told that the task is busy instead of being
    // blocked.
    std::unique_lock<std::mutex> operation_lock(task->operation_mutex, std::try_to_lock);
    if (!operation_lock.owns_lock()) return busy("task operation already running");
    if (task->release_requested.load()) return busy("task release already requested");

    std::vector<TableSelectionEntry> entries;
    entries.reserve(count);
    // Holds views into the caller's strings, which is enough because the set is used only during
    // this call.
    std::set<std::string_view> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* table_id = items[i].table_id;
        // The order of the tests matters: null and empty are ruled out before the insert reads the
        // text, and a failed insert means that the id came before.
        if (table_id == nullptr || table_id[0] == '\0' || !seen.insert(table_id).second) {
            set_last_error(LastErrorCode::INVALID_ARGUMENT, "invalid or duplicate table id");
            return 1;
        }
        // A null path becomes an empty one, which the per-table step takes as "no file given".
        entries.push_back({table_id, items[i].ddl_path == nullptr ? "" : items[i].ddl_path});
    }

    TaskOperation expected = TaskOperation::NONE;
    // The earlier test was only a read; this exchange is what claims the task. It comes after the
    // arguments are checked, so a bad id never has to undo a claim.
    if (!task->operation.compare_exchange_strong(expected, TaskOperation::SELECT)) {
        return busy("task operation already running");
    }
    AdmissionDepth depth;
    // Keeps the former state for the rollback below, should the thread not start.
    const TaskRunState previous = task->state.exchange(TaskRunState::PREVIEWING);
    try {
        std::lock_guard<std::mutex> worker_lock(task->worker_mutex);
        // Assigning to a thread that is still joinable would terminate the process, so the earlier
        // worker has to be dealt with first. A call made on that worker itself, for instance from
        // its progress callback, cannot join it and hands the thread object over instead.
        if (task->worker.joinable()) {
            if (task->worker.get_id() == std::this_thread::get_id()) {
                keep_finished_worker(std::move(task->worker));
            } else {
                task->worker.join();
            }
        }
        // The captured shared pointer keeps the task alive for as long as the worker runs.
        // `callback` and `user_data` are plain pointers, so the caller must keep them valid until
        // the run ends.
        auto body = [this, task, moved = std::move(entries), callback, user_data] {
            run_task_worker(*this, task,
                            [&] { run_select_tables(*this, task, moved, callback, user_data); });
        };
        task->worker = start_thread ? start_thread(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
        // No worker will end this operation: the task goes back to where it was.
        TaskRunState now = TaskRunState::PREVIEWING;
        // Goes back only if the state is still PREVIEWING, so a state set by someone else in the
        // meantime is kept.
        task->state.compare_exchange_strong(now, previous);
        task->operation.store(TaskOperation::NONE);
        throw;
    }
    // Zero says that the worker was started; the outcome of the selection shows later in the
    // task's state and last error.
    return 0;
}

}  // namespace zediz::internal

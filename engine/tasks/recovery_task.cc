/*
 * Takes a task from its creation to a state in which the user can go on, or to a recorded error.
 * create_task checks and copies the parameters, registers the task and starts a worker; the worker
 * runs run_scan_and_catalog, which takes the inventory road for kind 0 and the ingest and catalog
 * road otherwise. Both roads pass their results through the work store and the shared TaskState.
 * Readers of the catalog tree and table map are kept apart from the worker by the task's data
 * lock.
 */
#include "tasks/recovery_task.h"

#include <chrono>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "catalog/catalog_coverage_report.h"
#include "catalog/catalog_rebuild.h"
#include "catalog/catalog_tree.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "manifest/base_fragment_ingest_log.h"
#include "manifest/datadir_ingest.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"

namespace zediz::internal {

namespace {

constexpr const char* kNoHeapPages =
    "no heap pages found under base/; select a PostgreSQL data directory or base/{db_oid} path";
constexpr const char* kNoUserTables =
    "no user tables recovered from selected files; re-select sources or add catalog/heap "
    "fragments";

// The rebuilt catalog left nothing out (its stored coverage report says so).
bool catalog_complete(WorkStore& store) {
    // A report that cannot be parsed counts as incomplete, so the final message never claims more
    // than the store can show.
    const std::optional<CatalogCoverageReport> coverage =
        parse_catalog_coverage_report(store.get_task_metadata(kCatalogCoverageReportKey));
    return coverage && coverage->complete();
}

void report(const TaskState& task, ::ProgressCallback callback, void* user_data,
            ProgressStage stage, double percent, const char* message) {
    report_task_progress(callback, user_data, task.id, static_cast<std::int32_t>(stage), percent,
                         message);
}

void run_recovery(const std::shared_ptr<TaskState>& task, const std::vector<std::string>& paths,
                  ::ProgressCallback callback, void* user_data) {
    TaskState& t = *task;
    const std::function<bool()> cancel = make_cancel_check(task);
    const ProgressAdapter ingest_progress =
        progress_adapters::recovery_ingest(callback, user_data, t.id);
    // The text is read back after a failed ingest, so a message left from an earlier run must be
    // gone before this one starts.
    clear_last_ingest_error_text();
    const std::int32_t pages = load_base_global_into_db(
        *t.store, paths,
        [ingest_progress](double p, const std::string& m) { ingest_progress(p, m); }, cancel);
    // A cancel wins over whatever the ingest found.
    if (t.cancel_requested.load()) {
        end_task_with_error(t, TaskRunState::CANCELLED, LastErrorCode::CANCELLED, "scan cancelled");
        return;
    }
    // -1 is an ingest that failed, unless it found nothing to ingest: a failure says why.
    if (pages < 0 && !last_ingest_found_nothing()) {
        const std::string& why = last_ingest_error_text();
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::INTERNAL,
                            "ingest failed: " + (why.empty() ? std::string("unknown") : why));
        return;
    }
    // Takes in both a count of 0 and the -1 of an ingest that found nothing, which the check above
    // let through.
    if (pages <= 0) {
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::NO_HEAP_PAGES, kNoHeapPages);
        return;
    }
    report(t, callback, user_data, ProgressStage::CATALOG, 0.0, "building catalog");
    if (!rebuild_task_catalog(*t.store, t.pg_version,
                              progress_adapters::recovery_catalog(callback, user_data, t.id))) {
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::INTERNAL,
                            "catalog build failed");
        return;
    }
    // The count is of databases left after the display filter. The task's tree and map have
    // already been replaced by then, even when the answer is 0 and the task fails.
    if (hydrate_catalog(t) == 0) {
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::NO_USER_TABLES, kNoUserTables);
        return;
    }
    report(t, callback, user_data, ProgressStage::CATALOG, 100.0,
           catalog_complete(*t.store) ? "catalog ready" : "catalog ready (incomplete)");
    // Set after the 100 percent report, so the callback for that report runs before the task
    // awaits a selection.
    t.state.exchange(TaskRunState::AWAITING_SELECTION);
}

void run_inventory(const std::shared_ptr<TaskState>& task, const std::vector<std::string>& paths,
                   ::ProgressCallback callback, void* user_data) {
    TaskState& t = *task;
    const PathInventoryResult result = run_path_inventory(
        *t.store, paths, progress_adapters::recovery_ingest(callback, user_data, t.id),
        make_cancel_check(task));
    // The flag is read as well as the result, so a cancel that arrives after the inventory's last
    // check still counts. Testing this before `ok` keeps a cancelled run from being recorded as a
    // storage failure.
    if (result.cancelled || t.cancel_requested.load()) {
        end_task_with_error(t, TaskRunState::CANCELLED, LastErrorCode::CANCELLED, "scan cancelled");
        return;
    }
    if (!result.ok) {
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::STORAGE,
                            result.error.empty() ? "scan inventory failed" : result.error);
        return;
    }
    // Here the state changes before the last report, the other way round from run_recovery: a
    // callback that gets "scan ready" runs after the switch to SCAN_READY.
    t.state.exchange(TaskRunState::SCAN_READY);
    report(t, callback, user_data, ProgressStage::SCAN, 100.0, "scan ready");
}

}  // namespace

// Runs one road to its end on the calling thread. Expected failures are recorded inside the roads;
// the handlers here turn an exception from either road into a FAILED task with the same text in
// the log and in the error.
void run_scan_and_catalog(const std::shared_ptr<TaskState>& task,
                          const std::vector<std::string>& paths, ::ProgressCallback callback,
                          void* user_data) {
    TaskState& t = *task;
    try {
        t.state.exchange(TaskRunState::RUNNING);
        report(t, callback, user_data, ProgressStage::SCAN, 0.0, "");
        if (t.kind == 0) {
            run_inventory(task, paths, callback, user_data);
        } else {
            run_recovery(task, paths, callback, user_data);
        }
    } catch (const std::exception& e) {
        log_error(t.logger.get(), e.what());
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::INTERNAL, e.what());
    } catch (...) {
        log_error(t.logger.get(), "scan failed");
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::INTERNAL, "scan failed");
    }
}

bool rebuild_task_catalog(WorkStore& store, std::int32_t pg_major,
                          const ProgressAdapter& progress) {
    // The lambda borrows `progress`, which run_recovery passes as a temporary, so it must not be
    // called after this function has returned.
    return build_catalog_from_scan(store, pg_major,
                                   [&progress](double p, const std::string& m) { progress(p, m); });
}

// The tree is loaded and filtered before the lock is taken, so readers of the task state do not
// wait for the store.
std::size_t hydrate_catalog(TaskState& task) {
    if (!task.store) return 0;
    std::vector<CatalogDatabaseEntry> shown =
        filter_catalog_tree_for_display(load_catalog_tree(*task.store));
    // The tree and the table map are built aside and swapped in under one exclusive hold, so
    // a reader of either sees the old pair or the new one, never a tree without its map.
    TableMap tables;
    // Taken before the loop and not just for the swap, because the loop reads preview_rows, which
    // the same lock guards.
    std::unique_lock<std::shared_mutex> lock(task.data_mutex);
    for (CatalogDatabaseEntry& entry : shown) {
        for (TableDescriptor& table : entry.tables) {
            const auto rows = task.preview_rows.find(table.table_id);
            // Where rows are already held for a table, their number replaces the catalog's
            // estimate: 37 held rows give an estimate of 37. Other tables keep the estimate they
            // came with.
            if (rows != task.preview_rows.end())
                table.row_estimate = static_cast<std::int32_t>(rows->second.size());
            // Copied after the estimate is set, so the tree and the map agree on it. If a table id
            // occurs twice, the later descriptor replaces the earlier one in the map.
            tables[table.table_id] = table;
        }
    }
    // Must be counted before the swap, after which `shown` holds the old tree.
    const std::size_t databases = shown.size();
    task.catalog_tree.swap(shown);
    task.tables.swap(tables);
    // The old tree and map now sit in the local variables and are freed after the lock is
    // released, so readers do not wait for that.
    lock.unlock();
    return databases;
}

// Returns the new task's id, or 0 when no task was started. The last error is cleared first, so
// what the caller reads afterwards belongs to this call.
std::int64_t TaskManager::create_task(const TaskParams* params) {
    clear_last_error();
    if (params == nullptr || params->paths == nullptr || params->path_count == 0) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "paths required");
        return 0;
    }
    if (params->pg_version != 16) {
        set_last_error(LastErrorCode::UNSUPPORTED_PG_MAJOR, "unsupported_pg_major");
        return 0;
    }
    if (work_root_text().empty()) set_work_root("");
    std::vector<std::string> paths;
    for (std::uint32_t i = 0; i < params->path_count; ++i) {
        // Null and empty entries are dropped: {null, "", "/data"} leaves one path, and a list of
        // nothing else is refused below. The text is copied because the worker may use it after
        // the caller has released its array.
        const char* path = params->paths[i];
        if (path != nullptr && path[0] != '\0') paths.emplace_back(path);
    }
    if (paths.empty()) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "paths required");
        return 0;
    }
    reap_finished_workers();

    std::shared_ptr<TaskState> task = make_task_state();
    // Held until the worker's handle is stored: a shutdown that finds the task registered
    // waits here before it joins.
    std::unique_lock<std::mutex> worker_lock(task->worker_mutex);
    {
        // The lock order is worker_mutex first, then registry_mutex. The task enters the registry
        // only once its directory is open, so the early return leaves no entry behind. The inner
        // scope frees the registry before the worker starts.
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!open_task_in_new_directory(*task, params->kind, "native_create")) return 0;
        registry[task->id] = task;
    }

    // The worker owns what it needs: the shared pointer keeps the task alive, the paths are moved
    // in, and the callback and user_data are copied out of `params`. What user_data points to must
    // stay valid until the worker is done.
    start_worker(task, worker_lock,
                 [this, task, paths = std::move(paths), callback = params->callback,
                  user_data = params->user_data] {
                     run_task_worker(*this, task, [&] {
                         // Delays the first state change and report, but guarantees no order: a
                         // callback can still run before the caller has received the task id.
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         run_scan_and_catalog(task, paths, callback, user_data);
                     });
                 });
    return task->id;
}

}  // namespace zediz::internal

#pragma once
// TaskState: everything the engine holds for one live task, shared (by reference count)
// between the registry, the worker's launch record and the calls that look the task up.
//
// Locks (leaves unless noted):
//  - operation_mutex: held by an export or a selection admission (try-lock), by
//    finalisation (try-lock) and by shutdown; taken before worker_mutex.
//  - worker_mutex: guards `worker`.
//  - release_mutex: writes of `release_requested` (which is atomic, so admissions and
//    finalisation read it without the mutex).
//  - progress_mutex: `progress`. export_result_mutex: `last_export_result`.
//  - data_mutex (shared): the table data (`tables`, `selected_table_ids`; the catalog tree
//    and preview rows join it). Writers build the new value without the lock and swap it in
//    under the exclusive lock; readers read or copy under the shared lock. No task.db access
//    happens under it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_database_entry.h"
#include "catalog/table_descriptor.h"
#include "foundation/logger.h"
#include "foundation/task_run_state.h"
#include "recovery/preview_page.h"
#include "tasks/pair_task_info.h"
#include "workstore/work_store.h"

namespace zediz::internal {

// The operation slot of a task. Values are stable.
enum class TaskOperation : std::int32_t {
    NONE = 0,
    CREATE = 1,
    ATTACH = 2,
    SELECT = 3,
    EXPORT = 4
};

// The last progress a task stored.
struct StoredProgress {
    std::int32_t stage = 0;
    double percent = 0.0;
    std::string message;
    bool valid = false;
};

using TableMap = std::map<std::string, TableDescriptor>;

struct TaskState {
    TaskState() = default;
    TaskState(const TaskState&) = delete;
    TaskState& operator=(const TaskState&) = delete;

    std::int64_t id = 0;
    std::atomic<TaskRunState> state{TaskRunState::PENDING};
    std::int32_t pg_version = 16;
    std::int32_t kind = 0;
    std::string task_dir;
    std::string task_db_path;
    std::unique_ptr<WorkStore> store;

    // Table data, under data_mutex.
    TableMap tables;
    std::vector<std::string> selected_table_ids;
    PreviewRowsMap preview_rows;
    std::unique_ptr<PairTaskInfo> pair_info;  // pair tasks only; also under data_mutex
    // The catalog tree as the last worker left it (recovery, scan, attach, selection); the
    // tables document is built from it (replace_task_catalog_tree, tables_document.h).
    std::vector<CatalogDatabaseEntry> catalog_tree;

    std::atomic<bool> cancel_requested{false};
    std::thread worker;  // under worker_mutex
    std::atomic<TaskOperation> operation{TaskOperation::NONE};
    // Set once, never cleared; written under release_mutex.
    std::atomic<bool> release_requested{false};
    std::atomic<bool> release_queued{false};
    std::atomic<std::int32_t> finalize_retry{0};
    std::mutex worker_mutex;
    std::mutex operation_mutex;
    std::mutex export_result_mutex;
    std::string last_export_result;  // under export_result_mutex
    std::mutex release_mutex;
    std::mutex progress_mutex;
    StoredProgress progress;  // under progress_mutex
    LoggerOwner logger;
    mutable std::shared_mutex data_mutex;
};

// A new task state with the construction values (PENDING, major 16, kind 0, slot NONE).
std::shared_ptr<TaskState> make_task_state();

// Swaps a table map built by the caller into the task under the exclusive data lock; the
// previous map is destroyed after the lock is released.
void replace_task_tables(TaskState& task, TableMap&& tables);
// A copy of the task's table map, taken under the shared data lock.
TableMap copy_task_tables(const TaskState& task);
// Swaps in the selected table ids, and copies them, the same way.
void replace_selected_table_ids(TaskState& task, std::vector<std::string>&& ids);
std::vector<std::string> copy_selected_table_ids(const TaskState& task);

}  // namespace zediz::internal

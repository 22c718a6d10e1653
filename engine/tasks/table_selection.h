#pragma once
// Table selection: the admission on the caller's thread (TaskManager::select_tables) and the
// worker that turns each selected table into a preview of at most 100 rows, stores the batch
// report and seals the preview cache.
//
// Contract: per-table problems become skip entries and never stop the batch; three failures
// end the run FAILED with code 2 (an empty preview file name, a preview database that cannot
// be written, a report that cannot be stored); an unexpected error ends it FAILED with 99
// through the worker guard. What each previewed table changes (its descriptor, its rows, its
// place in the selected ids, the tree's copy of it) is swapped in together under the task's
// data lock, so readers on other threads see a table either before or after, never between.

#include <string>
#include <vector>

#include "tasks/task_manager.h"
#include "tasks/task_state.h"

namespace zediz::internal {

// One caller entry, copied: the id (never empty) and the CREATE TABLE path (empty: none).
struct TableSelectionEntry {
    std::string table_id;
    std::string ddl_path;
};

// The worker's pipeline; runs inside the worker guard (run_task_worker).
void run_select_tables(TaskManager& manager, const std::shared_ptr<TaskState>& task,
                       const std::vector<TableSelectionEntry>& entries, ::ProgressCallback callback,
                       void* user_data);

// Two live columns whose names are equal but for ASCII case: one preview table cannot hold
// both (its column names compare without regard to ASCII case).
bool preview_column_names_conflict(const TableDescriptor& descriptor);

}  // namespace zediz::internal

/*
 * Creates task states and moves table data in and out of them. The replace functions swap a
 * caller's value in under the exclusive lock, and the copy functions return independent snapshots,
 * so their callers never hold a reference into guarded data.
 */
#include "tasks/task_state.h"

#include <utility>

namespace zediz::internal {

std::shared_ptr<TaskState> make_task_state() { return std::make_shared<TaskState>(); }

void replace_task_tables(TaskState& task, TableMap&& tables) {
    // Declared outside the locked block so that it outlives the lock.
    TableMap previous = std::move(tables);
    {
        std::unique_lock<std::shared_mutex> lock(task.data_mutex);
        task.tables.swap(previous);
    }
}

TableMap copy_task_tables(const TaskState& task) {
    std::shared_lock<std::shared_mutex> lock(task.data_mutex);
    return task.tables;
}

void replace_selected_table_ids(TaskState& task, std::vector<std::string>&& ids) {
    std::vector<std::string> previous = std::move(ids);
    {
        std::unique_lock<std::shared_mutex> lock(task.data_mutex);
        task.selected_table_ids.swap(previous);
    }
}

std::vector<std::string> copy_selected_table_ids(const TaskState& task) {
    std::shared_lock<std::shared_mutex> lock(task.data_mutex);
    return task.selected_table_ids;
}

}  // namespace zediz::internal

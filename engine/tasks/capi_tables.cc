// Exports of the tables family: the tables document and the table selection.

#include "tasks/capi_frame.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

using namespace zediz::internal;

extern "C" {

char* zediz_task_get_tables_json(int64_t task_id) {
    return run_in_frame<char*>(
        nullptr, [&] { return new_c_string(TaskManager::instance().get_tables_json(task_id)); });
}

int32_t zediz_task_select_tables(int64_t task_id, const TableSelection* items, uint32_t count,
                                 ProgressCallback callback, void* user_data) {
    return run_in_frame<std::int32_t>(99, [&] {
        return TaskManager::instance().select_tables(task_id, items, count, callback, user_data);
    });
}

}  // extern "C"

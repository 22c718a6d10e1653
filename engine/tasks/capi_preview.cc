// Exports of the preview family: a page of a table's preview rows and a query over them.

#include "tasks/capi_frame.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

using namespace zediz::internal;

extern "C" {

char* zediz_preview_get_page_json(int64_t task_id, const char* table_id, uint32_t offset,
                                  uint32_t limit) {
    return run_in_frame<char*>(nullptr, [&] {
        return new_c_string(
            TaskManager::instance().preview_page_json(task_id, table_id, offset, limit));
    });
}

char* zediz_preview_query_json(int64_t task_id, const char* table_id, const char* sql) {
    return run_in_frame<char*>(nullptr, [&] {
        return new_c_string(TaskManager::instance().preview_query_json(task_id, table_id, sql));
    });
}

}  // extern "C"

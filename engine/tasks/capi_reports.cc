// Exports of the reports family: the stored scan and pair reports.

#include "tasks/capi_frame.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

using namespace zediz::internal;

extern "C" {

char* zediz_scan_task_get_report_json(int64_t task_id) {
    return run_in_frame<char*>(nullptr, [&] {
        return new_c_string(TaskManager::instance().get_scan_report_json(task_id));
    });
}

char* zediz_pair_task_get_report_json(int64_t task_id) {
    return run_in_frame<char*>(nullptr, [&] {
        return new_c_string(TaskManager::instance().get_pair_report_json(task_id));
    });
}

}  // extern "C"

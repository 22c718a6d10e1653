// Exports of the task family: creation of the three task kinds, attach, status, progress,
// cancel and release.

#include "tasks/capi_frame.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

using namespace zediz::internal;

extern "C" {

int64_t zediz_task_create(const TaskParams* params) {
    return run_in_frame<std::int64_t>(0,
                                      [&] { return TaskManager::instance().create_task(params); });
}

int64_t zediz_scan_task_create_v2(const ScanParamsV2* params) {
    return run_in_frame<std::int64_t>(
        0, [&] { return TaskManager::instance().create_scan_task_v2(params); });
}

int64_t zediz_pair_task_create(const PairParams* params) {
    return run_in_frame<std::int64_t>(
        0, [&] { return TaskManager::instance().create_pair_task(params); });
}

// A nonzero id can belong to a task whose attach worker is still running, so the caller has to
// poll the status before relying on its tables.
int64_t zediz_task_attach(const char* task_dir, int32_t pg_version) {
    return run_in_frame<std::int64_t>(
        0, [&] { return TaskManager::instance().attach_task(task_dir, pg_version); });
}

// The status is the return value itself, so an exception also has to be expressed as a status
// number. The progress call keeps its code apart from the data it fills in.
int32_t zediz_task_get_status(int64_t task_id) {
    return run_in_frame<std::int32_t>(6,
                                      [&] { return TaskManager::instance().get_status(task_id); });
}

int32_t zediz_task_get_progress(int64_t task_id, TaskProgress* out) {
    return run_in_frame<std::int32_t>(
        99, [&] { return TaskManager::instance().get_progress(task_id, out); });
}

// Exports return to their caller only at their end, so a cancel meant for a running one cannot
// wait for that call to return.
int32_t zediz_task_cancel(int64_t task_id) {
    return run_in_frame<std::int32_t>(99,
                                      [&] { return TaskManager::instance().cancel_task(task_id); });
}

void zediz_task_release(int64_t task_id) {
    run_in_frame_void([&] { TaskManager::instance().release_task(task_id); });
}

}  // extern "C"

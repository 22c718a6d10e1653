#pragma once
// The scan task: zediz_scan_task_create_v2's worker and the checks of its stored reports.
//
// Worker steps (run_scan_v2, on the task's worker thread, inside the worker guard):
//  1. state RUNNING; progress SCAN 0.0 "sector scan".
//  2. S1 over the sources (SCAN 0 to 55); cancel -> CANCELLED 3 "scan cancelled", not ok ->
//     FAILED 2 (the stage's text, else "scan inventory failed").
//  3. the task identity (major 16) and the S1 generation's version stamp -> else FAILED 15,
//     or 16 for "legacy_task_version_missing".
//  4. S2a (SCAN 55 to 75) and S2b (SCAN 75 to 100), each ending as S1 does on a cancel or a
//     failure ("scan evidence failed", "recovery page organization failed").
//  5. metadata "scan_active_generation"; the rescue tables are listed; with a bound table
//     AWAITING_SELECTION and CATALOG 100.0 "WAL pages matched; tables ready", else SCAN_READY
//     and SCAN 100.0 "scan ready; table structure required".
//  An exception ends FAILED 99 with its text ("scan v2 failed" without one). No progress is
//  reported on a cancel or a failure.

#include <memory>
#include <string_view>
#include <vector>

#include "sources/sector_stream.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace zediz::internal {

class TaskManager;

void run_scan_v2(TaskManager& manager, const std::shared_ptr<TaskState>& task,
                 std::vector<ScanSourceSpec> specs, ::ProgressCallback callback, void* user_data);

// The checks the scan report makes of the stored stage reports before splicing them. Each
// member must stand whole (json_member_is): "schema_version":20 is not "schema_version":2.
// S2a: an object of at least 20 bytes with "mode":"scan_v2_s2a" and "state":"complete".
bool scan_s2a_report_is_complete(std::string_view report);
// S2b: an object with "schema_version":2, "pg_major":16, "mode":"rescue_first",
// "catalog_built":false and "recovery_run":false.
bool scan_s2b_report_is_valid(std::string_view report);

}  // namespace zediz::internal

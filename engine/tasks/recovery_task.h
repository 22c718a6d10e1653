#pragma once
// The recovery task: the admission of zediz_task_create and its worker.
//
// Worker steps (run_scan_and_catalog, on the task's worker thread):
//  1. state RUNNING; progress SCAN 0.0 "".
//  2. kind 0: sector-scan inventory of the paths; cancel -> CANCELLED 3, not ok -> FAILED 2,
//     else SCAN_READY and SCAN 100.0 "scan ready".
//  3. other kinds: ingest (data directory, else base/ fragments); the cancel flag is read
//     before the page count (CANCELLED 3), a failed ingest -> FAILED 99 "ingest failed: " and
//     its own text, no page (or nothing to ingest at all) -> FAILED 4.
//  4. CATALOG 0.0 "building catalog"; rebuild the catalog (no cancel inside); false -> FAILED 99.
//  5. hydrate the task state; no displayable database -> FAILED 5; else CATALOG 100.0
//     "catalog ready" ("catalog ready (incomplete)" when the coverage report has gaps), then
//     AWAITING_SELECTION.
//  An exception anywhere ends FAILED 99 with its text ("scan failed" without one).
// No progress is reported on a cancel or a failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tasks/progress_adapters.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"
#include "workstore/work_store.h"

namespace zediz::internal {

void run_scan_and_catalog(const std::shared_ptr<TaskState>& task,
                          const std::vector<std::string>& paths, ::ProgressCallback callback,
                          void* user_data);

// The result of the sector-scan inventory of a list of paths.
struct PathInventoryResult {
    bool ok = false;
    bool cancelled = false;
    std::string error;
};

// The stage-1 sector-scan inventory over the paths (kind 0): `run_scan_stage_s1_on_paths`,
// its ok, cancelled and error token passed on.
PathInventoryResult run_path_inventory(WorkStore& store, const std::vector<std::string>& paths,
                                       const ProgressAdapter& progress,
                                       const std::function<bool()>& cancel);

// Rebuilds the catalog from the task's proven pages and publishes it in task.db
// (build_catalog_from_scan, its reports passed on through `progress`); false when it cannot
// be built.
bool rebuild_task_catalog(WorkStore& store, std::int32_t pg_major, const ProgressAdapter& progress);

// Loads the rebuilt catalog, filtered for display, and its table map into the task state
// (swapped in under the data lock); answers the number of databases kept. Nothing happens
// without a work store.
std::size_t hydrate_catalog(TaskState& task);

}  // namespace zediz::internal

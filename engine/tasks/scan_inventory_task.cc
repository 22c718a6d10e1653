// The sector-scan inventory of a kind-0 task: stage S1 over the task's paths. Kept apart from
// the recovery pipeline's file, whose ingest headers name another progress callback type.

#include "scan/s1_stage.h"
#include "tasks/recovery_task.h"

namespace zediz::internal {

PathInventoryResult run_path_inventory(WorkStore& store, const std::vector<std::string>& paths,
                                       const ProgressAdapter& progress,
                                       const std::function<bool()>& cancel) {
    const S1ScanResult scan = run_scan_stage_s1_on_paths(
        store, paths, [&progress](double p, const char* text) { progress(p, text); }, cancel);
    PathInventoryResult result;
    result.ok = scan.ok;
    result.cancelled = scan.cancelled;
    result.error = scan.error;
    return result;
}

}  // namespace zediz::internal

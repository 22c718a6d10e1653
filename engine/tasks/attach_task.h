#pragma once
// Attaching a stored task: the admission of zediz_task_attach (TaskManager::attach_task, on
// the caller's thread) and its worker, which re-validates what the task stored and rebuilds
// the task state's tables and previews.
//
// Admission: the folder is made absolute; its task.db must be a regular file (a link is
// refused as missing); the id is the decimal number at the start of the folder's name. A
// registered id, or one whose attach is being admitted on another thread (the in-flight
// attach set), is answered at once without opening anything. Otherwise the task.db is
// opened, its PostgreSQL identity checked, the task registered RUNNING with the slot ATTACH
// and the worker started. A failed admission registers nothing.
//
// Worker (run_attach_finish), by the stored "task_mode":
//  - pair: the pair state is restored from its sealed files;
//  - scan: S1 inventory, S2a evidence and the S2b rescue generation are re-checked, the
//    rescue tables listed, and the sealed descriptors and preview cache restored;
//  - recovery (any other mode): the page index re-bound when it is not trusted, the catalog
//    hydrated, the sealed preview cache restored; a cache that fails verification is rebuilt
//    from the sources, table by table, from the stored selection report, every preview file
//    written again before the new generation is sealed.
// The worker runs inside the worker guard: an exception ends the task FAILED with 99 and its
// text. The last progress is stored before the end state, so a poller that sees the end
// state reads the final progress.

#include <memory>

#include "tasks/task_manager.h"
#include "tasks/task_state.h"

namespace zediz::internal {

void run_attach_finish(TaskManager& manager, const std::shared_ptr<TaskState>& task);

}  // namespace zediz::internal

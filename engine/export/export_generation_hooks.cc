/*
 * Records the outcome of checking an export generation in the work store: failure answers false
 * whatever the store replies, while completion passes on the store's own answer.
 */
#include "export/export_generation_hooks.h"

#include "workstore/work_store.h"

namespace zediz::internal {

bool fail_export_generation_once(bool leave_state, WorkStore& store, const std::string& generation,
                                 const std::string& reason) {
    if (!leave_state) store.set_export_generation_state(generation, "failed", reason);
    return false;
}

bool complete_export_generation(WorkStore& store, const std::string& generation) {
    return store.set_export_generation_state(generation, "completed", "");
}

}  // namespace zediz::internal

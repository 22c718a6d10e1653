#pragma once
// The two outcomes of verifying a published export generation, recorded in the export
// journal of the task's work store.

#include <string>

namespace zediz::internal {

class WorkStore;

// Failure hook: moves the generation to "failed" with `reason` as its token unless
// `leave_state` is set (an exporter checking its own fresh publication leaves 'publishing'
// for the next open to decide). The state change's own outcome is not examined. Always false,
// which the verification returns as its result.
bool fail_export_generation_once(bool leave_state, WorkStore& store, const std::string& generation,
                                 const std::string& reason);

// Success hook: moves the generation from 'publishing' to "completed" with an empty token;
// answers whether that change happened.
bool complete_export_generation(WorkStore& store, const std::string& generation);

}  // namespace zediz::internal

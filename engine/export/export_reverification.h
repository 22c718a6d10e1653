#pragma once
// The hook through which the work store has an export generation left in 'publishing' by an
// earlier run examined again when the store opens.

#include <string>

namespace zediz::internal {

class WorkStore;

enum class ExportReverification {
    // No verification of published generations is available: the generation stays
    // 'publishing' and nothing is changed (it is never claimed 'completed').
    unavailable,
    // The verification ran and moved the generation to 'completed' or 'failed' itself.
    settled,
};

// Examines one 'publishing' generation whose generation name and stored export root are both
// non-empty. The verification owns every state change it makes (through
// WorkStore::set_export_generation_state). Runs on the thread that opens the store.
ExportReverification reverify_publishing_export_generation(WorkStore& store,
                                                           const std::string& generation,
                                                           const std::string& export_root);

}  // namespace zediz::internal

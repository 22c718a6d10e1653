#include "export/export_reverification.h"

#include "export/export_verification.h"

namespace zediz::internal {

// Every 'publishing' generation is settled at open: "completed" for a folder that verifies,
// "failed" with the check's token otherwise.
ExportReverification reverify_publishing_export_generation(WorkStore& store,
                                                           const std::string& generation,
                                                           const std::string& export_root) {
    verify_export_generation(store, export_root, generation, nullptr,
                             /*keep_state_on_failure=*/false);
    return ExportReverification::settled;
}

void install_export_reverification() {
    install_export_generation_reverifier(&reverify_publishing_export_generation);
}

}  // namespace zediz::internal

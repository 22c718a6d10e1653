#include "export/export_reverification.h"

namespace zediz::internal {

// Until the published-folder verification exists, a generation whose folder may have been
// moved into place is left exactly as it is: claiming 'completed' without comparing the folder
// with the journal would trust files nobody checked, and 'failed' would condemn a folder that
// may be sound.
ExportReverification reverify_publishing_export_generation(WorkStore& /*store*/,
                                                           const std::string& /*generation*/,
                                                           const std::string& /*export_root*/) {
    return ExportReverification::unavailable;
}

}  // namespace zediz::internal

namespace zediz::internal {

void install_export_reverification() {
    install_export_generation_reverifier(&reverify_publishing_export_generation);
}

}  // namespace zediz::internal

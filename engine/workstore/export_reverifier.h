#pragma once
// The examination of export generations left in 'publishing' by an earlier run. The work
// store settles them when it opens, but examining a published folder is the export layer's
// work, which lies above the store; so the export layer installs its examiner here
// (install_export_reverification in export/export_reverification.h), once, before any store
// opens. A store asked to open while none is installed refuses to open: an engine that forgot
// the installation fails at its first open instead of silently leaving generations unsettled.
//
// Thread-safety: installing and reading the slot are atomic; install before stores open.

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
// non-empty. It owns every state change it makes (through WorkStore::set_export_generation_state)
// and runs on the thread that opens the store.
using ExportGenerationReverifier = ExportReverification (*)(WorkStore& store,
                                                            const std::string& generation,
                                                            const std::string& export_root);

// Installs (or, with null, removes) the process's examiner and answers the previous one.
ExportGenerationReverifier install_export_generation_reverifier(
    ExportGenerationReverifier examiner);
ExportGenerationReverifier installed_export_generation_reverifier();

}  // namespace zediz::internal

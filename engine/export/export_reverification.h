#pragma once
// The export layer's examination of an export generation left in 'publishing' by an earlier
// run, which the work store runs when it opens (workstore/export_reverifier.h).

#include <string>

#include "workstore/export_reverifier.h"

namespace zediz::internal {

// Examines one 'publishing' generation whose generation name and stored export root are both
// non-empty. The verification owns every state change it makes (through
// WorkStore::set_export_generation_state). Runs on the thread that opens the store.
ExportReverification reverify_publishing_export_generation(WorkStore& store,
                                                           const std::string& generation,
                                                           const std::string& export_root);

// Installs reverify_publishing_export_generation as the work store's examiner. The engine's
// entry points (and every test program) call it before the first store opens.
void install_export_reverification();

}  // namespace zediz::internal

// Process-wide installations that the engine's entry points make before any work store opens,
// made here for every test, benchmark and fuzz program at static initialisation (this object
// is linked whole into each of them, so it cannot be dropped by the linker).

#include "export/export_reverification.h"

namespace {

const bool installed = [] {
    zediz::internal::install_export_reverification();
    return true;
}();

}  // namespace

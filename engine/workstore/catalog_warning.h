#pragma once

namespace zediz::internal {

// Passes a warning to the thread's current logger when one is installed (the logger writes
// only its fixed words); does nothing otherwise.
void warn_catalog_problem();

}  // namespace zediz::internal

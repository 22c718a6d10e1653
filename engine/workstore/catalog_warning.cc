#include "workstore/catalog_warning.h"

namespace zediz::internal {

// The engine logger is not part of this tree yet; until it is, a warning has nowhere to go.
void warn_catalog_problem() {}

}  // namespace zediz::internal

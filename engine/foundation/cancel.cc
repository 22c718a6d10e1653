/*
 * Runs a cancel callback and hands back its answer unchanged.
 */
#include "foundation/cancel.h"

namespace zediz::internal {

bool invoke_cancel(const CancelCallback& cancel) { return cancel(); }

}  // namespace zediz::internal

/*
 * Forwards one progress report to the callback, on the calling thread.
 */
#include "foundation/progress.h"

namespace zediz::internal {

void invoke_progress(const ProgressCallback& progress, double percentage, const char* text) {
    progress(percentage, text);
}

}  // namespace zediz::internal

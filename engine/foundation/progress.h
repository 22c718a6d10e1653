#pragma once
// The progress callback of the scan stages and the catalog rebuild: a percentage (0 to 100)
// and a NUL-terminated text; returns nothing.

#include <functional>

namespace zediz::internal {

using ProgressCallback = std::function<void(double, const char*)>;

// Calls the callback. An empty callback raises std::bad_function_call, so every caller tests
// that a callback is present first. Exceptions of the callback pass to the caller.
void invoke_progress(const ProgressCallback& progress, double percentage, const char* text);

}  // namespace zediz::internal

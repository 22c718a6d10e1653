#pragma once
// The cancel callback of the scan stages: takes nothing and answers true when the task's
// cancel flag is set.

#include <functional>

namespace zediz::internal {

using CancelCallback = std::function<bool()>;

// The callback's answer. An empty callback raises std::bad_function_call, so every caller
// tests that a callback is present first.
bool invoke_cancel(const CancelCallback& cancel);

}  // namespace zediz::internal

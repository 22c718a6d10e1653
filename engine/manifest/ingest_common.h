#pragma once
// Small pieces both ingests share: the generation clock and the cancel latch.

#include <cstdint>

#include "foundation/cancel.h"

namespace zediz::internal {

// Wall-clock time in 100 ns units since 1970, the unit generation names carry.
std::int64_t now_100ns();

// A cancel callback that keeps answering true once the caller's answered true, so a cancel
// seen inside a sub-step (a page count) is seen again by the step that follows it. An empty
// callback stays empty.
CancelCallback latch_cancel(CancelCallback cancel);

// True when the callback is set and asks to stop.
bool cancelled(const CancelCallback& cancel);

}  // namespace zediz::internal

#pragma once
// Named fault-injection points. A step that a test must be able to make fail (a write, a
// rename, a flush, a commit) or hold (a finalisation a test wants to race) asks its point by
// name. Only test builds compile the points in (CMake option VARNHOLT_TEST_HOOKS, set by the
// test trees); in the shipped library every query is a constant "no" that the compiler removes.
//
// In engine code:
//     if (test_hook_fails("durable_file.rename")) { ...fail the step as the OS call would... }
//     test_hook_pause("export.finalize");   // blocks while a test holds the point
// In tests: arm_test_hook_failure(point, skip, times), hold_test_hook / release_test_hook,
// wait_for_test_hook, reset_test_hooks. Every point is listed in docs/ARCHITECTURE.md.
//
// Thread-safety: all calls may run on any thread at once.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zediz::internal {

#if defined(VARNHOLT_TEST_HOOKS) && VARNHOLT_TEST_HOOKS

inline constexpr bool kTestHooksCompiledIn = true;

// True when a test armed `point` and this call is one of the failures it asked for.
bool test_hook_fails(std::string_view point);
// Counts the visit of `point`, then blocks while a test holds it.
void test_hook_pause(std::string_view point);

// The next `skip` visits of `point` pass, the `times` after them fail (times < 0: all).
void arm_test_hook_failure(std::string_view point, std::int64_t skip = 0, std::int64_t times = 1);
void hold_test_hook(std::string_view point);
void release_test_hook(std::string_view point);
// Waits until `point` was visited at least `visits` times; false after `timeout`.
bool wait_for_test_hook(std::string_view point, std::int64_t visits,
                        std::chrono::milliseconds timeout);
// Visits of `point` since the last reset (failing and pausing visits alike).
std::int64_t test_hook_visits(std::string_view point);
// Disarms and releases every point and forgets every count.
void reset_test_hooks();

#else

inline constexpr bool kTestHooksCompiledIn = false;

inline constexpr bool test_hook_fails(std::string_view) { return false; }
inline void test_hook_pause(std::string_view) {}

#endif

}  // namespace zediz::internal

/*
 * Lets tests make named points in the engine fail or block, and wait until they are reached.
 * Engine threads call test_hook_fails or test_hook_pause, while a test arms, holds or releases the
 * same name. One mutex guards all points, and one condition variable wakes both sides.
 */
#include "foundation/test_hooks.h"

#if defined(VARNHOLT_TEST_HOOKS) && VARNHOLT_TEST_HOOKS

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace zediz::internal {

namespace {

struct Point {
    std::int64_t skip = 0;
    std::int64_t failures = 0;  // < 0: every visit after the skipped ones
    bool held = false;
    std::int64_t visits = 0;
};

std::mutex hooks_mutex;
std::condition_variable hooks_changed;

// The transparent comparator lets find take a string_view without building a string.
std::map<std::string, Point, std::less<>>& points() {
    static std::map<std::string, Point, std::less<>> all;
    return all;
}

Point& point_named(std::string_view name) {
    auto& all = points();
    auto it = all.find(name);
    if (it == all.end()) it = all.emplace(std::string(name), Point{}).first;
    return it->second;
}

}  // namespace

// With skip 2 and failures 1, visits one and two pass, the third fails and the fourth passes. A
// negative failures count is not reduced, so failing goes on until re-armed or reset.
bool test_hook_fails(std::string_view name) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    Point& p = point_named(name);
    ++p.visits;
    hooks_changed.notify_all();
    if (p.skip > 0) {
        --p.skip;
        return false;
    }
    if (p.failures == 0) return false;
    if (p.failures > 0) --p.failures;
    return true;
}

void test_hook_pause(std::string_view name) {
    std::unique_lock<std::mutex> lock(hooks_mutex);
    Point& p = point_named(name);
    ++p.visits;
    hooks_changed.notify_all();
    // The point is looked up again at each wake-up, because reset_test_hooks may have erased the
    // one p refers to; the fresh entry is not held, so a reset also frees waiting threads.
    hooks_changed.wait(lock, [&] { return !point_named(name).held; });
}

void arm_test_hook_failure(std::string_view name, std::int64_t skip, std::int64_t times) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    Point& p = point_named(name);
    p.skip = skip;
    p.failures = times;
}

void hold_test_hook(std::string_view name) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    point_named(name).held = true;
}

void release_test_hook(std::string_view name) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    point_named(name).held = false;
    hooks_changed.notify_all();
}

// Counts visits since the last reset, not since this call, so it returns true at once if enough
// have already happened.
bool wait_for_test_hook(std::string_view name, std::int64_t visits,
                        std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(hooks_mutex);
    return hooks_changed.wait_for(lock, timeout,
                                  [&] { return point_named(name).visits >= visits; });
}

std::int64_t test_hook_visits(std::string_view name) {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    return point_named(name).visits;
}

void reset_test_hooks() {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    points().clear();
    hooks_changed.notify_all();
}

}  // namespace zediz::internal

#endif

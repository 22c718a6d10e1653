// The fault-injection points themselves: counted failures and held points.

#include "foundation/test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zediz::internal {
namespace {

using namespace std::chrono_literals;

#if defined(VARNHOLT_TEST_HOOKS) && VARNHOLT_TEST_HOOKS

TEST(TestHooks, ArmedPointFailsExactlyTheAskedVisits) {
    // Armed points live outside the test and stay until cleared, so each test starts and ends with
    // a reset.
    reset_test_hooks();
    // Visits 1 and 2 pass, 3 and 4 fail, 5 and 6 pass again. The visit counter includes those that
    // did not fail, hence 6.
    arm_test_hook_failure("hooks.test.point", /*skip=*/2, /*times=*/2);
    std::vector<bool> seen;
    for (int i = 0; i < 6; ++i) seen.push_back(test_hook_fails("hooks.test.point"));
    EXPECT_EQ(seen, (std::vector<bool>{false, false, true, true, false, false}));
    EXPECT_EQ(test_hook_visits("hooks.test.point"), 6);
    EXPECT_FALSE(test_hook_fails("hooks.test.other"));
    // A count of -1 sets no limit, so the point goes on failing until the reset.
    arm_test_hook_failure("hooks.test.always", 0, -1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(test_hook_fails("hooks.test.always"));
    reset_test_hooks();
    EXPECT_FALSE(test_hook_fails("hooks.test.always"));
}

TEST(TestHooks, HeldPointBlocksUntilReleased) {
    reset_test_hooks();
    // Must come before the thread starts, or the worker could run through the point before it is
    // held.
    hold_test_hook("hooks.test.hold");
    std::atomic<bool> passed{false};
    std::thread worker([&] {
        test_hook_pause("hooks.test.hold");
        passed = true;
    });
    // Waits for the arrival itself, so the check below cannot pass merely because the worker has
    // not started yet.
    ASSERT_TRUE(wait_for_test_hook("hooks.test.hold", 1, 10s));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(passed.load());
    release_test_hook("hooks.test.hold");
    worker.join();
    EXPECT_TRUE(passed.load());
    // The worker came by only once, so waiting for a second visit runs into its timeout.
    EXPECT_FALSE(wait_for_test_hook("hooks.test.hold", 2, 1ms));
    reset_test_hooks();
}

#else

TEST(TestHooks, ShippedFormNeverFails) { EXPECT_FALSE(test_hook_fails("anything")); }

#endif

}  // namespace
}  // namespace zediz::internal

/*
 * Checks that invoke_cancel hands back its callback's answer, running it once per call, and that
 * an empty callback throws std::bad_function_call instead of answering.
 */
#include <gtest/gtest.h>
#include <functional>

#include "foundation/cancel.h"

namespace zediz::internal {
namespace {

TEST(InvokeCancel, AnswersTheCallbackAndRefusesAnEmptyOne) {
    int calls = 0;
    EXPECT_TRUE(invoke_cancel([&] { return ++calls == 1; }));
    EXPECT_FALSE(invoke_cancel([&] { return ++calls == 1; }));
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(invoke_cancel(CancelCallback{}), std::bad_function_call);
}

}  // namespace
}  // namespace zediz::internal

// The exact walker on hand-made tuples, for what real catalog tuples never show: a t_hoff that
// is not a multiple of 8 (alignment is the tuple's own), and each way a walk must fail.

#include <gtest/gtest.h>

#include <cstring>

#include "pgformat/tuple_walk_exact.h"

namespace zediz::internal {
namespace {

std::vector<std::uint8_t> tuple_with(std::uint8_t t_hoff, std::size_t length) {
    std::vector<std::uint8_t> t(length, 0);
    t[22] = t_hoff;
    return t;
}

TEST(ExactTupleWalk, AlignsRelativeToTheTupleStart) {
    auto t = tuple_with(26, 36);
    const std::int32_t v = -7;
    std::memcpy(&t[28], &v, 4);  // int4 at 28: t_hoff 26 rounded up to 4 from the tuple start
    t[32] = 1;                   // bool
    const auto walked =
        walk_tuple_attributes_exact(t.data(), t.size(), {"a", "b"}, {"int4", "bool"});
    ASSERT_TRUE(walked);
    EXPECT_EQ(*(*walked)[0].value, "-7");
    EXPECT_EQ(*(*walked)[1].value, "true");
}

TEST(ExactTupleWalk, NamesAndFailures) {
    auto named = [](const std::string& bytes) {
        auto t = tuple_with(24, 24 + 64);
        std::memcpy(&t[24], bytes.data(), bytes.size());
        return walk_tuple_attributes_exact(t.data(), t.size(), {"n"}, {"name"});
    };
    ASSERT_TRUE(named(std::string(63, 'x')));
    EXPECT_EQ(*(*named("a b"))[0].value, "a b");
    EXPECT_FALSE(named(""));
    EXPECT_FALSE(named(std::string(64, 'x')));
    EXPECT_FALSE(named(std::string("ab\0c", 4)));
    EXPECT_FALSE(named("\xC0\x80"));

    auto t = tuple_with(24, 30);
    EXPECT_FALSE(walk_tuple_attributes_exact(nullptr, 30, {}, {}));
    EXPECT_FALSE(walk_tuple_attributes_exact(t.data(), 22, {}, {}));
    EXPECT_FALSE(walk_tuple_attributes_exact(t.data(), t.size(), {"a"}, {}));
    ASSERT_TRUE(walk_tuple_attributes_exact(t.data(), t.size(), {}, {}));
    EXPECT_TRUE(walk_tuple_attributes_exact(t.data(), t.size(), {}, {})->empty());
    EXPECT_FALSE(walk_tuple_attributes_exact(t.data(), t.size(), {"a", "b"}, {"int4", "int4"}))
        << "the second int4 ends past the tuple";
    EXPECT_FALSE(walk_tuple_attributes_exact(t.data(), t.size(), {"n"}, {"name"}));
    t[22] = 31;
    EXPECT_FALSE(walk_tuple_attributes_exact(t.data(), t.size(), {}, {})) << "t_hoff past the end";
    t[22] = 24;
    t[24] = 2;
    EXPECT_FALSE(walk_tuple_attributes_exact(t.data(), t.size(), {"b"}, {"bool"}));
}

}  // namespace
}  // namespace zediz::internal

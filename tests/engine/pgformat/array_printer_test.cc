// Arrays in the forms the datum oracle does not reach: bodies cut short and bodies that are
// not arrays at all, which fail instead of printing part of an array or an empty one.

#include "pgformat/datum_printers_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put(Bytes& b, std::int32_t v) {
    const std::size_t at = b.size();
    b.resize(at + 4);
    std::memcpy(b.data() + at, &v, 4);
}

// One-dimensional int4 array body without nulls: data at MAXALIGN(24) = 24 from the varlena
// start, i.e. 20 in the body.
Bytes int4_body(std::int32_t declared, const std::vector<std::int32_t>& values) {
    Bytes b;
    put(b, 1);
    put(b, 0);
    put(b, 23);
    put(b, declared);
    put(b, 1);
    for (std::int32_t v : values) put(b, v);
    return b;
}

std::string print(const Bytes& b) {
    return int4_array_text(b.data(), b.size()).value_or("<failed>");
}

TEST(ArrayText, OneDimension) {
    EXPECT_EQ(print(int4_body(3, {1, -2, 3})), "{1,-2,3}");
    // An array cut short is never printed in part.
    const Bytes cut = int4_body(3, {1, 2});
    EXPECT_FALSE(int4_array_text(cut.data(), cut.size()));
}

TEST(ArrayText, EmptyArrayHasNoDimensions) {
    Bytes zero;
    put(zero, 0);
    put(zero, 0);
    put(zero, 23);
    EXPECT_EQ(print(zero), "{}");
}

TEST(ArrayText, NotAnArrayFails) {
    Bytes seven = int4_body(3, {1, 2, 3});
    seven[0] = 7;  // seven dimensions
    EXPECT_FALSE(int4_array_text(seven.data(), seven.size()));
    EXPECT_FALSE(int4_array_text(nullptr, 0));
    const Bytes negative = int4_body(-1, {});
    EXPECT_FALSE(int4_array_text(negative.data(), negative.size()));
    const Bytes none = int4_body(0, {});
    EXPECT_FALSE(int4_array_text(none.data(), none.size()));
    Bytes other_type = int4_body(1, {5});
    other_type[8] = 25;  // a text[] body read as int4[]
    EXPECT_FALSE(int4_array_text(other_type.data(), other_type.size()));
    Bytes header_cut = int4_body(1, {5});
    header_cut.resize(14);  // the dimensions do not fit
    EXPECT_FALSE(int4_array_text(header_cut.data(), header_cut.size()));
}

TEST(ArrayText, TextElementsAreQuotedAsTheServerQuotes) {
    // text[] {"a,b", "back\\slash", "", NULL-word}: 4-byte element headers, int-aligned.
    Bytes b;
    put(b, 1);
    put(b, 0);
    put(b, 25);
    put(b, 4);
    put(b, 1);
    for (const std::string s : {"a,b", "back\\slash", "", "NULL"}) {
        put(b, static_cast<std::int32_t>((s.size() + 4) << 2));
        b.insert(b.end(), s.begin(), s.end());
        while ((b.size() + 4) % 4) b.push_back(0);
    }
    EXPECT_EQ(text_array_text(b.data(), b.size()).value_or("<failed>"),
              "{\"a,b\",\"back\\\\slash\",\"\",\"NULL\"}");
    // An element whose header runs past the body, and an element stored as an external
    // pointer (never inside an array), fail the array.
    Bytes cut = b;
    cut.resize(cut.size() - 2);
    EXPECT_FALSE(text_array_text(cut.data(), cut.size()));
    Bytes pointer = b;
    pointer[20] = 0x01;
    pointer[21] = 18;
    EXPECT_FALSE(text_array_text(pointer.data(), pointer.size()));
}

}  // namespace
}  // namespace zediz::internal

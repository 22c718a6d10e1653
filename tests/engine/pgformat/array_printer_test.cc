// Arrays in the forms the datum oracle does not reach: bodies cut short and bodies that are
// not arrays at all.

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

TEST(ArrayText, OneDimension) {
    const Bytes b = int4_body(3, {1, -2, 3});
    EXPECT_EQ(int4_array_text(b.data(), b.size()), "{1,-2,3}");
    const Bytes cut = int4_body(3, {1, 2});
    EXPECT_EQ(int4_array_text(cut.data(), cut.size()), "{1,2}");
}

TEST(ArrayText, NotAnArray) {
    Bytes b = int4_body(3, {1, 2, 3});
    b[0] = 7;  // seven dimensions
    EXPECT_EQ(int4_array_text(b.data(), b.size()), "{}");
    Bytes zero;
    put(zero, 0);
    put(zero, 0);
    put(zero, 23);
    EXPECT_EQ(int4_array_text(zero.data(), zero.size()), "{}");
    EXPECT_EQ(int4_array_text(nullptr, 0), "{}");
    Bytes negative = int4_body(-1, {});
    EXPECT_EQ(int4_array_text(negative.data(), negative.size()), "{}");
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
    EXPECT_EQ(text_array_text(b.data(), b.size()), "{\"a,b\",\"back\\\\slash\",\"\",\"NULL\"}");
}

}  // namespace
}  // namespace zediz::internal

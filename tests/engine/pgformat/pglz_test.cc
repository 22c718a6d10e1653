// pglz streams: hand-built streams for the rules a real server's compressor never breaks
// (the real server's streams are decoded by the datum oracle test).

#include "pgformat/pglz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes decode(const Bytes& stream, std::int32_t raw_size) {
    return pglz_decompress_exact(stream.data(), static_cast<std::int32_t>(stream.size()), raw_size);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct PglzCase {
    const char* name;
    Bytes stream;
    std::int32_t raw_size;
    Bytes expected;  // empty: must fail
};

class PglzStreams : public ::testing::TestWithParam<PglzCase> {};

TEST_P(PglzStreams, DecodesExactlyOrFails) {
    const PglzCase& c = GetParam();
    EXPECT_EQ(decode(c.stream, c.raw_size), c.expected);
}

// Control byte 0x04: items 0,1 literals 'a','b', item 2 a back-reference.
INSTANTIATE_TEST_SUITE_P(
    Rules, PglzStreams,
    ::testing::Values(
        PglzCase{"literals_only", {0x00, 'a', 'b', 'c'}, 3, text("abc")},
        // Output full after three items of an eight-item control byte, no input left.
        PglzCase{"control_byte_with_unused_items", {0x04, 'a', 'b', 0x01, 0x02}, 6, text("ababab")},
        PglzCase{"byte_after_full_output", {0x04, 'a', 'b', 0x01, 0x02, 'x'}, 6, {}},
        PglzCase{"offset_one_repeats_last_byte", {0x02, 'z', 0x00, 0x01}, 4, text("zzzz")},
        PglzCase{"offset_zero", {0x02, 'z', 0x00, 0x00}, 4, {}},
        PglzCase{"offset_before_start", {0x02, 'z', 0x00, 0x02}, 4, {}},
        PglzCase{"reference_past_output", {0x02, 'z', 0x01, 0x01}, 4, {}},
        // Long form: 0x0F + extra byte 0 = 18 bytes after one literal: 19 in all.
        PglzCase{"long_reference_exact", {0x02, 'q', 0x0F, 0x01, 0x00}, 19, Bytes(19, 'q')},
        PglzCase{"long_reference_one_past_end", {0x02, 'q', 0x0F, 0x01, 0x00}, 18, {}},
        PglzCase{"long_reference_missing_length_byte", {0x02, 'q', 0x0F, 0x01}, 19, {}},
        PglzCase{"reference_missing_second_byte", {0x02, 'q', 0x00}, 4, {}},
        PglzCase{"output_short_of_raw_size", {0x00, 'a', 'b'}, 3, {}},
        PglzCase{"control_byte_last", {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}, 9, {}},
        PglzCase{"raw_size_zero", {0x00, 'a'}, 0, {}},
        PglzCase{"raw_size_too_large", {0x00, 'a'}, 0x40000000, {}},
        // Three bytes cannot expand to more than 273: refused before any allocation.
        PglzCase{"raw_size_beyond_expansion_bound", {0x00, 'a', 'b'}, 274, {}}),
    [](const ::testing::TestParamInfo<PglzCase>& info) { return std::string(info.param.name); });

TEST(PglzStreams, NullOrEmptyInputFails) {
    EXPECT_TRUE(pglz_decompress_exact(nullptr, 4, 4).empty());
    const std::uint8_t b = 0;
    EXPECT_TRUE(pglz_decompress_exact(&b, 0, 4).empty());
}

TEST(PglzStreams, LongestReferencesReachTheExpansionBound) {
    // One literal, then long references of 273 bytes each at offset 1: 1 + 8 control-governed
    // items per control byte. The stream is the densest pglz can be, and it still decodes.
    Bytes stream = {0xFE, 'r'};
    std::int32_t raw = 1;
    for (int i = 0; i < 7; ++i) {
        stream.insert(stream.end(), {0x0F, 0x01, 0xFF});
        raw += 273;
    }
    const Bytes out = decode(stream, raw);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(raw));
    EXPECT_EQ(out, Bytes(static_cast<std::size_t>(raw), 'r'));
    EXPECT_LE(raw, kPglzMaxExpansion * static_cast<std::int64_t>(stream.size()));
}

}  // namespace
}  // namespace zediz::internal

// LZ4 blocks: streams made by liblz4 (the reference implementation) must decode to their
// input; hand-built blocks show the rules liblz4 never breaks.

#include "pgformat/lz4.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/lz4_reference.h"

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;
using zediz::testing::Lz4Reference;

Bytes decode(const Bytes& block, std::int32_t raw_size) {
    return lz4_decompress_exact(block.data(), static_cast<std::int32_t>(block.size()), raw_size);
}

Bytes twenty_literals() {
    Bytes b = {0xF0, 0x05};
    for (int i = 0; i < 20; ++i) b.push_back(static_cast<std::uint8_t>('A' + i));
    return b;
}

TEST(Lz4Blocks, LiteralsOnlyNeedExactRawSize) {
    const Bytes block = twenty_literals();
    const Bytes out = decode(block, 20);
    ASSERT_EQ(out.size(), 20u);
    EXPECT_EQ(out, Bytes(block.begin() + 2, block.end()));
    EXPECT_TRUE(decode(block, 21).empty());
    EXPECT_TRUE(decode(block, 19).empty());
}

struct Lz4Case {
    const char* name;
    Bytes block;
    std::int32_t raw_size;
    bool ok;
};

class Lz4Rules : public ::testing::TestWithParam<Lz4Case> {};

TEST_P(Lz4Rules, AcceptsOrRefuses) {
    const Lz4Case& c = GetParam();
    EXPECT_EQ(!decode(c.block, c.raw_size).empty(), c.ok);
}

// 4 literals "abcd", match offset 4 length 12 (low nibble 8), then final literals.
Bytes with_final_literals(int final_count) {
    Bytes b = {0x48, 'a', 'b', 'c', 'd', 0x04, 0x00};
    b.push_back(static_cast<std::uint8_t>(final_count << 4));
    for (int i = 0; i < final_count; ++i) b.push_back('z');
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    EndOfBlockAndMatches, Lz4Rules,
    ::testing::Values(
        Lz4Case{"match_then_five_literals", with_final_literals(5), 4 + 12 + 5, true},
        Lz4Case{"match_then_four_literals", with_final_literals(4), 4 + 12 + 4, false},
        Lz4Case{"match_offset_zero", {0x48, 'a', 'b', 'c', 'd', 0x00, 0x00, 0x50, 'z', 'z', 'z', 'z', 'z'}, 21, false},
        Lz4Case{"match_offset_before_start", {0x48, 'a', 'b', 'c', 'd', 0x05, 0x00, 0x50, 'z', 'z', 'z', 'z', 'z'}, 21, false},
        // Last match starts 11 bytes before the end: 4 + 6 + ... end rule of 12 bytes.
        Lz4Case{"last_match_too_close_to_end", {0x42, 'a', 'b', 'c', 'd', 0x04, 0x00, 0x50, 'z', 'z', 'z', 'z', 'z'}, 15, false},
        Lz4Case{"block_ending_with_match", {0x48, 'a', 'b', 'c', 'd', 0x04, 0x00}, 16, false},
        Lz4Case{"offset_truncated", {0x48, 'a', 'b', 'c', 'd', 0x04}, 16, false},
        Lz4Case{"literal_extension_missing", {0xF0}, 15, false},
        Lz4Case{"literals_past_input", {0x50, 'a', 'b'}, 5, false},
        Lz4Case{"raw_size_zero", {0x10, 'a'}, 0, false},
        Lz4Case{"raw_size_too_large", {0x10, 'a'}, 0x40000000, false},
        Lz4Case{"raw_size_beyond_expansion_bound", {0x10, 'a'}, 256, false}),
    [](const ::testing::TestParamInfo<Lz4Case>& info) { return std::string(info.param.name); });

Bytes sample(const std::string& kind, std::size_t size) {
    Bytes b(size);
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < size; ++i) {
        if (kind == "random") b[i] = static_cast<std::uint8_t>(rng());
        else if (kind == "zeros") b[i] = 0;
        else if (kind == "text") b[i] = static_cast<std::uint8_t>("the quick brown fox "[(i * 7 + i / 13) % 20]);
        else b[i] = static_cast<std::uint8_t>(i % 251);
    }
    return b;
}

class Lz4ReferenceStreams
    : public ::testing::TestWithParam<std::tuple<std::string, std::size_t>> {};

TEST_P(Lz4ReferenceStreams, DecodeToTheirInputAndNothingElse) {
    const Lz4Reference& lz4 = Lz4Reference::instance();
    if (!lz4.available()) GTEST_SKIP() << "liblz4 not installed";
    const auto& [kind, size] = GetParam();
    const Bytes input = sample(kind, size);
    const Bytes block = lz4.compress(input);
    ASSERT_FALSE(block.empty());
    const std::int32_t raw = static_cast<std::int32_t>(size);
    EXPECT_EQ(decode(block, raw), input);
    EXPECT_TRUE(decode(block, raw + 1).empty());
    EXPECT_TRUE(decode(block, raw - 1).empty());
    Bytes truncated(block.begin(), block.end() - 1);
    EXPECT_TRUE(decode(truncated, raw).empty());
    Bytes extended = block;
    extended.push_back(0);
    EXPECT_TRUE(decode(extended, raw).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Liblz4, Lz4ReferenceStreams,
    ::testing::Combine(::testing::Values("random", "zeros", "text", "cycle"),
                       ::testing::Values(std::size_t{1}, std::size_t{13}, std::size_t{2000},
                                         std::size_t{70000}, std::size_t{1 << 20})));

// Appends an LZ4 length: the nibble value is already in the token; the rest as extension bytes.
void append_length_extension(Bytes& b, std::size_t rest) {
    while (rest >= 255) {
        b.push_back(255);
        rest -= 255;
    }
    b.push_back(static_cast<std::uint8_t>(rest));
}

// One sequence of `literals` distinct bytes and a match of `length` bytes at `offset`, then a
// final run of `tail` literals; the expected output built byte by byte.
std::pair<Bytes, Bytes> overlap_block(std::size_t literals, std::size_t offset, std::size_t length,
                                      std::size_t tail) {
    Bytes block;
    Bytes expected;
    const std::size_t lit_nibble = literals < 15 ? literals : 15;
    const std::size_t match_nibble = length - 4 < 15 ? length - 4 : 15;
    block.push_back(static_cast<std::uint8_t>(lit_nibble << 4 | match_nibble));
    if (lit_nibble == 15) append_length_extension(block, literals - 15);
    for (std::size_t i = 0; i < literals; ++i) {
        block.push_back(static_cast<std::uint8_t>(i * 37 + 1));
        expected.push_back(block.back());
    }
    block.push_back(static_cast<std::uint8_t>(offset & 0xFF));
    block.push_back(static_cast<std::uint8_t>(offset >> 8));
    if (match_nibble == 15) append_length_extension(block, length - 4 - 15);
    for (std::size_t i = 0; i < length; ++i) expected.push_back(expected[expected.size() - offset]);
    const std::size_t tail_nibble = tail < 15 ? tail : 15;
    block.push_back(static_cast<std::uint8_t>(tail_nibble << 4));
    if (tail_nibble == 15) append_length_extension(block, tail - 15);
    for (std::size_t i = 0; i < tail; ++i) {
        block.push_back(static_cast<std::uint8_t>(200 + i % 50));
        expected.push_back(block.back());
    }
    return {block, expected};
}

TEST(Lz4Blocks, OverlappingMatchesRepeatTheirBytesAtEveryOffsetAndDistanceFromTheEnd) {
    // Short offsets overlap their own output; the decoder copies them in wide pieces only when
    // the output has room past the match, and exactly near the end. Each offset, length and
    // tail (near or far from the end of the output) is checked against a byte-by-byte copy and
    // against liblz4.
    const Lz4Reference& lz4 = Lz4Reference::instance();
    for (std::size_t offset = 1; offset <= 40; ++offset) {
        for (std::size_t length : {4, 5, 7, 8, 9, 15, 16, 17, 18, 19, 31, 32, 33, 64, 300}) {
            for (std::size_t tail : {8, 12, 16, 17, 40, 100}) {
                for (std::size_t literals : {offset, offset + 3, offset + 20}) {
                    const auto [block, expected] = overlap_block(literals, offset, length, tail);
                    const std::int32_t raw = static_cast<std::int32_t>(expected.size());
                    ASSERT_EQ(decode(block, raw), expected)
                        << "offset " << offset << " length " << length << " tail " << tail
                        << " literals " << literals;
                    if (lz4.available()) {
                        Bytes reference(expected.size());
                        ASSERT_EQ(lz4.decompress_safe(block.data(), static_cast<int>(block.size()),
                                                      reference.data(), raw),
                                  raw);
                        ASSERT_EQ(reference, expected);
                    }
                }
            }
        }
    }
}

TEST(Lz4ReferenceStreams, CorruptedBlocksNeverDecodeWhereLiblz4Refuses) {
    // Flip each byte of a real block: wherever liblz4 itself refuses the block, so must we;
    // where we accept, liblz4 must produce the same bytes.
    const Lz4Reference& lz4 = Lz4Reference::instance();
    if (!lz4.available()) GTEST_SKIP() << "liblz4 not installed";
    const Bytes input = sample("text", 3000);
    const Bytes block = lz4.compress(input);
    for (std::size_t i = 0; i < block.size(); ++i) {
        Bytes damaged = block;
        damaged[i] ^= 0x5A;
        Bytes reference(input.size());
        const int n = lz4.decompress_safe(damaged.data(), static_cast<int>(damaged.size()),
                                          reference.data(), static_cast<int>(reference.size()));
        const Bytes ours = decode(damaged, static_cast<std::int32_t>(input.size()));
        if (n != static_cast<int>(input.size())) {
            EXPECT_TRUE(ours.empty()) << "byte " << i;
        } else if (!ours.empty()) {
            EXPECT_EQ(ours, reference) << "byte " << i;
        }
    }
}

}  // namespace
}  // namespace zediz::internal

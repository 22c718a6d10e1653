// Text values: UTF-8 kept byte for byte, code page 936 converted strictly, with the system's
// iconv command as the oracle for the conversion.

#include "pgformat/text_datum.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace zediz::internal {
namespace {

std::string convert(const std::string& bytes) {
    return text_bytes_to_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                              static_cast<std::int32_t>(bytes.size()));
}

struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

class TextBytes : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextBytes, BecomeUtf8) { EXPECT_EQ(convert(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Forms, TextBytes,
    ::testing::Values(
        TextCase{"trailing_nuls_dropped", std::string("abc\0\0", 5), "abc"},
        TextCase{"only_nuls", std::string(4, '\0'), ""},
        TextCase{"gbk_converted", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
        TextCase{"utf8_kept_even_if_gbk", "\xE4\xBD\xA0", "\xE4\xBD\xA0"},
        // Two bytes of a three-byte UTF-8 sequence: not UTF-8; as GBK, E4 BD is one character.
        TextCase{"cut_utf8_goes_to_gbk", "a\xE4\xBD", "a\xE6\xB5\xA3"},
        TextCase{"inner_nul_kept_in_utf8", std::string("a\0b", 3), std::string("a\0b", 3)},
        // 0xFF is neither UTF-8 nor code page 936: the NUL is removed, the rest kept as is.
        TextCase{"neither_loses_inner_nul", std::string("a\0\xFF", 3), "a\xFF"},
        // A stored U+FFFD is UTF-8 like any other character.
        TextCase{"replacement_character_kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        TextCase{"replacement_character_inside_text_kept", "ok \xEF\xBF\xBD!", "ok \xEF\xBF\xBD!"},
        TextCase{"empty", "", ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(Gbk, StrictConversionRefusesInvalidAndIncompleteSequences) {
    const std::uint8_t lone_lead[] = {'a', 0x81};
    EXPECT_EQ(gbk_to_utf8(lone_lead, 2), "");
    const std::uint8_t bad_trail[] = {0x81, 0x7F};
    EXPECT_EQ(gbk_to_utf8(bad_trail, 2), "");
    EXPECT_EQ(gbk_to_utf8(lone_lead, 0), "");
}

// U+FFFD in a converted text could only stand for bytes the conversion could not read, so
// none may appear: every input of one or two bytes that is not UTF-8 gives a text without it.
TEST(TextBytes, NoShortNonUtf8InputBecomesTheReplacementCharacter) {
    std::size_t converted = 0;
    for (int length = 1; length <= 2; ++length) {
        for (int value = 0; value < (1 << (8 * length)); ++value) {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF),
                                           static_cast<std::uint8_t>(value >> 8)};
            if (looks_like_utf8(bytes, static_cast<std::size_t>(length))) continue;
            const std::string text = text_bytes_to_utf8(bytes, length);
            ASSERT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos) << std::hex << value;
            if (!gbk_to_utf8(bytes, length).empty()) ++converted;
        }
    }
    EXPECT_GT(converted, 20000u) << "the probe reached the code page 936 conversion";
}

TEST(Gbk, MatchesIconvCommandOnEveryTwoByteCharacterOfARow) {
    // Every trail byte of lead byte 0xB0 (common Hanzi) and 0xA1 (symbols): the conversion
    // must equal what the iconv tool produces for the same bytes, and refuse where it refuses.
    zediz::testing::TempDir dir;
    for (int lead : {0xA1, 0xB0, 0xD7, 0xFE}) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            const std::string bytes = {static_cast<char>(lead), static_cast<char>(trail)};
            const auto file = dir / "in.bin";
            zediz::testing::write_file(file, bytes);
            const auto oracle = zediz::testing::run_command(
                "iconv -f GBK -t UTF-8 " + zediz::testing::shell_quote(file.string()) +
                " 2>/dev/null");
            const std::string ours = gbk_to_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), 2);
            if (oracle.exit_code == 0) {
                EXPECT_EQ(ours, oracle.output) << std::hex << lead << " " << trail;
            } else {
                EXPECT_EQ(ours, "") << std::hex << lead << " " << trail;
            }
        }
    }
}

}  // namespace
}  // namespace zediz::internal

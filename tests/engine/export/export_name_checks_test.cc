/*
 * Checks the predicate for exactly four upper-case hex digits, running a table of inputs as one
 * test apiece and adding an input with a NUL inside that the table's C strings cannot carry.
 */
#include "export/export_name_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace zediz::internal {
namespace {

struct HexCase {
    const char* text;
    bool accepted;
};

class FourUpperHexDigits : public ::testing::TestWithParam<HexCase> {};

TEST_P(FourUpperHexDigits, AcceptsOnlyFourUpperCaseHexDigits) {
    EXPECT_EQ(is_four_upper_hex_digits(GetParam().text), GetParam().accepted) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, FourUpperHexDigits,
                         ::testing::Values(HexCase{"0000", true}, HexCase{"00AF", true},
                                           HexCase{"FFFF", true}, HexCase{"9A0B", true},
                                           HexCase{"00af", false}, HexCase{"000", false},
                                           HexCase{"00000", false}, HexCase{"", false},
                                           HexCase{"00AG", false}, HexCase{"00 A", false},
                                           HexCase{"0x0A", false}));

TEST(FourUpperHexDigitsBytes, EmbeddedNulIsRefused) {
    // The explicit length keeps all four bytes; built from the literal alone the string would end
    // at the NUL as "00".
    EXPECT_FALSE(is_four_upper_hex_digits(std::string("00\0A", 4)));
}

}  // namespace
}  // namespace zediz::internal

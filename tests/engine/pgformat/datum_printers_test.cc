// Printers of fixed-width and numeric values. Cases are PostgreSQL 16's own values; the datum
// oracle test checks the same printers against a live server.

#include "pgformat/datum_printers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zediz::internal {
namespace {

// Checks the printers of money, times, dates, floats, numerics and bit strings against literal
// expected texts. The fixed-width printers take raw integers or floats, so each case is one call
// and one comparison. Numerics are stored as bytes: short_numeric and long_numeric build a body
// and print turns it into text or a failure marker. Extreme values go beside plain ones, because
// overflow, sign and rounding errors show there. The tests share no changing state and can run in
// any order.
TEST(MoneyText, CentsWithSignAndTwoDigits) {
    EXPECT_EQ(money_text(12345), "123.45");
    EXPECT_EQ(money_text(5), "0.05");
    EXPECT_EQ(money_text(-150), "-1.50");
    // The whole part of -5 / 100 is 0 and carries no sign, so the minus has to come from the value
    // itself.
    EXPECT_EQ(money_text(-5), "-0.05");
    EXPECT_EQ(money_text(100), "1.00");
    // The smallest int64 has no positive counterpart in its own type, so its magnitude has to be
    // taken without a signed negation.
    EXPECT_EQ(money_text(std::numeric_limits<std::int64_t>::min()), "-92233720368547758.08");
}

TEST(TimeText, SixFractionDigits) {
    EXPECT_EQ(time_text(0), "00:00:00.000000");
    // 45296500000 microseconds are 45296.5 seconds: 12 * 3600 + 34 * 60 + 56, and half a second.
    EXPECT_EQ(time_text(45296500000), "12:34:56.500000");
    // A full day prints as hour 24 and does not wrap to 00:00:00.
    EXPECT_EQ(time_text(86400000000), "24:00:00.000000");
}

constexpr std::int64_t kDayUs = 86400000000LL;

TEST(TimestampText, CalendarInUtcWithEraAndInfinities) {
    EXPECT_EQ(timestamp_text(0, false), "2000-01-01 00:00:00.000000");
    EXPECT_EQ(timestamp_text(0, true), "2000-01-01 00:00:00.000000+00");
    // One microsecond before the epoch belongs to the previous day. Division that rounds toward
    // zero would give day 0 and a negative time of day.
    EXPECT_EQ(timestamp_text(-1, false), "1999-12-31 23:59:59.999999");
    // 0001-01-01 is day -730119; the day before it is 1 BC, December 31st.
    EXPECT_EQ(timestamp_text(-730120 * kDayUs, false), "0001-12-31 00:00:00.000000 BC");
    // The era comes after the zone offset, at the very end of the text.
    EXPECT_EQ(timestamp_text(-730120 * kDayUs, true), "0001-12-31 00:00:00.000000+00 BC");
    // The two extremes of the integer stand for the infinities and get no zone offset, even with
    // the flag set.
    EXPECT_EQ(timestamp_text(std::numeric_limits<std::int64_t>::min(), true), "-infinity");
    EXPECT_EQ(timestamp_text(std::numeric_limits<std::int64_t>::max(), false), "infinity");
}

TEST(DateText, CalendarDatesOutsideAnyWindow) {
    EXPECT_EQ(date_text(0), "2000-01-01");
    // Thirty years of 365 days plus the 7 leap days from 1972 to 1996 give 10957.
    EXPECT_EQ(date_text(-10957), "1970-01-01");
    EXPECT_EQ(date_text(-10958), "1969-12-31");
    // 130 years of 365 days plus 32 leap days give 47482; 2100 is not a leap year.
    EXPECT_EQ(date_text(47482), "2130-01-01");
    EXPECT_EQ(date_text(47483), "2130-01-02");
    EXPECT_EQ(date_text(-730119), "0001-01-01");
    EXPECT_EQ(date_text(-730120), "0001-12-31 BC");
    // 4713-11-24 BC, the first day PostgreSQL accepts (Julian day 0).
    EXPECT_EQ(date_text(-2451545), "4714-11-24 BC");
    EXPECT_EQ(date_text(std::numeric_limits<std::int32_t>::min()), "-infinity");
    EXPECT_EQ(date_text(std::numeric_limits<std::int32_t>::max()), "infinity");
}

TEST(FloatText, ShortestTextThatReadsBackToTheSameBits) {
    EXPECT_EQ(float8_text(0.1), "0.1");
    EXPECT_EQ(float8_text(1234567.89), "1234567.89");
    // The nearest float is 1234567.875, and eight digits are enough to tell it from its
    // neighbours.
    EXPECT_EQ(float4_text(1234567.89f), "1234567.9");
    EXPECT_EQ(float8_text(-0.0), "-0");
    EXPECT_EQ(float8_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(float8_text(std::numeric_limits<double>::infinity()), "Infinity");
    EXPECT_EQ(float4_text(-std::numeric_limits<float>::infinity()), "-Infinity");
    for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                     std::numeric_limits<double>::denorm_min(), 1e20, 3.141592653589793}) {
        const std::string t = float8_text(v);
        // from_chars leaves its target alone on a parse error, so unreadable text leaves 0 here
        // and fails the comparison, as none of the values is zero.
        double back = 0;
        std::from_chars(t.data(), t.data() + t.size(), back);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << t;
    }
    // 16777217 is 2^24 + 1, which a float cannot hold, so the printer receives 16777216.
    for (float v : {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                    0.1f, 16777217.0f}) {
        const std::string t = float4_text(v);
        float back = 0;
        std::from_chars(t.data(), t.data() + t.size(), back);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << t;
    }
}

// Numeric bodies built as PostgreSQL 16 stores them.
std::vector<std::uint8_t> short_numeric(bool negative, int dscale, int weight,
                                        const std::vector<std::uint16_t>& groups) {
    // 0x8000 marks the short form, the scale takes six bits from bit 7 and the weight the low
    // seven in two's complement. Scale 2 with weight -1 gives 0x817F, and the sign bit makes it
    // 0xA17F.
    std::uint16_t h = 0x8000 | static_cast<std::uint16_t>((dscale & 0x3F) << 7) |
                      static_cast<std::uint16_t>(weight & 0x7F);
    if (negative) h |= 0x2000;
    std::vector<std::uint8_t> b(2 + 2 * groups.size());
    std::memcpy(b.data(), &h, 2);
    // An empty vector may return a null data pointer, which memcpy must not receive even for zero
    // bytes.
    if (!groups.empty()) std::memcpy(b.data() + 2, groups.data(), 2 * groups.size());
    return b;
}

std::vector<std::uint8_t> long_numeric(bool negative, int dscale, std::int16_t weight,
                                       const std::vector<std::uint16_t>& groups) {
    // The long form has 14 bits for the scale and a separate 16-bit weight, so it holds scales
    // above 63 and weights such as 300 that do not fit the short header.
    std::uint16_t h = static_cast<std::uint16_t>((negative ? 0x4000 : 0) | (dscale & 0x3FFF));
    std::vector<std::uint8_t> b(4 + 2 * groups.size());
    std::memcpy(b.data(), &h, 2);
    std::memcpy(b.data() + 2, &weight, 2);
    if (!groups.empty()) std::memcpy(b.data() + 4, groups.data(), 2 * groups.size());
    return b;
}

std::string print(const std::vector<std::uint8_t>& b) {
    return numeric_text(b.data(), b.size()).value_or("<failed>");
}

TEST(NumericText, ShortAndLongForms) {
    EXPECT_EQ(print(short_numeric(false, 0, 0, {1005})), "1005");
    // Groups are base-10000 digits and the weight is the power of 10000 of the first one: 10 +
    // 5000 / 10000 is 10.5000, cut to scale 1.
    EXPECT_EQ(print(short_numeric(false, 1, 0, {10, 5000})), "10.5");
    EXPECT_EQ(print(short_numeric(true, 2, -1, {2500})), "-0.25");
    // 1000 * 10000^-2 is 0.00001; the group at power -1 is not stored and has to be printed as
    // zeros.
    EXPECT_EQ(print(short_numeric(false, 5, -2, {1000})), "0.00001");
    EXPECT_EQ(print(long_numeric(false, 0, 1, {12, 3456})), "123456");
    EXPECT_EQ(print(long_numeric(true, 3, 0, {7, 1250})), "-7.125");
}

TEST(NumericText, ZeroKeepsItsDisplayScale) {
    // A stored zero has no digit groups; the server prints its scale (0.00 stays 0.00).
    EXPECT_EQ(print(short_numeric(false, 0, 0, {})), "0");
    EXPECT_EQ(print(short_numeric(false, 2, 0, {})), "0.00");
    EXPECT_EQ(print(long_numeric(false, 70, 0, {})), "0." + std::string(70, '0'));
}

TEST(NumericText, BodiesThatAreNotNumericsFail) {
    const std::uint8_t one_byte = 0x80;
    EXPECT_FALSE(numeric_text(&one_byte, 1));
    EXPECT_FALSE(numeric_text(nullptr, 0));
    std::vector<std::uint8_t> odd = short_numeric(false, 0, 0, {12});
    odd.push_back(0);  // half a digit group
    EXPECT_FALSE(numeric_text(odd.data(), odd.size()));
    // 9999 is the largest base-10000 digit, so 10000 is the first value to be refused.
    const std::vector<std::uint8_t> big_digit = short_numeric(false, 0, 0, {10000});
    EXPECT_FALSE(numeric_text(big_digit.data(), big_digit.size()));
    const std::uint8_t long_header_only[] = {0x00, 0x00, 0x01};  // long form without its weight
    EXPECT_FALSE(numeric_text(long_header_only, 3));
}

TEST(NumericText, SpecialValuesKeepTheirSign) {
    for (auto [header, text] : {std::pair<std::uint16_t, const char*>{0xC000, "NaN"},
                                {0xD000, "Infinity"},
                                {0xF000, "-Infinity"}}) {
        std::uint8_t b[2];
        std::memcpy(b, &header, 2);
        EXPECT_EQ(numeric_text(b, 2).value_or("<failed>"), text);
    }
}

TEST(NumericText, MoreThan256DigitGroups) {
    // 1 followed by 1200 zeros: weight 300, one group; and 300 groups of 9999.
    EXPECT_EQ(print(long_numeric(false, 0, 300, {1})), "1" + std::string(1200, '0'));
    const std::vector<std::uint16_t> nines(300, 9999);
    // Weight 299 puts the last of the 300 groups at power 0, so all 1200 digits are whole. Weight
    // -1 in the next case moves them all behind the point.
    EXPECT_EQ(print(long_numeric(false, 0, 299, nines)), std::string(1200, '9'));
    EXPECT_EQ(print(long_numeric(false, 1200, -1, nines)), "0." + std::string(1200, '9'));
}

TEST(BitStringText, MostSignificantBitFirst) {
    const std::uint8_t b[] = {0xA0, 0xFF};
    EXPECT_EQ(bit_string_text(b, 2, 0, 4), "1010");
    // Twelve bits take all of 0xA0 and the upper half of 0xFF.
    EXPECT_EQ(bit_string_text(b, 2, 0, 12), "101000001111");
    EXPECT_EQ(bit_string_text(b, 2, 1, 0), "");
    EXPECT_EQ(bit_string_text(b, 2, 1, 9), "");  // fewer bytes than bits
}

}  // namespace
}  // namespace zediz::internal

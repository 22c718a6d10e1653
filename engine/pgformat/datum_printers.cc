/*
 * Turns the stored bytes or integers of one value into text, building a local string and keeping
 * no state between calls. Time stamps and dates are split into a day number and a remainder, and
 * the day number goes through civil_from_days before the fixed-width fields are appended. Numeric
 * bodies are checked in full before the first character is written, so a bad body gives nullopt
 * and not half a number. The small append helpers trust their callers to pass values in range.
 */
#include "pgformat/datum_printers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

namespace zediz::internal {

namespace {

// Copied with memcpy because a body may start at an odd address; the value is read in the host's
// byte order.
std::uint16_t load_u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Expects 0 to 99: higher digits are dropped, and a negative value would give characters that are
// not digits.
void append_two(std::string& out, std::int64_t v) {
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// The width is a minimum, so a longer number is written whole: year 12345 with width 4 stays
// 12345.
void append_padded(std::string& out, std::uint64_t v, int width) {
    char buf[24];
    const int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(v));
    out.append(buf, static_cast<std::size_t>(n));
}

// Year (at least four digits), and the " BC" mark when the astronomical year is below 1.
void append_year(std::string& out, std::int64_t year, bool& bc) {
    // There is no year 0 in the text, so astronomical 0 becomes 1 BC and -43 becomes 44 BC. The
    // mark is only reported through bc, because it belongs after the time and zone, which the
    // caller has yet to append.
    bc = year < 1;
    append_padded(out, static_cast<std::uint64_t>(bc ? 1 - year : year), 4);
}

// NaN and the infinities are handled first because to_chars spells them differently. Without a
// format or precision, to_chars picks the shortest digits that read back to the same value, which
// fit easily in the buffer.
template <typename T>
std::string shortest_float(T value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-Infinity" : "Infinity";
    }
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

}  // namespace

// Years are counted from 1 March, which puts the leap day last and lets one formula give the month
// lengths; January and February then belong to the next civil year. Day 0 gives z 730425, era 4,
// doe 146037, yoe 399, doy 306 and mp 10, hence 2000-01-01.
CivilDate civil_from_days(std::int64_t days_since_2000) {
    // Days from 1970-01-01, then the usual era-based computation.
    const std::int64_t z = days_since_2000 + 10957 + 719468;
    // Division truncates toward zero, so negative days are shifted first to round down; this keeps
    // doe within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return CivilDate{year, month, day};
}

// The sign comes from cents and not from the quotient, which is 0 for -99 to -1: -5 prints as
// -0.05.
std::string money_text(std::int64_t cents) {
    const std::int64_t q = cents / 100;
    const std::int64_t c = cents % 100;
    std::string out;
    if (cents < 0) {
        out.push_back('-');
    }
    // Negating as unsigned avoids signed overflow whatever the quotient.
    const std::uint64_t whole = q < 0 ? 0 - static_cast<std::uint64_t>(q) : static_cast<std::uint64_t>(q);
    out += std::to_string(whole);
    out.push_back('.');
    append_two(out, c < 0 ? -c : c);
    return out;
}

// Hours are not wrapped at a day, so 86400000000 prints as 24:00:00.000000.
std::string time_text(std::int64_t microseconds) {
    const std::int64_t s = microseconds / 1000000;
    std::int64_t f = microseconds % 1000000;
    if (f < 0) {
        f = -f;
    }
    std::string out;
    append_padded(out, static_cast<std::uint64_t>(s / 3600 < 0 ? 0 : s / 3600), 2);
    out.push_back(':');
    append_two(out, (s % 3600) / 60 < 0 ? 0 : (s % 3600) / 60);
    out.push_back(':');
    append_two(out, s % 60 < 0 ? 0 : s % 60);
    out.push_back('.');
    append_padded(out, static_cast<std::uint64_t>(f), 6);
    return out;
}

// The two extreme values are markers and must be caught before the day arithmetic. The zone form
// does no conversion; it only adds the mark, ahead of any BC.
std::string timestamp_text(std::int64_t microseconds, bool with_zone) {
    if (microseconds == std::numeric_limits<std::int64_t>::min()) {
        return "-infinity";
    }
    if (microseconds == std::numeric_limits<std::int64_t>::max()) {
        return "infinity";
    }
    constexpr std::int64_t kDay = 86400000000LL;
    std::int64_t days = microseconds / kDay;
    std::int64_t rest = microseconds % kDay;
    // Moves a negative remainder into the previous day, so the time of day is never negative: -1
    // becomes day -1 with 86399999999 left, 1999-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    const CivilDate date = civil_from_days(days);
    std::string out;
    bool bc = false;
    append_year(out, date.year, bc);
    out.push_back('-');
    append_two(out, date.month);
    out.push_back('-');
    append_two(out, date.day);
    out.push_back(' ');
    const std::int64_t seconds = rest / 1000000;
    append_two(out, seconds / 3600);
    out.push_back(':');
    append_two(out, (seconds % 3600) / 60);
    out.push_back(':');
    append_two(out, seconds % 60);
    out.push_back('.');
    append_padded(out, static_cast<std::uint64_t>(rest % 1000000), 6);
    if (with_zone) {
        out += "+00";
    }
    if (bc) {
        out += " BC";
    }
    return out;
}

std::string date_text(std::int32_t days) {
    if (days == std::numeric_limits<std::int32_t>::min()) {
        return "-infinity";
    }
    if (days == std::numeric_limits<std::int32_t>::max()) {
        return "infinity";
    }
    const CivilDate date = civil_from_days(days);
    std::string out;
    bool bc = false;
    append_year(out, date.year, bc);
    out.push_back('-');
    append_two(out, date.month);
    out.push_back('-');
    append_two(out, date.day);
    if (bc) {
        out += " BC";
    }
    return out;
}

std::string float4_text(float value) { return shortest_float(value); }
std::string float8_text(double value) { return shortest_float(value); }

std::optional<std::string> numeric_text(const std::uint8_t* body, std::size_t length) {
    if (body == nullptr || length < 2) {
        return std::nullopt;
    }
    const std::uint16_t h = load_u16(body);
    // Special values must be recognised before the short form, whose top bit they share. They have
    // no digits, so whatever follows the header is ignored.
    if ((h & 0xC000) == 0xC000) {
        switch (h & 0xF000) {
            case 0xD000:
                return "Infinity";
            case 0xF000:
                return "-Infinity";
            default:
                return "NaN";
        }
    }
    bool negative = false;
    int dscale = 0;
    int weight = 0;
    std::size_t digits_at = 2;
    if ((h & 0xC000) == 0x8000) {
        negative = (h & 0x2000) != 0;
        dscale = (h >> 7) & 0x3F;
        // The weight is a 7-bit two's complement number: 0x7F gives 63 - 64 = -1.
        weight = (h & 0x40) ? static_cast<int>(h & 0x3F) - 64 : static_cast<int>(h & 0x3F);
    } else {
        if (length < 4) {
            return std::nullopt;
        }
        negative = (h & 0xC000) == 0x4000;
        dscale = h & 0x3FFF;
        weight = static_cast<std::int16_t>(load_u16(body + 2));
        digits_at = 4;
    }
    // Digit groups are whole u16 values below 10000; anything else is not a stored numeric.
    if ((length - digits_at) % 2 != 0) {
        return std::nullopt;
    }
    const std::size_t groups = (length - digits_at) / 2;
    // A larger group would print five digits and shift the place value of those after it.
    for (std::size_t i = 0; i < groups; ++i) {
        if (load_u16(body + digits_at + 2 * i) > 9999) {
            return std::nullopt;
        }
    }
    // A zero has no digit groups and still carries its display scale (0.00).
    auto group = [&](long long i) -> unsigned {
        // Indexes outside the stored groups read as zero. Trailing zero groups need not be stored,
        // so 10000 may be weight 1 with the single group 1; a weight below -1 asks for negative
        // indexes, the zeros right after the point.
        if (i < 0 || static_cast<std::size_t>(i) >= groups) {
            return 0;
        }
        return load_u16(body + digits_at + 2 * static_cast<std::size_t>(i));
    };
    std::string out;
    if (negative) {
        out.push_back('-');
    }
    if (weight < 0) {
        out.push_back('0');
    } else {
        // Only the leading group goes unpadded: groups 123 and 4567 make 1234567.
        out += std::to_string(group(0));
        for (long long i = 1; i <= weight; ++i) {
            append_padded(out, group(i), 4);
        }
    }
    if (dscale > 0) {
        out.push_back('.');
        const std::size_t fraction_start = out.size();
        // Whole groups are appended until dscale digits are there, then the surplus is cut without
        // rounding. Header 0x817F (dscale 2, weight -1) with group 500 appends 0500, cut to 05,
        // giving 0.05.
        for (long long i = static_cast<long long>(weight) + 1;
             out.size() - fraction_start < static_cast<std::size_t>(dscale); ++i) {
            append_padded(out, group(i), 4);
        }
        out.resize(fraction_start + static_cast<std::size_t>(dscale));
    }
    return out;
}

std::string bit_string_text(const std::uint8_t* bytes, std::size_t length, std::size_t first,
                            std::int64_t n_bits) {
    if (bytes == nullptr) {
        return {};
    }
    if (n_bits < 0 || n_bits > 83886080) {
        n_bits = 8;
    }
    const std::size_t n = static_cast<std::size_t>(n_bits);
    // The first test keeps the subtraction from wrapping around.
    if (first > length || (length - first) * 8 < n) {
        return {};
    }
    std::string out(n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // Bit 0 is the top bit of the first byte, so 0xA0 with three bits gives 101.
        if ((bytes[first + i / 8] >> (7 - i % 8)) & 1) {
            out[i] = '1';
        }
    }
    return out;
}

}  // namespace zediz::internal

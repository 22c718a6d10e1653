#pragma once
// Printers of located datum values: each turns the stored bytes of one value into the text
// the engine keeps in its preview databases and writes into exported SQL. Every text reloads
// into PostgreSQL 16 as the same value (spellings may differ from PostgreSQL's own output:
// six fraction digits for times, UTC for time stamps with zone, no blanks in JSON).
// Pure functions. The printers of variable-length bodies answer nullopt for bytes that are not
// a stored value of their type (never a stand-in text): the datum then fails to decode.
//
// Numeric body (PostgreSQL 16 numeric without its varlena header), u16 header h:
//   h & 0xC000 = 0x8000  short: sign 0x2000, dscale (h >> 7) & 0x3F, weight h & 0x3F
//                        (minus 64 when 0x40 is set), digit groups from byte 2
//   h & 0xC000 = 0x0000  long positive: dscale h & 0x3FFF, i16 weight at 2, groups from 4
//   h & 0xC000 = 0x4000  long negative: as above
//   h & 0xF000 = 0xC000 NaN, 0xD000 Infinity, 0xF000 -Infinity
//   groups: u16 base-10000 digits, most significant first

#include <cstdint>
#include <optional>
#include <string>

namespace zediz::internal {

std::string money_text(std::int64_t cents);
std::string time_text(std::int64_t microseconds);
// Microseconds since 2000-01-01 00:00:00 (UTC for the zone form, which is marked "+00").
std::string timestamp_text(std::int64_t microseconds, bool with_zone);
// Days since 2000-01-01; the two extreme values are -infinity and infinity.
std::string date_text(std::int32_t days);
// Shortest text that reads back to the same bits; NaN, Infinity, -Infinity.
std::string float4_text(float value);
std::string float8_text(double value);
// PostgreSQL's own text (numeric_out): every display-scale digit, also for a zero (0.00).
// nullopt for a body shorter than its header, an odd number of digit bytes, or a digit group
// above 9999.
std::optional<std::string> numeric_text(const std::uint8_t* body, std::size_t length);
// n_bits characters '0'/'1' from bytes[first..], most significant bit first. A count outside
// 0..83886080 prints 8 bits; too few bytes (or none) give the empty text.
std::string bit_string_text(const std::uint8_t* bytes, std::size_t length, std::size_t first,
                            std::int64_t n_bits);

// Proleptic Gregorian date of a day number counted from 2000-01-01 (astronomical year).
struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};
CivilDate civil_from_days(std::int64_t days_since_2000);

}  // namespace zediz::internal

// Datum decoding by label and the tuple walk: the forms the datum oracle cannot show (damaged
// or truncated data areas, labels from user DDL), and the label tables.

#include "pgformat/datum_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "pgformat/toast_context.h"
#include "pgformat/tuple_walk.h"
#include "pgformat/type_label.h"

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The size is passed as the end of the data counted from its start, not as the bytes left after
// offset, so a next_offset compares directly with data.size().
DatumText decode(const std::string& label, const Bytes& data, std::int32_t offset = 0,
                 bool more = false) {
    return decode_datum_text(label, data.data(), offset, static_cast<std::int32_t>(data.size()), more);
}

// A caller that forgets more_data_follows does not compile.
template <typename Label>
constexpr bool callable_without_more_data_follows = requires(const Label& label,
                                                             const std::uint8_t* data) {
    decode_datum_text(label, data, 0, 1);
};
// The call is tested through a template parameter because a missing overload then yields false
// instead of a compile error.
static_assert(!callable_without_more_data_follows<TypeLabel>);
// The counterpart: the same call with the flag compiles, so the refusal above comes from the
// missing argument and not from some other mismatch.
static_assert(requires(const TypeLabel& label, const std::uint8_t* data) {
    decode_datum_text(label, data, 0, 1, false);
});

template <typename T>
Bytes le(T v) {
    // Copies the value in the machine's own byte order, which is little-endian as long as the
    // tests run on such a machine.
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(DecodeDatum, FixedWidthValues) {
    // The smallest int8 has no positive counterpart, so a printer that negates first and then adds
    // the sign would overflow here.
    EXPECT_EQ(decode("int8", le(std::numeric_limits<std::int64_t>::min())).text, "-9223372036854775808");
    EXPECT_EQ(decode("bool", {1}).text, "true");
    EXPECT_EQ(decode("bool", {1}).next_offset, 1);
    EXPECT_EQ(decode("bool", {2}).next_offset, 2);  // end + 1: not a bool
    // Money is stored as a count of hundredths: 12345 gives 123.45.
    EXPECT_EQ(decode("money", le<std::int64_t>(12345)).text, "123.45");
    // Dates count days from 2000-01-01. 1970-01-01 is day -10957, so -10958 is the day before it.
    EXPECT_EQ(decode("date", le<std::int32_t>(-10958)).text, "1969-12-31");
    // Day 47482 is 2130-01-01: 130 years of 365 days plus 32 leap days, as 2100 is not a leap
    // year. Counting 2100 as one would print a day too early.
    EXPECT_EQ(decode("date", le<std::int32_t>(47483)).text, "2130-01-02");
    EXPECT_EQ(decode("oid", le<std::uint32_t>(4294967295u)).text, "4294967295");
    Bytes uuid;
    for (int i = 0; i < 16; ++i) uuid.push_back(static_cast<std::uint8_t>(i * 0x11));
    EXPECT_EQ(decode("uuid", uuid).text, "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(DecodeDatum, AlignmentAndTruncation) {
    Bytes data(12, 0);
    std::int32_t v = 77;
    // An int4 read from offset 5 is first aligned to 8, so the value lies in bytes 8 to 11 and the
    // next offset is 12.
    std::memcpy(data.data() + 8, &v, 4);
    EXPECT_EQ(decode("int4", data, 5).text, "77");
    EXPECT_EQ(decode("int4", data, 5).next_offset, 12);
    Bytes short_data(11, 0);
    // Too short after alignment: failed at the offset read, never advanced to the aligned one.
    EXPECT_EQ(decode("int4", short_data, 5).text, "");
    EXPECT_EQ(decode("int4", short_data, 5).next_offset, 5);
    // aclitem: 16 bytes at an 8-byte boundary.
    Bytes acl(24, 'a');
    // Offset 1 aligns to 8, and 16 bytes from there end exactly at 24. With 20 bytes the value
    // does not fit, and the offset stays at 1.
    EXPECT_EQ(decode("aclitem", acl, 1).next_offset, 24);
    EXPECT_EQ(decode("aclitem", Bytes(20, 'a'), 1).next_offset, 1);
    EXPECT_EQ(decode("int4", {}, 0).next_offset, 0);
}

TEST(DecodeDatum, FixedTextLabels) {
    Bytes name(64, 0);
    std::memcpy(name.data(), "pg_class", 8);
    EXPECT_EQ(decode("name", name).text, "pg_class");
    EXPECT_EQ(decode("name", name).next_offset, 64);
    // Only the NUL padding ends a name: 'ab ' is another name than 'ab'.
    Bytes blank(64, 0);
    std::memcpy(blank.data(), "ab ", 3);
    EXPECT_EQ(decode("name", blank).text, "ab ");
    EXPECT_EQ(decode("name", Bytes(63, 'x')).next_offset, 0);  // cut short: failed
    EXPECT_EQ(decode("char:1", {0x72}).text, "r");
    EXPECT_EQ(decode("char", {' '}).text, " ");
    // "char" as the server prints it: a high-bit byte as three octal digits, zero as nothing.
    EXPECT_EQ(decode("char:1", {0xE9}).text, "\\351");
    EXPECT_EQ(decode("char:1", {0x80}).text, "\\200");
    EXPECT_EQ(decode("char:1", {0xFF}).text, "\\377");
    EXPECT_EQ(decode("char:1", {0x00}).text, "");
    EXPECT_EQ(decode("char:1", {0x00}).next_offset, 1);
    // A one-byte varlena header holds (total length << 1) | 1, counting itself: 0x07 means 3
    // bytes, so two characters follow. The declared length 5 pads them with blanks; without a
    // length nothing is added.
    EXPECT_EQ(decode("bpchar:5", {0x07, 'a', 'b'}).text, "ab   ");
    EXPECT_EQ(decode("bpchar", {0x07, 'a', 'b'}).text, "ab");
    // The header byte is 3, a total length of 1, so the value is empty but still prints its hex
    // prefix.
    EXPECT_EQ(decode("bytea", {0x01 | (1 << 1)}).text, "\\x");
    // xml as stored: trailing tabs and line ends stay.
    EXPECT_EQ(decode("xml", {0x09, 'a', 'b', '\t'}).text, "ab\t");
    EXPECT_EQ(decode("xml", {0x0B, 'a', 'b', '\t', '\r'}).text, "ab\t\r");
    EXPECT_EQ(decode("xml", {0x09, 'a', 'b', '\n'}).text, "ab\n");
}

TEST(DecodeDatum, BitStringsAndVarbit) {
    const Bytes four_bits = {0x0D, 4, 0, 0, 0, 0xA0};  // short header, count 4, bits 1010
    EXPECT_EQ(decode("bit:4", four_bits).text, "1010");
    // Every stored bit, as the server prints it, whatever the label's length.
    EXPECT_EQ(decode("bit:2", four_bits).text, "1010");
    EXPECT_EQ(decode("varbit:8", four_bits).text, "1010");
    EXPECT_EQ(decode("varbit", four_bits).next_offset, 6);
    // A count of 0 with no bit bytes is a valid value, so empty text alone does not mean failure;
    // next_offset tells the two apart.
    EXPECT_EQ(decode("varbit", {0x0B, 0, 0, 0, 0}).text, "");  // the empty bit string
}

TEST(DecodeDatum, UnknownLabelsNeverSwallowLaterColumns) {
    const Bytes data = {'a', 'b', 'c'};
    EXPECT_EQ(decode("unsupported_oid:600", data).text, "abc");
    EXPECT_EQ(decode("unsupported_oid:600", data).next_offset, 3);
    // With more columns to come, a type of unknown width cannot show where it ends. The offset
    // past the end of the data makes the caller stop instead of reading the next column from a
    // guessed place.
    EXPECT_GT(decode("unsupported_oid:600", data, 0, true).next_offset, 3);
}

// The header is taken as given, with length and flag bits already combined by the caller, so it
// has to agree with the size of rest.
Bytes four_byte(std::uint32_t header, const Bytes& rest) {
    Bytes b(4);
    std::memcpy(b.data(), &header, 4);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// 0x01, tag 18, raw size 5004, stored size 5000, value id 77, TOAST relation 16400.
Bytes external_pointer() {
    // Two marker bytes and four 4-byte fields make 18 bytes, with no padding between tag and
    // fields.
    Bytes b = {0x01, 18};
    for (std::uint32_t v : {5004u, 5000u, 77u, 16400u}) {
        const Bytes w = le(v);
        b.insert(b.end(), w.begin(), w.end());
    }
    return b;
}

// "ababab" compressed inline with pglz: tcinfo raw size 6, then the stream.
const Bytes kPglzAbabab = four_byte((13u << 2) | 2, {6, 0, 0, 0, 0x04, 'a', 'b', 0x01, 0x02});

TEST(DecodeDatumWithoutContext, InlineCompressedValuesAreExpanded) {
    // The current context is state outside the test, so a scope left open elsewhere would make
    // this test exercise another path.
    ASSERT_EQ(current_toast_context(), nullptr);
    for (const char* label : {"text", "varchar", "bpchar", "json", "xml"}) {
        // The control byte 0x04 marks the third item as a back reference: 'a' and 'b' are
        // literals, then 0x01 0x02 copies 4 bytes from 2 back. The copy overlaps its own output,
        // so it has to run byte by byte.
        EXPECT_EQ(decode(label, kPglzAbabab).text, "ababab") << label;
        // The next offset follows the stored size, a 4-byte header plus 9 bytes, and not the 6
        // expanded characters.
        EXPECT_EQ(decode(label, kPglzAbabab).next_offset, 13) << label;
    }
    EXPECT_EQ(decode("bytea", kPglzAbabab).text, "\\x616261626162");
}

TEST(DecodeDatumWithoutContext, ExternalValuesFailInsteadOfPrintingThePointer) {
    ASSERT_EQ(current_toast_context(), nullptr);
    for (const char* label :
         {"text", "bytea", "jsonb", "xml", "numeric", "int4[]", "text[]", "varbit", "bpchar:5"}) {
        // The offset stays where the read began and the text is empty, so the pointer's bytes can
        // never pass for column content.
        const DatumText d = decode(label, external_pointer());
        EXPECT_EQ(d.next_offset, 0) << label;
        EXPECT_EQ(d.text, "") << label;
    }
}

TEST(DecodeDatumWithContext, ExternalValueThatCannotBeFetchedFailsWithTheContextMarked) {
    ToastRecoveryContext context;  // no work store: nothing can be fetched
    // Installs the context for the rest of this test; the toast_* queries below read what decoding
    // recorded in it.
    ScopedToastContext scope(&context);
    const DatumText d = decode("text", external_pointer());
    EXPECT_EQ(d.next_offset, 0);
    EXPECT_EQ(d.text, "");
    EXPECT_TRUE(toast_failed());
    EXPECT_EQ(toast_failure_message(), "TOAST recovery context is unavailable");
    // The value id from the pointer is recorded even though the fetch failed, so a report can name
    // the value that was lost.
    EXPECT_EQ(toast_skip_observation().external_value_id, 77u);
}

// Bodies (behind a one-byte varlena header) that are not values of their type: each fails,
// at the offset read, with no text; none becomes 0, {}, a part of an array, null or "".
struct DamagedDatum {
    // Becomes part of the test's name, so it has to be unique in the list and made of letters,
    // digits and underscores.
    const char* name;
    const char* label;
    Bytes body;
};

Bytes short_varlena(const Bytes& body) {
    // The length counts the header byte itself: 8 body bytes give (9 << 1) | 1 = 0x13. A body may
    // have at most 126 bytes, since 127 would overflow the byte and leave 0x01, the mark of an
    // external pointer.
    Bytes b = {static_cast<std::uint8_t>(((body.size() + 1) << 1) | 1)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class DamagedDatumValue : public ::testing::TestWithParam<DamagedDatum> {};

TEST_P(DamagedDatumValue, FailsWithoutAStandIn) {
    const DamagedDatum& c = GetParam();
    const Bytes data = short_varlena(c.body);
    for (bool with_context : {false, true}) {
        // A new context for each pass keeps a failure recorded by one decode from reaching the
        // next.
        ToastRecoveryContext context;
        ScopedToastContext scope(with_context ? &context : nullptr);
        const DatumText d = decode(c.label, data);
        EXPECT_EQ(d.next_offset, 0) << c.label << " context " << with_context;
        EXPECT_EQ(d.text, "") << c.label;
    }
}

// Each body breaks one rule. In the numerics, 0x8000 is a short header, followed by half a
// two-byte digit group or by the group 0x2710 = 10000, one above the largest allowed. The cut
// array declares 3 elements after its 20-byte header but stores 2. The bit string counts 9 bits
// where its single byte holds 8.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DamagedDatumValue,
    ::testing::Values(
        DamagedDatum{"numeric_empty", "numeric", {}},
        DamagedDatum{"numeric_half_group", "numeric", {0x00, 0x80, 0x01}},
        DamagedDatum{"numeric_group_above_9999", "numeric", {0x00, 0x80, 0x10, 0x27}},
        DamagedDatum{"jsonb_empty", "jsonb", {}},
        DamagedDatum{"jsonb_neither_kind", "jsonb", {1, 0, 0, 0, 0, 0, 0, 0}},
        // int4[] of 3 elements with only 2 stored.
        DamagedDatum{"int4_array_cut", "int4[]", {1, 0, 0, 0, 0, 0, 0, 0, 23, 0, 0, 0, 3, 0,
                                                  0, 0, 1, 0, 0, 0, 1, 0, 0,  0, 2, 0, 0, 0}},
        DamagedDatum{"int4_array_header", "int4[]", {1, 0, 0, 0, 0, 0}},
        DamagedDatum{"text_array_header", "text[]", {2, 0, 0, 0, 0, 0, 0, 0, 25, 0, 0, 0}},
        DamagedDatum{"bit_count_above_bytes", "bit:8", {9, 0, 0, 0, 0xFF}},
        DamagedDatum{"varbit_no_count", "varbit", {0xFF}}),
    [](const ::testing::TestParamInfo<DamagedDatum>& info) {
        return std::string(info.param.name);
    });

// Builds a heap tuple with only the fields the walk needs: infomask at byte 20, header size at 22
// and null bitmap from 23. The header size must be at least 23 plus the bitmap's length, because
// the bitmap is copied in without a check.
std::vector<std::uint8_t> tuple(std::uint16_t infomask, std::uint8_t hoff, const Bytes& bitmap,
                                const Bytes& data) {
    Bytes t(hoff, 0);
    std::memcpy(t.data() + 20, &infomask, 2);
    t[22] = hoff;
    if (!bitmap.empty()) std::memcpy(t.data() + 23, bitmap.data(), bitmap.size());
    t.insert(t.end(), data.begin(), data.end());
    return t;
}

TEST(TupleWalk, NullBitmap) {
    const Bytes t22(22, 0);
    // The fixed header is 23 bytes, so 22 cannot hold one, and each requested column is then
    // reported as present.
    EXPECT_EQ(null_bitmap_text(t22.data(), 22, 3), "111");
    // Infomask bit 1 says that a null bitmap exists. Its bits are read from the lowest up, and a
    // set bit means not null: 0x05 gives 1, 0, 1, 0.
    const Bytes t = tuple(1, 24, {0x05}, {});
    EXPECT_EQ(null_bitmap_text(t.data(), t.size(), 4), "1010");
    EXPECT_EQ(null_bitmap_text(t.data(), t.size(), 0), "");
}

TEST(TupleWalk, LeadingColumns) {
    Bytes data(64, 0);
    std::memcpy(data.data(), "rel", 3);
    const Bytes oid = le<std::uint32_t>(1259);
    data.insert(data.end(), oid.begin(), oid.end());
    const Bytes t = tuple(0, 24, {}, data);
    const auto cols = walk_tuple_attributes(t.data(), t.size(), {"relname", "oid", "n"},
                                            {"name", "oid", "int4"});
    // The data ends after the 64-byte name and the 4-byte oid, so the third column has nothing to
    // read and is left out. The columns already decoded are kept.
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].value, "rel");
    EXPECT_EQ(cols[1].value, "1259");
    // The first bool is valid but the second holds 2. A damaged value discards the whole result,
    // including the column decoded before it.
    const Bytes bad = tuple(0, 24, {}, {1, 2, 0, 0});
    EXPECT_TRUE(walk_tuple_attributes(bad.data(), bad.size(), {"a", "b"}, {"bool", "bool"}).empty());
    const Bytes t22(22, 0);
    EXPECT_TRUE(walk_tuple_attributes(t22.data(), 22, {"a"}, {"int4"}).empty());
    // An unknown label before other columns refuses the walk instead of eating them.
    EXPECT_TRUE(walk_tuple_attributes(t.data(), t.size(), {"x", "oid"}, {"point", "oid"}).empty());
}

TEST(TypeLabels, ForOid) {
    // A numeric modifier packs precision into the high 16 bits and scale into the low ones, then
    // adds 4. Without removing that 4 first, the scale here would read as 6.
    EXPECT_EQ(type_label_for_oid(1700, -1, (10 << 16) + 2 + 4), "numeric:10:2");
    // The scale is an 11-bit signed number: -3 is stored as 0x7FD and has to be sign-extended, or
    // it would read as 2045.
    EXPECT_EQ(type_label_for_oid(1700, -1, (5 << 16) + (0x7FF & -3) + 4), "numeric:5:-3");
    // The varchar modifier includes 4 header bytes, so 24 means 20 characters, and -1 means no
    // declared limit.
    EXPECT_EQ(type_label_for_oid(1043, -1, 24), "varchar:20");
    EXPECT_EQ(type_label_for_oid(1043, -1, -1), "varchar");
    EXPECT_EQ(type_label_for_oid(18, 1, -1), "char:1");
    EXPECT_EQ(type_label_for_oid(19, 64, -1), "name:64");
    // Bit types store their length without the added 4, so the modifier goes into the label
    // unchanged.
    EXPECT_EQ(type_label_for_oid(1560, -1, 8), "bit:8");
    EXPECT_EQ(type_label_for_oid(1562, -1, -1), "varbit");
    EXPECT_EQ(type_label_for_oid(1562, -1, 16), "varbit:16");
    EXPECT_EQ(type_label_for_oid(1033, 16, -1), "aclitem");
    EXPECT_EQ(type_label_for_oid(1034, -1, -1), "unsupported_oid:1034");
    EXPECT_EQ(type_label_for_oid(2277, -1, -1), "unsupported_oid:2277");
}

TEST(TypeLabels, AlignmentAndLength) {
    EXPECT_EQ(type_alignment("aclitem"), 8);
    // Varchar may start at any byte, as a value with a one-byte header is stored without padding.
    EXPECT_EQ(type_alignment("varchar:20"), 1);
    EXPECT_EQ(type_alignment("int2"), 2);
    EXPECT_EQ(type_length("name:64"), 64);
    // This is the first number in the label, the precision, and not a stored size, so it must not
    // be used to step over a numeric value.
    EXPECT_EQ(type_length("numeric:10:2"), 10);
    // Bit labels also carry a number, but it counts bits, so they report -1 like other types
    // without a fixed byte width.
    EXPECT_EQ(type_length("bit:8"), -1);
    EXPECT_EQ(type_length("varbit:8"), -1);
    EXPECT_EQ(type_length("aclitem"), 16);
    EXPECT_EQ(type_length("point"), -1);
    // A length that is not a number throws instead of passing for "no length", which would hide a
    // malformed label.
    EXPECT_THROW(type_length("varchar:x"), std::invalid_argument);
    EXPECT_EQ(align_up(5, 4), 8);
    // With an alignment of 1 every offset is already aligned, so it comes back unchanged.
    EXPECT_EQ(align_up(5, 1), 5);
}

}  // namespace
}  // namespace zediz::internal

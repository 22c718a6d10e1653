// Datum decoding by label and the tuple walk: the forms the datum oracle cannot show (damaged
// or truncated data areas, labels from user DDL), and the label tables.

#include "pgformat/datum_decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "pgformat/tuple_walk.h"
#include "pgformat/type_label.h"

namespace zediz::internal {
namespace {

using Bytes = std::vector<std::uint8_t>;

DatumText decode(const std::string& label, const Bytes& data, std::int32_t offset = 0,
                 bool more = false) {
    return decode_datum_text(label, data.data(), offset, static_cast<std::int32_t>(data.size()), more);
}

template <typename T>
Bytes le(T v) {
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST(DecodeDatum, FixedWidthValues) {
    EXPECT_EQ(decode("int8", le(std::numeric_limits<std::int64_t>::min())).text, "-9223372036854775808");
    EXPECT_EQ(decode("bool", {1}).text, "true");
    EXPECT_EQ(decode("bool", {1}).next_offset, 1);
    EXPECT_EQ(decode("bool", {2}).next_offset, 2);  // end + 1: not a bool
    EXPECT_EQ(decode("money", le<std::int64_t>(12345)).text, "123.45");
    EXPECT_EQ(decode("date", le<std::int32_t>(-10958)).text, "1969-12-31");
    EXPECT_EQ(decode("date", le<std::int32_t>(47483)).text, "2130-01-02");
    EXPECT_EQ(decode("oid", le<std::uint32_t>(4294967295u)).text, "4294967295");
    Bytes uuid;
    for (int i = 0; i < 16; ++i) uuid.push_back(static_cast<std::uint8_t>(i * 0x11));
    EXPECT_EQ(decode("uuid", uuid).text, "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(DecodeDatum, AlignmentAndTruncation) {
    Bytes data(12, 0);
    std::int32_t v = 77;
    std::memcpy(data.data() + 8, &v, 4);
    EXPECT_EQ(decode("int4", data, 5).text, "77");
    EXPECT_EQ(decode("int4", data, 5).next_offset, 12);
    Bytes short_data(11, 0);
    EXPECT_EQ(decode("int4", short_data, 5).text, "");
    EXPECT_EQ(decode("int4", short_data, 5).next_offset, 8);
    // aclitem: 16 bytes at an 8-byte boundary.
    Bytes acl(24, 'a');
    EXPECT_EQ(decode("aclitem", acl, 1).next_offset, 24);
    EXPECT_EQ(decode("aclitem", Bytes(20, 'a'), 1).next_offset, 8);
    EXPECT_EQ(decode("int4", {}, 0).next_offset, 0);
}

TEST(DecodeDatum, FixedTextLabels) {
    Bytes name(64, 0);
    std::memcpy(name.data(), "pg_class", 8);
    EXPECT_EQ(decode("name", name).text, "pg_class");
    EXPECT_EQ(decode("name", name).next_offset, 64);
    EXPECT_EQ(decode("char:1", {0x72}).text, "r");
    EXPECT_EQ(decode("char", {' '}).text, " ");
    EXPECT_EQ(decode("bpchar:5", {0x07, 'a', 'b'}).text, "ab   ");
    EXPECT_EQ(decode("bpchar", {0x07, 'a', 'b'}).text, "ab");
    EXPECT_EQ(decode("bytea", {0x01 | (1 << 1)}).text, "\\x");
    EXPECT_EQ(decode("xml", {0x0B, 'a', 'b', '\t', 0}).text, "ab");
    EXPECT_EQ(decode("xml", {0x09, 'a', 'b', '\n'}).text, "ab\n");
}

TEST(DecodeDatum, BitStringsAndVarbit) {
    const Bytes four_bits = {0x0D, 4, 0, 0, 0, 0xA0};  // short header, count 4, bits 1010
    EXPECT_EQ(decode("bit:4", four_bits).text, "1010");
    EXPECT_EQ(decode("bit:2", four_bits).text, "10");
    EXPECT_EQ(decode("varbit:8", four_bits).text, "1010");
    EXPECT_EQ(decode("varbit", four_bits).next_offset, 6);
    EXPECT_EQ(decode("varbit", {0x0B, 0, 0, 0, 0}).text, "");  // the empty bit string
}

TEST(DecodeDatum, UnknownLabelsNeverSwallowLaterColumns) {
    const Bytes data = {'a', 'b', 'c'};
    EXPECT_EQ(decode("unsupported_oid:600", data).text, "abc");
    EXPECT_EQ(decode("unsupported_oid:600", data).next_offset, 3);
    EXPECT_GT(decode("unsupported_oid:600", data, 0, true).next_offset, 3);
}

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
    EXPECT_EQ(null_bitmap_text(t22.data(), 22, 3), "111");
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
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0].value, "rel");
    EXPECT_EQ(cols[1].value, "1259");
    const Bytes bad = tuple(0, 24, {}, {1, 2, 0, 0});
    EXPECT_TRUE(walk_tuple_attributes(bad.data(), bad.size(), {"a", "b"}, {"bool", "bool"}).empty());
    const Bytes t22(22, 0);
    EXPECT_TRUE(walk_tuple_attributes(t22.data(), 22, {"a"}, {"int4"}).empty());
    // An unknown label before other columns refuses the walk instead of eating them.
    EXPECT_TRUE(walk_tuple_attributes(t.data(), t.size(), {"x", "oid"}, {"point", "oid"}).empty());
}

TEST(TypeLabels, ForOid) {
    EXPECT_EQ(type_label_for_oid(1700, -1, (10 << 16) + 2 + 4), "numeric:10:2");
    EXPECT_EQ(type_label_for_oid(1700, -1, (5 << 16) + (0x7FF & -3) + 4), "numeric:5:-3");
    EXPECT_EQ(type_label_for_oid(1043, -1, 24), "varchar:20");
    EXPECT_EQ(type_label_for_oid(1043, -1, -1), "varchar");
    EXPECT_EQ(type_label_for_oid(18, 1, -1), "char:1");
    EXPECT_EQ(type_label_for_oid(19, 64, -1), "name:64");
    EXPECT_EQ(type_label_for_oid(1560, -1, 8), "bit:8");
    EXPECT_EQ(type_label_for_oid(1562, -1, -1), "varbit");
    EXPECT_EQ(type_label_for_oid(1562, -1, 16), "varbit:16");
    EXPECT_EQ(type_label_for_oid(1033, 16, -1), "aclitem");
    EXPECT_EQ(type_label_for_oid(1034, -1, -1), "unsupported_oid:1034");
    EXPECT_EQ(type_label_for_oid(2277, -1, -1), "unsupported_oid:2277");
}

TEST(TypeLabels, AlignmentAndLength) {
    EXPECT_EQ(type_alignment("aclitem"), 8);
    EXPECT_EQ(type_alignment("varchar:20"), 1);
    EXPECT_EQ(type_alignment("int2"), 2);
    EXPECT_EQ(type_length("name:64"), 64);
    EXPECT_EQ(type_length("numeric:10:2"), 10);
    EXPECT_EQ(type_length("bit:8"), -1);
    EXPECT_EQ(type_length("varbit:8"), -1);
    EXPECT_EQ(type_length("aclitem"), 16);
    EXPECT_EQ(type_length("point"), -1);
    EXPECT_THROW(type_length("varchar:x"), std::invalid_argument);
    EXPECT_EQ(align_up(5, 4), 8);
    EXPECT_EQ(align_up(5, 1), 5);
}

}  // namespace
}  // namespace zediz::internal

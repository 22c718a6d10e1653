// Refusals of the exact catalog decoders and row builders: real tuples of the catalog_shapes
// cluster with single fields changed, one case each; plus the value readers' edge cases.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "catalog/catalog_rows.h"
#include "catalog/catalog_tuple_decode.h"
#include "catalog_cluster_items.h"
#include "pgformat/tuple_walk_exact.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// The user database whose catalogs the cases read. Shared catalogs, asked for as database 0, have
// their stored items fetched through it too.
constexpr std::uint32_t kDb1 = 16385;

// The stored tuple of the server's row in `oracle_file` whose fields `key` and `value` match.
std::string stored_tuple(std::uint32_t database, std::uint32_t catalog, const std::string& file,
                         std::size_t field, const std::string& value, std::size_t field2 = 0,
                         const std::string& value2 = {}) {
    // The server's text rows and the stored items are joined on ctid: a column value picks the row
    // in the .tsv file, and the item with the same ctid gives the raw tuple bytes. An empty value2
    // means that field2 is not compared.
    const std::string cluster = "catalog_shapes";
    // An empty component leaves the path at the top of the cluster's oracle directory, which is
    // where the .tsv of a shared catalog is looked up.
    const std::string dir_name = database == 0 ? "" : std::to_string(database);
    const auto rows = rows_by_ctid(oracle_dir(cluster) / dir_name / file);
    const std::uint32_t items_db = database == 0 ? kDb1 : database;
    const auto items = stored_items(cluster, items_db);
    // The path comes from the cluster's own map because a catalog's file need not be named by its
    // oid. A catalog that is absent from the map makes at() throw, which ends the test as a
    // failure.
    const std::string path = relation_paths(cluster, items_db).at(catalog);
    for (const auto& [ctid, fields] : rows) {
        if (fields[field] != value || (!value2.empty() && fields[field2] != value2)) continue;
        for (const StoredItem& item : items.at(path)) {
            // The first matching row that has a stored item wins. A matching row whose ctid no
            // item carries is passed over, and the search goes on with the next row.
            if (item.ctid() == ctid) return item.bytes;
        }
    }
    // ADD_FAILURE records the failure but does not leave the function, so an empty string goes
    // back. The refusal table asserts on it before it changes any byte.
    ADD_FAILURE() << "no stored row " << value << " in " << file;
    return {};
}

// The values end in an underscore where the bare word, class or namespace, is a C++ keyword.
enum class Decoder { attribute, class_, database, namespace_ };
// A decode refusal comes from the tuple decoder itself. A build refusal comes later, when a
// well-formed tuple carries a value that the row builder does not take.
enum class Stage { decode, build };

struct RefusalCase {
    const char* name;
    Decoder decoder;
    Stage stage;  // where the refusal must happen (the decode passes for a build refusal)
    // Called anew for each case, so that a change to one tuple cannot leak into the next case.
    std::function<std::string()> base;
    // Edits the tuple bytes, the server major handed to the decoder, or both. The major 15 cases
    // leave the bytes alone and change only the number.
    std::function<void(std::string&, std::int32_t&)> change;
};

// Byte 22 of a heap tuple header is t_hoff, where the column data starts. The cases address a
// column as hoff(t) plus its offset in the row: attname is at offset 4, so with t_hoff 32 it
// starts at byte 36.
std::uint8_t hoff(const std::string& t) { return static_cast<std::uint8_t>(t[22]); }
// The put and get helpers copy with memcpy because a string gives no alignment guarantee. They use
// the host's byte order and do not check bounds, so the offset plus the width must lie inside the
// tuple.
void put_u16(std::string& t, std::size_t at, std::uint16_t v) { std::memcpy(&t[at], &v, 2); }
void put_i32(std::string& t, std::size_t at, std::int32_t v) { std::memcpy(&t[at], &v, 4); }
std::uint16_t get_u16(const std::string& t, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, &t[at], 2);
    return v;
}

std::string user_attribute() {  // all_builtin_types.c_int4: no missing value, bitmap, t_hoff 32
    return stored_tuple(kDb1, 1249, "catalog_attribute.tsv", 1, "c_int4");
}
std::string missing_value_attribute() {  // shapes.flag, added after the rewrite: attmissingval
    return stored_tuple(kDb1, 1249, "catalog_attribute.tsv", 1, "flag");
}
std::string class_with_bitmap() {
    return stored_tuple(kDb1, 1259, "catalog_class.tsv", 1, "shapes");
}
std::string class_without_bitmap() {
    return stored_tuple(kDb1, 1259, "catalog_class.tsv", 1, "orders_2024");
}
std::string database_row() { return stored_tuple(0, 1262, "catalog_database.tsv", 1, "db1"); }
std::string namespace_row() {
    return stored_tuple(kDb1, 2615, "catalog_namespace.tsv", 1, "sales");
}

// Answers whether a tuple gets through the decoder and, with build set, through the row builder as
// well. Only the attribute and class catalogs have a builder here. For the other two, build
// changes nothing, so their cases in the table are all decode refusals.
bool decodes(Decoder d, const std::string& t, std::int32_t major, bool build) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    switch (d) {
        case Decoder::attribute: {
            const auto decoded = decode_pg_attribute_tuple(p, t.size(), major);
            if (!decoded) return false;
            // This builder works on the decoded values, while the class builder below reads the
            // raw tuple again. Both take the database oid from outside, since the tuple does not
            // hold it.
            return !build || catalog_attribute_row_from_tuple(kDb1, *decoded).has_value();
        }
        case Decoder::class_:
            if (!decode_pg_class_tuple(p, t.size(), major)) return false;
            return !build || catalog_class_row_from_tuple(kDb1, p, t.size()).has_value();
        case Decoder::database:
            return decode_pg_database_tuple(p, t.size(), major).has_value();
        case Decoder::namespace_:
            return decode_pg_namespace_tuple(p, t.size()).has_value();
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enum.
    return false;
}

TEST(CatalogTupleRefusals, RealTuplesWithOneFieldChanged) {
    // Header edits use fixed offsets: 18 is t_infomask2, whose low 11 bits count the columns, and
    // 20 is t_infomask, whose bit 0x0001 says that a null bitmap follows at byte 23. A cleared
    // bitmap bit means NULL. Column n has index n - 1: atttypid is column 3, so index 2 is bit
    // 0x04 of byte 23, and relminmxid is column 30, so index 29 is bit 0x20 of byte 23 + 3 = 26.
    const std::vector<RefusalCase> cases = {
        {"attribute count 27", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string& t, std::int32_t&) { put_u16(t, 18, (get_u16(t, 18) & 0xF800) | 27); }},
        {"HEAP_HASOID_OLD", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string& t, std::int32_t&) { put_u16(t, 20, get_u16(t, 20) | 0x0008); }},
        {"class HEAP_HASOID_OLD", Decoder::class_, Stage::decode, class_with_bitmap,
         [](std::string& t, std::int32_t&) { put_u16(t, 20, get_u16(t, 20) | 0x0008); }},
        {"t_hoff 24 with a bitmap", Decoder::class_, Stage::decode, class_without_bitmap,
         [](std::string& t, std::int32_t&) { put_u16(t, 20, get_u16(t, 20) | 0x0001); }},
        {"t_hoff 32 without a bitmap", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string& t, std::int32_t&) { put_u16(t, 20, get_u16(t, 20) & ~0x0001); }},
        {"NULL atttypid", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string& t, std::int32_t&) { t[23] = static_cast<char>(t[23] & ~0x04); }},
        {"NULL relminmxid", Decoder::class_, Stage::decode, class_with_bitmap,
         [](std::string& t, std::int32_t&) { t[26] = static_cast<char>(t[26] & ~0x20); }},
        {"NULL datcollate", Decoder::database, Stage::decode, database_row,
         [](std::string& t, std::int32_t&) {
             // Only with bit 0x0001 set do the bytes from 23 on hold a null bitmap. Without it,
             // t_hoff is 24 and byte 24 already belongs to the oid.
             if (!(get_u16(t, 20) & 1)) return;  // made below when the row has no bitmap
             // datcollate is column 12, index 11: 11 / 8 = 1 gives byte 23 + 1, and 11 % 8 = 3
             // gives the mask 0x08.
             t[24] = static_cast<char>(t[24] & ~0x08);
         }},
        {"name with a NUL then a non-NUL byte", Decoder::class_, Stage::decode, class_with_bitmap,
         [](std::string& t, std::int32_t&) { t[hoff(t) + 4 + 7] = 'x'; }},
        {"name 0xC0 0x80", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string& t, std::int32_t&) {
             // All 64 bytes are cleared first, so that the padding after the name is valid and
             // only the two-byte sequence is left to refuse. 0xC0 0x80 is an overlong form of NUL,
             // which UTF-8 forbids.
             std::memset(&t[hoff(t) + 4], 0, 64);
             t[hoff(t) + 4] = static_cast<char>(0xC0);
             t[hoff(t) + 5] = static_cast<char>(0x80);
         }},
        {"64 name bytes without a NUL", Decoder::namespace_, Stage::decode, namespace_row,
         [](std::string& t, std::int32_t&) { std::memset(&t[hoff(t) + 4], 'n', 64); }},
        {"atthasmissing true without attmissingval", Decoder::attribute, Stage::decode,
         user_attribute, [](std::string& t, std::int32_t&) { t[hoff(t) + 92] = 1; }},
        {"atthasmissing false with attmissingval", Decoder::attribute, Stage::decode,
         missing_value_attribute, [](std::string& t, std::int32_t&) { t[hoff(t) + 92] = 0; }},
        {"bool byte 2", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string& t, std::int32_t&) { t[hoff(t) + 90] = 2; }},
        {"major 15 attribute", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string&, std::int32_t& major) { major = 15; }},
        {"major 15 class", Decoder::class_, Stage::decode, class_with_bitmap,
         [](std::string&, std::int32_t& major) { major = 15; }},
        {"major 15 database", Decoder::database, Stage::decode, database_row,
         [](std::string&, std::int32_t& major) { major = 15; }},
        {"tuple shorter than 23 bytes", Decoder::namespace_, Stage::decode, namespace_row,
         [](std::string& t, std::int32_t&) { t.resize(22); }},
        {"tuple ends before t_hoff", Decoder::class_, Stage::decode, class_with_bitmap,
         [](std::string& t, std::int32_t&) { t.resize(30); }},
        {"tuple ends inside a fixed column", Decoder::attribute, Stage::decode, user_attribute,
         [](std::string& t, std::int32_t&) { t.resize(hoff(t) + 102); }},
        {"namespace t_hoff 32", Decoder::namespace_, Stage::decode, namespace_row,
         [](std::string& t, std::int32_t&) {
             // The eight bytes go in before the data and t_hoff moves with them, so each column
             // still reads correctly. Only the header length is wrong: four columns need one
             // bitmap byte at most, and 23 + 1 = 24.
             t.insert(24, 8, '\0');
             t[22] = 32;
         }},
        {"database oid 0", Decoder::database, Stage::decode, database_row,
         [](std::string& t, std::int32_t&) { put_i32(t, hoff(t), 0); }},
        {"database encoding -1", Decoder::database, Stage::decode, database_row,
         [](std::string& t, std::int32_t&) { put_i32(t, hoff(t) + 72, -1); }},
        {"database dattablespace 0", Decoder::database, Stage::decode, database_row,
         [](std::string& t, std::int32_t&) { put_i32(t, hoff(t) + 92, 0); }},
        {"attcacheoff 0", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { put_i32(t, hoff(t) + 76, 0); }},
        {"attcacheoff -2", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { put_i32(t, hoff(t) + 76, -2); }},
        {"attalign x", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { t[hoff(t) + 87] = 'x'; }},
        {"attstorage c", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { t[hoff(t) + 88] = 'c'; }},
        {"type 23 with attlen 2", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { put_u16(t, hoff(t) + 72, 2); }},
        {"type 23 with attbyval false", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { t[hoff(t) + 86] = 0; }},
        {"type 23 with attalign d", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { t[hoff(t) + 87] = 'd'; }},
        {"live column with atttypid 0", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { put_i32(t, hoff(t) + 68, 0); }},
        {"attnum 0", Decoder::attribute, Stage::build, user_attribute,
         [](std::string& t, std::int32_t&) { put_u16(t, hoff(t) + 74, 0); }},
        {"relnatts 1601", Decoder::class_, Stage::build, class_with_bitmap,
         [](std::string& t, std::int32_t&) { put_u16(t, hoff(t) + 116, 1601); }},
        {"relnatts -1", Decoder::class_, Stage::build, class_with_bitmap,
         [](std::string& t, std::int32_t&) { put_u16(t, hoff(t) + 116, 0xFFFF); }},
        {"relkind NUL", Decoder::class_, Stage::build, class_with_bitmap,
         [](std::string& t, std::int32_t&) { t[hoff(t) + 115] = 0; }},
    };
    // Each case first proves that its untouched tuple passes both steps, so that the later refusal
    // can only come from the change.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string tuple = c.base();
        // Stops the whole test, since the changes index into the tuple and an empty string has no
        // such bytes.
        ASSERT_FALSE(tuple.empty());
        ASSERT_TRUE(decodes(c.decoder, tuple, 16, true)) << "the real tuple is taken";
        std::int32_t major = 16;
        c.change(tuple, major);
        EXPECT_FALSE(decodes(c.decoder, tuple, major, true));
        // The same changed tuple must still decode when the builder is left out, which pins the
        // refusal on the builder.
        if (c.stage == Stage::build) {
            EXPECT_TRUE(decodes(c.decoder, tuple, major, false));
        }
    }
}

TEST(CatalogTupleRefusals, AcceptedVariantsOfRealTuples) {
    // relnatts 1600, a name of 63 bytes, a blank inside a name, a user type of any length.
    std::string t = class_with_bitmap();
    // 1600 is the largest column count a PostgreSQL table can have, so this is the accepted
    // neighbour of the refused 1601.
    put_u16(t, hoff(t) + 116, 1600);
    EXPECT_TRUE(decodes(Decoder::class_, t, 16, true));
    std::string a = user_attribute();
    // Only 63 of the 64 bytes are filled: the last one stays NUL and ends the name. The table
    // above refuses the same field when all 64 are filled.
    std::memset(&a[hoff(a) + 4], 'n', 63);
    a[hoff(a) + 4 + 20] = ' ';
    // The length 3 passes only because the type is changed too. Type 23 is the built-in int4 with
    // a known length of 4, and the table shows that it is refused with another one.
    put_i32(a, hoff(a) + 68, 70000);
    put_u16(a, hoff(a) + 72, 3);
    const auto decoded =
        decode_pg_attribute_tuple(reinterpret_cast<const std::uint8_t*>(a.data()), a.size(), 16);
    ASSERT_TRUE(decoded);
    // The decoded value stops at the NUL and keeps the blank, so 63 bytes remain.
    EXPECT_EQ(decoded->find("attname")->size(), 63u);
    EXPECT_TRUE(catalog_attribute_row_from_tuple(kDb1, *decoded));
    // The relkind NUL tuple decodes with an empty relkind.
    std::string k = class_with_bitmap();
    // The builder refuses this same change in the table above. Here the decoder alone is asked,
    // and it hands the NUL on as an empty string.
    k[hoff(k) + 115] = 0;
    const auto kinds =
        decode_pg_class_tuple(reinterpret_cast<const std::uint8_t*>(k.data()), k.size(), 16);
    ASSERT_TRUE(kinds);
    EXPECT_EQ(*kinds->find("relkind"), "");
}

TEST(DecodedCatalogTupleGetters, ParseExactlyAndLeaveOutUnchangedOnFailure) {
    DecodedCatalogTuple t;
    t.values = {
        {"min", "-2147483648"}, {"over", "2147483648"}, {"plus", "+1"},       {"space", " 1"},
        {"empty", ""},          {"umax", "4294967295"}, {"minus_zero", "-0"}, {"c", "r"},
        {"cc", "rr"},           {"yes", "true"},        {"bad", "True"}};
    // 7 is a marker that no entry holds, so a getter that wrote to its output before failing would
    // show.
    std::int32_t i = 7;
    EXPECT_TRUE(t.get_int32("min", i));
    EXPECT_EQ(i, INT32_MIN);
    i = 7;
    // One value past INT32_MAX, a plus sign, a leading blank, no digits, and a key that is not in
    // the map at all: each is refused, and the output keeps its marker.
    for (const char* key : {"over", "plus", "space", "empty", "absent"}) {
        EXPECT_FALSE(t.get_int32(key, i)) << key;
        EXPECT_EQ(i, 7);
    }
    std::uint32_t u = 7;
    EXPECT_TRUE(t.get_uint32("umax", u));
    EXPECT_EQ(u, 4294967295u);
    u = 7;
    // As a number, -0 would fit, but the unsigned getter refuses the sign itself.
    EXPECT_FALSE(t.get_uint32("minus_zero", u));
    EXPECT_EQ(u, 7u);
    char c = 'z';
    EXPECT_TRUE(t.get_char("c", c, false));
    EXPECT_EQ(c, 'r');
    // The last argument lets an empty value through, which then reads as NUL. It does not relax
    // the length otherwise, so two characters are refused even with it set.
    EXPECT_FALSE(t.get_char("cc", c, true));
    EXPECT_FALSE(t.get_char("empty", c, false));
    EXPECT_TRUE(t.get_char("empty", c, true));
    EXPECT_EQ(c, '\0');
    bool b = false;
    EXPECT_TRUE(t.get_bool("yes", b));
    EXPECT_TRUE(b);
    // The match is case-sensitive: "true" is taken and "True" is not.
    EXPECT_FALSE(t.get_bool("bad", b));
}

TEST(CatalogNames, PlainIdentifiersAndWellFormedUtf8) {
    EXPECT_TRUE(is_plain_identifier("Orders_2024_x"));
    // The accented letters are valid UTF-8 but not plain, and "___" is refused although an
    // underscore is accepted next to letters.
    for (const char* text : {"", "a b", "a-b", "\xC3\xA9t\xC3\xA9", "___"}) {
        EXPECT_FALSE(is_plain_identifier(text)) << text;
    }
    struct Utf8Case {
        std::string bytes;
        bool ok;
    };
    // The refused sequences, in order: an overlong NUL, an overlong slash, the surrogate U+D800,
    // U+110000 just past the last code point, a three-byte character cut after two bytes, an
    // embedded NUL, a continuation byte without its lead, and empty input.
    const std::vector<Utf8Case> cases = {
        {"abc", true},
        {"\xE6\x95\xB0\xE6\x8D\xAE", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xC0\x80", false},
        {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xE6\x95", false},
        {std::string("a\0b", 3), false},
        {"\x80", false},
        {"", false},
    };
    for (const Utf8Case& c : cases) {
        // The length is passed on its own, so the bytes after an embedded NUL are seen too.
        EXPECT_EQ(is_well_formed_utf8(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                      c.bytes.size()),
                  c.ok)
            << c.bytes;
    }
}

}  // namespace
}  // namespace zediz::internal

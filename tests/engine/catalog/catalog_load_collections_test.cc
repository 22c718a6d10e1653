// Oid texts against the C library's own conversion, and the rules of the pg_class index, the
// attribute row list and the namespace index.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "catalog/catalog_load_collections.h"

namespace zediz::internal {
namespace {

// What the C library makes of the text, under the same acceptance rule.
std::uint32_t library_oid(const std::string& text) {
    if (text.empty()) return 0;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier case would refuse a good text.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // Refuses text without digits, a value beyond 64 bits, and anything left after the digits, as
    // in "12a" or "12 ". The conversion ends at the first NUL, so "12\0" would pass here as 12.
    if (end == text.c_str() || errno == ERANGE || *end != '\0') return 0;
    // A minus sign negates modulo 2^64: "-18446744069414584321" becomes 4294967295 and is
    // accepted, while "-1" becomes 18446744073709551615 and is out of range. 0 stands for refusal,
    // so the text "0" gives the same result as a malformed one.
    return value >= 1 && value <= 4294967295ull ? static_cast<std::uint32_t>(value) : 0;
}

// Texts are checked against the oid written in the table and, where possible, against library_oid
// too, so a wrong table entry shows up as well.
TEST(ParseOidText, AcceptsWhatTheLibraryConversionAccepts) {
    struct Case {
        std::string text;
        std::uint32_t oid;
    };
    const Case cases[] = {
        {"16384", 16384},
        {" 42", 42},
        {"\t\n\v\f\r 42", 42},
        {"+7", 7},
        {"0", 0},
        {"", 0},
        {"-1", 0},
        {"-0", 0},
        {"99999999999999999999", 0},  // beyond 64 bits
        {"18446744073709551615", 0},  // 64 bits, above 32
        {"4294967296", 0},
        {"4294967295", 4294967295u},
        {"-18446744069414584321", 4294967295u},  // negated modulo 2^64
        {"-18446744073709551615", 1},
        {"12a", 0},
        {"12 ", 0},
        {"0x10", 0},
        {"+", 0},
        {"-", 0},
        {" ", 0},
        {"+-1", 0},
        {"00012", 12},
        {std::string("12\0", 3), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_oid_text(c.text), c.oid) << "'" << c.text << "'";
        // library_oid sees only the part before a NUL, so a text holding one is compared with the
        // table alone.
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(parse_oid_text(c.text), library_oid(c.text)) << "'" << c.text << "'";
        }
    }
}

TEST(CatalogNamespaceIndex, FirstRowStaysAndConflictsAreMarked) {
    CatalogNamespaceIndex index;
    index.add({5, 2200, "public", false, false});
    index.add({5, 2200, "public", true, false});  // same name: its proof counts
    ASSERT_EQ(index.rows().size(), 1u);
    EXPECT_TRUE(index.rows().at({5, 2200}).proof_verified);
    // Another name for the same key keeps the first name, marks the entry and takes back the proof
    // the previous row had given it, although this row carries a proof itself.
    index.add({5, 2200, "other", true, false});
    const auto& entry = index.rows().at({5, 2200});
    EXPECT_EQ(entry.nspname, "public");
    EXPECT_TRUE(entry.conflicted);
    EXPECT_FALSE(entry.proof_verified);
    index.add({5, 2200, "public", true, false});  // a conflicted entry stays conflicted
    EXPECT_TRUE(index.rows().at({5, 2200}).conflicted);

    // Rows that never enter.
    index.add({0, 11, "pg_catalog", true, false});
    index.add({5, 0, "pg_catalog", true, false});
    index.add({5, 11, "", true, false});
    // The explicit length keeps the NUL inside the name; built from the bare literal, the string
    // would end at "pg" and be an ordinary name.
    index.add({5, 11, std::string("pg\0x", 4), true, false});
    EXPECT_EQ(index.rows().size(), 1u);

    // Ascending by database, then namespace.
    index.add({6, 11, "pg_catalog", true, false});
    index.add({4, 99, "late", false, false});
    // Key {5, 11} was refused twice above because of its name; with a usable name it enters, so
    // the refusals left nothing behind.
    index.add({5, 11, "pg_catalog", true, false});
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
    for (const auto& [key, row] : index.rows()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {4, 99}, {5, 11}, {5, 2200}, {6, 11}}));
}

// Builds the row that the class index tests vary. Fields not set here keep their defaults, and the
// conflict table relies on that: its reltablespace and reltoastrelid cases conflict only because
// 1663 and 7 differ from the default.
CatalogClassRow class_row(std::uint32_t database, std::uint32_t oid, std::string name) {
    CatalogClassRow row;
    row.database_oid = database;
    row.oid = oid;
    row.relname = std::move(name);
    row.relkind = 'r';
    row.relnamespace = 2200;
    row.relfilenode = oid;
    row.relnatts = 2;
    row.exact_decode = true;
    row.proof_kind = "direct_file";
    row.source_identity = "source";
    row.source_generation = "g1";
    row.materialization_generation = "m1";
    row.target_lsn = 100;
    row.tuple_accepted = true;
    row.catalog_decoded = true;
    return row;
}

// Each case changes a single field of an otherwise equal second row, so a conflict can come only
// from that field. A newly compared field needs its own case here.
TEST(CatalogClassIndex, FirstRowStaysAndEveryComparedFieldConflicts) {
    struct Case {
        const char* what;
        void (*change)(CatalogClassRow&);
        bool conflicts;
    };
    // The first three cases alter proof or descriptor state, which may differ between two readings
    // of the same row without a conflict.
    const Case cases[] = {
        {"proof kind", [](CatalogClassRow& r) { r.proof_kind = "wal_replay"; }, false},
        {"proof flag", [](CatalogClassRow& r) { r.proof_verified = true; }, false},
        {"descriptor", [](CatalogClassRow& r) { r.descriptor_complete = true; }, false},
        {"relname", [](CatalogClassRow& r) { r.relname = "u"; }, true},
        {"relkind", [](CatalogClassRow& r) { r.relkind = 'v'; }, true},
        {"relnamespace", [](CatalogClassRow& r) { r.relnamespace = 11; }, true},
        {"relfilenode", [](CatalogClassRow& r) { r.relfilenode = 1; }, true},
        {"reltablespace", [](CatalogClassRow& r) { r.reltablespace = 1663; }, true},
        {"reltoastrelid", [](CatalogClassRow& r) { r.reltoastrelid = 7; }, true},
        {"relnatts", [](CatalogClassRow& r) { r.relnatts = 3; }, true},
        {"exact_decode", [](CatalogClassRow& r) { r.exact_decode = false; }, true},
        {"source", [](CatalogClassRow& r) { r.source_identity = "other"; }, true},
        {"generation", [](CatalogClassRow& r) { r.source_generation = "g2"; }, true},
        {"materialization", [](CatalogClassRow& r) { r.materialization_generation = "m2"; }, true},
        {"target lsn", [](CatalogClassRow& r) { r.target_lsn = 200; }, true},
    };
    for (const Case& c : cases) {
        // A fresh index per case, since a conflict mark is never lifted and would carry over into
        // the next case.
        CatalogClassIndex index;
        index.add(class_row(5, 16400, "t"));
        CatalogClassRow later = class_row(5, 16400, "t");
        c.change(later);
        index.add(later);
        ASSERT_EQ(index.rows().size(), 1u) << c.what;
        const CatalogClassRow* entry = index.find(5, 16400);
        ASSERT_NE(entry, nullptr) << c.what;
        EXPECT_EQ(entry->conflicted, c.conflicts) << c.what;
        // The first row is kept in every field.
        EXPECT_EQ(entry->relname, "t") << c.what;
        EXPECT_EQ(entry->relnatts, 2) << c.what;
        EXPECT_EQ(entry->proof_kind, "direct_file") << c.what;
        // Unlike in the namespace index, a later row with a proof does not lend it to the kept
        // one: the "proof flag" case still reads false here.
        EXPECT_FALSE(entry->proof_verified) << c.what;
        // A third row equal to the first changes nothing; a conflict stays.
        index.add(class_row(5, 16400, "t"));
        // For the conflicting cases this catches an index that drops the mark once a matching row
        // arrives.
        EXPECT_EQ(index.find(5, 16400)->conflicted, c.conflicts) << c.what;
    }
}

TEST(CatalogClassIndex, RowsWithoutOidOrUsableNameNeverEnter) {
    CatalogClassIndex index;
    index.add(class_row(5, 0, "t"));
    index.add(class_row(5, 16400, ""));
    // 64 bytes is one too many; the 63-byte name below still enters and is kept at full length.
    index.add(class_row(5, 16401, std::string(64, 'n')));
    index.add(class_row(5, 16402, std::string("a\0b", 3)));
    EXPECT_TRUE(index.rows().empty());
    index.add(class_row(5, 16403, std::string(63, 'n')));
    // The key is the pair of database and oid, so 16403 in database 6 is a second entry and not a
    // conflict with the one in database 5.
    index.add(class_row(6, 16403, "same oid, other database"));
    EXPECT_EQ(index.rows().size(), 2u);
    ASSERT_NE(index.find(5, 16403), nullptr);
    EXPECT_EQ(index.find(5, 16403)->relname.size(), 63u);
    EXPECT_EQ(index.find(6, 16403)->relname, "same oid, other database");
    EXPECT_EQ(index.find(7, 16403), nullptr);
}

TEST(CatalogAttributeRowList, KeepsUserColumnsOfUserRelationsInReadOrder) {
    struct Case {
        std::uint32_t attrelid;
        std::int32_t attnum;
        bool kept;
    };
    // The lower bounds are tested on both sides: relation 16384 is kept and 16383 dropped, column
    // 1 is kept while 0 and -1 are dropped.
    const Case cases[] = {
        {16384, 1, true},   {16385, 2, true},    {16384, 1, true},  // duplicates are kept
        {16383, 1, false},  {1259, 1, false},    {16384, 0, false},
        {16384, -1, false}, {16386, 1600, true},
    };
    CatalogAttributeRowList list;
    std::vector<std::pair<std::uint32_t, std::int32_t>> expected;
    for (const Case& c : cases) {
        CatalogAttributeRow row;
        row.database_oid = 5;
        row.attrelid = c.attrelid;
        row.attnum = c.attnum;
        row.attname = "c";
        EXPECT_EQ(append_user_attribute_row(list, row), c.kept) << c.attrelid << " " << c.attnum;
        // Collected in the order of the calls, so the final comparison checks order and duplicates
        // as well as membership: {16384, 1} has to appear twice, with {16385, 2} between.
        if (c.kept) expected.emplace_back(c.attrelid, c.attnum);
    }
    std::vector<std::pair<std::uint32_t, std::int32_t>> got;
    for (const CatalogAttributeRow& row : list) got.emplace_back(row.attrelid, row.attnum);
    EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zediz::internal

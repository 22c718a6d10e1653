// Page header and heap-page checks on small built pages (shapes no server writes on purpose)
// and on real pages with bytes changed.

#include "pgformat/heap_page.h"

#include <gtest/gtest.h>

#include "pg16_bytes_test_util.h"
#include "pgformat/page_header.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using test::store_u16;
using test::store_u32;
using test::store_u64;

// An empty heap page with the given header fields and line pointers (off, flags, len).
struct Lp {
    // These are the raw values of one packed word: 15 bits of offset, 2 of flags, 15 of length.
    // For a redirect (flags 2) the offset field holds the one-based number of the target item and
    // not a byte position.
    std::uint32_t off, flags, len;
};
// Builds a page that passes the header rules by default, so a test changes only the field it is
// about. An upper of 0 means 8192; to get an odd value into a field, a test writes the field
// afterwards.
std::vector<std::uint8_t> page(std::vector<Lp> lps = {}, std::uint16_t upper = 0,
                               std::uint16_t special = 8192) {
    std::vector<std::uint8_t> p(8192, 0);
    // The lower bound follows the line pointer array: 24 header bytes plus 4 for each entry, so
    // two entries give 32.
    store_u16(p, 12, static_cast<std::uint16_t>(24 + 4 * lps.size()));
    store_u16(p, 14, upper ? upper : 8192);
    store_u16(p, 16, special);
    // The page size 8192 and layout version 4 share this field.
    store_u16(p, 18, 8196);
    for (std::size_t i = 0; i < lps.size(); ++i) {
        // Nothing is masked, so a value too large for its field would spill into the next one.
        // Offset 8092, flags 1 and length 100 give 8092 + 32768 + 13107200 = 13148060.
        store_u32(p, 24 + 4 * i, lps[i].off | (lps[i].flags << 15) | (lps[i].len << 17));
    }
    return p;
}

TEST(PageHeader, EmptyHeapPageIsAValidRelationPageWithoutItems) {
    const auto p = page();
    EXPECT_TRUE(page_header_is_sane(p.data(), p.size()));
    EXPECT_TRUE(is_valid_heap_page(p.data(), p.size()));
    EXPECT_EQ(classify_block(p.data(), p.size()), BlockKind::relation_page);
    EXPECT_TRUE(list_normal_line_pointers(p.data(), p.size()).empty());
    const auto check = check_catalog_page(p.data(), p.size());
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.item_count, 0u);
}

TEST(PageHeader, HeaderFieldRules) {
    struct Case {
        const char* what;
        std::size_t at;
        std::uint16_t value;
        bool sane;
    };
    // Each row breaks or keeps one rule: only the low three flag bits may be set, the line pointer
    // array must end on a whole entry at or after byte 24, the special area must be aligned and
    // inside the page, and upper must lie between lower and special.
    const Case cases[] = {
        {"flags 7", 10, 7, true},        {"flags 8", 10, 8, false},
        {"lower 26", 12, 26, false},     {"lower 23", 12, 23, false},
        {"special 8190", 16, 8190, false}, {"special 8184 (index)", 16, 8184, true},
        {"special 8200", 16, 8200, false}, {"version 8197", 18, 8197, false},
        {"upper below lower", 14, 20, false}, {"upper above special", 14, 8200, false},
    };
    for (const Case& c : cases) {
        auto p = page();
        store_u16(p, c.at, c.value);
        // A special offset below 8192 would leave upper above it, and the page would fail for that
        // reason. Moving upper along leaves the special value as the only thing tested, so 8184
        // can pass.
        if (c.at == 16 && c.value < 8192) store_u16(p, 14, c.value);
        EXPECT_EQ(page_header_is_sane(p.data(), p.size()), c.sane) << c.what;
        EXPECT_EQ(has_valid_page_header(p.data(), p.size()), c.sane) << c.what;
    }
    // Eight bytes of special space are enough to make the page an index page: its header is valid,
    // but a heap page has none.
    auto index = page({}, 8184, 8184);
    EXPECT_TRUE(has_valid_page_header(index.data(), index.size()));
    EXPECT_FALSE(is_valid_heap_page(index.data(), index.size()));
    // The field check needs just the 24 header bytes, while has_valid_page_header wants the full
    // block.
    EXPECT_TRUE(page_header_is_sane(index.data(), 24));
    EXPECT_FALSE(has_valid_page_header(index.data(), 8191));
    EXPECT_FALSE(page_header_is_sane(index.data(), 23));
    EXPECT_FALSE(page_header_is_sane(nullptr, 8192));
    // One byte short of a header, the fields come back as zero instead of being partly read.
    EXPECT_EQ(read_page_header_fields(index.data(), 23).pd_special, 0);
    EXPECT_EQ(read_page_header_fields(index.data(), 24).pd_special, 8184);
}

TEST(PageHeader, LsnAndDifference) {
    // The high half is stored first, each half in little-endian order: 1 * 2^32 + 2 = 4294967298.
    std::vector<std::uint8_t> p = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(page_lsn(p.data(), p.size()), 4294967298u);
    EXPECT_EQ(page_lsn(p.data(), 7), 0u);
    EXPECT_EQ(page_lsn(nullptr, 8), 0u);
    auto a = page();
    auto b = a;
    EXPECT_FALSE(pages_differ(a.data(), a.size(), b.data(), b.size()));
    // Flipping the last byte shows that the comparison reaches the end of the page; the second
    // flip restores it.
    b[8191] ^= 1;
    EXPECT_TRUE(pages_differ(a.data(), a.size(), b.data(), b.size()));
    b[8191] ^= 1;
    a.push_back(1);  // beyond the first 8192 bytes
    EXPECT_FALSE(pages_differ(a.data(), a.size(), b.data(), b.size()));
    // The first 100 bytes are equal, so it is the short length that counts as a difference.
    EXPECT_TRUE(pages_differ(a.data(), 100, b.data(), b.size()));
}

// The heap test and the strict catalog check have separate expectations, because a page can pass
// the first and fail the second.
struct HeapCase {
    const char* what;
    std::vector<Lp> lps;
    std::uint16_t upper;
    bool heap_valid;
    const char* catalog_reason;  // "" when the strict check passes
    std::size_t normal_items;
};

class HeapPageCases : public ::testing::TestWithParam<HeapCase> {};

TEST_P(HeapPageCases, HeapTestCatalogCheckAndItems) {
    const HeapCase& c = GetParam();
    const auto p = page(c.lps, c.upper);
    EXPECT_EQ(is_valid_heap_page(p.data(), p.size()), c.heap_valid);
    EXPECT_EQ(list_normal_line_pointers(p.data(), p.size()).size(), c.normal_items);
    const CatalogPageCheck check = check_catalog_page(p.data(), p.size());
    EXPECT_EQ(check.reason, c.catalog_reason);
    EXPECT_EQ(check.ok, std::string(c.catalog_reason).empty());
    // A page refused by the strict check hands out no items, even where list_normal_line_pointers
    // still finds some on it.
    if (!check.ok) {
        EXPECT_TRUE(check.items.empty());
    }
    // The count tells the two failures apart: it stays when only the strict rules fail and is 0
    // when the page is not a heap page at all.
    EXPECT_EQ(check.item_count, c.heap_valid ? c.lps.size() : 0u);
}

// The overlap cases sit on the boundary: 8000 + 93 ends at 8093, one byte into the item at 8092,
// while 8000 + 92 ends exactly there and is allowed. In the redirect cases the first number is an
// item number, so 3 on a page of two entries points past the array.
INSTANTIATE_TEST_SUITE_P(
    Pages, HeapPageCases,
    ::testing::Values(
        HeapCase{"normal ending past the page", {{8100, 1, 100}}, 8000, false,
                 "catalog_heap_page_invalid", 0},
        HeapCase{"normal of length 0", {{8100, 1, 0}}, 8000, false, "catalog_heap_page_invalid", 0},
        HeapCase{"normal below pd_upper", {{7000, 1, 50}}, 8000, false,
                 "catalog_heap_page_invalid", 0},
        HeapCase{"normal ending at the page end", {{8092, 1, 100}}, 8000, true, "", 1},
        HeapCase{"unused with offset", {{8092, 1, 100}, {5, 0, 0}}, 8000, true,
                 "catalog_lp_unused_invalid", 1},
        HeapCase{"dead without storage, with offset", {{8092, 1, 100}, {7, 3, 0}}, 8000, true,
                 "catalog_lp_dead_invalid", 1},
        HeapCase{"dead with storage", {{8092, 1, 100}, {8000, 3, 92}}, 8000, true, "", 1},
        HeapCase{"dead with storage out of bounds", {{8150, 3, 100}}, 8000, false,
                 "catalog_heap_page_invalid", 0},
        HeapCase{"redirect to normal", {{2, 2, 0}, {8092, 1, 100}}, 8000, true, "", 1},
        HeapCase{"redirect to itself", {{1, 2, 0}}, 8192, true,
                 "catalog_lp_redirect_target_invalid", 0},
        HeapCase{"redirect to redirect", {{2, 2, 0}, {1, 2, 0}}, 8192, true,
                 "catalog_lp_redirect_target_invalid", 0},
        HeapCase{"redirect to dead", {{2, 2, 0}, {0, 3, 0}}, 8192, true,
                 "catalog_lp_redirect_target_invalid", 0},
        HeapCase{"redirect to unused", {{2, 2, 0}, {0, 0, 0}}, 8192, true,
                 "catalog_lp_redirect_target_invalid", 0},
        HeapCase{"redirect past the array", {{3, 2, 0}, {8092, 1, 100}}, 8000, false,
                 "catalog_heap_page_invalid", 0},
        HeapCase{"redirect to 0", {{0, 2, 0}}, 8192, false, "catalog_heap_page_invalid", 0},
        HeapCase{"redirect with length", {{2, 2, 4}, {8092, 1, 100}}, 8000, false,
                 "catalog_heap_page_invalid", 0},
        HeapCase{"overlap by one byte", {{8000, 1, 93}, {8092, 1, 100}}, 8000, true,
                 "catalog_tuple_storage_overlap", 2},
        HeapCase{"touching items", {{8000, 1, 92}, {8092, 1, 100}}, 8000, true, "", 2},
        HeapCase{"dead storage overlapping a normal item", {{8000, 1, 100}, {8050, 3, 10}}, 8000,
                 true, "catalog_tuple_storage_overlap", 1}),
    [](const auto& info) {
        std::string n = info.param.what;
        // Test names may hold only letters, digits and underscores. Labels that differ only in
        // punctuation would become the same name, so they have to differ in their words.
        for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(CatalogPageCheck, CountsAndItemsInItemOrder) {
    // Items 1 and 5 are normal, 2 is unused, 3 redirects to 1 and 4 is dead without storage. Upper
    // is 7900, the start of the lowest tuple.
    const auto p = page({{8092, 1, 100}, {0, 0, 0}, {1, 2, 0}, {0, 3, 0}, {7900, 1, 50}}, 7900);
    const CatalogPageCheck c = check_catalog_page(p.data(), p.size());
    ASSERT_TRUE(c.ok) << c.reason;
    EXPECT_EQ(c.item_count, 5u);
    EXPECT_EQ(c.unused_count, 1u);
    EXPECT_EQ(c.redirect_count, 1u);
    EXPECT_EQ(c.dead_count, 1u);
    // Items follow the line pointer order and not the storage order, so 8092 comes before 7900.
    // Skipped entries still count in the numbering, which makes the second item number 5.
    EXPECT_EQ(c.items, (std::vector<LinePointerItem>{{8092, 100, 1, 1}, {7900, 50, 5, 1}}));
    EXPECT_EQ(list_normal_line_pointers(p.data(), p.size()), c.items);
}

TEST(BlockKinds, WalMagicLongHeaderBlockSizeAndOtherMajors) {
    auto w = std::vector<std::uint8_t>(8192, 0);
    store_u16(w, 0, 0xD113);
    EXPECT_EQ(classify_block(w.data(), w.size()), BlockKind::wal_page);
    // One byte less than a block is never classified, whatever its first bytes say.
    EXPECT_EQ(classify_block(w.data(), 8191), BlockKind::none);
    // This flag announces the long header, whose block size at byte 36 must then be 8192.
    store_u16(w, 2, 2);
    store_u32(w, 36, 16384);
    EXPECT_EQ(classify_block(w.data(), w.size()), BlockKind::none);
    // The same bytes also forming a sane page header: a relation page.
    store_u16(w, 12, 24);
    store_u16(w, 14, 8192);
    store_u16(w, 16, 8192);
    store_u16(w, 18, 8196);
    EXPECT_EQ(classify_block(w.data(), w.size()), BlockKind::relation_page);
    // With the block size right, the bytes satisfy both formats and the WAL reading wins, so the
    // WAL test has precedence over the page header.
    store_u32(w, 36, 8192);
    EXPECT_EQ(classify_block(w.data(), w.size()), BlockKind::wal_page);
    EXPECT_EQ(classify_block(nullptr, 8192), BlockKind::none);

    auto o = std::vector<std::uint8_t>(8192, 0);
    store_u16(o, 0, 0xD110);
    store_u32(o, 4, 1);
    // The page address must be a multiple of 8192: 0x2000 is, and 0x1000 further down is not.
    store_u64(o, 8, 0x2000);
    // A short header is complete in 24 bytes, so this test does not need a full block.
    EXPECT_TRUE(is_other_major_wal_page(o.data(), 24));
    store_u16(o, 0, 0xD116);
    EXPECT_TRUE(is_other_major_wal_page(o.data(), o.size()));
    // The magic that classify_block accepts as its own does not count as another major version.
    store_u16(o, 0, 0xD113);
    EXPECT_FALSE(is_other_major_wal_page(o.data(), o.size()));
    store_u16(o, 0, 0xD110);
    store_u64(o, 8, 0x1000);
    EXPECT_FALSE(is_other_major_wal_page(o.data(), o.size()));
    store_u64(o, 8, 0x2000);
    store_u16(o, 2, 16);
    EXPECT_FALSE(is_other_major_wal_page(o.data(), o.size()));
    store_u16(o, 2, 2);  // long header: needs 40 bytes and its fields
    EXPECT_FALSE(is_other_major_wal_page(o.data(), o.size()));
    // The long header adds a system identifier, the segment size and the block size; all three
    // have to be plausible before the page is accepted.
    store_u64(o, 24, 7);
    store_u32(o, 32, 16777216);
    store_u32(o, 36, 8192);
    EXPECT_TRUE(is_other_major_wal_page(o.data(), o.size()));
    EXPECT_FALSE(is_other_major_wal_page(o.data(), 39));
    // 3 MiB is a whole number of megabytes but not a power of two, so it is no segment size.
    store_u32(o, 32, 3 * 1048576);
    EXPECT_FALSE(is_other_major_wal_page(o.data(), o.size()));
    // The segment size is put back so that the zero timeline is the only reason for the refusal.
    store_u32(o, 32, 16777216);
    store_u32(o, 4, 0);
    EXPECT_FALSE(is_other_major_wal_page(o.data(), o.size()));
    EXPECT_FALSE(is_other_major_wal_page(o.data(), 23));
}

TEST(OidNameRow, LengthRulesAndNameTrimming) {
    // 92 bytes are a 24-byte tuple header, a 4-byte oid and a 64-byte name. Byte 22 holds the
    // header length, which is where the oid starts.
    std::vector<std::uint8_t> t(92, 0);
    t[22] = 24;
    store_u32(t, 24, 16384);
    const std::string name = "fixture";
    std::copy(name.begin(), name.end(), t.begin() + 28);
    auto row = decode_oid_name_row(t.data(), t.size());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->oid, 16384u);
    EXPECT_EQ(row->name, "fixture");
    EXPECT_FALSE(decode_oid_name_row(t.data(), 91).has_value());
    t[28 + 10] = 'x';  // a zero followed later by a non-zero byte stays in the text
    row = decode_oid_name_row(t.data(), t.size());
    ASSERT_TRUE(row.has_value());
    // Only zeros at the end are trimmed: 7 letters, 3 zeros and the x make 11 bytes. The length is
    // passed because the string constructor would otherwise stop at the first zero.
    EXPECT_EQ(row->name, std::string("fixture\0\0\0x", 11));
    store_u32(t, 24, 0);
    EXPECT_FALSE(decode_oid_name_row(t.data(), t.size()).has_value());
    // The oid is made non-zero again so that the next refusal comes from the empty name alone.
    store_u32(t, 24, 1);
    std::fill(t.begin() + 28, t.end(), 0);
    EXPECT_FALSE(decode_oid_name_row(t.data(), t.size()).has_value()) << "empty name";
    t[22] = 200;
    EXPECT_FALSE(decode_oid_name_row(t.data(), t.size()).has_value());
    // 22 bytes end just before the header length byte, so it cannot even be read.
    EXPECT_FALSE(decode_oid_name_row(t.data(), 22).has_value());
    EXPECT_FALSE(decode_oid_name_row(nullptr, 92).has_value());
}

}  // namespace
}  // namespace zediz::internal

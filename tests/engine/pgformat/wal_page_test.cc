// WAL page inventory on hand-built pages: the checks, the segment identity of short pages,
// duplicates and conflicts, ordering.

#include "pgformat/wal_page.h"

#include <gtest/gtest.h>

#include "wal_test_builder.h"

namespace zediz::internal {
namespace {

using namespace test;

// Pages are joined in argument order, so a page's place in the list is the chunk index that
// chunk_index and the diagnostics report.
std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> pages) {
    std::vector<std::uint8_t> out;
    for (const auto& p : pages) out.insert(out.end(), p.begin(), p.end());
    return out;
}

WalDecodeResult inventory(const std::vector<std::uint8_t>& b) {
    return build_wal_page_inventory(b.data(), b.size());
}

// Input is judged by shape before any header is read. 8191 bytes is not a multiple of 8192, so no
// chunk is counted at all. A null buffer is an error when its size is nonzero; null with size 0 is
// plain empty input and gives no diagnostic.
TEST(WalInventory, InputShape) {
    std::vector<std::uint8_t> odd(8191, 0);
    auto r = inventory(odd);
    EXPECT_EQ(r.inventory_diagnostics,
              std::vector<std::string>{"WAL input is not an exact sequence of 8KB chunks"});
    EXPECT_EQ(r.chunk_count, 0u);
    r = build_wal_page_inventory(nullptr, 8192);
    EXPECT_EQ(r.inventory_diagnostics, std::vector<std::string>{"null WAL buffer"});
    r = build_wal_page_inventory(nullptr, 0);
    EXPECT_TRUE(r.inventory_diagnostics.empty());
    EXPECT_EQ(r.page_count(), 0u);
    // Zeroed chunks are counted apart from pages: 16384 bytes make two chunks, both zero, and
    // page_count stays 0.
    std::vector<std::uint8_t> zeros(16384, 0);
    r = inventory(zeros);
    EXPECT_EQ(r.chunk_count, 2u);
    EXPECT_EQ(r.zero_chunks, 2u);
    EXPECT_EQ(r.page_count(), 0u);
    // The magic is stored little-endian, so changing byte 0 changes its low byte and leaves the
    // rest of the header valid.
    auto other = wal_page(8192);
    other[0] = 0x10;  // version-15 magic: another chunk, only counted
    r = inventory(other);
    EXPECT_EQ(r.non_wal_chunks, 1u);
    EXPECT_TRUE(r.inventory_diagnostics.empty());
}

// One page on its own with the exact diagnostics expected, in the order they are raised.
struct HeaderCase {
    const char* what;
    std::vector<std::uint8_t> page;
    std::vector<std::string> diagnostics;
};

TEST(WalInventory, HeaderChecksEachAddTheirDiagnostic) {
    // 3 MB fails because a segment size has to be a power of two. The page is otherwise a valid
    // long header at address 0.
    auto long_bad_size = wal_page(0, 2, 0, 1, kSysid, 3 * 1048576);
    auto long_zero_sysid = wal_page(0, 2, 0, 1, 0);
    auto long_blcksz = wal_page(0, 2);
    // Offset 36 holds the block size in the long header: 24 bytes of common header, 8 of system
    // identifier and 4 of segment size come before it.
    store_u32(long_blcksz, 36, 16384);
    // The second case shows that the basic checks add up on one page. The last shows that the
    // continuation rules wait for them: rem_len 5 without the flag is not reported once the
    // timeline is already zero.
    const HeaderCase cases[] = {
        {"unknown bit with a valid long header", wal_page(0, 0x12), {"WAL chunk 0: unknown xlp_info flag bits"}},
        {"zero timeline and unaligned address", wal_page(0x1001, 0, 0, 0),
         {"WAL chunk 0: zero timeline", "WAL chunk 0: unaligned xlp_pageaddr"}},
        {"rem_len beyond the record limit", wal_page(8192, 1, 0x3FC00001),
         {"WAL chunk 0: xlp_rem_len exceeds PG16 record limit"}},
        {"long header segment size", long_bad_size, {"WAL chunk 0: invalid PG16 long WAL page header"}},
        {"long header zero system", long_zero_sysid, {"WAL chunk 0: invalid PG16 long WAL page header"}},
        {"long header block size", long_blcksz, {"WAL chunk 0: invalid PG16 long WAL page header"}},
        {"continuation without rem_len", wal_page(8192, 1, 0),
         {"WAL chunk 0: FIRST_IS_CONTRECORD with zero xlp_rem_len"}},
        {"rem_len without continuation", wal_page(8192, 0, 5),
         {"WAL chunk 0: xlp_rem_len without FIRST_IS_CONTRECORD"}},
        {"zero timeline hides the continuation rule", wal_page(8192, 0, 5, 0), {"WAL chunk 0: zero timeline"}},
    };
    for (const HeaderCase& c : cases) {
        const auto r = inventory(c.page);
        EXPECT_EQ(r.inventory_diagnostics, c.diagnostics) << c.what;
        // A page that fails one of these checks is also left out of the inventory, so the decoder
        // will not meet it.
        EXPECT_EQ(r.page_count(), 0u) << c.what;
    }
    // The limit itself is accepted: 0x3FC00000 is 1020 MB, and one byte more was refused in the
    // table above.
    const auto ok = inventory(wal_page(8192, 1, 0x3FC00000));
    EXPECT_TRUE(ok.inventory_diagnostics.empty());
    EXPECT_EQ(ok.page_count(), 1u);
    EXPECT_EQ(ok.continuation_pages, 1u);
}

TEST(WalInventory, SegmentsGiveShortPagesTheirIdentity) {
    // A short header carries no system identifier, segment size or block size. The long page at
    // 16777216 registers its segment, and the page 8192 bytes further on lies inside it and takes
    // over those values.
    auto r = inventory(concat({wal_page(16777216, 2), wal_page(16777216 + 8192)}));
    ASSERT_TRUE(r.inventory_diagnostics.empty());
    ASSERT_EQ(r.page_count(), 2u);
    EXPECT_EQ(r.pages[1].system_identifier, kSysid);
    EXPECT_EQ(r.pages[1].segment_size, kSegSize);
    EXPECT_EQ(r.pages[1].block_size, 8192u);
    EXPECT_EQ(r.pages[0].chunk_index, 0u);
    EXPECT_EQ(r.pages[0].page.size(), 8192u);

    // With no long page for its segment the page is kept, and its three identity fields stay 0.
    r = inventory(wal_page(16777216 + 8192));
    ASSERT_EQ(r.page_count(), 1u);
    EXPECT_EQ(r.pages[0].system_identifier, 0u);
    EXPECT_EQ(r.pages[0].segment_size, 0u);
    EXPECT_EQ(r.pages[0].block_size, 0u);

    // Address 8192 cannot start a segment, so the long page is reported and registers nothing. The
    // page at 16384 therefore keeps system 0 and sorts ahead of the lower address, because the
    // system is compared before the address.
    r = inventory(concat({wal_page(8192, 2), wal_page(16384)}));
    EXPECT_EQ(r.inventory_diagnostics,
              std::vector<std::string>{"WAL chunk 0: long header is not at segment boundary"});
    ASSERT_EQ(r.page_count(), 2u) << "the page stays";
    EXPECT_EQ(r.pages[0].page_address, 16384u) << "system 0 orders first";
    EXPECT_EQ(r.pages[0].system_identifier, 0u) << "no segment was registered for it";

    // Another timeline's segment does not lend its identity.
    r = inventory(concat({wal_page(16777216, 2, 0, 2), wal_page(16777216 + 8192, 0, 0, 1)}));
    EXPECT_EQ(r.pages[0].system_identifier, 0u);

    // Two systems on one timeline are no conflict while they hold different segments: address 8192
    // lies in the segment of system 5 alone. Below, both claim the segment at 0, and the short
    // page could belong to either.
    r = inventory(concat({wal_page(0, 2, 0, 1, 5), wal_page(16777216, 2, 0, 1, 6),
                          wal_page(8192, 0, 0, 1)}));
    EXPECT_TRUE(r.inventory_diagnostics.empty());
    r = inventory(concat({wal_page(0, 2, 0, 1, 5), wal_page(0, 2, 0, 1, 6), wal_page(8192)}));
    EXPECT_EQ(r.inventory_diagnostics,
              std::vector<std::string>{"WAL chunk 2: ambiguous WAL system for short page"});

    // Each address is a multiple of its own segment size, so the boundary check passes for both
    // and the change from 16 MB to 32 MB is what gets reported.
    r = inventory(concat({wal_page(0, 2, 0, 1, 5, 16777216), wal_page(33554432, 2, 0, 1, 5, 33554432)}));
    EXPECT_EQ(r.inventory_diagnostics,
              std::vector<std::string>{"WAL chunk 1: segment size changed within WAL system/timeline"});
}

TEST(WalInventory, DuplicatesConflictsOrderAndGaps) {
    auto page = wal_page(8192);
    auto r = inventory(concat({page, page}));
    EXPECT_EQ(r.page_count(), 1u);
    EXPECT_EQ(r.duplicate_pages, 1u);
    EXPECT_EQ(r.conflicting_pages, 0u);
    EXPECT_TRUE(r.inventory_diagnostics.empty());

    auto changed = page;
    // Byte 100 lies past the 24-byte header, so both copies share system, timeline and address and
    // differ in content.
    changed[100] = 1;
    r = inventory(concat({page, changed}));
    EXPECT_EQ(r.page_count(), 1u);
    // A conflicting copy counts as a duplicate too, so conflicting_pages is a subset of
    // duplicate_pages here.
    EXPECT_EQ(r.duplicate_pages, 1u);
    EXPECT_EQ(r.conflicting_pages, 1u);
    EXPECT_EQ(r.inventory_diagnostics,
              std::vector<std::string>{"conflicting WAL page system=0 timeline=1 address=0x2000"});
    EXPECT_EQ(r.pages[0].page, page) << "the first one is kept";

    // Pages are sorted by address while chunk_index keeps the input place, giving chunks 1, 2, 0,
    // 3. The single gap is the absent page 32768 between 24576 and 40960.
    r = inventory(concat({wal_page(24576), wal_page(8192), wal_page(16384), wal_page(40960)}));
    ASSERT_EQ(r.page_count(), 4u);
    EXPECT_EQ(r.pages[0].page_address, 8192u);
    EXPECT_EQ(r.pages[0].chunk_index, 1u);
    EXPECT_EQ(r.pages[1].chunk_index, 2u);
    EXPECT_EQ(r.pages[2].chunk_index, 0u);
    EXPECT_EQ(r.address_gaps, 1u);

    r = inventory(concat({wal_page(8192, 0, 0, 2), wal_page(8192, 0, 0, 1)}));
    ASSERT_EQ(r.page_count(), 2u);
    EXPECT_EQ(r.pages[0].timeline, 1u);
    EXPECT_EQ(r.address_gaps, 0u) << "neighbours of another timeline are no gap";
}

TEST(WalInventory, ChunkDiagnosticFormat) {
    EXPECT_EQ(wal_chunk_diagnostic(42, "zero timeline"), "WAL chunk 42: zero timeline");
    // The text has no 0x prefix and no padding; a caller that wants the prefix adds it.
    EXPECT_EQ(wal_position_hex(0), "0");
    EXPECT_EQ(wal_position_hex(0x1000028), "1000028");
}

}  // namespace
}  // namespace zediz::internal

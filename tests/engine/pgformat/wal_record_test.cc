// WAL record decoding on hand-built pages and record bodies: boundaries, continuations,
// lengths, links, resource managers, block headers and images.

#include "pgformat/wal_record.h"

#include <gtest/gtest.h>

#include "wal_test_builder.h"

namespace zediz::internal {
namespace {

using namespace test;

constexpr std::uint64_t kStart = 0x3000000;  // a segment start: long first header

// With tolerate set, a back-link that misses the previous record but still points below its own
// record is marked and decoding goes on; without it the record is refused.
WalDecodeResult decode(const std::vector<std::uint8_t>& b, bool tolerate = true) {
    return decode_wal_records(b.data(), b.size(), tolerate);
}

// Four linked records are written and read back. append returns the start of the record it wrote,
// which becomes the back-link of the next one.
TEST(WalRecords, RecordsChainAcrossPagesAndZeroLengthEndsTheWal) {
    WalWriter w(kStart);
    const auto a = w.append(wal_record(main_data_body(10), 0));
    const auto b = w.append(wal_record(main_data_body(200), a, 10, 77));
    std::vector<std::uint8_t> big(6000, 0xAB);
    // Id 254 announces main data with a 4-byte little-endian length, needed because the short
    // form, id 255, has one length byte.
    std::vector<std::uint8_t> body = {254, 0, 0, 0, 0};
    store_u32(body, 1, 6000);
    body.insert(body.end(), big.begin(), big.end());
    const auto c = w.append(wal_record(body, b));
    // Each big record is 24 + 5 + 6000 = 6029 bytes, so two of them cannot fit in one 8192-byte
    // page.
    const auto d = w.append(wal_record(body, c));  // crosses into the second page
    // Records start on 8-byte boundaries, so the next position is the writer's end rounded up: an
    // end at ...6D gives ...70. The zeros there read as a length of 0, which ends decoding without
    // a diagnostic.
    const auto end = (w.position() + 7) & ~std::uint64_t{7};
    const auto r = decode(w.bytes());
    // front() is evaluated just when the check fails, and then the list is not empty.
    EXPECT_TRUE(r.decode_diagnostics.empty()) << r.decode_diagnostics.front();
    ASSERT_EQ(r.records.size(), 4u);
    // The first page of a segment has the long header of 40 bytes; other pages have 24.
    EXPECT_EQ(r.records[0].start_position, kStart + 40);
    EXPECT_EQ(r.records[1].start_position, b);
    EXPECT_EQ(r.records[1].xl_xid, 77u);
    EXPECT_EQ(r.records[1].xl_rmid, 10);
    EXPECT_EQ(r.records[1].main_data.size(), 200u);
    EXPECT_EQ(r.records[3].start_position, d);
    EXPECT_TRUE(r.records[3].crossed_page);
    EXPECT_FALSE(r.records[2].crossed_page);
    EXPECT_EQ(r.records[3].next_position, end);
    EXPECT_EQ(r.records[3].record_bytes.size(), 6029u);
    // The payload is joined without the second page's header, although the record is split around
    // it.
    EXPECT_EQ(r.records[3].main_data, big);
    EXPECT_EQ(r.records[3].system_identifier, kSysid);
    EXPECT_EQ(r.records[3].timeline, 1u);
    EXPECT_EQ(r.end_position, end);
    EXPECT_EQ(r.assembly_errors + r.crc_mismatches + r.decode_failures + r.prev_link_mismatches, 0u);
}

TEST(WalRecords, RunStartingInsideAContinuedRecord) {
    // The first page continues a 100-byte record from before the input.
    auto page = wal_page(0x6000, 1, 100);
    // The 100 bytes left over are rounded up to 104, so the first whole record starts at 24 + 104
    // = 128 in the page. Its back-link points before the input and cannot be compared with a
    // record, yet it is accepted.
    auto rec = wal_record(main_data_body(4), 0x5f00);
    std::copy(rec.begin(), rec.end(), page.begin() + 24 + 104);
    const auto r = decode(page);
    ASSERT_EQ(r.records.size(), 1u) << (r.decode_diagnostics.empty() ? "" : r.decode_diagnostics[0]);
    EXPECT_EQ(r.records[0].start_position, 0x6000u + 24 + 104);
}

TEST(WalRecords, ContinuationLongerThanTheFirstPageIsFollowed) {
    // 9000 bytes of a record from before: 8168 on the first page, 832 on the second.
    auto p1 = wal_page(0x4000, 1, 9000);
    auto p2 = wal_page(0x6000, 1, 9000 - 8168);
    auto rec = wal_record(main_data_body(4), 0x3000);
    std::copy(rec.begin(), rec.end(), p2.begin() + 24 + 832);
    auto bytes = p1;
    bytes.insert(bytes.end(), p2.begin(), p2.end());
    auto r = decode(bytes);
    ASSERT_EQ(r.records.size(), 1u);
    // Nothing is returned for the older record whose tail was skipped; the first record is the one
    // that starts after it.
    EXPECT_EQ(r.records[0].start_position, 0x6000u + 24 + 832);
    // Offset 16 of the second page is its xlp_rem_len, now 5 where 832 is due. The start of the
    // next record can no longer be trusted, so none is decoded.
    store_u32(bytes, 8192 + 16, 5);  // the chain no longer adds up
    r = decode(bytes);
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.assembly_errors, 1u);
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"initial continuation chain mismatch"});
    // The first page alone is valid, but its announced 9000 bytes run past the end of the input.
    r = decode(p1);
    EXPECT_EQ(r.decode_diagnostics,
              std::vector<std::string>{"missing page while skipping initial continuation"});
}

TEST(WalRecords, RecordFillingThePageExactly) {
    // 8168 bytes right after a short header end at the page's last byte.
    std::vector<std::uint8_t> body = {254, 0, 0, 0, 0};
    // The declared main data is the body without its own 5-byte header: 8168 - 24 - 5 = 8139
    // bytes.
    store_u32(body, 1, 8168 - 24 - 5);
    body.resize(8168 - 24, 0x11);
    auto p1 = wal_page(0x2000);
    auto rec = wal_record(body, 0);
    ASSERT_EQ(rec.size(), 8168u);
    std::copy(rec.begin(), rec.end(), p1.begin() + 24);
    auto p2 = wal_page(0x4000);
    auto second = wal_record(main_data_body(3), 0x2000 + 24);
    std::copy(second.begin(), second.end(), p2.begin() + 24);
    auto bytes = p1;
    bytes.insert(bytes.end(), p2.begin(), p2.end());
    auto r = decode(bytes);
    ASSERT_EQ(r.records.size(), 2u);
    // The last byte used is the last byte of the page, so this does not count as crossing.
    EXPECT_FALSE(r.records[0].crossed_page);
    // The next position is the page boundary itself, while the next record starts 24 bytes later,
    // after the page header. The two values differ just because the record ended exactly at the
    // boundary.
    EXPECT_EQ(r.records[0].next_position, 0x4000u);
    EXPECT_EQ(r.records[1].start_position, 0x4000u + 24);
    // The next page claiming a continuation at that boundary is refused.
    store_u16(bytes, 8192 + 2, 1);
    // With both the flag and a nonzero length the header passes the inventory checks. It is the
    // record decoder that refuses it, because no record is open at that point. The record before
    // it is kept.
    store_u32(bytes, 8192 + 16, 8);
    r = decode(bytes);
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.assembly_errors, 1u);
    EXPECT_EQ(r.decode_diagnostics,
              std::vector<std::string>{"unexpected continuation page at record boundary"});
}

TEST(WalRecords, HeaderStraddlingAPageBoundary) {
    WalWriter w(0x2000);
    std::vector<std::uint8_t> body = {254, 0, 0, 0, 0};
    // The first record takes 24 + 5 + 8131 = 8160 bytes from offset 24 and ends at 8184, already
    // aligned. The second then has its length and transaction id on this page, and its header from
    // xl_prev on is on the next.
    const std::uint32_t n = 8192 - 24 - 24 - 5 - 8;  // the next record starts 8 bytes before the end
    store_u32(body, 1, n);
    body.resize(5 + n, 0x22);
    const auto a = w.append(wal_record(body, 0));
    const auto b = w.append(wal_record(main_data_body(50), a));
    // Checks that the layout really splits the header; otherwise the rest would test an ordinary
    // crossing.
    ASSERT_EQ(b % 8192, 8184u);
    auto r = decode(w.bytes());
    ASSERT_EQ(r.records.size(), 2u);
    EXPECT_TRUE(r.records[1].crossed_page);
    EXPECT_EQ(r.records[1].main_data.size(), 50u);
    // A continuation page that wants other bytes than remain.
    store_u32(w.bytes(), 8192 + 16, 1);
    // More than 60 bytes of the second record are still due, so a page announcing 1 cannot be its
    // continuation. The first record, complete before this page, is kept.
    r = decode(w.bytes());
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"continuation flag/xlp_rem_len mismatch"});
    // Without the page holding the rest.
    w.bytes().resize(8192);
    // The 8 bytes on the first page still give a valid length, so the decoder asks for the next
    // page and finds none.
    r = decode(w.bytes());
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"missing continuation WAL page"});
}

TEST(WalRecords, LengthCrcAndInventoryRefusals) {
    WalWriter w(0x2000);
    const auto a = w.append(wal_record(main_data_body(8), 0));
    const auto b = w.append(wal_record(main_data_body(8), a));
    // A copy, so that each kind of damage below starts from the good bytes.
    auto bytes = w.bytes();
    // The writer began at 0x2000, so position less 0x2000 is the offset in the buffer. 23 is one
    // below the 24-byte record header, the least a nonzero length can be.
    store_u32(bytes, b - 0x2000, 23);
    auto r = decode(bytes);
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"invalid xl_tot_len=23 at 0x" + wal_position_hex(b)});
    // A bad length is reported as text and belongs to none of the four counters.
    EXPECT_EQ(r.assembly_errors + r.crc_mismatches + r.decode_failures + r.prev_link_mismatches, 0u);
    // Stopping at a bad length does not set end_position, unlike the zero length that closes the
    // WAL in the first test.
    EXPECT_EQ(r.end_position, 0u);

    bytes = w.bytes();
    // Offset 30 is past the 24-byte header, so length and back-link stay good and the checksum
    // alone can reveal the change.
    bytes[b - 0x2000 + 30] ^= 1;
    r = decode(bytes);
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.crc_mismatches, 1u);
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"CRC32C mismatch at 0x" + wal_position_hex(b)});

    // A zeroed chunk, a page refused by the inventory and an empty buffer all leave no usable page
    // and get the same text. For the refused page the reason is found in inventory_diagnostics.
    r = decode(std::vector<std::uint8_t>(8192, 0));
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"WAL page inventory is not parseable"});
    auto bad = wal_page(0x2000, 0, 0, 0);
    r = decode(bad);
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"WAL page inventory is not parseable"});
    EXPECT_EQ(r.inventory_diagnostics.size(), 1u);
    EXPECT_TRUE(decode_wal_buffer({}).decode_diagnostics.size() == 1);
}

TEST(WalRecords, BackLinks) {
    WalWriter w(0x2000);
    const auto a = w.append(wal_record(main_data_body(8), 0));
    const auto b = w.append(wal_record(main_data_body(8), a));
    w.append(wal_record(main_data_body(8), a));  // points before the previous record
    // The third record names a where b is due. Tolerant decoding keeps it and marks the link;
    // strict decoding stops before it and counts a mismatch.
    auto r = decode(w.bytes(), true);
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_FALSE(r.records[1].prev_link_unverified);
    EXPECT_TRUE(r.records[2].prev_link_unverified);
    r = decode(w.bytes(), false);
    EXPECT_EQ(r.records.size(), 2u);
    EXPECT_EQ(r.prev_link_mismatches, 1u);

    // Tolerance has a limit: a back-link has to lie below the record's own start, or the chain
    // could not lead backwards.
    WalWriter self(0x2000);
    const auto s1 = self.append(wal_record(main_data_body(8), 0));
    const auto s2 = self.append(wal_record(main_data_body(8), s1 + 40));  // its own start
    // The back-link was written before the position was known, so this confirms that the second
    // record does start 40 bytes after the first.
    ASSERT_EQ(s2, s1 + 40);
    r = decode(self.bytes());
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.decode_diagnostics, std::vector<std::string>{"xl_prev chain mismatch at 0x" + wal_position_hex(s2)});
    (void)b;

    WalWriter first(0x2000);
    first.append(wal_record(main_data_body(8), 0x2000 + 24));  // a first record may not point at itself
    // The first record of a run has no predecessor to compare with, but the rule that its link
    // lies below its own start still applies, even with tolerance on.
    r = decode(first.bytes());
    EXPECT_EQ(r.prev_link_mismatches, 1u);
}

// Record bodies decoded alone (the header fields other than xl_rmid do not matter here).
struct BodyCase {
    const char* what;
    std::vector<std::uint8_t> body;
    std::uint8_t rmid;
    const char* error;  // "" when accepted
};

// Builds one block header in the order the format demands: id, flags, data length, image header if
// there is one, locator, block number. The payload is not added, since payloads follow after all
// the headers; the caller appends it.
std::vector<std::uint8_t> block(std::uint8_t id, std::uint8_t flags, std::uint16_t data_len,
                                std::vector<std::uint8_t> image_header = {}) {
    std::vector<std::uint8_t> b = {id, flags, static_cast<std::uint8_t>(data_len),
                                   static_cast<std::uint8_t>(data_len >> 8)};
    b.insert(b.end(), image_header.begin(), image_header.end());
    // Flag 0x80 says that the locator of the previous block is reused, so the 12 bytes of
    // tablespace, database and file number are left out.
    if (!(flags & 0x80)) {
        for (std::uint32_t v : {1663u, 5u, 16384u}) {
            for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    for (int i = 0; i < 4; ++i) b.push_back(i == 0 ? 9 : 0);  // block 9
    return b;
}

// The hole length is written just for a compressed image with a hole. For an uncompressed one the
// decoder derives it from the image length, so passing no value gives the 5-byte form.
std::vector<std::uint8_t> image_header(std::uint16_t len, std::uint16_t hole_off, std::uint8_t info,
                                       std::optional<std::uint16_t> hole_len = std::nullopt) {
    std::vector<std::uint8_t> h = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                   static_cast<std::uint8_t>(hole_off),
                                   static_cast<std::uint8_t>(hole_off >> 8), info};
    if (hole_len) {
        h.push_back(static_cast<std::uint8_t>(*hole_len));
        h.push_back(static_cast<std::uint8_t>(*hole_len >> 8));
    }
    return h;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> filler(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5A); }

// Sets the bytes, the resource manager and the total length by hand, so the body decoder runs
// without page assembly, checksum or back-link checks. The bytes still begin with the 24-byte
// record header.
WalRecord record_with_body(const std::vector<std::uint8_t>& body, std::uint8_t rmid) {
    WalRecord r;
    r.record_bytes = wal_record(body, 0, rmid);
    r.xl_rmid = rmid;
    r.xl_tot_len = static_cast<std::uint32_t>(r.record_bytes.size());
    return r;
}

class WalBodies : public ::testing::TestWithParam<BodyCase> {};

// The return value and the text must agree: an accepted body leaves error empty, a refused one
// sets exactly the listed text.
TEST_P(WalBodies, AcceptedOrRefusedWithItsText) {
    const BodyCase& c = GetParam();
    WalRecord r = record_with_body(c.body, c.rmid);
    std::string error;
    EXPECT_EQ(decode_wal_record_body(r, error), std::string(c.error).empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
}

// Image cases rest on 8192 bytes. Length 8000 implies a hole of 192, so offset 8100 ends at 8292,
// past the page. A compressed image of 7192 with a hole of 1000 adds up to 8192 and has saved
// nothing. In the unbalanced case 4 bytes remain after the header where 2 are due, so the filler
// byte 0x5A is read as the next header and refused as block id 90.
INSTANTIATE_TEST_SUITE_P(
    Bodies, WalBodies,
    ::testing::Values(
        BodyCase{"custom resource manager 130", main_data_body(2), 130, ""},
        BodyCase{"resource manager 21", main_data_body(2), 21, ""},
        BodyCase{"resource manager 22", main_data_body(2), 22, "invalid PG16 resource manager id"},
        BodyCase{"resource manager 127", main_data_body(2), 127, "invalid PG16 resource manager id"},
        BodyCase{"empty body", {}, 0, ""},
        BodyCase{"block ids 0, 2", cat({block(0, 0x20, 3), block(2, 0x20, 1), filler(4)}), 10, ""},
        BodyCase{"block ids 0, 0", cat({block(0, 0x20, 3), block(0, 0x20, 1), filler(4)}), 10,
                 "invalid/out-of-order WAL block id"},
        BodyCase{"block id 33", cat({block(33, 0x20, 1), filler(1)}), 10, "invalid/out-of-order WAL block id"},
        BodyCase{"SAME_REL first", cat({block(0, 0xA0, 1), filler(1)}), 10,
                 "SAME_REL without previous locator in record"},
        BodyCase{"fork 4", cat({block(0, 0x24, 1), filler(1)}), 10, "invalid PG16 fork number"},
        BodyCase{"HAS_DATA with length 0", cat({block(0, 0x20, 0)}), 10, "HAS_DATA/data_length mismatch"},
        BodyCase{"length without HAS_DATA", cat({block(0, 0x00, 2), filler(2)}), 10, "HAS_DATA/data_length mismatch"},
        BodyCase{"uncompressed image of a whole page", cat({block(0, 0x10, 0, image_header(8192, 0, 0x02)), filler(8192)}), 10, ""},
        BodyCase{"uncompressed image without HAS_HOLE", cat({block(0, 0x10, 0, image_header(8000, 0, 0x02)), filler(8000)}), 10,
                 "backup image has hole fields without HAS_HOLE"},
        BodyCase{"uncompressed image larger than a page", cat({block(0, 0x10, 0, image_header(8200, 0, 0)), filler(8200)}), 10,
                 "uncompressed backup image is larger than one page"},
        BodyCase{"hole at offset 0", cat({block(0, 0x10, 0, image_header(8000, 0, 0x01)), filler(8000)}), 10,
                 "invalid backup image hole"},
        BodyCase{"hole past the page", cat({block(0, 0x10, 0, image_header(8000, 8100, 0x01)), filler(8000)}), 10,
                 "invalid backup image hole"},
        BodyCase{"unknown image flag", cat({block(0, 0x10, 0, image_header(8192, 0, 0x20)), filler(8192)}), 10,
                 "unknown backup image flag"},
        BodyCase{"two compression methods", cat({block(0, 0x10, 0, image_header(100, 0, 0x0C)), filler(100)}), 10,
                 "multiple backup image compression methods"},
        BodyCase{"compressed with a hole", cat({block(0, 0x10, 0, image_header(100, 50, 0x05, 1000)), filler(100)}), 10, ""},
        BodyCase{"compressed that did not shrink", cat({block(0, 0x10, 0, image_header(7192, 50, 0x05, 1000)), filler(7192)}), 10,
                 "compressed backup image did not shrink"},
        BodyCase{"compressed without hole but an offset", cat({block(0, 0x10, 0, image_header(100, 50, 0x04)), filler(100)}), 10,
                 "backup image has hole fields without HAS_HOLE"},
        BodyCase{"compressed hole header cut", {0, 0x10, 0, 0, 100, 0, 50, 0, 0x05, 1}, 10,
                 "truncated compressed backup image hole header"},
        BodyCase{"block header cut", {0, 0x20}, 10, "truncated WAL block header"},
        BodyCase{"image header cut", {0, 0x10, 0, 0, 1, 2}, 10, "truncated WAL block image header"},
        BodyCase{"locator cut", {0, 0x20, 1, 0, 1, 2, 3}, 10, "truncated WAL relation locator"},
        BodyCase{"block number cut", cat({std::vector<std::uint8_t>{0, 0x20, 1, 0}, filler(12), {1, 2}}), 10,
                 "truncated WAL block number"},
        BodyCase{"payload larger than the record", cat({block(0, 0x20, 500), filler(10)}), 10,
                 "WAL block payload lengths exceed record"},
        BodyCase{"headers and payloads unbalanced", cat({block(0, 0x20, 2), filler(3), {7}}), 10,
                 "invalid/out-of-order WAL block id"},
        BodyCase{"main data shorter than declared", {255, 10, 1, 2}, 0,
                 "WAL variable headers/payload lengths do not balance"},
        BodyCase{"short main data header cut", {255}, 0, "truncated WAL short main-data header"},
        BodyCase{"long main data header cut", {254, 1, 0}, 0, "truncated WAL long main-data header"},
        BodyCase{"origin header cut", {253, 1}, 0, "truncated WAL origin header"},
        BodyCase{"top-level xid header cut", {252, 1, 2}, 0, "truncated WAL top-level xid header"},
        BodyCase{"origin and xid skipped", {253, 1, 2, 252, 1, 2, 3, 4, 255, 1, 9}, 0, ""},
        BodyCase{"bytes after the main data", {255, 1, 9, 0}, 0, "WAL variable headers/payload lengths do not balance"}),
    [](const auto& info) {
        // Test names may hold just letters, digits and underscores and must be unique in the
        // suite, so two descriptions must not differ in punctuation alone.
        std::string n = info.param.what;
        // The cast is needed because isalnum is undefined for negative char values.
        for (char& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(WalBodies, BlockFieldsSameRelAndPayloadOrder) {
    // Headers come first: block 0 with image and 3 data bytes, block 1 with 2, then the main-data
    // header for 4. The payloads follow in the same order, the image before the data of its block.
    // 0x30 means image plus data; 0xE0 | 2 means same relation, init and data on fork 2.
    const auto body = cat({block(0, 0x30, 3, image_header(8000, 100, 0x03)),
                           block(1, 0xE0 | 2, 2), {255, 4}, filler(8000), {1, 2, 3}, {4, 5}, {6, 7, 8, 9}});
    WalRecord r = record_with_body(body, 10);
    std::string error;
    ASSERT_TRUE(decode_wal_record_body(r, error)) << error;
    ASSERT_EQ(r.block_refs.size(), 2u);
    const WalBlockRef& a = r.block_refs[0];
    EXPECT_TRUE(a.has_image);
    EXPECT_TRUE(a.apply_image);
    EXPECT_EQ(a.image_hole_offset, 100);
    // Derived, not stored: 8192 - 8000 = 192.
    EXPECT_EQ(a.image_hole_length, 192);
    EXPECT_EQ(a.image.size(), 8000u);
    EXPECT_EQ(a.data, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(a.block_number, 9u);
    const WalBlockRef& b = r.block_refs[1];
    EXPECT_TRUE(b.same_rel);
    EXPECT_TRUE(b.will_init);
    EXPECT_EQ(b.fork, 2);
    EXPECT_EQ(b.flags, 0xE2);
    // Block 1 has no locator of its own; these three values are taken from block 0.
    EXPECT_EQ(b.tablespace, 1663u);
    EXPECT_EQ(b.database, 5u);
    EXPECT_EQ(b.relfilenumber, 16384u);
    EXPECT_EQ(b.data, (std::vector<std::uint8_t>{4, 5}));
    EXPECT_EQ(r.main_data, (std::vector<std::uint8_t>{6, 7, 8, 9}));
}

}  // namespace
}  // namespace zediz::internal

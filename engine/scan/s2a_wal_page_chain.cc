/*
 * Follows the WAL records within a single page to find where its provable part ends and whether it
 * is damaged. Each step notes the record's offset, stops or checks the record, and moves on to the
 * next aligned offset, carrying the record's start address along to test the next back link.
 */
#include "scan/s2a_wal_page_chain.h"

#include "pgformat/crc32c.h"
#include "pgformat/pg_bytes.h"

namespace zediz::internal {

namespace {

constexpr std::size_t kRecordHeaderSize = 24;
constexpr std::uint8_t kLastBuiltInResourceManager = 21;
constexpr std::uint8_t kFirstCustomResourceManager = 128;

std::size_t align8(std::size_t v) { return (v + 7) & ~std::size_t{7}; }

// Header and CRC of a record lying wholly in the page at `at`, `length` bytes long.
bool record_is_sound(const std::uint8_t* page, std::size_t at, std::uint32_t length,
                     bool has_previous, std::uint64_t previous_start) {
    // Also keeps the unsigned subtraction in the CRC step from wrapping.
    if (length < kRecordHeaderSize) return false;
    const std::uint8_t* h = page + at;
    const std::uint8_t resource_manager = h[17];
    if (resource_manager > kLastBuiltInResourceManager &&
        resource_manager < kFirstCustomResourceManager) {
        return false;
    }
    // The first record starting in the page has no known predecessor, so its xl_prev goes
    // unchecked.
    if (has_previous && load_u64_le(h + 8) != previous_start) return false;
    // The CRC runs over the record's data first, then over the first 20 header bytes, leaving out
    // the CRC field itself at offset 20.
    std::uint32_t crc =
        crc32c_update(0xFFFFFFFFu, h + kRecordHeaderSize, length - kRecordHeaderSize);
    crc = ~crc32c_update(crc, h, 20);
    return crc == load_u32_le(h + 20);
}

}  // namespace

WalPageChain walk_wal_page_chain(const WalPageEntry& entry, const std::uint8_t* page) {
    WalPageChain chain;
    std::size_t at = entry.header_size();
    if ((entry.xlp_info & kXlpFirstIsContRecord) != 0) {
        // With a 24-byte header 8168 bytes remain: rem_len 8168 fills the page, while rem_len 100
        // ends at 124 and puts the first record at 128.
        if (entry.rem_len >= kWalPageSize - at) {
            chain.end = kWalPageSize;  // the page only continues a record
            return chain;
        }
        at = align8(at + entry.rem_len);
    }
    bool has_previous = false;
    std::uint64_t previous_start = 0;
    while (at < kWalPageSize) {
        // Noted before the record is checked, so a chain end below the page size is in the list
        // even when the page is torn there.
        chain.boundaries.push_back(at);
        const std::uint32_t length = load_u32_le(page + at);
        if (length == 0) break;
        if (length > kWalPageSize - at) {
            chain.end = kWalPageSize;  // runs on: checked with the next page, if ever
            return chain;
        }
        if (!record_is_sound(page, at, length, has_previous, previous_start)) {
            chain.torn = true;
            chain.end = at;
            return chain;
        }
        has_previous = true;
        previous_start = entry.page_address + at;
        at = align8(at + length);
    }
    chain.end = at < kWalPageSize ? at : kWalPageSize;
    for (std::size_t i = chain.end; i < kWalPageSize; ++i) {
        if (page[i] != 0) {
            chain.torn = true;
            break;
        }
    }
    return chain;
}

}  // namespace zediz::internal

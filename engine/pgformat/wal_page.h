#pragma once
// WAL pages of PostgreSQL 16 (XLogPageHeaderData, little-endian, at the start of every
// 8192-byte page) and the inventory of a byte run cut into 8 KB chunks.
//
//   offset | width | field           | meaning
//   -------|-------|-----------------|-----------------------------------------------
//      0   | u16   | xlp_magic       | 0xD113
//      2   | u16   | xlp_info        | 1 FIRST_IS_CONTRECORD, 2 LONG_HEADER,
//          |       |                 | 4 BKP_REMOVABLE, 8 FIRST_IS_OVERWRITE_CONTRECORD
//      4   | u32   | xlp_tli         | timeline
//      8   | u64   | xlp_pageaddr    | WAL position of the page's first byte
//     16   | u32   | xlp_rem_len     | bytes of a record continued from the page before
//     20   | 4     | padding         |
//     24   | u64   | xlp_sysid       | long header only: system identifier
//     32   | u32   | xlp_seg_size    | long header only: segment size
//     36   | u32   | xlp_xlog_blcksz | long header only: 8192
//
// The short header is 24 bytes, the long one (first page of a segment) 40 bytes.
// build_wal_page_inventory never reads outside its input, never raises and reports every
// problem as a diagnostic text. The record decoder (wal_record.h) completes the result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pgformat/wal_record_types.h"

namespace zediz::internal {

inline constexpr std::size_t kWalPageSize = 8192;
inline constexpr std::uint16_t kWalPageMagic = 0xD113;
inline constexpr std::uint16_t kXlpFirstIsContRecord = 0x0001;
inline constexpr std::uint16_t kXlpLongHeader = 0x0002;
inline constexpr std::uint32_t kWalMaxRecordLength = 0x3FC00000u;
inline constexpr std::size_t kWalShortHeaderSize = 24;
inline constexpr std::size_t kWalLongHeaderSize = 40;

struct WalPageEntry {
    std::uint16_t xlp_info = 0;
    std::uint32_t timeline = 0;
    std::uint64_t page_address = 0;
    std::uint32_t rem_len = 0;
    std::uint64_t system_identifier = 0;
    std::uint32_t segment_size = 0;
    std::uint32_t block_size = 0;
    std::uint64_t chunk_index = 0;
    std::vector<std::uint8_t> page;  // the 8192 bytes as read

    std::size_t header_size() const {
        return (xlp_info & kXlpLongHeader) ? kWalLongHeaderSize : kWalShortHeaderSize;
    }
};

// Ordering of pages by system identifier, then timeline, then page address (unsigned).
bool wal_page_order(const WalPageEntry& a, const WalPageEntry& b);

// Lower-case hexadecimal without leading zeros, as the diagnostics print positions.
std::string wal_position_hex(std::uint64_t value);

// "WAL chunk <index>: <message>".
std::string wal_chunk_diagnostic(std::uint64_t chunk_index, std::string_view message);

struct WalDecodeResult {
    // The inventory (build_wal_page_inventory).
    std::vector<WalPageEntry> pages;
    std::vector<std::string> inventory_diagnostics;
    std::uint64_t chunk_count = 0;
    std::uint64_t zero_chunks = 0;
    std::uint64_t non_wal_chunks = 0;
    std::uint64_t duplicate_pages = 0;
    std::uint64_t conflicting_pages = 0;
    std::uint64_t continuation_pages = 0;
    std::uint64_t address_gaps = 0;
    // The records (decode_wal_records).
    std::vector<WalRecord> records;
    std::vector<std::string> decode_diagnostics;
    std::uint64_t crc_mismatches = 0;
    std::uint64_t prev_link_mismatches = 0;
    std::uint64_t assembly_errors = 0;
    std::uint64_t decode_failures = 0;
    std::uint64_t end_position = 0;

    std::size_t page_count() const { return pages.size(); }
};

// The inventory of `length` bytes cut into 8 KB chunks (members up to address_gaps).
WalDecodeResult build_wal_page_inventory(const std::uint8_t* bytes, std::size_t length);

}  // namespace zediz::internal

#pragma once
// The PostgreSQL 16 page header (PageHeaderData) and the classification of raw 8 KB blocks.
//
//   offset | width | field
//   -------|-------|-------------------------------------------------------
//      0   | u32   | pd_lsn high half (xlogid)
//      4   | u32   | pd_lsn low half (xrecoff)
//      8   | u16   | pd_checksum (not read)
//     10   | u16   | pd_flags (only the three low bits may be set)
//     12   | u16   | pd_lower: end of the line-pointer array
//     14   | u16   | pd_upper: start of tuple storage
//     16   | u16   | pd_special: start of special space (8192 on heap pages)
//     18   | u16   | pd_pagesize_version: 8192 | 4 = 8196
//     20   | u32   | pd_prune_xid (not read)
//     24   | u32[] | line pointers (ItemIdData), (pd_lower - 24) / 4 of them
//
// A WAL page starts instead with XLogPageHeaderData: xlp_magic u16 at 0 (0xD113 for 16,
// 0xD110 for 15, 0xD116 for 17), xlp_info u16 at 2 (bit 2: long header), xlp_tli u32 at 4,
// xlp_pageaddr u64 at 8, xlp_rem_len u32 at 16; a long header adds xlp_sysid u64 at 24,
// xlp_seg_size u32 at 32 and xlp_xlog_blcksz u32 at 36.
//
// Every function takes a pointer and the number of bytes available there (a null pointer
// counts as too short), reads nothing outside them, allocates nothing, never raises.

#include <cstddef>
#include <cstdint>

namespace zediz::internal {

inline constexpr std::size_t kPageSize = 8192;
inline constexpr std::size_t kPageHeaderSize = 24;
inline constexpr std::uint16_t kPageSizeVersion = 8196;
inline constexpr std::uint16_t kWalMagic16 = 0xD113;
inline constexpr std::uint16_t kWalMagic15 = 0xD110;
inline constexpr std::uint16_t kWalMagic17 = 0xD116;

struct PageHeaderFields {
    std::uint16_t pd_flags = 0;
    std::uint16_t pd_lower = 0;
    std::uint16_t pd_upper = 0;
    std::uint16_t pd_special = 0;
    std::uint16_t pd_pagesize_version = 0;
};

enum class BlockKind : int { none = 0, wal_page = 1, relation_page = 2 };

// The five u16 header fields; all zero when fewer than 24 bytes are given.
PageHeaderFields read_page_header_fields(const std::uint8_t* page, std::size_t length);

// Version-16 header plausibility (page size and layout version, flags, the order
// 24 <= pd_lower <= pd_upper <= pd_special <= 8192, alignment of pd_special and pd_lower).
bool page_header_is_sane(const std::uint8_t* page, std::size_t length);
// At least one whole page and a sane header.
bool has_valid_page_header(const std::uint8_t* page, std::size_t length);

// True when the first 8192 bytes are all zero: a block the server extended its relation by
// and never wrote, which it reads as an empty page. False for fewer than 8192 bytes.
bool page_is_all_zero(const std::uint8_t* page, std::size_t length);

// pd_lsn as one 64-bit WAL position; 0 when fewer than 8 bytes are given.
std::uint64_t page_lsn(const std::uint8_t* page, std::size_t length);

// True when the first 8192 bytes of the two pages differ. A page shorter than 8192 bytes
// equals another only when both have the same length and bytes.
bool pages_differ(const std::uint8_t* a, std::size_t a_length, const std::uint8_t* b,
                  std::size_t b_length);

// WAL page of version 16, relation page (heap or index) of version 16, or neither.
BlockKind classify_block(const std::uint8_t* block, std::size_t length);

// A plausible WAL page of PostgreSQL 15 or 17.
bool is_other_major_wal_page(const std::uint8_t* block, std::size_t length);

// The first test of both above, for a window of at least 24 bytes: false means that
// classify_block answers none and is_other_major_wal_page false. Reads four bytes, so a scan
// passes over most windows without the full tests.
inline bool may_be_page_or_wal_page(const std::uint8_t* block) {
    const auto u16 = [block](int at) {
        return static_cast<std::uint16_t>(block[at] | block[at + 1] << 8);
    };
    const std::uint16_t magic = u16(0);
    return u16(18) == kPageSizeVersion || magic == kWalMagic16 || magic == kWalMagic15 ||
           magic == kWalMagic17;
}

}  // namespace zediz::internal

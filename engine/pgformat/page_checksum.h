#pragma once
// The data checksum of a PostgreSQL 16 page (clusters made with initdb --data-checksums,
// pg_control's data_checksum_version 1), as the server computes it when it writes a page and
// checks it when it reads one.
//
//   offset size field
//   8      2    pd_checksum (little-endian uint16)
//
// The page is read as 64 rows of 32 little-endian uint32 words. Each of the 32 lanes starts
// from its own base offset and folds in its column with h = (h ^ v) * 16777619 ^ ((h ^ v) >> 17),
// then two rounds of zero; the lanes are xor-folded, the block number is xored in, and the
// result is (sum mod 65535) + 1. pd_checksum counts as zero while the sum is formed.
//
// The block number is the block's number within its fork (segment number x 131072 + block in
// the segment), never the block within one segment file. A page that was never initialised
// (all zero) carries no checksum. Pure functions of the bytes; thread-safe.

#include <cstdint>

namespace zediz::internal {

inline constexpr std::uint32_t kChecksumPageBytes = 8192;

// The checksum the server would store in the page at `block_number`. `page` holds 8192 bytes.
std::uint16_t pg_checksum_page(const std::uint8_t* page, std::uint32_t block_number);

// pd_checksum as stored in the page (8192 bytes).
std::uint16_t stored_page_checksum(const std::uint8_t* page);

// True when the stored checksum is the one the bytes and the block number give.
bool page_checksum_matches(const std::uint8_t* page, std::uint32_t block_number);

}  // namespace zediz::internal

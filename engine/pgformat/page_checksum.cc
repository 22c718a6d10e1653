/*
 * Computes a page's checksum from its bytes and block number, and compares it with the one stored
 * in the page. The sum runs row by row over 32 independent lanes, which are joined only at the
 * end. The page must hold all 8192 bytes, since no function here takes a length.
 */
#include "pgformat/page_checksum.h"

#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kLanes = 32;
constexpr std::uint32_t kFnvPrime = 16777619u;
// 8192 / (4 * 32) = 64 rows, which cover the page with no remainder.
constexpr std::uint32_t kRows = kChecksumPageBytes / (4 * kLanes);
constexpr std::uint32_t kChecksumOffset = 8;

constexpr std::uint32_t kLaneStart[kLanes] = {
    0x5B1F36E9, 0xB8525960, 0x02AB50AA, 0x1DE66D2A, 0x79FF467A, 0x9BB9F8A3, 0x217E7CD2, 0x83E13D2C,
    0xF8D4474F, 0xE39EB970, 0x42C6AE16, 0x993216FA, 0x7B093B5D, 0x98DAFF3C, 0xF718902A, 0x0B1C9CDB,
    0xE58F764B, 0x187636BC, 0x5D7B3BB1, 0xE73DE7DE, 0x92BEC979, 0xCCA6C0B2, 0x304A0979, 0x85AA43D4,
    0x783125BB, 0x6CA8EAA2, 0xE407EAC6, 0x4B5CFC3E, 0x9FBF8C76, 0x15CA20BE, 0xF2CA9FD3, 0x959BD756};

inline std::uint32_t mix(std::uint32_t sum, std::uint32_t value) {
    const std::uint32_t t = sum ^ value;
    // Multiplication carries bits only upward, so the shifted xor brings high bits back down.
    return t * kFnvPrime ^ (t >> 17);
}

}  // namespace

std::uint16_t pg_checksum_page(const std::uint8_t* page, std::uint32_t block_number) {
    std::uint32_t sums[kLanes];
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) sums[lane] = kLaneStart[lane];
    for (std::uint32_t row = 0; row < kRows; ++row) {
        const std::uint8_t* words = page + row * 4 * kLanes;
        for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
            const std::uint32_t offset = row * 4 * kLanes + lane * 4;
            // The stored checksum takes no part in its own sum: its two bytes count as zero.
            std::uint32_t word = load_u32_le(words + lane * 4);
            // Offset 8 is lane 2 of row 0. The checksum is the low half of that little-endian
            // word; the high half, bytes 10 and 11, still counts.
            if (offset == kChecksumOffset) word &= 0xFFFF0000u;
            sums[lane] = mix(sums[lane], word);
        }
    }
    for (int round = 0; round < 2; ++round)
        for (std::uint32_t lane = 0; lane < kLanes; ++lane) sums[lane] = mix(sums[lane], 0);
    std::uint32_t folded = 0;
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) folded ^= sums[lane];
    folded ^= block_number;
    // The result lies in 1..65535: a folded value of 65535 gives 1, never 0.
    return static_cast<std::uint16_t>(folded % 65535u + 1u);
}

std::uint16_t stored_page_checksum(const std::uint8_t* page) {
    return load_u16_le(page + kChecksumOffset);
}

bool page_checksum_matches(const std::uint8_t* page, std::uint32_t block_number) {
    // A page storing 0 never matches, so an all-zero page must be recognised before this test.
    return pg_checksum_page(page, block_number) == stored_page_checksum(page);
}

}  // namespace zediz::internal

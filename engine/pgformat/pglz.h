#pragma once
// Strict decoder of PostgreSQL's own LZ-family compression (pglz), as used for compressed
// datums (inline and TOAST) of PostgreSQL 16.
//
// Stream layout:
//   control byte            bit i (from the least significant) governs item i of the next 8
//   item, bit clear         1 byte: a literal
//   item, bit set           b0 b1 [b2]: back-reference, length (b0 & 0x0F) + 3, offset
//                           ((b0 >> 4) << 8) | b1; a length of 18 reads b2 and becomes b2 + 18
//
// Contract: succeeds only when the stream is well formed, every back-reference points into
// the bytes already produced and fits in the output, and decoding fills exactly raw_size
// bytes while consuming exactly compressed_length bytes. Every failure gives an empty
// vector; nothing is logged or thrown. Pure, thread-safe.

#include <cstdint>
#include <vector>

namespace zediz::internal {

// Largest number of output bytes one input byte of a pglz stream can stand for: a long
// back-reference of three bytes produces at most 273 bytes.
inline constexpr std::int64_t kPglzMaxExpansion = 91;

// Refuses (empty, before allocating) null input, a non-positive length, a raw size outside
// 1..0x3FFFFFFF, and a raw size above kPglzMaxExpansion times the compressed length (more than
// any pglz stream of that length can produce).
std::vector<std::uint8_t> pglz_decompress_exact(const std::uint8_t* compressed,
                                                std::int32_t compressed_length,
                                                std::int32_t raw_size);

}  // namespace zediz::internal

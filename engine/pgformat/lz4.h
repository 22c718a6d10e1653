#pragma once
// Strict decoder of one LZ4 block, the format of PostgreSQL 16's lz4 compression of datums.
//
// Sequence layout:
//   token             high nibble: literal count (15 = extended), low nibble: match length - 4
//   [ext bytes]       literal count extension: each byte adds 0..255, continuing while 255
//   literals          that many bytes copied as they are
//   offset            u16 little-endian distance back into the output (absent in the last
//                     sequence, which ends the block right after its literals)
//   [ext bytes]       match length extension, as for the literal count
//
// Contract: succeeds only when the block decodes to exactly raw_size bytes, consuming every
// compressed byte, with every match inside the bytes already produced, and (when the block
// holds a match) the end-of-block rules of the format: the last sequence carries at least 5
// literals and the last match starts at least 12 bytes before the end. Every failure gives an
// empty vector; nothing is logged or thrown. Pure, thread-safe.

#include <cstdint>
#include <vector>

namespace zediz::internal {

// Largest number of output bytes one input byte of an LZ4 block can stand for: a match length
// extension byte adds at most 255.
inline constexpr std::int64_t kLz4MaxExpansion = 255;

// Refuses (empty, before allocating) null input, a non-positive length, a raw size outside
// 1..0x3FFFFFFF, and a raw size above kLz4MaxExpansion times the compressed length.
std::vector<std::uint8_t> lz4_decompress_exact(const std::uint8_t* compressed,
                                               std::int32_t compressed_length,
                                               std::int32_t raw_size);

}  // namespace zediz::internal

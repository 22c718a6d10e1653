#pragma once
// What the pglz and LZ4 decoders share: the output buffer sized from a claimed raw size that
// came from damaged or hostile bytes, and the overlapping back-reference copy.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace zediz::internal {

// Allocates the output for a stream of compressed_length bytes that claims raw_size bytes.
// Answers false (and allocates nothing) for a size outside 1..0x3FFFFFFF, or one above
// max_expansion times the stream's length: no valid stream expands further, so such a claim
// is refused before up to 1 GiB is reserved for it. Also false when the allocation fails.
inline bool allocate_decompress_output(std::int32_t compressed_length, std::int32_t raw_size,
                                       std::int64_t max_expansion, std::vector<std::uint8_t>& out) {
    if (compressed_length <= 0 || raw_size < 1 || raw_size > 0x3FFFFFFF) {
        return false;
    }
    if (static_cast<std::int64_t>(raw_size) >
        max_expansion * static_cast<std::int64_t>(compressed_length)) {
        return false;
    }
    try {
        out.resize(static_cast<std::size_t>(raw_size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Copies length bytes from offset bytes back, as a byte-by-byte copy would (a source that
// overlaps the bytes being written repeats them): in pieces of at most offset bytes, each of
// which does not overlap its own source. The caller has checked both ranges.
inline void copy_back_reference(std::uint8_t* dst, std::size_t op, std::size_t offset,
                                std::size_t length) {
    while (length > 0) {
        const std::size_t n = length < offset ? length : offset;
        std::memcpy(dst + op, dst + op - offset, n);
        op += n;
        length -= n;
    }
}

}  // namespace zediz::internal

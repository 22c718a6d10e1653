#include "pgformat/pglz.h"

#include <cstring>
#include <new>

namespace zediz::internal {

namespace {

// Copies length bytes from offset bytes back, as a byte-by-byte copy would (a source that
// overlaps the bytes being written repeats them): in pieces of at most offset bytes, each of
// which does not overlap its own source.
inline void copy_back_reference(std::uint8_t* dst, std::size_t op, std::size_t offset,
                                std::size_t length) {
    while (length > 0) {
        const std::size_t n = length < offset ? length : offset;
        std::memcpy(dst + op, dst + op - offset, n);
        op += n;
        length -= n;
    }
}
}  // namespace

std::vector<std::uint8_t> pglz_decompress_exact(const std::uint8_t* compressed,
                                                std::int32_t compressed_length,
                                                std::int32_t raw_size) {
    if (compressed == nullptr || compressed_length <= 0 || raw_size < 1 ||
        raw_size > 0x3FFFFFFF) {
        return {};
    }
    // The claimed size comes from damaged or hostile bytes: refuse what the stream cannot
    // expand to before reserving up to 1 GiB for it.
    if (static_cast<std::int64_t>(raw_size) >
        kPglzMaxExpansion * static_cast<std::int64_t>(compressed_length)) {
        return {};
    }
    std::vector<std::uint8_t> out;
    try {
        out.resize(static_cast<std::size_t>(raw_size));
    } catch (const std::bad_alloc&) {
        return {};
    }
    const std::size_t in_end = static_cast<std::size_t>(compressed_length);
    const std::size_t out_end = static_cast<std::size_t>(raw_size);
    std::uint8_t* dst = out.data();
    std::size_t ip = 0;
    std::size_t op = 0;
    while (ip < in_end && op < out_end) {
        const std::uint8_t control = compressed[ip++];
        for (int item = 0; item < 8 && ip < in_end && op < out_end; ++item) {
            if ((control >> item) & 1) {
                if (in_end - ip < 2) {
                    return {};
                }
                const std::uint8_t b0 = compressed[ip];
                const std::uint8_t b1 = compressed[ip + 1];
                ip += 2;
                std::size_t length = static_cast<std::size_t>(b0 & 0x0F) + 3;
                const std::size_t offset = (static_cast<std::size_t>(b0 >> 4) << 8) | b1;
                if (length == 18) {
                    if (ip >= in_end) {
                        return {};
                    }
                    length += compressed[ip++];
                }
                if (offset == 0 || offset > op || length > out_end - op) {
                    return {};
                }
                copy_back_reference(dst, op, offset, length);
                op += length;
            } else {
                dst[op++] = compressed[ip++];
            }
        }
    }
    if (ip != in_end || op != out_end) {
        return {};
    }
    return out;
}

}  // namespace zediz::internal

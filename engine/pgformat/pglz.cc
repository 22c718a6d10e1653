/*
 * Expands one pglz stream into a buffer sized before decoding starts, moving one cursor through
 * the input and one through the output. Each control byte steers up to eight items, literals or
 * back-references, and the space left is checked before bytes are taken or written. The buffer is
 * returned only when both cursors stop exactly at their ends.
 */
#include "pgformat/pglz.h"

#include "pgformat/decompress_output.h"

namespace zediz::internal {

std::vector<std::uint8_t> pglz_decompress_exact(const std::uint8_t* compressed,
                                                std::int32_t compressed_length,
                                                std::int32_t raw_size) {
    std::vector<std::uint8_t> out;
    if (compressed == nullptr ||
        !allocate_decompress_output(compressed_length, raw_size, kPglzMaxExpansion, out)) {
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
                // A full low nibble means a third byte extends the length: 0x1F 0x05 0x0A gives 15
                // + 3 + 10 = 28 bytes from offset 261.
                if (length == 18) {
                    if (ip >= in_end) {
                        return {};
                    }
                    length += compressed[ip++];
                }
                // Only the start of the source must already be written; an offset smaller than the
                // length is accepted.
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

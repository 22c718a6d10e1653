#include "pgformat/lz4.h"

#include "pgformat/decompress_output.h"

namespace zediz::internal {

namespace {

constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kLastLiterals = 5;
constexpr std::size_t kMatchSafeDistance = 12;

// Reads the extension bytes of a length; false when they run out or the length passes limit.
bool read_length_extension(const std::uint8_t* in, std::size_t in_end, std::size_t& ip,
                           std::size_t& length, std::size_t limit) {
    std::uint8_t b = 0;
    do {
        if (ip >= in_end) {
            return false;
        }
        b = in[ip++];
        length += b;
        if (length > limit) {
            return false;
        }
    } while (b == 255);
    return true;
}



}  // namespace

std::vector<std::uint8_t> lz4_decompress_exact(const std::uint8_t* compressed,
                                               std::int32_t compressed_length,
                                               std::int32_t raw_size) {
    std::vector<std::uint8_t> out;
    if (compressed == nullptr ||
        !allocate_decompress_output(compressed_length, raw_size, kLz4MaxExpansion, out)) {
        return {};
    }
    const std::size_t in_end = static_cast<std::size_t>(compressed_length);
    const std::size_t out_end = static_cast<std::size_t>(raw_size);
    std::uint8_t* dst = out.data();
    std::size_t ip = 0;
    std::size_t op = 0;
    bool had_match = false;
    std::size_t last_match_start = 0;
    std::size_t last_literals = 0;
    for (;;) {
        if (ip >= in_end) {
            return {};  // a block never ends with a match
        }
        const std::uint8_t token = compressed[ip++];
        std::size_t literals = token >> 4;
        if (literals == 15 &&
            !read_length_extension(compressed, in_end, ip, literals, out_end)) {
            return {};
        }
        if (literals > in_end - ip || literals > out_end - op) {
            return {};
        }
        if (literals <= 16 && in_end - ip >= 16 && out_end - op >= 16) {
            // Fixed 16-byte copy: the bytes past the literals are overwritten later (the
            // output must be filled exactly to its end for the block to be accepted).
            std::memcpy(dst + op, compressed + ip, 16);
        } else {
            std::memcpy(dst + op, compressed + ip, literals);
        }
        ip += literals;
        op += literals;
        if (ip == in_end) {
            last_literals = literals;
            break;
        }
        if (in_end - ip < 2) {
            return {};
        }
        const std::size_t offset =
            static_cast<std::size_t>(compressed[ip]) |
            (static_cast<std::size_t>(compressed[ip + 1]) << 8);
        ip += 2;
        if (offset == 0 || offset > op || out_end - op < kMinMatch) {
            return {};
        }
        std::size_t match = token & 0x0F;
        if (match == 15 &&
            !read_length_extension(compressed, in_end, ip, match, out_end - kMinMatch)) {
            return {};
        }
        match += kMinMatch;
        if (match > out_end - op) {
            return {};
        }
        had_match = true;
        last_match_start = op;
        if (offset >= 16 && out_end - op >= match + 16) {
            // 16-byte pieces never overlap their source at this distance; the tail past the
            // match stays inside the buffer and is overwritten by the following sequences.
            for (std::size_t i = 0; i < match; i += 16) {
                std::memcpy(dst + op + i, dst + op - offset + i, 16);
            }
        } else {
            copy_back_reference(dst, op, offset, match);
        }
        op += match;
    }
    if (op != out_end) {
        return {};
    }
    if (had_match &&
        (last_literals < kLastLiterals || out_end - last_match_start < kMatchSafeDistance)) {
        return {};
    }
    return out;
}

}  // namespace zediz::internal

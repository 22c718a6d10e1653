#include "pgformat/lz4.h"

#include <cstring>

#include "pgformat/decompress_output.h"

namespace zediz::internal {

namespace {

constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kLastLiterals = 5;
constexpr std::size_t kMatchSafeDistance = 12;

// The fast loop takes a sequence only while at least this many input and output bytes are
// left at its token. A sequence it decodes has at most 14 literals and a match of at most 18
// bytes: the token, a 16-byte literal copy and the offset read at most 17 input bytes, and
// the 16-byte literal copy and the 18 match bytes written after at most 14 literals end at
// most 32 bytes past the token's output position. So neither needs a bound check of its own,
// and the literal run cannot be the block's last.
constexpr std::size_t kFastInput = 17;
constexpr std::size_t kFastOutput = 32;
// Room past a match or a literal run that a wide copy may write (and later sequences then
// overwrite): the output must be filled exactly to its end for the block to be accepted, so
// these bytes never survive in an accepted result.
constexpr std::size_t kCopySlack = 16;

inline void copy8(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 8); }
inline void copy16(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 16); }
inline std::size_t read_u16_le(const std::uint8_t* p) {
    return static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8);
}

// Reads the extension bytes of a length; false when they run out or the length passes limit.
inline bool read_length_extension(const std::uint8_t* in, std::size_t in_end, std::size_t& ip,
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

// Copies a match of `length` bytes from `offset` bytes back (offset <= op, checked by the
// caller) with wide stores that may write up to kCopySlack bytes past its end; the caller has
// checked that those bytes lie inside the output. Short offsets overlap their own output, so
// they are copied as a repeating pattern: bytes written meanwhile are never read as source.
inline void copy_match_wide(std::uint8_t* dst, std::size_t op, std::size_t offset,
                            std::size_t length) {
    std::uint8_t* out = dst + op;
    const std::uint8_t* src = out - offset;
    if (offset >= 16) {
        // Each 16-byte piece ends at or before the piece being written: no overlap.
        for (std::size_t i = 0; i < length; i += 16) {
            copy16(out + i, src + i);
        }
    } else if (offset >= 8) {
        for (std::size_t i = 0; i < length; i += 8) {
            copy8(out + i, src + i);
        }
    } else {
        // One period of the repeating bytes, widened to the largest multiple of the offset
        // that fits 16 bytes; each store writes the whole pattern, the next one starts a
        // whole number of periods later.
        std::uint8_t pattern[16];
        for (std::size_t i = 0, j = 0; i < 16; ++i) {
            pattern[i] = src[j];
            j = j + 1 == offset ? 0 : j + 1;
        }
        const std::size_t step = 16 - 16 % offset;
        for (std::size_t i = 0; i < length; i += step) {
            copy16(out + i, pattern);
        }
    }
}

constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);

// Where the decoding of one block stands.
struct Lz4Cursor {
    const std::uint8_t* in;
    std::size_t in_end;
    std::uint8_t* dst;
    std::size_t out_end;
    std::size_t ip = 0;
    std::size_t op = 0;
    std::size_t last_match_start = kNoMatch;  // output position of the latest match
    std::size_t last_literals = 0;            // literal count of the final sequence
};

enum class Lz4Step { kNext, kEnd, kFail };

// Decodes the sequence at c.ip with every bound checked before the bytes it guards are
// touched: kEnd after a final literal run that consumed the last input byte, kFail on any
// broken rule (c is then meaningless).
Lz4Step careful_sequence(Lz4Cursor& c) {
    if (c.ip >= c.in_end) {
        return Lz4Step::kFail;  // a block never ends with a match
    }
    const unsigned token = c.in[c.ip++];
    std::size_t literals = token >> 4;
    if (literals == 15 && !read_length_extension(c.in, c.in_end, c.ip, literals, c.out_end)) {
        return Lz4Step::kFail;
    }
    if (literals > c.in_end - c.ip || literals > c.out_end - c.op) {
        return Lz4Step::kFail;
    }
    if (literals <= 16 && c.in_end - c.ip >= 16 && c.out_end - c.op >= 16) {
        copy16(c.dst + c.op, c.in + c.ip);  // the bytes past the run are written again later
    } else {
        std::memcpy(c.dst + c.op, c.in + c.ip, literals);
    }
    c.ip += literals;
    c.op += literals;
    if (c.ip == c.in_end) {
        c.last_literals = literals;
        return Lz4Step::kEnd;
    }
    if (c.in_end - c.ip < 2) {
        return Lz4Step::kFail;
    }
    const std::size_t offset = read_u16_le(c.in + c.ip);
    c.ip += 2;
    if (offset == 0 || offset > c.op || c.out_end - c.op < kMinMatch) {
        return Lz4Step::kFail;
    }
    std::size_t match = token & 0x0F;
    if (match == 15 &&
        !read_length_extension(c.in, c.in_end, c.ip, match, c.out_end - c.op - kMinMatch)) {
        return Lz4Step::kFail;
    }
    match += kMinMatch;
    if (match > c.out_end - c.op) {
        return Lz4Step::kFail;
    }
    c.last_match_start = c.op;
    if (c.out_end - c.op - match >= kCopySlack) {
        copy_match_wide(c.dst, c.op, offset, match);
    } else {
        copy_back_reference(c.dst, c.op, offset, match);
    }
    c.op += match;
    return Lz4Step::kNext;
}

// The common sequences while both buffers have room: a literal count below 15 and a match of
// 4..18 bytes at a distance of 8 or more. Their copies need no bound check of their own (see
// kFastInput); every other sequence is decoded from its token by careful_sequence. Walks with
// pointers, not indexes: the next token's address is then two additions after the token's
// load, which is what bounds the speed of blocks of many short sequences. kNext when the
// margins ran out (the careful loop goes on from c), kEnd or kFail as careful_sequence.
Lz4Step fast_sequences(Lz4Cursor& c) {
    const std::uint8_t* const in = c.in;
    std::uint8_t* const dst = c.dst;
    const std::uint8_t* const in_fast_end = in + (c.in_end - kFastInput);
    const std::uint8_t* const out_fast_end = dst + (c.out_end - kFastOutput);
    const std::uint8_t* ip = in + c.ip;
    std::uint8_t* op = dst + c.op;
    while (ip <= in_fast_end && op <= out_fast_end) {
        const unsigned token = *ip;
        const std::size_t literals = token >> 4;
        const std::size_t match = token & 0x0F;
        if (literals != 15 && match != 15) [[likely]] {
            // Within the margins of kFastInput and kFastOutput.
            const std::uint8_t* const lit = ip + 1;
            const std::size_t offset = read_u16_le(lit + literals);
            std::uint8_t* const at = op + literals;
            if (offset - 1 >= static_cast<std::size_t>(at - dst)) {
                return Lz4Step::kFail;  // zero, or before the start of the output
            }
            if (offset >= 8) [[likely]] {
                copy16(op, lit);
                // 8-, 8- and 2-byte pieces, each ending at or before the piece being written.
                const std::uint8_t* const from = at - offset;
                copy8(at, from);
                copy8(at + 8, from + 8);
                std::memcpy(at + 16, from + 16, 2);
                c.last_match_start = static_cast<std::size_t>(at - dst);
                ip = lit + literals + 2;
                op = at + match + kMinMatch;
                continue;
            }
        }
        c.ip = static_cast<std::size_t>(ip - in);
        c.op = static_cast<std::size_t>(op - dst);
        const Lz4Step step = careful_sequence(c);
        if (step != Lz4Step::kNext) {
            return step;
        }
        ip = in + c.ip;
        op = dst + c.op;
    }
    c.ip = static_cast<std::size_t>(ip - in);
    c.op = static_cast<std::size_t>(op - dst);
    return Lz4Step::kNext;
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
    Lz4Cursor c{compressed, static_cast<std::size_t>(compressed_length), out.data(),
                static_cast<std::size_t>(raw_size)};
    Lz4Step step = Lz4Step::kNext;
    if (c.in_end >= kFastInput && c.out_end >= kFastOutput) {
        step = fast_sequences(c);
    }
    while (step == Lz4Step::kNext) {
        step = careful_sequence(c);
    }
    if (step == Lz4Step::kFail || c.op != c.out_end) {
        return {};
    }
    if (c.last_match_start != kNoMatch &&
        (c.last_literals < kLastLiterals || c.out_end - c.last_match_start < kMatchSafeDistance)) {
        return {};
    }
    return out;
}

}  // namespace zediz::internal

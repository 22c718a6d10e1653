// Portable SHA-256 compression (FIPS 180-4): big-endian message words, the standard round
// constants, a 16-word rolling message schedule.

#include <cstdint>

#include "foundation/sha256.h"
#include "foundation/sha256_constants.h"

namespace zediz::internal {
namespace {


// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Built by shifts, so the result depends neither on the host's byte order nor on alignment: bytes
// 61 62 63 80 (hex) give 0x61626380.
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

void sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    for (std::size_t b = 0; b < count; ++b, blocks += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = load_be32(blocks + 4 * i);
        }
        std::uint32_t a = state[0], bb = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t wi;
            if (i < 16) {
                wi = w[i];
            } else {
                // The 16 words form a ring in which slot i & 15 still holds word i - 16 until it
                // is overwritten. For i = 16 the inputs are slots 1, 14, 9 and 0, and the new word
                // replaces slot 0.
                std::uint32_t w15 = w[(i - 15) & 15];
                std::uint32_t w2 = w[(i - 2) & 15];
                std::uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
                std::uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
                wi = w[i & 15] = w[i & 15] + s0 + w[(i - 7) & 15] + s1;
            }
            std::uint32_t big_s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
            std::uint32_t choose = (e & f) ^ (~e & g);
            std::uint32_t t1 = h + big_s1 + choose + kSha256RoundConstants[i] + wi;
            std::uint32_t big_s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
            std::uint32_t majority = (a & bb) ^ (a & c) ^ (bb & c);
            std::uint32_t t2 = big_s0 + majority;
            // The variables move down from the last to the first, so each is copied before it is
            // overwritten; e and a take in the new sums.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = bb;
            bb = a;
            a = t1 + t2;
        }
        // Adding the block's result to the earlier state, modulo 2^32, chains the blocks together,
        // so they must be processed in order.
        state[0] += a;
        state[1] += bb;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

}  // namespace zediz::internal

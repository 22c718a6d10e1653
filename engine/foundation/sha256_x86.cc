// SHA-256 compression on the x86 SHA extensions (SHA-NI), with the CPU check that decides
// whether it may run. The instructions keep the state as the register pair ABEF / CDGH and
// do two rounds per sha256rnds2; the message schedule runs four words at a time through
// sha256msg1 / sha256msg2. Other architectures get a stub and always use the portable code.

#include <cstdint>

#include "foundation/sha256.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace zediz::internal {
namespace {

alignas(16) constexpr std::uint32_t kRoundK[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u,
    0xab1c5ed5u, 0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu,
    0x9bdc06a7u, 0xc19bf174u, 0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu,
    0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau, 0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u,
    0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u, 0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu,
    0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u, 0xa2bfe8a1u, 0xa81a664bu,
    0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u, 0x19a4c116u,
    0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u,
    0xc67178f2u};

}  // namespace

bool sha256_accelerated_available() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    bool ssse3 = (ecx & (1u << 9)) != 0;
    bool sse41 = (ecx & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
        return false;
    }
    bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// Four rounds (group g, words 4g..4g+3 in `cur`), then the schedule steps due at this group:
// sha256msg2 finishes the words of group g+1 (groups 3..14), sha256msg1 starts the words of
// group g+3 (groups 1..12). `prev` and `next` are the message registers of groups g-1, g+1.
#define ZEDIZ_SHA256_GROUP(g, cur, prev, next)                                                    \
    do {                                                                                          \
        __m128i msg = _mm_add_epi32(                                                              \
            cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundK + 4 * (g))));            \
        state1 = _mm_sha256rnds2_epu32(state1, state0, msg);                                      \
        if ((g) >= 3 && (g) <= 14) {                                                              \
            next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4)), cur); \
        }                                                                                         \
        msg = _mm_shuffle_epi32(msg, 0x0E);                                                       \
        state0 = _mm_sha256rnds2_epu32(state0, state1, msg);                                      \
        if ((g) >= 1 && (g) <= 12) {                                                              \
            prev = _mm_sha256msg1_epu32(prev, cur);                                               \
        }                                                                                         \
    } while (0)

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_accelerated(
    std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
    // Byte order of each 32-bit word reversed: message words are big-endian.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));         // DCBA
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // HGFE
    tmp = _mm_shuffle_epi32(tmp, 0xB1);                                             // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);                                       // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                               // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                    // CDGH

    for (std::size_t b = 0; b < count; ++b, blocks += 64) {
        const __m128i abef_saved = state0;
        const __m128i cdgh_saved = state1;
        const auto* words = reinterpret_cast<const __m128i*>(blocks);
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(words + 0), byte_swap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(words + 1), byte_swap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(words + 2), byte_swap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(words + 3), byte_swap);

        ZEDIZ_SHA256_GROUP(0, m0, m3, m1);
        ZEDIZ_SHA256_GROUP(1, m1, m0, m2);
        ZEDIZ_SHA256_GROUP(2, m2, m1, m3);
        ZEDIZ_SHA256_GROUP(3, m3, m2, m0);
        ZEDIZ_SHA256_GROUP(4, m0, m3, m1);
        ZEDIZ_SHA256_GROUP(5, m1, m0, m2);
        ZEDIZ_SHA256_GROUP(6, m2, m1, m3);
        ZEDIZ_SHA256_GROUP(7, m3, m2, m0);
        ZEDIZ_SHA256_GROUP(8, m0, m3, m1);
        ZEDIZ_SHA256_GROUP(9, m1, m0, m2);
        ZEDIZ_SHA256_GROUP(10, m2, m1, m3);
        ZEDIZ_SHA256_GROUP(11, m3, m2, m0);
        ZEDIZ_SHA256_GROUP(12, m0, m3, m1);
        ZEDIZ_SHA256_GROUP(13, m1, m0, m2);
        ZEDIZ_SHA256_GROUP(14, m2, m1, m3);
        ZEDIZ_SHA256_GROUP(15, m3, m2, m0);

        state0 = _mm_add_epi32(state0, abef_saved);
        state1 = _mm_add_epi32(state1, cdgh_saved);
    }

    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

#undef ZEDIZ_SHA256_GROUP

}  // namespace zediz::internal

#else  // no x86 SHA extensions on this architecture

namespace zediz::internal {

bool sha256_accelerated_available() { return false; }

void sha256_blocks_accelerated(std::uint32_t* state, const std::uint8_t* blocks,
                               std::size_t count) {
    sha256_blocks_portable(state, blocks, count);
}

}  // namespace zediz::internal

#endif

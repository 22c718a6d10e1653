// SHA-256 compression on the x86 SHA extensions (SHA-NI), with the CPU check that decides
// whether it may run. The instructions keep the state as the register pair ABEF / CDGH and
// do two rounds per sha256rnds2; the message schedule runs four words at a time through
// sha256msg1 / sha256msg2. Other architectures get a stub and always use the portable code.

#include <cstdint>

#include "foundation/sha256.h"
#include "foundation/sha256_constants.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

namespace zediz::internal {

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
            cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256RoundConstants + 4 * (g))));            \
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

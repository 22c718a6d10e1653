#include "pgformat/crc32c.h"

#include <array>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(_M_X64)
#include <nmmintrin.h>
#define ZEDIZ_CRC32C_X86 1
#endif

namespace zediz::internal {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// Slice-by-8 tables: table[0] is the classic byte table; table[k][b] is the CRC of byte b
// followed by k zero bytes, so eight bytes are folded per step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t crc = b;
        for (int i = 0; i < 8; ++i) {
            crc = (crc >> 1) ^ ((crc & 1u) ? kPolynomial : 0u);
        }
        t[0][b] = crc;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();

using UpdateFn = std::uint32_t (*)(std::uint32_t, const void*, std::size_t);

UpdateFn choose_update() {
    return crc32c_hardware_available() ? &crc32c_update_hardware : &crc32c_update_portable;
}

}  // namespace

std::uint32_t crc32c_update_portable(std::uint32_t state, const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t crc = state;
    while (length >= 8) {
        const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) |
                                        (static_cast<std::uint32_t>(p[1]) << 8) |
                                        (static_cast<std::uint32_t>(p[2]) << 16) |
                                        (static_cast<std::uint32_t>(p[3]) << 24));
        crc = kTables[7][lo & 0xFFu] ^ kTables[6][(lo >> 8) & 0xFFu] ^
              kTables[5][(lo >> 16) & 0xFFu] ^ kTables[4][lo >> 24] ^ kTables[3][p[4]] ^
              kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFFu];
    }
    return crc;
}

#ifdef ZEDIZ_CRC32C_X86
namespace {

// The instruction has a latency of about three cycles but can start one per cycle, so long
// inputs run as three interleaved streams over consecutive thirds of kStride bytes each,
// joined with the linear map "process kStride zero bytes" (shift_stride below).
constexpr std::size_t kStride = 2728;  // 3 * 2728 = 8184: one round per 8 KiB page

__attribute__((target("sse4.2"))) std::uint32_t hw_single(std::uint32_t state,
                                                           const std::uint8_t* p,
                                                           std::size_t length) {
    std::uint64_t crc = state;
    while (length >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);  // the instruction reads little-endian, as x86 is
        crc = _mm_crc32_u64(crc, word);
        p += 8;
        length -= 8;
    }
    auto crc32 = static_cast<std::uint32_t>(crc);
    while (length-- > 0) {
        crc32 = _mm_crc32_u8(crc32, *p++);
    }
    return crc32;
}

// Byte tables of the 32x32 bit matrix that advances a CRC register over kStride zero bytes
// (the register update is linear over GF(2) when no data is added).
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

ShiftTables make_shift_tables() {
    const std::vector<std::uint8_t> zeros(kStride, 0);
    std::array<std::uint32_t, 32> column{};
    for (int bit = 0; bit < 32; ++bit) {
        column[bit] = crc32c_update_portable(1u << bit, zeros.data(), zeros.size());
    }
    ShiftTables t{};
    for (int j = 0; j < 4; ++j) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (b & (1u << bit)) v ^= column[8 * j + bit];
            }
            t[j][b] = v;
        }
    }
    return t;
}

std::uint32_t shift_stride(const ShiftTables& t, std::uint32_t crc) {
    return t[0][crc & 0xFFu] ^ t[1][(crc >> 8) & 0xFFu] ^ t[2][(crc >> 16) & 0xFFu] ^
           t[3][crc >> 24];
}

}  // namespace

__attribute__((target("sse4.2"))) std::uint32_t crc32c_update_hardware(std::uint32_t state,
                                                                       const void* bytes,
                                                                       std::size_t length) {
    static const ShiftTables shift = make_shift_tables();
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t crc = state;
    while (length >= 3 * kStride) {
        std::uint64_t a = crc, b = 0, c = 0;
        for (std::size_t i = 0; i < kStride; i += 8) {
            std::uint64_t wa, wb, wc;
            std::memcpy(&wa, p + i, 8);
            std::memcpy(&wb, p + kStride + i, 8);
            std::memcpy(&wc, p + 2 * kStride + i, 8);
            a = _mm_crc32_u64(a, wa);
            b = _mm_crc32_u64(b, wb);
            c = _mm_crc32_u64(c, wc);
        }
        // f(s, A|B|C) = M(M(f(s, A)) ^ f(0, B)) ^ f(0, C), M = kStride zero bytes.
        crc = shift_stride(shift, shift_stride(shift, static_cast<std::uint32_t>(a)) ^
                                      static_cast<std::uint32_t>(b)) ^
              static_cast<std::uint32_t>(c);
        p += 3 * kStride;
        length -= 3 * kStride;
    }
    return hw_single(crc, p, length);
}

bool crc32c_hardware_available() {
    static const bool available = [] {
        __builtin_cpu_init();  // safe even when first called during static initialisation
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return available;
}
#else
std::uint32_t crc32c_update_hardware(std::uint32_t state, const void* bytes, std::size_t length) {
    return crc32c_update_portable(state, bytes, length);
}

bool crc32c_hardware_available() { return false; }
#endif

std::uint32_t crc32c_update(std::uint32_t state, const void* bytes, std::size_t length) {
    static const UpdateFn update = choose_update();
    return length == 0 ? state : update(state, bytes, length);
}

std::uint32_t crc32c(const void* bytes, std::size_t length) {
    return ~crc32c_update(0xFFFFFFFFu, bytes, length);
}

}  // namespace zediz::internal

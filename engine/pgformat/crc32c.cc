#include "pgformat/crc32c.h"

#include <array>
#include <cstring>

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
__attribute__((target("sse4.2"))) std::uint32_t crc32c_update_hardware(std::uint32_t state,
                                                                       const void* bytes,
                                                                       std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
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

#pragma once
// Little-endian loads for the PostgreSQL format decoders. Callers check the bounds first;
// these only assemble bytes (no alignment assumed, no host byte order assumed).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zediz::internal {

inline std::uint16_t load_u16_le(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t load_u32_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t load_u64_le(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32_le(p)) |
           (static_cast<std::uint64_t>(load_u32_le(p + 4)) << 32);
}

inline double load_f64_le(const std::uint8_t* p) {
    const std::uint64_t bits = load_u64_le(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace zediz::internal

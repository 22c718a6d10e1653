/*
 * Copies a string's bytes into a vector that tests can edit, and stores 16, 32 and 64-bit integers
 * in it low byte first; the stores use at(), so an offset past the end throws std::out_of_range
 * instead of growing the vector.
 */
#pragma once
// Byte editing helpers for tests that change real PostgreSQL files.

#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal::test {

inline std::vector<std::uint8_t> to_bytes(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline void store_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b.at(at) = static_cast<std::uint8_t>(v);
    b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

inline void store_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace zediz::internal::test

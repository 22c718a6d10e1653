#pragma once
// CRC-32C (Castagnoli), as PostgreSQL 16 uses it for pg_control, relation maps and WAL
// records: reflected polynomial 0x82F63B78, initial value all ones, final complement.
//
// crc32c_update uses the CPU's CRC32 instruction (SSE4.2) when the processor has it, chosen
// once at first use, and a portable table-driven form otherwise; both give the same values.
// All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>

namespace zediz::internal {

// CRC-32C of the first `length` bytes (`bytes` may be null when `length` is 0).
std::uint32_t crc32c(const void* bytes, std::size_t length);

// One step continued from `state`, without the initial value and without the final
// complement: crc32c(b, n) == ~crc32c_update(0xFFFFFFFF, b, n).
std::uint32_t crc32c_update(std::uint32_t state, const void* bytes, std::size_t length);

// The two implementations behind crc32c_update, for tests and benchmarks.
std::uint32_t crc32c_update_portable(std::uint32_t state, const void* bytes, std::size_t length);
// Same contract; only callable when crc32c_hardware_available() is true.
std::uint32_t crc32c_update_hardware(std::uint32_t state, const void* bytes, std::size_t length);
bool crc32c_hardware_available();

}  // namespace zediz::internal

#pragma once
// The PostgreSQL 16 relation map (pg_filenode.map, RelMapFile), exactly 524 bytes,
// little-endian:
//
//   offset | width          | field
//   -------|----------------|------------------------------------------------------
//      0   | u32            | magic 0x592717
//      4   | i32            | num_mappings, 0..64
//      8   | 64 x (u32,u32) | mapoid (catalog oid), mapfilenumber (its file number)
//    520   | u32            | crc: CRC-32C of bytes 0..519 (unused slots included)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal {

inline constexpr std::size_t kRelmapFileSize = 524;

struct RelmapEntry {
    std::uint32_t catalog_oid = 0;
    std::uint32_t filenode = 0;

    friend bool operator==(const RelmapEntry&, const RelmapEntry&) = default;
};

// Parses the bytes of one pg_filenode.map. `entries` is cleared, then filled in file order
// on success. On failure it stays empty and `error`, when given, receives one of
// "PG16 relmap size is not 524 bytes", "PG16 relmap magic mismatch",
// "PG16 relmap entry count is outside 0..64", "PG16 relmap CRC32C mismatch"; it is cleared
// on entry. Never reads outside the buffer, never raises.
bool parse_pg16_relmap(const std::uint8_t* bytes, std::size_t length,
                       std::vector<RelmapEntry>& entries, std::string* error = nullptr);
bool parse_pg16_relmap(const std::vector<std::uint8_t>& bytes, std::vector<RelmapEntry>& entries,
                       std::string* error = nullptr);

}  // namespace zediz::internal

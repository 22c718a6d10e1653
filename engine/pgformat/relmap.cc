/*
 * Validates a relation map image from the cheapest test to the dearest: size, magic, entry count,
 * then checksum. Entries are copied out only after the last of these, so a caller sees no mapping
 * from a damaged file. The first failing test decides the error text.
 */
#include "pgformat/relmap.h"

#include "pgformat/crc32c.h"
#include "pgformat/pg_bytes.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kRelmapMagic = 0x592717;
constexpr std::uint32_t kMaxMappings = 64;
constexpr std::size_t kCrcOffset = 520;

bool fail(std::string* error, const char* text) {
    if (error != nullptr) {
        *error = text;
    }
    return false;
}

}  // namespace

bool parse_pg16_relmap(const std::uint8_t* bytes, std::size_t length,
                       std::vector<RelmapEntry>& entries, std::string* error) {
    entries.clear();
    if (error != nullptr) {
        error->clear();
    }
    // The exact size keeps the fixed offsets used below inside the buffer.
    if (bytes == nullptr || length != kRelmapFileSize) {
        return fail(error, "PG16 relmap size is not 524 bytes");
    }
    if (load_u32_le(bytes) != kRelmapMagic) {
        return fail(error, "PG16 relmap magic mismatch");
    }
    const std::uint32_t count = load_u32_le(bytes + 4);  // a negative i32 reads as huge
    if (count > kMaxMappings) {
        return fail(error, "PG16 relmap entry count is outside 0..64");
    }
    if (crc32c(bytes, kCrcOffset) != load_u32_le(bytes + kCrcOffset)) {
        return fail(error, "PG16 relmap CRC32C mismatch");
    }
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // With the count capped at 64, the last slot (i = 63) is read at 512 and 516 and ends just
        // before the checksum at 520.
        entries.push_back({load_u32_le(bytes + 8 + 8 * i), load_u32_le(bytes + 12 + 8 * i)});
    }
    return true;
}

bool parse_pg16_relmap(const std::vector<std::uint8_t>& bytes, std::vector<RelmapEntry>& entries,
                       std::string* error) {
    return parse_pg16_relmap(bytes.data(), bytes.size(), entries, error);
}

}  // namespace zediz::internal

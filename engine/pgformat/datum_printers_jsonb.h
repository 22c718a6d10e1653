#pragma once
// Printer of PostgreSQL 16 on-disk jsonb values (the varlena body; on disk there is no
// version byte: the body starts with the root container header).
//
// Container:  u32 header: bits 0..27 count, 28 scalar (root pseudo-array of one element),
//             29 object, 30 array; then the JEntry array (count entries for an array,
//             2 x count for an object: keys, then values), then the data area
// JEntry:     u32: bits 0..27 length or end offset, 28..30 type (0 string, 1 numeric, 2 false,
//             3 true, 4 null, 5 container), bit 31 set when bits 0..27 hold the end offset
// Numerics and nested containers in the data area start at a 4-byte boundary.
//
// Output: compact JSON (no blanks), keys and elements in stored order; a scalar root prints
// as the scalar itself. Malformed parts print "null". Pure, thread-safe.

#include <cstdint>
#include <string>

namespace zediz::internal {

std::string jsonb_text(const std::uint8_t* body, std::size_t length);

std::string jsonb_container_text(const std::uint8_t* buffer, std::size_t buffer_length,
                                 std::size_t position, int depth);
std::string jsonb_string_text(const std::uint8_t* buffer, std::size_t buffer_length,
                              std::size_t position, std::size_t length);
std::string jsonb_numeric_text(const std::uint8_t* buffer, std::size_t buffer_length,
                               std::size_t data_start, std::size_t entry_start,
                               std::size_t entry_length);
std::string json_quote(const std::uint8_t* bytes, std::size_t length);

// The bytes of a varlena after its header (one- or four-byte form), cut to length.
std::string varlena_payload(const std::uint8_t* bytes, std::size_t length);
std::string numeric_chars_text(const std::uint8_t* bytes, std::size_t length);

}  // namespace zediz::internal

#pragma once
// Printer of PostgreSQL 16 arrays (the varlena body, offsets below counted from the start of
// the varlena, that is 4 bytes before the body):
//   +4   i32 ndim (0 for an empty array, at most 6)
//   +8   i32 dataoffset: 0 when there is no null bitmap, else the offset of the element data
//   +12  u32 element type OID
//   +16  i32 dims[ndim], then i32 lower bounds[ndim]
//   then the null bitmap ((n + 7) / 8 bytes, bit set = element present) when dataoffset != 0
//   elements in row-major order from dataoffset, or from the header size rounded up to 8;
//   each element aligned by its type's alignment; null elements take no space. Elements are
//   stored inline and uncompressed (one- or four-byte varlena headers).
//
// Output as PostgreSQL writes arrays: "{1,2}", "{{1,2},{3,4}}", "[0:1]={1,2}" when a lower
// bound is not 1, NULL for a null element, and an element in double quotes (with backslashes
// before quotes and backslashes) when it is empty, is the word NULL, or holds a blank, brace,
// comma, quote or backslash. nullopt for a body that is not a stored array of the element
// type: a header that does not fit, a dimension below 1, another element type, or any element
// that cannot be read (an array cut short is never printed in part). Pure; never consults the
// TOAST context.

#include <cstdint>
#include <optional>
#include <string>

namespace zediz::internal {

std::optional<std::string> int4_array_text(const std::uint8_t* body, std::size_t length);
std::optional<std::string> text_array_text(const std::uint8_t* body, std::size_t length);

// Elements decoded as element_label, each aligned to element_alignment bytes; the stored
// element type must be element_type_oid.
std::optional<std::string> array_text(const std::uint8_t* body, std::size_t length,
                                      const std::string& element_label, int element_alignment,
                                      std::uint32_t element_type_oid);

}  // namespace zediz::internal

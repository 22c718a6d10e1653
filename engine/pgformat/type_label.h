#pragma once
// Type labels: the engine's short names of column types ("int4", "varchar:20",
// "numeric:10:2", "unsupported_oid:2277"), with the alignment and fixed width the datum
// decoder uses for each. The tables are built once on first use (thread-safe static
// initialisation) and read-only afterwards.

#include <cstdint>
#include <string>
#include <string_view>

namespace zediz::internal {

using TypeLabel = std::string;

// Everything before the first ':' (the whole label when there is none).
std::string_view type_label_base(std::string_view label);

// Never fails; an OID the decoder cannot read gives "unsupported_oid:<oid>".
TypeLabel type_label_for_oid(std::uint32_t type_oid, std::int32_t attlen, std::int32_t atttypmod);

// 8, 4, 2 or 1 by base name (1 for every variable-length label: their readers skip padding).
std::int32_t type_alignment(std::string_view label);

// Fixed width in bytes, -1 for variable length. A label with a modifier takes the number after
// its first ':' (bit and varbit: -1). Throws std::invalid_argument when that modifier does not
// start with a number.
std::int32_t type_length(std::string_view label);

// offset rounded up to a multiple of alignment; alignments below 2 leave it unchanged.
std::int32_t align_up(std::int32_t offset, std::int32_t alignment);

}  // namespace zediz::internal

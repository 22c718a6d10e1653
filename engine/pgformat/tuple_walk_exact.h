#pragma once
// The exact walk of the leading attributes of one PostgreSQL 16 heap tuple, for catalog
// tuples that must be taken exactly or not at all.
//
// Heap tuple header as read here (little-endian):
//   +22  u8  t_hoff          offset of the first column's data from the tuple start
// Columns are read from t_hoff on, each aligned relative to the tuple start as PostgreSQL
// aligns it. A `name` column is 64 bytes: 1 to 63 bytes of well-formed UTF-8, then NUL bytes
// only. Every other label is read by decode_datum_text. Bytes after the last walked column are
// never examined; the null bitmap is the caller's business.
// Pure functions; re-entrant; never throw for bad data; never read outside the tuple.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pgformat/tuple_walk.h"

namespace zediz::internal {

// One value per column, in column order; absent when the pointer is null, the lists differ
// in length, the length is below 23 or above 2^31 - 1, t_hoff lies beyond the length, or any
// column fails (misaligned past the end, a bad name, a datum that does not decode inside the
// tuple). Zero columns give an empty list.
std::optional<std::vector<DecodedColumn>> walk_tuple_attributes_exact(
    const std::uint8_t* tuple, std::uint64_t tuple_length,
    const std::vector<std::string>& column_names, const std::vector<TypeLabel>& labels);

// Well-formed UTF-8 by the Unicode table of well-formed byte sequences (no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence) and no NUL byte; false for a null
// pointer or zero length.
bool is_well_formed_utf8(const std::uint8_t* bytes, std::uint64_t length);

}  // namespace zediz::internal

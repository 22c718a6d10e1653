#pragma once
// Walking the attributes of one PostgreSQL 16 heap tuple.
//
// Heap tuple header as read here (little-endian):
//   +20  u16 t_infomask      bit 0x0001 HEAP_HASNULL
//   +22  u8  t_hoff          offset of the data area from the tuple start
//   +23  null bitmap         bit (i mod 8) of byte 23 + i / 8 set when attribute i is present
// Pure functions; re-entrant; never throw for bad data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pgformat/type_label.h"

namespace zediz::internal {

struct DecodedColumn {
    std::string column_name;
    std::optional<std::string> value;  // absent for a NULL
};

// natts characters '1' (present) or '0' (null); all '1' when the tuple has no usable bitmap.
std::string null_bitmap_text(const std::uint8_t* tuple, std::uint64_t tuple_length,
                             std::int32_t natts);

// Decodes the leading attributes named by labels, in order, ignoring the null bitmap (for
// catalog tuples whose leading columns are never null). Stops, returning what was decoded,
// when the data area ends before a column; any column that fails to decode gives the empty
// list.
std::vector<DecodedColumn> walk_tuple_attributes(const std::uint8_t* tuple,
                                                 std::uint64_t tuple_length,
                                                 const std::vector<std::string>& column_names,
                                                 const std::vector<TypeLabel>& labels);

}  // namespace zediz::internal

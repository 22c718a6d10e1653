#pragma once
// Verdict, input location and header summary shared by the heap tuple visibility classifiers.
//
// PostgreSQL 16 heap tuple header (HeapTupleHeaderData, little-endian):
//   offset size field
//   0      4    t_xmin
//   4      4    t_xmax
//   8      4    t_cid / t_xvac (not read)
//   12     2    t_ctid block number, high half
//   14     2    t_ctid block number, low half
//   16     2    t_ctid offset number
//   18     2    t_infomask2 (attribute count in the low 11 bits)
//   20     2    t_infomask
//   22     1    t_hoff (header length)
//   23     ...  null bitmap, then an old-style oid, then padding to a multiple of 8

#include <cstdint>

#include "pgformat/tuple_header_summary.h"

namespace zediz::internal {

enum class TupleVisibility : std::uint8_t { visible = 0, invisible = 1, unproven = 2 };

// The report word of a verdict: "visible", "invisible" or "unproven".
const char* tuple_visibility_name(TupleVisibility verdict);

// Where the judged tuple lies.
struct TupleLocation {
    std::uint32_t block_number = 0;    // block in its relation
    std::uint16_t line_pointer = 0;    // item number, 1 to 2048
    std::uint32_t relation_pages = 0;  // pages of the relation
};

// TupleHeaderSummary, the header fields a classifier judged, is shared with the TOAST
// recovery context and lives in pgformat/tuple_header_summary.h.

}  // namespace zediz::internal

#pragma once
// Where a parent heap tuple was read, and what was proven about it. Filled by the parent
// tuple visibility classifier of the direct (data-directory) road; read by the TOAST readers,
// which rebuild an external value only from pages of the very same proven state.
// Plain value record.

#include <cstdint>
#include <string>

#include "pgformat/tuple_header_summary.h"

namespace zediz::internal {

struct ParentTupleLineage {
    // The relation manifest generation the tuple's page was read from.
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::uint64_t system_identifier = 0;
    std::uint32_t timeline = 0;
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t relation_number = 0;
    std::uint32_t fork = 0;
    std::uint32_t block_number = 0;
    std::uint16_t line_pointer = 0;  // the tuple's item number, 1..2048
    std::uint32_t xmin = 0;
    std::uint32_t xmax = 0;
    std::uint32_t ctid_block = 0;
    std::uint16_t ctid_offset = 0;
    TupleHeaderSummary header;
    bool visible = false;  // the visibility verdict is "visible"
    // The tuple's page is a proven page of its relation and its visibility was settled.
    bool proven = false;
    // Set only when the table is recovered as of a WAL position.
    bool as_of = false;
};

}  // namespace zediz::internal

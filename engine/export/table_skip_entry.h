#pragma once
// One table that a table selection or an export could not use, kept in processing order in
// the batch's skip list. Plain value record.

#include <cstdint>
#include <string>

namespace zediz::internal {

struct TableSkipEntry {
    std::string table_id;            // the id as selected
    std::uint32_t database_oid = 0;  // from a catalog id "db_<d>__rel_<r>", else 0
    std::uint32_t relation_oid = 0;  // likewise, else 0
    std::string reason;              // why the table was skipped
    std::string availability_state;  // stored availability state, empty when none is stored
};

}  // namespace zediz::internal

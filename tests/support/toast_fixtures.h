#pragma once
// External TOAST values of a fixture table: every external pointer of the table's live rows
// with the server's text of its value, and where the table and its TOAST relation lie.

#include <cstdint>
#include <map>
#include <string>

#include "pgformat/tuple_header_summary.h"
#include "pgformat/varlena.h"

namespace zediz::testing {

struct ToastTableFixture {
    std::uint32_t database_oid = 0;
    std::uint32_t table_oid = 0;
    std::uint32_t table_relfilenode = 0;
    std::uint32_t toast_oid = 0;
    std::uint32_t toast_relfilenode = 0;
    std::map<std::string, internal::ExternalToastPointer> pointers;  // "id/column" -> pointer
    std::map<std::string, std::string> expected;                    // "id/column" -> server text
    std::map<std::string, internal::TupleHeaderSummary> parents;  // "id/column" -> row's header
};

// Table `table` of database "fixture" (oid 16384) of a fixture cluster, with `columns` columns
// after an int4 id; oracle_file holds id and the columns' text, one row per id.
ToastTableFixture load_toast_table(const std::string& cluster, const std::string& table,
                                   int columns, const std::string& oracle_file);

}  // namespace zediz::testing

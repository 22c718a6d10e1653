#pragma once
// The text identifier of a catalogued table: "db_" + database oid + "__rel_" + relation oid,
// both unsigned decimal without sign, leading zeros or fill. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace zediz::internal {

std::string format_table_id(std::uint32_t database_oid, std::uint32_t rel_oid);

// True only for a well-formed identifier with two oids of 1..4294967295 (one "__rel_", no
// leading zeros, lower-case prefix); the out values are unspecified on false.
bool parse_table_id(std::string_view text, std::uint32_t& database_oid, std::uint32_t& rel_oid);

}  // namespace zediz::internal

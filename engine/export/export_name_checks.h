#pragma once
// Small name checks shared by the export folder classifier and the data-directory inventory.

#include <string_view>

namespace zediz::internal {

// Exactly four bytes, each 0-9 or A-F (upper case only): the segment file names of the
// transaction-status folders (pg_xact/0000, pg_multixact/offsets/00AF).
bool is_four_upper_hex_digits(std::string_view text);

}  // namespace zediz::internal

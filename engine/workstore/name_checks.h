#pragma once
// Small name checks shared across folders: the data-directory inventory (manifest) and the
// export folder classifier both test transaction-status segment names with this one check.

#include <string_view>

namespace zediz::internal {

// Exactly four bytes, each 0-9 or A-F (upper case only): the segment file names of the
// transaction-status folders (pg_xact/0000, pg_multixact/offsets/00AF).
bool is_four_upper_hex_digits(std::string_view text);

}  // namespace zediz::internal

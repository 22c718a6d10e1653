#pragma once
// Relative paths as the work store records them: elements joined with backslashes. Readers
// accept either separator, so a path written on one platform reads on the other.

#include <string>
#include <vector>

namespace zediz::internal {

// Joins the elements with '\'.
std::string join_relative_path(const std::vector<std::string>& parts);

// Splits a stored relative path at either separator; false (and `parts` empty) for an empty
// or rooted path: a leading separator, or a drive letter followed by ':' and a separator.
// Empty elements are kept, so a doubled separator fails any element check of the caller.
bool split_relative_path(const std::string& path, std::vector<std::string>& parts);

}  // namespace zediz::internal

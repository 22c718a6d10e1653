/*
 * Converts between a list of path elements and one backslash-joined string, checking only for
 * rooted paths and leaving the elements themselves unchecked.
 */
#include "foundation/relative_paths.h"

namespace zediz::internal {

std::string join_relative_path(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) joined.push_back('\\');
        joined += parts[i];
    }
    return joined;
}

bool split_relative_path(const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
    const bool letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    // All three characters are needed, so "C:\x" is refused but "C:x" passes as relative.
    if (path.size() >= 3 && letter && path[1] == ':' && (path[2] == '/' || path[2] == '\\'))
        return false;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last element has no separator after it; "a/" therefore gives "a" and an empty element.
    parts.push_back(current);
    return true;
}

}  // namespace zediz::internal

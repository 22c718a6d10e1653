#pragma once
// Conversions between UTF-8 path texts and file-system paths for the PostgreSQL layout readers.
// On POSIX a path is its bytes, so UTF-8 text passes through unchanged (invalid UTF-8
// included: the bytes are the name). These are the only places here that build a path from
// text; the layout readers never re-join strings by hand.

#include <filesystem>
#include <string>
#include <string_view>

namespace zediz::internal {

// False only for text that holds a NUL byte, which no file-system path can contain.
inline bool pg_path_from_utf8(std::string_view text, std::filesystem::path& path) {
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    path = std::filesystem::path(std::string(text));
    return true;
}

inline std::string pg_path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace zediz::internal

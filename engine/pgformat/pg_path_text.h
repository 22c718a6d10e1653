#pragma once
// Conversions between UTF-8 path texts and paths for the PostgreSQL layout readers, over the
// foundation's conversions. The layout readers never raise: text the platform cannot take
// as a path (a NUL byte) is a refusal here, and a path whose text is not UTF-8 gives empty
// text, which matches no name the readers look for.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/paths.h"

namespace zediz::internal {

inline bool pg_path_from_utf8(std::string_view text, std::filesystem::path& path) {
    try {
        path = utf8_to_path(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

inline std::string pg_path_to_utf8(const std::filesystem::path& path) { return path_to_utf8(path); }

}  // namespace zediz::internal

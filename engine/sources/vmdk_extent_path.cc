// Resolution of descriptor extent names to files inside the descriptor's folder.

#include <filesystem>

#include "sources/vmdk_descriptor.h"

namespace zediz::internal {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// A leading separator (root directory, UNC or device prefix) or a drive such as "C:".
// Backslashes count as separators here so that a descriptor written on Windows cannot
// smuggle a rooted or parent path past the tests; they are never rewritten.
bool is_rooted(const std::string& name) {
    if (is_separator(name[0])) return true;
    const char c = name[0];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return name.size() >= 2 && letter && name[1] == ':';
}

bool has_parent_element(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool resolve_vmdk_extent_path(const std::string& descriptor_path, const std::string& file_name,
                              std::string& resolved, std::string* error, RawFileStatus* identity) {
    resolved.clear();
    if (file_name.empty() || is_rooted(file_name)) {
        set_error_token(error, "vmdk_extent_path_must_be_relative");
        return false;
    }
    if (has_parent_element(file_name)) {
        set_error_token(error, "vmdk_extent_path_escape_rejected");
        return false;
    }
    std::string folder;
    if (!raw_canonical_path(folder_of(descriptor_path), folder, nullptr)) {
        set_error_token(error, "vmdk_descriptor_parent_invalid");
        return false;
    }
    std::string candidate;
    const std::string joined = folder == "/" ? "/" + file_name : folder + "/" + file_name;
    if (!raw_canonical_path(joined, candidate, nullptr)) {
        set_error_token(error, "vmdk_extent_not_found");
        return false;
    }
    // Both paths are canonical (links resolved), so a lexical comparison decides
    // containment: an extent reached through a link that leads elsewhere is refused.
    const std::filesystem::path relative =
        std::filesystem::path(candidate).lexically_relative(std::filesystem::path(folder));
    if (relative.empty() || relative.has_root_name() || relative.has_root_directory() ||
        *relative.begin() == "..") {
        set_error_token(error, "vmdk_extent_path_escape_rejected");
        return false;
    }
    RawFileStatus status = raw_file_status(candidate, /*follow_links=*/true);
    if (!status.ok || status.kind != RawFileKind::regular) {
        set_error_token(error, "vmdk_extent_not_regular_file");
        return false;
    }
    if (identity != nullptr) *identity = status;
    resolved = candidate;
    return true;
}

}  // namespace zediz::internal

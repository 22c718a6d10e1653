/*
 * Turns UTF-8 text into OS paths and answers simple file questions through the platform layer. The
 * functions that take UTF-8 text and touch a file convert it with utf8_to_path, make it absolute
 * with to_extended_path and then query or open the result. Their catch-all handlers turn a
 * conversion error into -1, false or a failed stream. Normalising works on the text alone and does
 * not look at links on disk.
 */
#include "foundation/paths.h"

#include <stdexcept>

#include "foundation/platform/platform.h"

namespace zediz::internal {
namespace {

constexpr std::string_view kContainmentViolation = "path_containment_violation";

// The name must end at a slash or at the end of the text: "/dev" and "/dev/sda" match, "/device"
// does not. Text shorter than the name simply compares unequal.
bool starts_with_namespace(const std::string& text, std::string_view name) {
    if (text.compare(0, name.size(), name) != 0) {
        return false;
    }
    return text.size() == name.size() || text[name.size()] == '/';
}

}  // namespace

NativePath utf8_to_path(std::string_view utf8) {
    if (utf8.empty()) {
        return NativePath();
    }
    NativePath::string_type native;
    if (!platform::utf8_to_native(utf8, native)) {
        throw std::invalid_argument("path text holds a NUL byte");
    }
    return NativePath(std::move(native));
}

std::string wide_to_utf8(const NativePath::string_type& native) {
    std::string out;
    if (native.empty() || !platform::native_to_utf8(native, out)) {
        return {};
    }
    return out;
}

std::string path_to_utf8(const NativePath& path) { return wide_to_utf8(path.native()); }

std::string normalize_utf8_path(std::string_view utf8) {
    try {
        NativePath path = utf8_to_path(utf8);
        std::string normal = path_to_utf8(path.lexically_normal());
        // The normal form of a non-empty path is never empty ("a/.." gives "."), so an empty
        // result here means that the bytes were not valid UTF-8.
        if (normal.empty() && !utf8.empty()) {
            return std::string(utf8);
        }
        return normal;
    } catch (...) {
        return std::string(utf8);
    }
}

NativePath to_extended_path(const NativePath& path) {
    if (path.empty()) {
        return path;
    }
    NativePath absolute = path;
    // With current folder /srv, "logs/../x" becomes "/srv/logs/../x" and then "/srv/x".
    if (!path.is_absolute()) {
        NativePath cwd;
        if (!platform::current_directory(cwd)) {
            return path;
        }
        absolute = cwd / path;
    }
    NativePath normal = absolute.lexically_normal();
    return normal.is_absolute() ? normal : absolute;
}

NativePath strip_extended_prefix(const NativePath& path) { return path; }

NativePath to_normal_path_without_prefix(const NativePath& path) {
    return strip_extended_prefix(path).lexically_normal();
}

bool is_device_or_unc_path(const NativePath& path) {
    const std::string& text = path.native();
    if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
        return true;
    }
    return starts_with_namespace(text, "/dev") || starts_with_namespace(text, "/proc") ||
           starts_with_namespace(text, "/sys");
}

bool final_path_of_handle(platform::NativeHandle handle, NativePath& out) {
    // The lookup goes into a local first, so a failure leaves the caller's path untouched.
    NativePath found;
    if (!platform::handle_final_path(handle, found)) {
        return false;
    }
    out = to_normal_path_without_prefix(found);
    return true;
}

std::int64_t file_size_of(std::string_view utf8_path) {
    try {
        platform::FileStatus status;
        // Links are followed, so a link to a regular file gives the target's size. An empty file
        // gives 0, which stays distinct from the -1 for failure.
        if (!platform::status_at(platform::kNoHandle, to_extended_path(utf8_to_path(utf8_path)),
                                 true, status) ||
            status.kind != platform::FileKind::kRegular) {
            return -1;
        }
        return status.size;
    } catch (...) {
        return -1;
    }
}

bool is_regular_file_at(std::string_view utf8_path) {
    try {
        platform::FileStatus status;
        return platform::status_at(platform::kNoHandle, to_extended_path(utf8_to_path(utf8_path)),
                                   true, status) &&
               status.kind == platform::FileKind::kRegular;
    } catch (...) {
        return false;
    }
}

bool is_reparse_point(const NativePath& path) {
    platform::FileStatus status;
    // Links must not be followed here: a followed link would report the kind of its target and
    // never kSymlink.
    return platform::status_at(platform::kNoHandle, to_extended_path(path), false, status) &&
           status.kind == platform::FileKind::kSymlink;
}

std::ifstream open_input_file(std::string_view utf8_path, std::ios::openmode mode) {
    std::ifstream stream;
    try {
        stream.open(to_extended_path(utf8_to_path(utf8_path)), mode | std::ios::in);
    } catch (...) {
        // An exception before the open leaves a fresh stream in its good state, so the failure has
        // to be set by hand for the caller's check to see it.
        stream.setstate(std::ios::failbit);
    }
    return stream;
}

std::ofstream open_output_file(std::string_view utf8_path, std::ios::openmode mode) {
    std::ofstream stream;
    try {
        // The standard open modes apply: plain output empties an existing file, while adding
        // std::ios::app keeps its contents and writes at the end.
        stream.open(to_extended_path(utf8_to_path(utf8_path)), mode | std::ios::out);
    } catch (...) {
        stream.setstate(std::ios::failbit);
    }
    return stream;
}

bool list_directory_names(const NativePath& folder, std::vector<NativePath>& names,
                          std::string* error) {
    // Cleared before the open, because list_directory_at is not reached when the open fails and
    // old names would otherwise remain.
    names.clear();
    platform::UniqueFd dir = platform::open_at(platform::kNoHandle, to_extended_path(folder),
                                               platform::kOpenRead | platform::kOpenDirectory);
    // The handle is tested first, so only an open folder is listed. Both failures give the same
    // error text, without the OS error number.
    if (!dir || !platform::list_directory_at(dir.get(), names)) {
        if (error != nullptr) {
            *error = kContainmentViolation;
        }
        return false;
    }
    return true;
}

}  // namespace zediz::internal

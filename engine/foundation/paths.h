#pragma once
// Paths and small file primitives. The engine names files with UTF-8 text everywhere (the
// exported interface, task.db, JSON documents, log lines); this is the one place where that
// text meets the OS's own path values (NativePath). Callers convert once at their edge:
// UTF-8 in with utf8_to_path, file-system work on to_extended_path, path_to_utf8 on the way out.
//
// POSIX form of the path rules: `/` is the only separator, there is no root name (drive)
// and no extended-length prefix, so to_extended_path gives the absolute path in lexical
// normal form and strip_extended_prefix changes nothing. Native path text is bytes; UTF-8
// goes to the OS unchanged.
//
// All functions are free, keep no state and may be called from any thread. Only
// utf8_to_path throws; every query answers a neutral value on failure.

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include <string_view>
#include <vector>

#include <filesystem>

#include "foundation/file_identity.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

// The OS's path value, with the usual lexical operations (elements, parent, file name,
// lexically_normal). On POSIX its text is the UTF-8 bytes themselves.
using NativePath = std::filesystem::path;

// UTF-8 text to a path. Empty text gives an empty path. Bytes that are not valid UTF-8 are
// taken as they stand (the OS names files with bytes), so a name written in another
// encoding still reaches its file. Throws std::invalid_argument for text holding a NUL
// byte, which no OS call can carry: the path would silently end early.
NativePath utf8_to_path(std::string_view utf8);

// Native path text to UTF-8; empty when the text is not strict UTF-8 (or is empty).
std::string wide_to_utf8(const NativePath::string_type& native);
// wide_to_utf8 of the path's text.
std::string path_to_utf8(const NativePath& path);

// UTF-8 text of the lexical normal form of a UTF-8 path; the input itself when any step
// fails (a NUL byte, or a result that is not UTF-8).
std::string normalize_utf8_path(std::string_view utf8);

// The absolute path (made absolute against the current folder when relative) in lexical
// normal form. When the current folder cannot be read, a relative path comes back
// unchanged; an empty path stays empty.
NativePath to_extended_path(const NativePath& path);
// Identity on POSIX: there is no extended-length prefix to remove.
NativePath strip_extended_prefix(const NativePath& path);
// strip_extended_prefix, then the lexical normal form.
NativePath to_normal_path_without_prefix(const NativePath& path);

// True for paths that do not name ordinary local files: a leading "//" (implementation-
// defined in POSIX, the UNC form elsewhere) and the kernel's namespaces /dev, /proc and
// /sys with everything below them. Judged on the text as written.
bool is_device_or_unc_path(const NativePath& path);

// The path at which the object of an open handle is reachable now, in normal form. False
// (out left unchanged) when it cannot be read or no longer leads back to that object, as
// for an unlinked file.
bool final_path_of_handle(platform::NativeHandle handle, NativePath& out);

// Size in bytes of the regular file at the path (links followed); -1 on any failure,
// also for folders and other non-regular files.
std::int64_t file_size_of(std::string_view utf8_path);
// True when the path (links followed) is a regular file; false for folders, missing paths
// and errors.
bool is_regular_file_at(std::string_view utf8_path);
// True when the path itself is a symbolic link (not followed); false when it cannot be
// read, so a missing path is no link.
bool is_reparse_point(const NativePath& path);

// Byte streams on a UTF-8 path, opened with the caller's mode plus reading (input) or plus
// writing (output). Failure shows only in the stream's state; nothing throws or logs.
std::ifstream open_input_file(std::string_view utf8_path, std::ios::openmode mode);
std::ofstream open_output_file(std::string_view utf8_path, std::ios::openmode mode);

// The entry names of a folder (links followed to reach it), in the order the file system
// gives them, without "." and "..". `names` is cleared first. On failure, false with
// "path_containment_violation" in `error` (when given).
bool list_directory_names(const NativePath& folder, std::vector<NativePath>& names,
                          std::string* error = nullptr);

}  // namespace zediz::internal

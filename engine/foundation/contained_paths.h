#pragma once
// Contained paths under pinned roots. The engine writes only into folders it owns (task
// folders, export folders) and reads back what it wrote there; every such location is a
// root folder plus plain names, used only after it is proved to lie inside the root:
//  - the root is an existing, real folder (not a symbolic link, not a device, /proc, /sys
//    or "//" path), opened once (O_DIRECTORY|O_NOFOLLOW) and held open while the proof
//    runs. Its identity, device and final path (its canonical form) are read from that
//    handle; the root's name, looked up again, must be the same object (same identity, no
//    link) and canonicalise to the same final path, and the final path is read again when
//    the proof ends. A root swapped for a link or another folder at any point refuses;
//  - every name is a single path element (is_safe_leaf_name), checked before any file-system
//    call;
//  - the walk below the root is relative to open folder handles, one element at a time,
//    never following a link (O_NOFOLLOW at every element, a dangling link included); every
//    element that exists must be on the root's own device (a mount point below the root,
//    folder or bound file, is another volume and refuses), and every folder reached must
//    still lie inside the root's final path.
// The proof is never a comparison of strings alone. It holds against a concurrent move of
// the root only while its handle is open; a caller that needs the root to stay put keeps
// its own pin (open_pinned_directory) and re-checks its final path.
//
// POSIX notes: comparisons are exact (names that differ in case are different files), and
// there are no drive letters, so no root-name comparison is made; a root whose canonical
// path falls into /dev, /proc or /sys is refused in its place.
//
// Every refusal writes "path_containment_violation" into the optional error text (cleared on
// entry); rename_directory_contained adds its own two tokens. Nothing here logs, retries or
// keeps state; every function may be called from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

// Both paths in lexical normal form, compared exactly. Two empty paths are the same.
bool same_normalized_path(const NativePath& a, const NativePath& b);

// True when `path` begins with every element of `root` (whole elements, exact comparison): a
// path contains itself, an empty root contains everything, and "/r/rootX" is not inside
// "/r/root". Lexical only; the containment proofs below add the file system's word.
bool path_within_root(const NativePath& root, const NativePath& path);

// A single, plain path element: not empty, ".", or ".."; no NUL, '/', '\' or ':'; exactly one
// relative element. Trailing dots or spaces are not refused here.
bool is_safe_leaf_name(std::string_view name);

// Opens the folder at `path` as a pinned folder: one open that does not follow a link as
// the last element (links higher up are followed; a trailing separator is dropped first so
// that it cannot make the OS follow one), then the path looked up again must be the opened
// folder itself (same identity, not a link) and its canonical form must equal the handle's
// final path. On success `handle` holds the open folder (owned by the caller) and
// `final_path` its final path; on refusal `handle` is empty and `final_path` untouched.
// The Windows access and share-mode arguments have no POSIX form: the folder cannot be
// held in place, so callers keep the handle, work relative to it and re-check its final
// path to detect a move.
bool open_pinned_directory(const NativePath& path, platform::UniqueFd& handle,
                           NativePath& final_path, std::string* error = nullptr);

// The canonical root joined with `components` (at least one, each a safe leaf name), in
// normal form, once proved inside the root: the root is pinned, and each prefix below it is
// either missing (then so is the rest) or not a link; an existing prefix before the last
// must be a folder. With `create_root` the root and its missing parents are created first.
// `resolved` is cleared on entry and set only on success. `create_error` (optional) is set to
// the errno of the root's creation when that is what refused (a read-only disk, a folder
// without write permission), and to 0 otherwise, so that a caller can tell a refused write
// from a path it must not use.
bool resolve_contained_path(const NativePath& root, const std::vector<std::string>& components,
                            NativePath& resolved, std::string* error = nullptr,
                            bool create_root = false, int* create_error = nullptr);

// The same proof for a path the caller already built (absolute or relative to the current
// folder); creates nothing. The root itself is refused as a target.
bool verify_path_contained(const NativePath& root, const NativePath& target,
                           std::string* error = nullptr);

// Opens `name` below the folder whose final path is `root_final_path` for reading, never
// following a link: the folder is opened (not following a link) and the file relative to it.
// The previous handle in `slot` is closed first; the new one (if any) is left in `slot`
// whatever the answer, for the caller to close. True only for a regular file on the folder's
// own device whose final path is exactly `root_final_path` joined with `name`. A name that
// is not a safe leaf name is refused without opening anything.
bool open_child_without_reparse(const NativePath& root_final_path, std::string_view name,
                                platform::UniqueFd& slot);

// True when the open handle is a folder (expect_folder) or a regular file (otherwise), and
// never for a link or kNoHandle.
bool file_has_expected_attributes(platform::NativeHandle handle, bool expect_folder);

// Renames the folder `source_name` directly below `root` to `destination_name`, in place,
// never replacing anything. Both names are proved contained first; the source must be a real
// folder on the root's device and the destination must not exist. The rename is relative to
// the pinned root's handle (renameat2 with RENAME_NOREPLACE), and afterwards the entry under
// the new name must be the very folder that was pinned as the source.
//
// Tokens: the resolvers' own on their refusals; "path_containment_violation" for a source
// that is missing, not a folder, a link or a mount point, a moved root or source, or a
// renamed entry that is not the pinned source; "export_target_collision" when the destination
// exists (also when the rename answers EEXIST); otherwise "path_containment_violation_"
// followed by the rename's errno value in decimal (for example
// "path_containment_violation_18" for EXDEV). Throws std::filesystem::filesystem_error
// ("canonical") when the root's canonical path cannot be read after the proofs passed.
// `destination_path` is cleared on entry and set on success.
bool rename_directory_contained(const NativePath& root, std::string_view source_name,
                                std::string_view destination_name, NativePath& destination_path,
                                std::string* error = nullptr);

}  // namespace zediz::internal

#pragma once
// The engine's one door to the operating system's file and text services. Everything the
// engine does to files and folders goes through here; nothing above this folder tests for the
// OS. This implementation is POSIX (Linux); the intent of each service follows the Windows
// services the engine was designed against (see docs/ARCHITECTURE.md, "Platform layer"):
//
//  - Paths are std::filesystem::path values in the native syntax; their text is the UTF-8
//    the engine uses everywhere, handed to the OS as bytes.
//  - Below a pinned folder every step is taken relative to an open folder handle (the *_at
//    calls), never by joining strings again, so a folder moved or replaced by a link after it
//    was opened cannot redirect the work. `kOpenNoFollow` refuses a link as the last element.
//  - Identity is FileIdentity (st_dev, st_ino). Where Windows would refuse a change (share
//    modes that deny delete), callers re-read identities and final paths to detect it.
//
// Every call answers success or failure and, through the optional `error` pointer, the error
// number (an errno value; 0 on success). Nothing here throws, logs or keeps state; every
// function may be called from any thread. Interrupted system calls are retried.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/file_identity.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal::platform {

// ---- Opening ---------------------------------------------------------------------------

// Flags of open_at, combined with |.
inline constexpr unsigned kOpenRead = 1u << 0;
inline constexpr unsigned kOpenWrite = 1u << 1;
inline constexpr unsigned kOpenReadWrite = kOpenRead | kOpenWrite;
// Create the file; fails with EEXIST when the name already exists (also as a link).
inline constexpr unsigned kOpenCreateNew = 1u << 2;
// Create the file when it is missing (an existing one is opened).
inline constexpr unsigned kOpenCreate = 1u << 3;
inline constexpr unsigned kOpenTruncate = 1u << 4;
inline constexpr unsigned kOpenAppend = 1u << 5;
// The object must be a folder (ENOTDIR otherwise).
inline constexpr unsigned kOpenDirectory = 1u << 6;
// The last element must not be a symbolic link (ELOOP or ENOTDIR when it is).
inline constexpr unsigned kOpenNoFollow = 1u << 7;
// A handle that only names the object (identity, final path, *_at calls); no reads or
// writes. With kOpenNoFollow a link itself can be opened this way.
inline constexpr unsigned kOpenPathOnly = 1u << 8;

// Opens `path` relative to the folder handle `dir`, or relative to the current folder (an
// absolute path: as it stands) when `dir` is kNoHandle. Handles are never inherited by child
// processes. A read-only open of a FIFO or a terminal never blocks or attaches it. Created
// files get mode 0644 less the umask.
UniqueFd open_at(NativeHandle dir, const std::filesystem::path& path, unsigned flags,
                 int* error = nullptr);

// ---- Status and identity ---------------------------------------------------------------

enum class FileKind { kRegular, kDirectory, kSymlink, kBlockDevice, kCharDevice, kOther };

struct FileStatus {
    FileKind kind = FileKind::kOther;
    std::int64_t size = 0;          // bytes, for regular files (and link text length)
    FileIdentity identity;          // valid after a successful status call
    std::uint32_t permissions = 0;  // the 12 permission bits
    std::int64_t modified_ns = 0;   // last data change, ns since 1970-01-01 UTC
    std::int64_t changed_ns = 0;    // last status change (data, mode, links), ns since 1970
    std::uint32_t link_count = 0;   // hard links to the object
};

// Status of an open handle (fstat).
bool status_of_handle(NativeHandle handle, FileStatus& status, int* error = nullptr);
// Status of `path` relative to `dir` (kNoHandle: the current folder). With follow_links
// false a link is reported as itself. Absence is ENOENT (or ENOTDIR for a missing parent).
bool status_at(NativeHandle dir, const std::filesystem::path& path, bool follow_links,
               FileStatus& status, int* error = nullptr);
// The identity of an open handle; invalid when the handle cannot be queried.
FileIdentity identity_of_handle(NativeHandle handle);

// ---- Reading and writing ---------------------------------------------------------------

// One read at the current position: `*bytes_read` is 0 only at end of file.
bool read_some(NativeHandle handle, void* buffer, std::size_t size, std::size_t* bytes_read,
               int* error = nullptr);
// Positioned read of up to `size` bytes at `offset`, looping until `size` bytes or end of
// file; the file position is not moved. `*bytes_read` below `size` means end of file.
bool read_at(NativeHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t* bytes_read, int* error = nullptr);
// Writes all bytes at the current position (looping over short writes).
bool write_all(NativeHandle handle, const void* data, std::size_t size, int* error = nullptr);
// Writes all bytes at `offset` without moving the file position.
bool write_all_at(NativeHandle handle, std::uint64_t offset, const void* data, std::size_t size,
                  int* error = nullptr);
bool seek_to_start(NativeHandle handle, int* error = nullptr);
// fsync: data and metadata reach the disk. On a folder handle: its entries (after a create,
// rename or delete inside it).
bool sync_handle(NativeHandle handle, int* error = nullptr);
// fdatasync: the data and the metadata needed to read it back.
bool sync_handle_data(NativeHandle handle, int* error = nullptr);
// syncfs: everything written to the file system that holds the handle's object reaches the
// disk, in one commit (a loop of per-file flushes waits for one journal commit each). False
// with ENOSYS where the platform has no such call: the caller then flushes file by file.
bool sync_file_system(NativeHandle handle, int* error = nullptr);
// How many handles the process may hold open at once (the soft limit), at least 1.
std::size_t open_handle_limit();
// Sets the 12 permission bits of an open file (fchmod); its times are left alone.
bool set_permissions(NativeHandle handle, std::uint32_t permissions, int* error = nullptr);

// ---- Locks and unnamed files -----------------------------------------------------------

// Takes the exclusive advisory lock (flock) of the object open as `handle` (a file or a
// folder). The lock belongs to that open file, not to the process: a second open of the same
// object, in this process or another, cannot take it while the first holds it, and it goes
// away when the last descriptor of the open file closes (a killed process holds nothing).
// With `wait` false a held lock answers EWOULDBLOCK at once.
bool lock_handle_exclusive(NativeHandle handle, bool wait, int* error = nullptr);
bool unlock_handle(NativeHandle handle, int* error = nullptr);
// Creates a regular file without a name in the folder `dir` (O_TMPFILE), open for writing
// (mode 0644 less the umask). Nothing appears in the folder until it is linked, and a file
// never linked vanishes when its descriptor closes. A file system without such files
// answers EOPNOTSUPP (older kernels: EISDIR or EINVAL).
UniqueFd create_unnamed_file_at(NativeHandle dir, int* error = nullptr);
// Gives the unnamed file open as `handle` the name `name` below `dir`, never replacing an
// existing entry (EEXIST). The link goes through /proc/self/fd, which needs no privilege.
bool link_unnamed_file_at(NativeHandle handle, NativeHandle dir, const std::filesystem::path& name,
                          int* error = nullptr);

// ---- Folders ---------------------------------------------------------------------------

// Creates one folder `name` below `dir` (mode 0777 less the umask). EEXIST when it exists.
bool make_directory_at(NativeHandle dir, const std::filesystem::path& name, int* error = nullptr);
// Creates `path` and its missing parents; an existing folder is success, an existing
// non-folder is ENOTDIR/EEXIST. Links in the existing part of the path are followed.
bool make_directories(const std::filesystem::path& path, int* error = nullptr);
// Removes the non-folder entry `name` below `dir` (a link is removed, never followed).
bool remove_file_at(NativeHandle dir, const std::filesystem::path& name, int* error = nullptr);
// Removes the empty folder `name` below `dir`.
bool remove_directory_at(NativeHandle dir, const std::filesystem::path& name, int* error = nullptr);
// Renames `from_name` below `from_dir` to `to_name` below `to_dir` without ever replacing an
// existing entry: EEXIST when `to_name` exists. Links are renamed as themselves.
bool rename_at_no_replace(NativeHandle from_dir, const std::filesystem::path& from_name,
                          NativeHandle to_dir, const std::filesystem::path& to_name,
                          int* error = nullptr);
// Renames `from_name` below `dir` to `to_name` below the same folder, replacing an existing
// non-folder entry there in one step (renameat). Links are renamed as themselves.
bool rename_at_replace(NativeHandle dir, const std::filesystem::path& from_name,
                       const std::filesystem::path& to_name, int* error = nullptr);
// The entry names of the folder open as `dir_handle`, in the order the file system gives
// them, without "." and "..". `names` is cleared first. The handle's own position is left
// alone (a duplicate is read).
bool list_directory_at(NativeHandle dir_handle, std::vector<std::filesystem::path>& names,
                       int* error = nullptr);

// ---- Paths of objects ------------------------------------------------------------------

// The absolute path at which the object of `handle` is reachable now. Accepted only when
// that path, looked up again, is the same object (same FileIdentity), so an unlinked file,
// a file moved meanwhile or an object without a name gives false (ENOENT or ESTALE).
bool handle_final_path(NativeHandle handle, std::filesystem::path& out, int* error = nullptr);
// The canonical absolute path of `path` with every link resolved (the object must exist).
bool real_path(const std::filesystem::path& path, std::filesystem::path& out, int* error = nullptr);
bool current_directory(std::filesystem::path& out, int* error = nullptr);
// The user's temporary folder: TMPDIR when it names an absolute path, else /tmp.
std::filesystem::path temp_directory();

// ---- Text and random numbers -----------------------------------------------------------

// Native path text to UTF-8: false (out empty) when the bytes are not strict UTF-8
// (overlong forms, surrogates and values above U+10FFFF refused).
bool native_to_utf8(const std::filesystem::path::string_type& native, std::string& out);
// UTF-8 to native path text: false when the text holds a NUL byte, which no OS path call
// can carry (the name would silently end there). Other bytes pass unchanged.
bool utf8_to_native(std::string_view utf8, std::filesystem::path::string_type& out);
// Strict UTF-8 test shared by the conversions.
bool is_valid_utf8(std::string_view text);
// Fills `size` bytes from the OS's cryptographic random source.
bool fill_random(void* buffer, std::size_t size);

}  // namespace zediz::internal::platform

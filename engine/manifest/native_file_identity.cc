// Native identity of files from fstat: st_dev and st_ino name the file, size, mtime and link
// count tell whether it was written or linked since.

#include "manifest/native_file_identity.h"

#include <cstdio>

#include "manifest/copy_io.h"

namespace zediz::internal {

// The status is read from the open descriptor, not from a path, so the answer concerns the very
// file the caller holds.
bool native_identity_of_handle(int fd, NativeFileIdentity& out) {
    CopyFileStatus status;
    return copy_io_status(fd, status) && native_identity_of_status(status, out);
}

bool native_identity_of_status(const CopyFileStatus& status, NativeFileIdentity& out) {
    if (status.is_symlink) return false;
    char text[64];
    // The inode is split into its high and low 32 bits: device 0x801 with inode 0x100000002 gives
    // "801:1:2".
    const int n = std::snprintf(text, sizeof text, "%llx:%llx:%llx",
                                static_cast<unsigned long long>(status.device),
                                static_cast<unsigned long long>(status.inode >> 32),
                                static_cast<unsigned long long>(status.inode & 0xffffffffULL));
    // snprintf returns the length it needed, so a value of 64 or more means the text was cut. A
    // cut text could equal that of another file and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
    NativeFileIdentity identity;
    identity.identity_text.assign(text, static_cast<std::size_t>(n));
    identity.is_directory = status.is_directory;
    identity.size = status.is_directory ? 0 : status.size;
    identity.last_write_time = status.mtime_ns;
    identity.link_count = status.link_count;
    // Assigned in one step at the end, so the early returns above leave the caller's value
    // untouched.
    out = std::move(identity);
    return true;
}

bool native_identity_of_path(const std::filesystem::path& path, NativeFileIdentity& out) {
    // The descriptor is held by fd until the function returns, so the identity is taken while the
    // file is open.
    CopyFd fd(copy_io_open_identity(path));
    if (!fd.valid()) return false;
    NativeFileIdentity identity;
    if (!native_identity_of_handle(fd.get(), identity) || identity.identity_text.empty()) {
        return false;
    }
    out = std::move(identity);
    return true;
}

}  // namespace zediz::internal

// The copy and lease file operations, on the platform layer. Two facts the platform layer's
// status does not carry yet, the link count and setting the permission bits of an open file,
// are taken here with fstat and fchmod on the handle.

#include "manifest/copy_io.h"

#include <sys/stat.h>

#include "foundation/platform/platform.h"

namespace zediz::internal {

void CopyFd::reset() {
    platform::close_handle(fd_);
    fd_ = -1;
}

int copy_io_open_identity(const std::filesystem::path& path) {
    if (path.empty()) return -1;
    return platform::open_at(platform::kNoHandle, path,
                             platform::kOpenPathOnly | platform::kOpenNoFollow)
        .release();
}

int copy_io_open_read(const std::filesystem::path& path, bool /*sequential*/) {
    if (path.empty()) return -1;
    return platform::open_at(platform::kNoHandle, path,
                             platform::kOpenRead | platform::kOpenNoFollow)
        .release();
}

int copy_io_create_new(const std::filesystem::path& path) {
    if (path.empty()) return -1;
    return platform::open_at(
               platform::kNoHandle, path,
               platform::kOpenReadWrite | platform::kOpenCreateNew | platform::kOpenNoFollow)
        .release();
}

bool copy_io_create_directories(const std::filesystem::path& path) {
    if (!platform::make_directories(path)) return false;
    platform::FileStatus status;
    return platform::status_at(platform::kNoHandle, path, false, status) &&
           status.kind == platform::FileKind::kDirectory;
}

bool copy_io_status(int fd, CopyFileStatus& out) {
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    out.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    out.link_count = static_cast<std::uint32_t>(st.st_nlink);
    out.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.is_directory = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.is_symlink = S_ISLNK(st.st_mode);
    return true;
}

long long copy_io_read(int fd, void* buffer, std::size_t length) {
    std::size_t got = 0;
    if (!platform::read_some(fd, buffer, length, &got)) return -1;
    return static_cast<long long>(got);
}

long long copy_io_pread(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    std::size_t got = 0;
    if (!platform::read_at(fd, offset, buffer, length, &got)) return -1;
    return static_cast<long long>(got);
}

bool copy_io_write_all(int fd, const void* buffer, std::size_t length) {
    return platform::write_all(fd, buffer, length);
}

bool copy_io_flush(int fd) { return platform::sync_handle(fd); }

bool copy_io_make_read_only(int fd) { return fd >= 0 && ::fchmod(fd, 0444) == 0; }

}  // namespace zediz::internal

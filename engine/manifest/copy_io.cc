// The copy and lease file operations, each one call into the platform layer.

#include "manifest/copy_io.h"

#include <cstring>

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
    platform::FileStatus st;
    if (!platform::status_of_handle(fd, st)) return false;
    std::uint64_t inode = 0;
    std::memcpy(&inode, st.identity.file_id.data(), sizeof inode);
    out.device = st.identity.volume_serial;
    out.inode = inode;
    out.size = st.size < 0 ? 0 : static_cast<std::uint64_t>(st.size);
    out.mtime_ns = st.modified_ns < 0 ? 0 : static_cast<std::uint64_t>(st.modified_ns);
    out.ctime_ns = st.changed_ns < 0 ? 0 : static_cast<std::uint64_t>(st.changed_ns);
    out.link_count = st.link_count;
    out.mode = st.permissions;
    out.is_directory = st.kind == platform::FileKind::kDirectory;
    out.is_regular = st.kind == platform::FileKind::kRegular;
    out.is_symlink = st.kind == platform::FileKind::kSymlink;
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

bool copy_io_flush_file_system(const std::filesystem::path& folder) {
    const platform::UniqueFd fd =
        platform::open_at(platform::kNoHandle, folder,
                          platform::kOpenRead | platform::kOpenDirectory | platform::kOpenNoFollow);
    return fd.valid() && platform::sync_file_system(fd.get());
}

bool copy_io_make_read_only(int fd) { return fd >= 0 && platform::set_permissions(fd, 0444); }

}  // namespace zediz::internal

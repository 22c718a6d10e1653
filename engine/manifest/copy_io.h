#pragma once
// The file operations that proven copies and leases need, each one call: opens that never
// follow a final symbolic link, exclusive creation, positional reads, whole writes, flush,
// read-only mode and status by descriptor. Descriptors are owned by CopyFd.

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace zediz::internal {

// Owns one descriptor; closes it on destruction. -1 is "none".
class CopyFd {
  public:
    CopyFd() = default;
    explicit CopyFd(int fd) : fd_(fd) {}
    ~CopyFd() { reset(); }
    CopyFd(const CopyFd&) = delete;
    CopyFd& operator=(const CopyFd&) = delete;
    CopyFd(CopyFd&& other) noexcept : fd_(other.release()) {}
    CopyFd& operator=(CopyFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_ = -1;
};

struct CopyFileStatus {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t mtime_ns = 0;
    std::uint64_t ctime_ns = 0;  // last status change: any write, chmod, link or utimensat
    std::uint32_t link_count = 0;
    std::uint32_t mode = 0;  // permission bits
    bool is_directory = false;
    bool is_regular = false;
    bool is_symlink = false;
};

// Opens for status queries only (no read access); a final symbolic link is opened itself,
// never followed. -1 on failure.
int copy_io_open_identity(const std::filesystem::path& path);
// Opens an existing file read-only without following a final symbolic link and without
// blocking on special files. `sequential` or random access is passed as a hint. -1 on failure.
int copy_io_open_read(const std::filesystem::path& path, bool sequential);
// Creates a new file for reading and writing; fails when any entry of that name exists
// (a symbolic link included). -1 on failure.
int copy_io_create_new(const std::filesystem::path& path);
// Creates the folder and every missing parent; true when it exists as a folder afterwards.
bool copy_io_create_directories(const std::filesystem::path& path);

bool copy_io_status(int fd, CopyFileStatus& out);
// One read at the current position; bytes read (0 at the end), -1 on failure.
long long copy_io_read(int fd, void* buffer, std::size_t length);
// One positional read; bytes read (0 at the end), -1 on failure.
long long copy_io_pread(int fd, void* buffer, std::size_t length, std::uint64_t offset);
// Writes all bytes, repeating partial writes; a write of 0 bytes or an error is a failure.
bool copy_io_write_all(int fd, const void* buffer, std::size_t length);
// Flushes the file's data and metadata to the device.
bool copy_io_flush(int fd);
// Flushes everything written to the file system that holds `folder` (an existing folder,
// opened without following a link).
bool copy_io_flush_file_system(const std::filesystem::path& folder);
// Sets the permission bits to exactly 0444 (the modification time is left alone).
bool copy_io_make_read_only(int fd);

}  // namespace zediz::internal

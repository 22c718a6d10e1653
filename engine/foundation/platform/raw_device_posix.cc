// POSIX implementation of the scanner's read-only file and disk services.

#include "foundation/platform/raw_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace zediz::internal {
namespace {

// The system calls below take c_str() and stop at the first NUL, so a path holding "a", NUL, "b"
// would otherwise act on the file "a".
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

RawFileStatus status_from(const struct stat& st) {
    RawFileStatus s;
    s.ok = true;
    if (S_ISREG(st.st_mode)) {
        s.kind = RawFileKind::regular;
    } else if (S_ISDIR(st.st_mode)) {
        s.kind = RawFileKind::directory;
    } else {
        s.kind = RawFileKind::other;
    }
    // st_size is signed; a negative value becomes 0 here instead of a huge unsigned size.
    s.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Device and inode numbers identify a file only as a pair: inode numbers repeat across file
    // systems.
    s.device = static_cast<uint64_t>(st.st_dev);
    s.inode = static_cast<uint64_t>(st.st_ino);
    return s;
}

void set_error(int* error, int value) {
    if (error != nullptr) *error = value;
}

// Reads a small text file such as /sys/block/<name>/size; empty on any failure.
std::string read_small_text(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    // One read of at most 64 bytes is made, so longer content is cut, and an empty file looks the
    // same as a failed read.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// With follow_links false a symbolic link is described itself and comes out as kind other; with
// true its target is described. On failure ok is left unset by this function and error holds the
// errno value.
RawFileStatus raw_file_status(const std::string& path, bool follow_links) {
    RawFileStatus s;
    if (path.empty() || has_nul(path)) {
        s.error = path.empty() ? ENOENT : EINVAL;
        return s;
    }
    struct stat st {};
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        s.error = errno;
        return s;
    }
    return status_from(st);
}

bool raw_canonical_path(const std::string& path, std::string& canonical, int* error) {
    canonical.clear();
    if (path.empty() || has_nul(path)) {
        set_error(error, path.empty() ? ENOENT : EINVAL);
        return false;
    }
    // With a null buffer realpath allocates the result with malloc, so it must go back through
    // free once copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        set_error(error, errno);
        return false;
    }
    canonical = resolved;
    std::free(resolved);
    set_error(error, 0);
    return true;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

// The source is set to -1 so that its destructor does not close the descriptor now owned here.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Any file already open is closed first, so after a failed open the object holds no file at all,
// not the earlier one.
bool ReadOnlyFile::open(const std::string& path, bool no_follow, int* error) {
    close();
    if (path.empty() || has_nul(path)) {
        set_error(error, path.empty() ? ENOENT : EINVAL);
        return false;
    }
    // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a terminal
    // path from becoming the controlling terminal. O_NOFOLLOW below concerns only the last path
    // element; links in parent folders are still followed.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
    if (no_follow) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_error(error, errno);
        return false;
    }
    fd_ = fd;
    set_error(error, 0);
    return true;
}

void ReadOnlyFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Loops until length bytes have arrived, since pread may return fewer. A result below length comes
// with an error set, and the first bytes of the buffer up to that count are valid. pread takes its
// own offset, so the descriptor's file position does not move.
size_t ReadOnlyFile::read_at(uint64_t offset, void* buffer, size_t length, int* error) const {
    set_error(error, 0);
    if (fd_ < 0) {
        set_error(error, EBADF);
        return 0;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        // Subtracting on the right avoids a wrap in offset + done. With done = 4096, an offset of
        // LLONG_MAX - 4095 is refused, because the sum would no longer fit a signed 64-bit offset.
        if (offset > static_cast<uint64_t>(LLONG_MAX) - done) {
            set_error(error, EINVAL);
            break;
        }
        // Linux moves slightly less than 2 GiB per call at most, so requests go out in pieces of
        // up to 1 GiB; a 3 GiB read needs at least three rounds.
        size_t chunk = std::min<size_t>(length - done, size_t{1} << 30);
        ssize_t n = ::pread(fd_, out + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            set_error(error, errno);
            break;
        }
        // End of file before length bytes is reported as EIO, so callers must ask only for ranges
        // that exist.
        if (n == 0) {
            set_error(error, EIO);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

RawFileStatus ReadOnlyFile::status() const {
    RawFileStatus s;
    struct stat st {};
    if (fd_ < 0) {
        s.error = EBADF;
        return s;
    }
    if (::fstat(fd_, &st) != 0) {
        s.error = errno;
        return s;
    }
    return status_from(st);
}

// Asks the driver for the size in bytes, as stat reports no usable size for a block device.
// Anything else, a regular file included, fails with ENOTBLK and length 0.
bool ReadOnlyFile::device_byte_length(uint64_t& length, int* error) const {
    length = 0;
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        set_error(error, fd_ < 0 ? EBADF : errno);
        return false;
    }
    if (!S_ISBLK(st.st_mode)) {
        set_error(error, ENOTBLK);
        return false;
    }
    uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) {
        set_error(error, errno);
        return false;
    }
    length = bytes;
    set_error(error, 0);
    return true;
}

void ReadOnlyFile::advise_sequential() const {
    // A length of 0 means up to the end of the file. The call is only a hint to the kernel's
    // read-ahead, so its result is ignored.
    if (fd_ >= 0) (void)::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM; }

std::vector<std::string> list_whole_disks() {
    std::vector<std::string> names;
    DIR* dir = ::opendir("/sys/block");
    if (dir == nullptr) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Skips "." and ".." along with hidden names.
        if (name.empty() || name[0] == '.') continue;
        if (starts_with(name, "ram") || starts_with(name, "zram")) continue;
        if (name.find('/') != std::string::npos) continue;
        std::string size = read_small_text("/sys/block/" + name + "/size");
        // The size file holds the length in 512-byte units; any non-zero digit means a
        // non-empty disk.
        bool non_zero = false;
        // An unreadable or empty size file starts as false here and drops the disk. "0" and a
        // newline fails on non_zero, while "2048" and a newline passes both tests.
        bool digits_only = !size.empty();
        for (char c : size) {
            if (c == '\n') continue;
            if (c < '0' || c > '9') {
                digits_only = false;
                break;
            }
            if (c != '0') non_zero = true;
        }
        if (digits_only && non_zero) names.push_back(std::move(name));
    }
    ::closedir(dir);
    // readdir gives no fixed order, and physical_drive_device_path uses positions in this list as
    // drive numbers. The order is by characters, so "nvme0n10" comes before "nvme0n2".
    std::sort(names.begin(), names.end());
    return names;
}

// The number is a zero-based position in a list read afresh on each call: with "nvme0n1" and "sda"
// present, 1 gives "/dev/sda". Adding or removing a disk can therefore shift the numbers.
bool physical_drive_device_path(uint64_t number, std::string& device_path, int* error) {
    device_path.clear();
    std::vector<std::string> disks = list_whole_disks();
    if (number >= disks.size()) {
        set_error(error, ENOENT);
        return false;
    }
    device_path = "/dev/" + disks[static_cast<size_t>(number)];
    set_error(error, 0);
    return true;
}

}  // namespace zediz::internal

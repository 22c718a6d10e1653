// POSIX implementation of the platform layer: opening, status, identity and I/O.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/platform/platform.h"

namespace zediz::internal::platform {
namespace {

// Callers may pass a null error pointer when they only need the boolean result.
void set_error(int* error, int value) {
    if (error != nullptr) {
        *error = value;
    }
}

// Reads errno, so it must run before any other call that could overwrite it. An errno of 0 becomes
// EIO, so a failure never reports the success code.
bool fail(int* error) {
    set_error(error, errno != 0 ? errno : EIO);
    return false;
}

bool succeed(int* error) {
    set_error(error, 0);
    return true;
}

// With AT_FDCWD a relative path resolves against the current directory; an absolute path ignores
// the directory argument either way.
int dir_or_cwd(NativeHandle dir) { return dir == kNoHandle ? AT_FDCWD : dir; }

// A link shows up here only if the query did not follow it; FIFOs and sockets end as kOther.
FileKind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::kRegular;
    if (S_ISDIR(mode)) return FileKind::kDirectory;
    if (S_ISLNK(mode)) return FileKind::kSymlink;
    if (S_ISBLK(mode)) return FileKind::kBlockDevice;
    if (S_ISCHR(mode)) return FileKind::kCharDevice;
    return FileKind::kOther;
}

void fill_status(const struct stat& st, FileStatus& status) {
    status.kind = kind_of_mode(st.st_mode);
    status.size = static_cast<std::int64_t>(st.st_size);
    // The mask drops the file type bits and keeps set-id, sticky and rwx bits: mode 0100644 gives
    // 0644.
    status.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    // Whole seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2000000005.
    status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                         static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    status.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                        static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    status.link_count = static_cast<std::uint32_t>(st.st_nlink);
    // Reset first, because the inode fills only the leading 8 bytes of file_id and a reused status
    // could otherwise keep old bytes. The inode is copied in host byte order.
    status.identity = FileIdentity{};
    status.identity.volume_serial = static_cast<std::uint64_t>(st.st_dev);
    std::uint64_t ino = static_cast<std::uint64_t>(st.st_ino);
    std::memcpy(status.identity.file_id.data(), &ino, sizeof ino);
    status.identity.valid = true;
}

}  // namespace

// Returns the errno itself, 0 for success, and treats kNoHandle as nothing to close.
int close_handle(NativeHandle handle) {
    if (handle == kNoHandle) {
        return 0;
    }
    // Linux frees the descriptor even when close reports EINTR; retrying could close a
    // descriptor another thread just received, so the error is reported, not retried.
    return ::close(handle) == 0 ? 0 : errno;
}

// Translates the kOpen bits into one openat call. The result owns the descriptor; on failure it is
// an empty UniqueFd and the errno is in error.
UniqueFd open_at(NativeHandle dir, const std::filesystem::path& path, unsigned flags, int* error) {
    int os_flags = O_CLOEXEC | O_NOCTTY;
    bool readable = (flags & kOpenRead) != 0;
    bool writable = (flags & kOpenWrite) != 0;
    // Path-only wins over read and write: such a handle names an object but cannot read or write
    // its content. Asking for neither read nor write gives a read-only open.
    if (flags & kOpenPathOnly) {
        os_flags |= O_PATH;
    } else if (readable && writable) {
        os_flags |= O_RDWR;
    } else if (writable) {
        os_flags |= O_WRONLY;
    } else {
        os_flags |= O_RDONLY;
    }
    // O_EXCL makes an existing name fail with EEXIST, even a dangling link. The bits accumulate,
    // so setting both create flags still means exclusive creation.
    if (flags & kOpenCreateNew) os_flags |= O_CREAT | O_EXCL;
    if (flags & kOpenCreate) os_flags |= O_CREAT;
    if (flags & kOpenTruncate) os_flags |= O_TRUNC;
    if (flags & kOpenAppend) os_flags |= O_APPEND;
    if (flags & kOpenDirectory) os_flags |= O_DIRECTORY;
    if (flags & kOpenNoFollow) os_flags |= O_NOFOLLOW;
    // A plain read-only open must not hang on a FIFO somebody planted; the flag is cleared
    // again below so that reads behave normally.
    bool nonblocking_open = (os_flags & O_ACCMODE) == O_RDONLY && !(os_flags & O_PATH) &&
                            !(os_flags & O_CREAT) && !(os_flags & O_DIRECTORY);
    if (nonblocking_open) os_flags |= O_NONBLOCK;

    int fd;
    do {
        fd = ::openat(dir_or_cwd(dir), path.c_str(), os_flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail(error);
        return UniqueFd();
    }
    // Ownership starts before the fcntl calls, so their error return needs no explicit close.
    UniqueFd owner(fd);
    if (nonblocking_open) {
        // The current flags are fetched first because F_SETFL replaces the whole set of changeable
        // flags; writing a bare 0 would also clear O_APPEND.
        int current = ::fcntl(fd, F_GETFL);
        if (current < 0 || ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK) < 0) {
            fail(error);
            return UniqueFd();
        }
    }
    succeed(error);
    return owner;
}

// Leaves status untouched on failure, since it is filled only after fstat succeeds.
bool status_of_handle(NativeHandle handle, FileStatus& status, int* error) {
    struct stat st;
    if (handle == kNoHandle) {
        set_error(error, EBADF);
        return false;
    }
    if (::fstat(handle, &st) != 0) {
        return fail(error);
    }
    fill_status(st, status);
    return succeed(error);
}

bool status_at(NativeHandle dir, const std::filesystem::path& path, bool follow_links,
               FileStatus& status, int* error) {
    struct stat st;
    if (path.empty()) {
        set_error(error, ENOENT);
        return false;
    }
    // Without following, a final link is described itself; links in earlier path elements are
    // still resolved.
    int flags = follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::fstatat(dir_or_cwd(dir), path.c_str(), &st, flags) != 0) {
        return fail(error);
    }
    fill_status(st, status);
    return succeed(error);
}

// A failed query yields a default FileIdentity and drops the errno; use status_of_handle when the
// reason matters.
FileIdentity identity_of_handle(NativeHandle handle) {
    FileStatus status;
    if (!status_of_handle(handle, status)) {
        return FileIdentity{};
    }
    return status.identity;
}

// Does a single read at the handle's own position and advances it. A short count is normal; true
// with 0 bytes for a nonzero size means end of file.
bool read_some(NativeHandle handle, void* buffer, std::size_t size, std::size_t* bytes_read,
               int* error) {
    *bytes_read = 0;
    ssize_t n;
    do {
        n = ::read(handle, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return fail(error);
    }
    *bytes_read = static_cast<std::size_t>(n);
    return succeed(error);
}

// Loops over pread, so the handle's position does not move. True with fewer bytes than asked means
// the file ended: 100 bytes wanted from a 60-byte file takes a read of 60, then one of 0, and
// reports 60. After a failure, bytes_read still counts what arrived earlier.
bool read_at(NativeHandle handle, std::uint64_t offset, void* buffer, std::size_t size,
             std::size_t* bytes_read, int* error) {
    *bytes_read = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (*bytes_read < size) {
        std::uint64_t position = offset + *bytes_read;
        // off_t is signed, so a larger offset would turn negative in the cast below.
        if (position > static_cast<std::uint64_t>(INT64_MAX)) {
            set_error(error, EOVERFLOW);
            return false;
        }
        ssize_t n =
            ::pread(handle, out + *bytes_read, size - *bytes_read, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error);
        }
        if (n == 0) {
            break;  // end of file
        }
        *bytes_read += static_cast<std::size_t>(n);
    }
    return succeed(error);
}

// Writes at the handle's position and resumes after short writes. On failure some bytes may
// already be written, and their number is not reported.
bool write_all(NativeHandle handle, const void* data, std::size_t size, int* error) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(handle, in + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error);
        }
        // Zero progress counts as an error, otherwise the loop could spin forever.
        if (n == 0) {
            set_error(error, EIO);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return succeed(error);
}

// Positioned twin of write_all that leaves the handle's position alone. On Linux a handle opened
// with O_APPEND appends regardless of the offset given here.
bool write_all_at(NativeHandle handle, std::uint64_t offset, const void* data, std::size_t size,
                  int* error) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::size_t done = 0;
    while (done < size) {
        std::uint64_t position = offset + done;
        if (position > static_cast<std::uint64_t>(INT64_MAX)) {
            set_error(error, EOVERFLOW);
            return false;
        }
        ssize_t n = ::pwrite(handle, in + done, size - done, static_cast<off_t>(position));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(error);
        }
        if (n == 0) {
            set_error(error, EIO);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return succeed(error);
}

bool seek_to_start(NativeHandle handle, int* error) {
    // lseek returns the resulting offset, so anything but 0 is a failure; pipes fail with ESPIPE.
    if (::lseek(handle, 0, SEEK_SET) != 0) {
        return fail(error);
    }
    return succeed(error);
}

bool sync_handle(NativeHandle handle, int* error) {
    int rc;
    do {
        rc = ::fsync(handle);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? succeed(error) : fail(error);
}

// Unlike sync_handle, this may skip metadata that is not needed to read the data back, such as
// timestamps.
bool sync_handle_data(NativeHandle handle, int* error) {
    int rc;
    do {
        rc = ::fdatasync(handle);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? succeed(error) : fail(error);
}

// Flushes the whole file system that holds the handle, not just that file.
bool sync_file_system(NativeHandle handle, int* error) {
#if defined(__linux__)
    int rc;
    do {
        rc = ::syncfs(handle);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? succeed(error) : fail(error);
#else
    (void)handle;
    set_error(error, ENOSYS);
    return false;
#endif
}

// Reports the soft limit, which is the one enforced. A failed query or a limit of 0 becomes 1, so
// the result is never 0; no limit becomes the largest size_t.
std::size_t open_handle_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == 0) return 1;
    if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
    return static_cast<std::size_t>(limit.rlim_cur);
}

// fchmod is not filtered by the umask, so the bits are applied as given, after file type bits are
// masked off.
bool set_permissions(NativeHandle handle, std::uint32_t permissions, int* error) {
    return ::fchmod(handle, static_cast<mode_t>(permissions & 07777)) == 0 ? succeed(error)
                                                                           : fail(error);
}

// The flock belongs to the open file description: duplicates of the handle share it, while a
// separate open of the same file conflicts even within one process. Without wait, a held lock
// fails at once with EWOULDBLOCK.
bool lock_handle_exclusive(NativeHandle handle, bool wait, int* error) {
    int rc;
    do {
        rc = ::flock(handle, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? succeed(error) : fail(error);
}

bool unlock_handle(NativeHandle handle, int* error) {
    return ::flock(handle, LOCK_UN) == 0 ? succeed(error) : fail(error);
}

// The file has no name and disappears once its last handle closes, unless link_unnamed_file_at
// names it first. O_EXCL must stay out of the flags, as it would forbid that later link.
UniqueFd create_unnamed_file_at(NativeHandle dir, int* error) {
    int fd;
    do {
        fd = ::openat(dir_or_cwd(dir), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        fail(error);
        return UniqueFd();
    }
    succeed(error);
    return UniqueFd(fd);
}

bool link_unnamed_file_at(NativeHandle handle, NativeHandle dir, const std::filesystem::path& name,
                          int* error) {
    // AT_EMPTY_PATH would need CAP_DAC_READ_SEARCH; the /proc form links the same file.
    const std::string source = "/proc/self/fd/" + std::to_string(handle);
    // AT_SYMLINK_FOLLOW is essential: the /proc entry is a link, and without the flag linkat would
    // try to link that entry itself. An existing name fails with EEXIST and is not replaced.
    if (::linkat(AT_FDCWD, source.c_str(), dir_or_cwd(dir), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return fail(error);
    }
    return succeed(error);
}

}  // namespace zediz::internal::platform

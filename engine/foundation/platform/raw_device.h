#pragma once
// Read-only access to files and whole-disk devices for the scanner: positioned reads,
// status queries, canonical paths and the mapping of `\\.\physicaldrive<n>` names to the
// machine's disks. Every call reports failure by value and an OS error code; nothing throws.
//
// Error codes: on POSIX every `error` out-value below is the errno of the failing call (0
// when a call "succeeded" but the answer is unusable, such as a read returning 0 bytes
// before the requested end, which is reported as EIO). The scanner's drive tokens end in
// this number where the Windows build ends them in the Windows error code. EACCES and EPERM
// are the "permission denied" family (`is_permission_error`).
//
// Paths are UTF-8 text handed to the OS as bytes; a path holding a NUL byte is refused
// with EINVAL (it would otherwise name a shorter, different path).
//
// Thread-safety: free functions are safe to call from any thread. A `ReadOnlyFile` has no
// file position (every read is positioned), so concurrent `read_at` calls on one object are
// safe; opening, moving and closing it are not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal {

enum class RawFileKind { missing, regular, directory, other };

// The answer of one status query.
struct RawFileStatus {
    bool ok = false;  // the query succeeded (false also for a missing path)
    int error = 0;    // errno when !ok
    RawFileKind kind = RawFileKind::missing;
    uint64_t size = 0;    // bytes, for a regular file
    uint64_t device = 0;  // identity of the file: device and inode numbers
    uint64_t inode = 0;
};

// Status of `path`; `follow_links` chooses stat (true) or lstat (false).
RawFileStatus raw_file_status(const std::string& path, bool follow_links);

// The canonical absolute form of an existing path, every link resolved (realpath).
// False with `error` set when any element is missing or unreadable.
bool raw_canonical_path(const std::string& path, std::string& canonical, int* error);

// An open read-only file or device. Closed by the destructor; movable, not copyable.
class ReadOnlyFile {
  public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens `path` for reading (close-on-exec, no other sharing limits). With
    // `no_follow` a final symbolic link is refused (ELOOP). False with `error` set.
    bool open(const std::string& path, bool no_follow, int* error);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Reads up to `length` bytes at `offset`, retrying short reads and interruptions until
    // `length` bytes are in, the end of the file is met or a read fails. Returns the number
    // of bytes read; `error` is the errno of a failed read, EIO for an end met early and 0
    // when all bytes were read.
    size_t read_at(uint64_t offset, void* buffer, size_t length, int* error) const;

    // Status of the open file itself (size, kind and identity).
    RawFileStatus status() const;

    // Byte length of an open block device (BLKGETSIZE64 on Linux). False with `error` set
    // when the file is no block device or the query fails.
    bool device_byte_length(uint64_t& length, int* error) const;

    // Tells the OS the file will be read front to back (a hint; failures are ignored).
    void advise_sequential() const;

  private:
    int fd_ = -1;
};

// True for the errors that mean "the caller's rights do not allow this".
bool is_permission_error(int error);

// The machine's whole disks in one fixed order, as kernel device names ("sda", "loop0",
// "nvme0n1"): the entries of /sys/block sorted by name (byte order), leaving out ram and
// zram devices and those whose size is 0 (an unattached loop device). Loop devices are
// kept: an attached image is a disk to the technician. Disk n of `\\.\physicaldrive<n>`
// is entry n of this list. The UI's disk list cannot link the engine and applies the same
// rules itself (ui/service/disk_list.h); a test holds the two listings equal.
std::vector<std::string> list_whole_disks();

// The device path of disk `number` in `list_whole_disks` order ("/dev/" + its name; the
// name comes from the kernel, never from the caller's text). False with ENOENT when there
// is no such disk.
bool physical_drive_device_path(uint64_t number, std::string& device_path, int* error);

}  // namespace zediz::internal

#pragma once
// The native identity of one file as the engine records it for every proven copy: which
// file it is on its volume (survives renames) and the facts that change when it is written
// or linked (size, last-write time, link count).
//
// On POSIX the volume serial is st_dev and the file index is st_ino; identity_text is
// "<st_dev>:<high 32 bits of st_ino>:<low 32 bits of st_ino>", each number in lower-case
// hexadecimal without leading zeros, and last_write_time is the modification time at full
// (nanosecond) resolution: seconds * 1e9 + nanoseconds.

#include <cstdint>
#include <filesystem>
#include <string>

namespace zediz::internal {

struct CopyFileStatus;

struct NativeFileIdentity {
    std::string identity_text;
    std::uint64_t size = 0;             // 0 for a directory
    std::uint64_t last_write_time = 0;  // modification time, nanoseconds since the epoch
    std::uint32_t link_count = 0;
    bool is_directory = false;

    // Equal when all five fields are equal.
    friend bool operator==(const NativeFileIdentity&, const NativeFileIdentity&) = default;
};

// Identity of an open file descriptor. False for an invalid descriptor, a failed query or a
// symbolic link (a descriptor opened with O_PATH|O_NOFOLLOW on a link); on success the text
// is never empty. `out` is written only on success.
bool native_identity_of_handle(int fd, NativeFileIdentity& out);
// The same identity from a status already taken (copy_io_status); false for a link.
bool native_identity_of_status(const CopyFileStatus& status, NativeFileIdentity& out);

// Identity of a path, opened without following a final symbolic link (a link is refused,
// not followed). Folders have identities too. `out` is written only on success.
bool native_identity_of_path(const std::filesystem::path& path, NativeFileIdentity& out);

}  // namespace zediz::internal

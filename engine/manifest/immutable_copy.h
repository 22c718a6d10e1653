#pragma once
// Proven, read-only copies of the user's files inside the task folder.
//
// A copy is created directly under its final name as a new file (an existing file fails the
// copy), hashed while it is written, flushed, read back and hashed again, compared with the
// source's recorded identity before and after, and made read-only (mode 0444). POSIX cannot
// keep other writers away from the source or the copy the way exclusive share modes do, so
// the identity and digest re-checks are the defence: a change that shows in the size, the
// modification time, the link count or the content is detected and fails the copy.
//
// None of these functions logs or throws for a file problem; each answers false (the page
// count answers -1). They keep no state and may run on any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/native_file_identity.h"

namespace zediz::internal {

inline constexpr std::size_t kImmutableCopyBufferBytes = 1048576;

using ProgressCallback = std::function<void(double percent, const std::string& text)>;
using CancelCallback = std::function<bool()>;

// Copies `source` to the new file `destination` and proves the copy. `expected` is the
// source's identity as the inventory recorded it; the source must still have it (all five
// fields) before and after the copy. On success `digest` holds the SHA-256 (lower-case hex)
// of the content, `copy_identity` the identity of the read-only copy, and `bytes` (when
// given) exactly the copied content. On failure the digest is empty; a destination file that
// was already created stays where it is, writable, and must never be relied on.
// `flush_each` false leaves out the copy's own flush: a caller that copies many files then
// flushes their file system once (copy_io_flush_file_system) before it relies on any of them,
// since an fsync per file costs a journal commit each.
bool make_immutable_copy(const std::filesystem::path& source,
                         const std::filesystem::path& destination,
                         const NativeFileIdentity& expected, std::string& digest,
                         NativeFileIdentity& copy_identity,
                         std::vector<std::uint8_t>* bytes = nullptr, bool flush_each = true);

// Reads the whole file behind `fd` from offset 0 with `buffer` (its size is the read size)
// and gives its SHA-256 and byte count. Positional reads: the descriptor's offset is left
// alone. False on a failed read.
bool rehash_handle(std::vector<std::uint8_t>& buffer, int fd, std::string& digest,
                   std::uint64_t& byte_count);

// True when the copy at `path` still has exactly `expected` (all five fields, before and
// after hashing) and its content hashes to `expected_digest` (compared byte for byte, so an
// upper-case digest never matches).
bool revalidate_immutable_copy(const std::filesystem::path& path,
                               const NativeFileIdentity& expected,
                               std::string_view expected_digest);

// Number of whole 8192-byte pages of the file that pass the heap page check, looking at the
// first `file_size` bytes only. Reports progress (base + span * offset / file_size, with the
// file name) on valid pages whose index is a non-zero multiple of 256. A cancel stops the
// count and returns what was counted (the caller sees the cancel through its own callback).
// Answers -1 when the file cannot be opened or a page cannot be read whole: a short count
// must never pass for a complete one.
std::int32_t count_valid_heap_pages(const std::string& path, std::int64_t file_size,
                                    ProgressCallback progress, CancelCallback cancel,
                                    double progress_base, double progress_span);

// The last component of a UTF-8 path.
std::string utf8_file_name(const std::string& path);

}  // namespace zediz::internal

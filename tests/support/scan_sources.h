#pragma once
// Helpers for the scan-source tests: disk images made by dd and qemu-img, SHA-256 of a
// whole sector stream through sha256sum, and a writer of hand-made hosted sparse files for
// the cases no real tool writes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sources/sector_stream.h"

namespace zediz::testing {

// True when qemu-img runs (from Debian's qemu-utils).
bool have_qemu_img();

// Runs `qemu-img <arguments>`; fails the current test (ADD_FAILURE) with its output when
// it does not exit 0. Returns whether it succeeded.
bool qemu_img(const std::string& arguments);

// A file of `bytes` random bytes made by dd from /dev/urandom.
void make_random_file(const std::filesystem::path& path, uint64_t bytes);

// Writes `bytes` random bytes at byte `offset` of an existing (possibly sparse) file
// without truncating it (dd conv=notrunc).
void write_random_at(const std::filesystem::path& path, uint64_t offset, uint64_t bytes);

// sha256sum of every sector of the stream, read in chunks of `chunk_sectors`; empty and a
// test failure when a read fails.
std::string stream_sha256(zediz::internal::SectorStream& stream, uint32_t chunk_sectors = 8192);

// True when every sector of the stream equals the file's bytes, read with std::ifstream
// (used for disks of gigabytes, where hashing both sides would dominate the test's time).
bool stream_equals_file(zediz::internal::SectorStream& stream, const std::filesystem::path& path);

// sha256sum of the first `length` bytes of a file.
std::string file_prefix_sha256(const std::filesystem::path& path, uint64_t length);

// The fields of a hosted sparse header that the reader looks at.
struct SparseHeaderFields {
    uint32_t version = 1;
    uint32_t flags = 0;
    uint64_t capacity = 0;
    uint64_t grain_size = 8;
    uint64_t descriptor_offset = 0;
    uint64_t descriptor_size = 0;
    uint32_t entries_per_table = 512;
    uint64_t directory_offset = 1;
    uint16_t compression = 0;
};

// A hand-made sparse file in memory: the header, then whatever the test puts where.
class SparseImage {
  public:
    explicit SparseImage(const SparseHeaderFields& fields);
    void put_u32(uint64_t byte_offset, uint32_t value);
    void put_bytes(uint64_t byte_offset, const std::string& data);
    // Extends the image with zero bytes to `size` (never shrinks it).
    void pad_to(uint64_t size);
    const std::string& bytes() const { return bytes_; }
    void write(const std::filesystem::path& path) const;

  private:
    std::string bytes_;
};

// A text of `length` pseudo-random bytes from `seed` (deterministic).
std::string pattern_bytes(uint64_t length, uint32_t seed);

}  // namespace zediz::testing

/*
 * Makes image files for the scan tests and checks a SectorStream against references that do not
 * come from the reader under test. Random data, digests and image conversion come from
 * command-line tools, while small hosted sparse files are assembled byte by byte in memory. A
 * SparseImage starts as a filled header, takes further data at chosen offsets and reaches the disk
 * only through write. Failures are reported to the running gtest test, so most helpers also return
 * a value that tells the caller to stop.
 */
#include "support/scan_sources.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "support/test_support.h"

namespace zediz::testing {

bool have_qemu_img() { return run_command("qemu-img --version >/dev/null 2>&1").exit_code == 0; }

bool qemu_img(const std::string& arguments) {
    CommandResult r = run_command("qemu-img " + arguments + " 2>&1");
    if (r.exit_code != 0) {
        ADD_FAILURE() << "qemu-img " << arguments << " failed: " << r.output;
        return false;
    }
    return true;
}

// The size check catches a short write that the shell's exit code might not show. ASSERT_EQ leaves
// only this function, so the calling test runs on after a failure.
void make_random_file(const std::filesystem::path& path, uint64_t bytes) {
    CommandResult r = run_command("head -c " + std::to_string(bytes) + " /dev/urandom > " +
                                  shell_quote(path.string()));
    ASSERT_EQ(r.exit_code, 0);
    ASSERT_EQ(std::filesystem::file_size(path), bytes);
}

// With oflag=seek_bytes the seek value counts bytes although bs is 1M, so offset needs no
// alignment. iflag=fullblock gathers short reads from the pipe into whole blocks, and conv=notrunc
// keeps the data behind the written range.
void write_random_at(const std::filesystem::path& path, uint64_t offset, uint64_t bytes) {
    CommandResult r = run_command("head -c " + std::to_string(bytes) +
                                  " /dev/urandom | dd of=" + shell_quote(path.string()) +
                                  " bs=1M seek=" + std::to_string(offset) +
                                  " oflag=seek_bytes conv=notrunc iflag=fullblock status=none");
    ASSERT_EQ(r.exit_code, 0);
}

// Feeds the stream to sha256sum chunk by chunk, so memory use is bounded by one chunk and not by
// the disk size. A pipe opened for writing cannot be read back, which is why the digest goes
// through a scratch file.
std::string stream_sha256(zediz::internal::SectorStream& stream, uint32_t chunk_sectors) {
    TempDir scratch;
    const std::string out = (scratch / "digest").string();
    FILE* pipe = popen(("sha256sum > " + shell_quote(out)).c_str(), "w");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot start sha256sum";
        return {};
    }
    std::vector<uint8_t> bytes;
    std::string error;
    bool ok = true;
    const uint64_t total = stream.sector_count();
    for (uint64_t first = 0; first < total && ok;) {
        // The last chunk shrinks to what is left: 10000 sectors in chunks of 8192 are read as 8192
        // and then 1808.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk_sectors, total - first));
        if (!stream.read_sectors(first, n, bytes, &error) || bytes.size() != n * 512ull) {
            ADD_FAILURE() << "read of sectors " << first << "+" << n << " failed: " << error;
            ok = false;
            break;
        }
        ok = fwrite(bytes.data(), 1, bytes.size(), pipe) == bytes.size();
        first += n;
    }
    // pclose waits for sha256sum to exit; reading the digest file before that could find it empty.
    pclose(pipe);
    if (!ok) return {};
    return read_file(out).substr(0, 64);
}

bool stream_equals_file(zediz::internal::SectorStream& stream, const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::vector<uint8_t> bytes;
    std::vector<char> expected;
    std::string error;
    const uint64_t total = stream.sector_count();
    for (uint64_t first = 0; first < total;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(8192, total - first));
        if (!stream.read_sectors(first, n, bytes, &error)) {
            ADD_FAILURE() << "read of sectors " << first << "+" << n << " failed: " << error;
            return false;
        }
        expected.resize(bytes.size());
        file.read(expected.data(), static_cast<std::streamsize>(expected.size()));
        // A file shorter than the stream makes the read fail, which counts as a difference.
        if (!file || std::memcmp(expected.data(), bytes.data(), bytes.size()) != 0) {
            ADD_FAILURE() << "sectors " << first << "+" << n << " differ from " << path;
            return false;
        }
        first += n;
    }
    // The stream ends where the file's last whole sector ends.
    return static_cast<uint64_t>(file.tellg()) == total * 512;
}

// A length beyond the end of the file gives the digest of the whole file.
std::string file_prefix_sha256(const std::filesystem::path& path, uint64_t length) {
    CommandResult r = run_command("head -c " + std::to_string(length) + " " +
                                  shell_quote(path.string()) + " | sha256sum");
    return r.exit_code == 0 ? r.output.substr(0, 64) : std::string();
}

namespace {
// Writes the low byte first and grows the buffer with zeros when needed, so fields can be stored
// in any order. The value 0x0200 with width 2 becomes the bytes 00 02.
void store_le(std::string& bytes, uint64_t offset, uint64_t value, int width) {
    if (bytes.size() < offset + width) bytes.resize(offset + width, '\0');
    for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}
}  // namespace

// The header is packed: 8-byte fields sit at offsets such as 12 and 20, and the 2-byte compression
// field at 77. Each field is therefore stored at its explicit offset instead of copying a struct,
// whose padding would shift them. Bytes 48 to 55, 64 to 76 and those from 79 on stay zero.
SparseImage::SparseImage(const SparseHeaderFields& f) : bytes_(512, '\0') {
    bytes_.replace(0, 4, "KDMV");
    store_le(bytes_, 4, f.version, 4);
    store_le(bytes_, 8, f.flags, 4);
    store_le(bytes_, 12, f.capacity, 8);
    store_le(bytes_, 20, f.grain_size, 8);
    store_le(bytes_, 28, f.descriptor_offset, 8);
    store_le(bytes_, 36, f.descriptor_size, 8);
    store_le(bytes_, 44, f.entries_per_table, 4);
    store_le(bytes_, 56, f.directory_offset, 8);
    store_le(bytes_, 77, f.compression, 2);
}

void SparseImage::put_u32(uint64_t byte_offset, uint32_t value) {
    store_le(bytes_, byte_offset, value, 4);
}

// Replaces exactly as many bytes as it inserts, so data already placed behind the range keeps its
// offset.
void SparseImage::put_bytes(uint64_t byte_offset, const std::string& data) {
    if (bytes_.size() < byte_offset + data.size()) bytes_.resize(byte_offset + data.size(), '\0');
    bytes_.replace(byte_offset, data.size(), data);
}

void SparseImage::pad_to(uint64_t size) {
    if (bytes_.size() < size) bytes_.resize(size, '\0');
}

void SparseImage::write(const std::filesystem::path& path) const { write_file(path, bytes_); }

// A xorshift generator whose low byte is taken at each step. Unsigned arithmetic wraps, so equal
// seeds give equal bytes everywhere, and a shorter text is a prefix of a longer one. Seed 0 starts
// with x = 1, which becomes 0x42021 after one round and gives 0x21 as the first byte.
std::string pattern_bytes(uint64_t length, uint32_t seed) {
    std::string out(length, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (uint64_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

}  // namespace zediz::testing

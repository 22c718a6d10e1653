// Proven copies: created under their final name, hashed while written, flushed, read back
// and hashed again, compared with the source's recorded identity before and after, and made
// read-only. Every check that fails makes the copy fail; nothing here logs or throws for a
// file problem.

#include "manifest/immutable_copy.h"

#include <algorithm>
#include <fstream>

#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "manifest/copy_io.h"
#include "pgformat/heap_page.h"

namespace zediz::internal {
namespace {

constexpr std::int64_t kPageBytes = 8192;

// The read buffer of one file: the whole file and one byte more (a read must meet the end),
// at most kImmutableCopyBufferBytes, so the many small files of a catalog cost no large
// buffer each.
std::size_t buffer_bytes_for(std::uint64_t file_size) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(
        kImmutableCopyBufferBytes, std::max<std::uint64_t>(8192, file_size + 1)));
}

// Identity of the source as the inventory saw it; the directory flag is checked apart.
bool same_source_facts(const NativeFileIdentity& a, const NativeFileIdentity& b) {
    return a.identity_text == b.identity_text && a.size == b.size &&
           a.last_write_time == b.last_write_time && a.link_count == b.link_count;
}

// Steps 6 and 11 of the copy: the destination is a distinct, singly linked regular file.
bool destination_is_distinct(const NativeFileIdentity& destination,
                             const NativeFileIdentity& source) {
    return !destination.is_directory && destination.link_count == 1 &&
           !destination.identity_text.empty() && destination.identity_text != source.identity_text;
}

// Copies the source to the destination in buffer-sized pieces, feeding the digest and the
// optional byte vector. False on a failed read or write.
bool copy_content(int source, int destination, std::vector<std::uint8_t>& buffer, Sha256& digest,
                  std::vector<std::uint8_t>* bytes, std::uint64_t& copied) {
    for (;;) {
        const long long n = copy_io_read(source, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) return true;
        const auto count = static_cast<std::size_t>(n);
        digest.update(buffer.data(), count);
        if (bytes != nullptr) bytes->insert(bytes->end(), buffer.data(), buffer.data() + count);
        if (!copy_io_write_all(destination, buffer.data(), count)) return false;
        copied += count;
    }
}

}  // namespace

bool rehash_handle(std::vector<std::uint8_t>& buffer, int fd, std::string& digest,
                   std::uint64_t& byte_count) {
    digest.clear();
    byte_count = 0;
    if (fd < 0 || buffer.empty()) return false;
    Sha256 hash;
    for (;;) {
        const long long n = copy_io_pread(fd, buffer.data(), buffer.size(), byte_count);
        if (n < 0) return false;
        if (n == 0) break;
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        byte_count += static_cast<std::uint64_t>(n);
    }
    digest = hash.finish_hex();
    return true;
}

bool make_immutable_copy(const std::filesystem::path& source,
                         const std::filesystem::path& destination,
                         const NativeFileIdentity& expected, std::string& digest,
                         NativeFileIdentity& copy_identity, std::vector<std::uint8_t>* bytes,
                         bool flush_each) {
    digest.clear();
    if (bytes != nullptr) {
        bytes->clear();
        bytes->reserve(static_cast<std::size_t>(expected.size));
    }
    if (expected.is_directory || destination.empty()) return false;

    // Parent folders: every missing level, and the parent must then be a real folder.
    NativeFileIdentity parent;
    if (!copy_io_create_directories(destination.parent_path()) ||
        !native_identity_of_path(destination.parent_path(), parent) || !parent.is_directory) {
        return false;
    }

    CopyFd src(copy_io_open_read(source, true));
    if (!src.valid()) return false;
    NativeFileIdentity source_before;
    if (!native_identity_of_handle(src.get(), source_before) || source_before.is_directory ||
        !same_source_facts(source_before, expected)) {
        return false;  // changed since the inventory, or not that file
    }

    CopyFd dst(copy_io_create_new(destination));
    if (!dst.valid()) return false;  // an existing entry of that name is never overwritten
    NativeFileIdentity destination_before;
    if (!native_identity_of_handle(dst.get(), destination_before) ||
        !destination_is_distinct(destination_before, source_before)) {
        return false;
    }

    std::vector<std::uint8_t> buffer(buffer_bytes_for(expected.size));
    Sha256 hash;
    std::uint64_t copied = 0;
    if (!copy_content(src.get(), dst.get(), buffer, hash, bytes, copied)) return false;
    const std::string copy_digest = hash.finish_hex();
    if (copied != expected.size || (flush_each && !copy_io_flush(dst.get()))) return false;

    // Read both files back: the bytes on disk must be the bytes that were read.
    std::string source_digest, destination_digest;
    std::uint64_t source_bytes = 0, destination_bytes = 0;
    if (!rehash_handle(buffer, src.get(), source_digest, source_bytes) ||
        !rehash_handle(buffer, dst.get(), destination_digest, destination_bytes) ||
        source_bytes != expected.size || destination_bytes != expected.size ||
        source_digest != copy_digest || destination_digest != copy_digest) {
        return false;
    }

    NativeFileIdentity source_after, destination_after;
    if (!native_identity_of_handle(src.get(), source_after) || source_after != expected ||
        !native_identity_of_handle(dst.get(), destination_after) ||
        destination_after.size != expected.size ||
        !destination_is_distinct(destination_after, source_after)) {
        return false;
    }

    // Read-only through the descriptor (the mode change leaves the modification time alone),
    // then the name must still lead to this very file and not to a link.
    CopyFileStatus status;
    if (!copy_io_make_read_only(dst.get()) || !copy_io_status(dst.get(), status) ||
        status.mode != 0444 || !status.is_regular) {
        return false;
    }
    src.reset();
    dst.reset();

    NativeFileIdentity final_identity;
    if (!native_identity_of_path(destination, final_identity) || final_identity.is_directory ||
        final_identity.size != expected.size || final_identity.link_count != 1 ||
        final_identity.identity_text != destination_after.identity_text) {
        return false;
    }
    digest = copy_digest;
    copy_identity = std::move(final_identity);
    return true;
}

bool revalidate_immutable_copy(const std::filesystem::path& path,
                               const NativeFileIdentity& expected,
                               std::string_view expected_digest) {
    if (expected.is_directory || expected.link_count != 1 || expected_digest.size() != 64) {
        return false;
    }
    CopyFd fd(copy_io_open_read(path, true));
    if (!fd.valid()) return false;
    NativeFileIdentity before;
    if (!native_identity_of_handle(fd.get(), before) || before != expected) return false;
    std::vector<std::uint8_t> buffer(buffer_bytes_for(expected.size));
    std::string digest;
    std::uint64_t bytes = 0;
    if (!rehash_handle(buffer, fd.get(), digest, bytes)) return false;
    NativeFileIdentity after;
    return native_identity_of_handle(fd.get(), after) && after == expected &&
           bytes == expected.size && digest == expected_digest;
}

std::string utf8_file_name(const std::string& path) {
    try {
        return std::filesystem::path(path).filename().string();
    } catch (...) {
        return path;
    }
}

std::int32_t count_valid_heap_pages(const std::string& path, std::int64_t file_size,
                                    ProgressCallback progress, CancelCallback cancel,
                                    double progress_base, double progress_span) {
    const std::string name = utf8_file_name(path);
    std::ifstream in = open_input_file(path, std::ios::binary);
    if (!in.is_open()) return -1;
    std::vector<char> page(static_cast<std::size_t>(kPageBytes));
    std::int32_t count = 0;
    for (std::int64_t offset = 0; offset + kPageBytes <= file_size; offset += kPageBytes) {
        if (cancel && cancel()) break;
        in.seekg(offset);
        in.read(page.data(), kPageBytes);
        if (!in || in.gcount() != kPageBytes) return -1;  // an undercount is no answer
        if (!is_valid_heap_page(reinterpret_cast<const std::uint8_t*>(page.data()), page.size())) {
            continue;
        }
        ++count;
        const std::int64_t index = offset / kPageBytes;
        if (progress && offset > 0 && index % 256 == 0) {
            progress(progress_base + progress_span * static_cast<double>(offset) /
                                         static_cast<double>(file_size),
                     name);
        }
    }
    return count;
}

}  // namespace zediz::internal

/*
 * Answers size and range requests for a path, choosing between a cached sparse reader and the
 * plain file. Both public calls start with find_sparse_vmdk_reader, which has three outcomes: a
 * reader, null with the flag clear (use the plain file), or null with the flag set (refuse). Cache
 * entries are never removed, so a returned pointer stays usable after the map lock is released.
 */
#include "sources/path_reads.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "foundation/paths.h"
#include "foundation/platform/raw_device.h"

namespace zediz::internal {
namespace {

struct ReaderCache {
    std::mutex lock;
    // Readers live on the heap because their mutex can't be moved, and their addresses stay fixed
    // as the map grows.
    std::unordered_map<std::string, std::unique_ptr<CachedSparseReader>> readers;
};

// Lives from first use to the unloading of the library (static destruction closes every
// reader).
ReaderCache& reader_cache() {
    static ReaderCache cache;
    return cache;
}

}  // namespace

bool has_sparse_vmdk_magic(const std::string& path) {
    ReadOnlyFile file;
    if (!file.open(path, /*no_follow=*/false, nullptr)) return false;
    char magic[4];
    // A file shorter than 4 bytes fails the length test before the compare.
    return file.read_at(0, magic, 4, nullptr) == 4 && std::memcmp(magic, "KDMV", 4) == 0;
}

CachedSparseReader* find_sparse_vmdk_reader(const std::string& path, bool* disk_unreadable) {
    if (disk_unreadable != nullptr) *disk_unreadable = false;
    // The magic is read from disk on each call, even for a cached path, so a file that no longer
    // opens gives null despite its cached reader.
    if (!has_sparse_vmdk_magic(path)) return nullptr;
    ReaderCache& cache = reader_cache();
    // Held while a new reader opens too, so two threads can't build two readers for one path.
    std::lock_guard<std::mutex> guard(cache.lock);
    auto found = cache.readers.find(path);
    if (found != cache.readers.end()) return found->second.get();
    auto entry = std::make_unique<CachedSparseReader>();
    entry->reader.open(path);
    if (!entry->reader.is_open()) {
        if (disk_unreadable != nullptr) *disk_unreadable = entry->reader.disk_unreadable();
        return nullptr;
    }
    // Taken before the move, which leaves `entry` null.
    CachedSparseReader* result = entry.get();
    cache.readers.emplace(path, std::move(entry));
    return result;
}

int64_t path_byte_size(const std::string& path) {
    bool unreadable = false;
    if (CachedSparseReader* cached = find_sparse_vmdk_reader(path, &unreadable)) {
        // Capacity counts sectors: 2048 of them give 1048576 bytes.
        return cached->reader.capacity() * 512;
    }
    if (unreadable) return -1;
    return file_size_of(path);
}

bool read_path_range(const std::string& path, uint64_t offset, int32_t length,
                     std::vector<uint8_t>& bytes) {
    bool unreadable = false;
    CachedSparseReader* cached = find_sparse_vmdk_reader(path, &unreadable);
    if (unreadable) {
        bytes.clear();
        return false;
    }
    if (cached != nullptr) {
        // The reader takes a signed offset; a larger value would turn negative in the cast.
        if (offset > static_cast<uint64_t>(INT64_MAX)) {
            bytes.clear();
            return false;
        }
        std::lock_guard<std::mutex> guard(cached->lock);
        return cached->reader.read_bytes(static_cast<int64_t>(offset), length, bytes);
    }
    if (length < 0) {
        bytes.clear();
        return false;
    }
    bytes.assign(static_cast<size_t>(length), 0);
    ReadOnlyFile file;
    // When the open fails, `bytes` keeps its `length` zeros. A zero-length read still needs the
    // file to open.
    if (!file.open(path, /*no_follow=*/false, nullptr)) return false;
    if (length == 0) return true;
    return file.read_at(offset, bytes.data(), bytes.size(), nullptr) == bytes.size();
}

}  // namespace zediz::internal

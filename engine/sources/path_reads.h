#pragma once
// Sizing and reading file paths for the whole engine. A file that begins with the hosted
// sparse VMDK magic "KDMV" and has a valid header is answered as the virtual disk it stores,
// through a process-wide cache of readers (one per path, compared byte for byte, kept until
// the library unloads); any other file, and a "KDMV" file whose header is refused, is
// answered as the plain file. A "KDMV" file whose grain directory lies wholly outside it is
// answered by neither: it is a disk none of whose bytes can be read, and its header bytes
// are not that disk.
//
// Thread-safety: all functions may be called from any thread. The cache map is guarded by
// one mutex held only for lookup and insertion; reads through one cached reader are
// serialised by that reader's own mutex.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sources/sparse_vmdk.h"

namespace zediz::internal {

// A reader of the process-wide cache with the lock that serialises its use.
struct CachedSparseReader {
    std::mutex lock;
    SparseVmdkReader reader;
};

// True when the file at `path` opens and its first 4 bytes are "KDMV".
bool has_sparse_vmdk_magic(const std::string& path);

// The cached reader for `path`, built on first use; null when the file lacks the magic or
// its header is refused (nothing is cached then, so the next call tries again), with
// `disk_unreadable` (when given) set for a refused file whose disk no byte can be read of.
CachedSparseReader* find_sparse_vmdk_reader(const std::string& path,
                                            bool* disk_unreadable = nullptr);

// Size in bytes: capacity * 512 for a sparse VMDK; else the file's size (links followed);
// -1 when it cannot be read, or for a sparse file whose disk cannot be read.
int64_t path_byte_size(const std::string& path);

// Reads `length` bytes at `offset`. Sparse VMDK: the virtual disk's bytes, or false with
// empty bytes (no fallback to the plain file; also for a disk that cannot be read at all). Plain
// file: `bytes` is resized to `length` (zero-filled) and filled from the file; true exactly when
// `length` bytes were read, and on false `bytes` holds what was read followed by zeros. A negative
// length is refused with false and empty bytes.
bool read_path_range(const std::string& path, uint64_t offset, int32_t length,
                     std::vector<uint8_t>& bytes);

}  // namespace zediz::internal

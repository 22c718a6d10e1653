#pragma once
// Reader of one hosted sparse VMDK extent file (magic "KDMV", version 1) as the virtual
// disk it stores.
//
// Hosted sparse extent header (first 512 bytes, little-endian); only these fields are read:
//   offset  size  field
//   0       4     magic "KDMV"
//   4       4     version, must be 1
//   8       4     flags; bit 16 (compressed grains) and bit 17 (markers) must be clear
//   12      8     capacity in sectors, 1 .. 0x2000000000
//   20      8     grain size in sectors, 1 .. 65536
//   28      8     embedded descriptor offset in sectors (0: none)
//   36      8     embedded descriptor size in sectors
//   44      4     grain table entries per grain table, 1 .. 65536
//   56      8     grain directory offset in sectors, 1 .. 0x3FFFFFFE000000
//   77      2     compression algorithm, must be 0
// Grain directory: one uint32 per grain table, the sector where that table starts (0: no
// table). Grain table: one uint32 per grain, the sector where the grain starts; 0 or 1 reads
// as zeros.
//
// A directory or table entry whose bytes lie beyond the end of the file was never read: the
// grains it maps cannot be read either, so their reads fail (never zeros, which would pass
// for an empty stretch of disk). A directory that lies wholly beyond the end leaves no grain
// readable, and the file is refused at open.
//
// A file whose embedded descriptor names a parent disk (a snapshot child) is refused: its
// unallocated grains belong to the parent and would otherwise read as zeros.
//
// Memory: grain tables are cached per reader, least recently used first out, within
// kGrainTableCacheBudget bytes; tables without a directory entry share one all-zero table.
//
// Thread-safety: none. A reader keeps a table cache; one thread at a time.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/platform/raw_device.h"

namespace zediz::internal {

inline constexpr size_t kGrainTableCacheBudget = 4u << 20;
inline constexpr size_t kEmbeddedDescriptorLimit = 1u << 20;

// Why a read of the virtual disk failed.
enum class SparseReadFailure {
    none,
    refused,                 // reader closed, or the range lies outside the disk
    grain_table_unreadable,  // a directory or table entry of the range lies beyond the file
    grain_unreadable,        // a grain's data lies beyond the file or cannot be read
};

class SparseVmdkReader {
  public:
    SparseVmdkReader() = default;
    ~SparseVmdkReader() { close(); }
    SparseVmdkReader(const SparseVmdkReader&) = delete;
    SparseVmdkReader& operator=(const SparseVmdkReader&) = delete;

    // Opens `path` and checks its header; the outcome is in `is_open()` and `error_text()`.
    // With `expected` the file must be opened without following a final link and be that
    // same file (device and inode), else "cannot open sparse VMDK": the caller checked a
    // path and the reader must read what was checked.
    void open(const std::string& path, const RawFileStatus* expected = nullptr);
    // Closes the file and frees the grain table cache.
    void close();

    bool is_open() const { return open_; }
    // Empty, or one English sentence naming why the reader is not open (or
    // "vmdk_parent_or_snapshot_unsupported" for a snapshot child).
    const std::string& error_text() const { return error_; }
    // True when the file was refused although its header is a sparse header: its grain
    // directory lies wholly outside the file, so no byte of the disk it describes can be read.
    // Such a file is neither a disk nor plain bytes to its readers.
    bool disk_unreadable() const { return disk_unreadable_; }
    int64_t capacity() const { return capacity_; }
    const std::string& path() const { return path_; }

    // Reads `length` bytes at byte `offset` of the virtual disk. True with exactly `length`
    // bytes; false with empty bytes (and the cause in `failure` when given) when the reader is
    // closed, length <= 0, offset < 0, the range passes capacity * 512, a grain of the range
    // is mapped by an entry that could not be read, or a grain's data lies beyond the end of
    // the file or cannot be read.
    bool read_bytes(int64_t offset, int32_t length, std::vector<uint8_t>& bytes,
                    SparseReadFailure* failure = nullptr);

    // Bytes the grain table cache accounts for now (tables plus a fixed cost per entry).
    size_t grain_table_cache_bytes() const { return cache_bytes_; }

  private:
    // The entries of one grain table; those at `readable` and beyond lie past the end of the
    // file (all of them when its directory entry does).
    struct GrainTable {
        std::vector<uint32_t> entries;
        size_t readable = 0;
    };
    using Table = std::shared_ptr<const GrainTable>;
    struct GrainEntry {
        bool readable = false;
        uint32_t sector = 0;
    };
    struct CacheSlot {
        uint32_t index;
        Table table;
        size_t cost;
    };

    void check_header(const RawFileStatus* expected);
    bool check_embedded_descriptor(uint64_t offset_sectors, uint64_t size_sectors);
    const Table& load_grain_table(uint32_t index);
    GrainEntry grain_entry_for_sector(int64_t sector);

    std::string path_;
    bool open_ = false;
    int64_t capacity_ = 0;
    int32_t grain_size_ = 128;
    int32_t entries_per_table_ = 512;
    uint64_t directory_byte_offset_ = 0;
    uint64_t file_size_ = UINT64_MAX;
    uint32_t flags_ = 0;
    uint16_t compression_ = 0;
    std::string error_;
    bool disk_unreadable_ = false;
    ReadOnlyFile file_;

    Table zero_table_;          // no directory entry: every grain reads as zeros
    Table unreadable_table_;    // a directory entry beyond the end of the file
    std::list<CacheSlot> lru_;  // most recently used first
    std::unordered_map<uint32_t, std::list<CacheSlot>::iterator> cache_;
    size_t cache_bytes_ = 0;
};

}  // namespace zediz::internal

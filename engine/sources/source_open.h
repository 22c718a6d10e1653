#pragma once
// The factory of scan sources: tests a source's path, recognises its format from its first
// bytes (never from its name) and opens the matching sector stream. Runs on the calling
// thread and takes no locks; each sparse stream owns its own reader, so scanning never
// touches the process-wide reader cache of the path reads.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sources/sector_stream.h"
#include "sources/sparse_vmdk.h"

namespace zediz::internal {

inline constexpr size_t kSourcePrefixLimit = 1u << 20;
inline constexpr uint32_t kMaxSparseReadSectors = 4194303;

// A hosted sparse VMDK file read as its virtual disk. Format name "vmdk_sparse_v1".
class SparseSectorStream final : public SectorStream {
  public:
    SparseVmdkReader& reader() { return reader_; }
    uint64_t sector_count() const override {
        return reader_.capacity() > 0 ? static_cast<uint64_t>(reader_.capacity()) : 0;
    }
    std::string format_name() const override { return "vmdk_sparse_v1"; }
    // Further limits: count <= kMaxSparseReadSectors, first <= kMaxReadFirstSector.
    // A failed read gives "vmdk_sparse_grain_table_unreadable" when a grain of the range is
    // mapped by a directory or table entry beyond the end of the file, else
    // "vmdk_sparse_sector_read_failed".
    bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                      std::string* error) override;

  private:
    SparseVmdkReader reader_;
};

// Opens the source described by `request`. `error` is emptied on entry and holds one token
// (or, for a refused sparse file, the reader's sentence) when none is returned.
std::unique_ptr<SectorStream> open_scan_source(const ScanSourceSpec& request, std::string* error);

// Kinds 0, 1, 3: the path must name an existing regular file (links followed).
// Tokens: "scan_source_path_required", "scan_source_not_found",
// "scan_source_directory_rejected", "scan_source_not_regular_file".
bool check_scan_source_path(const std::string& path, std::string& native_path, std::string* error);

// The first min(size, 1 MiB) bytes of the file. Tokens: "scan_source_size_failed",
// "scan_source_open_failed", "scan_source_prefix_read_failed".
bool read_source_prefix(const std::string& native_path, std::vector<uint8_t>& bytes,
                        std::string* error);

// True when the prefix reads as descriptor text: it holds "# disk descriptorfile", or both
// "createtype" and "rw " (letters in any case).
bool looks_like_vmdk_descriptor(const std::vector<uint8_t>& prefix);

// Decides the format of a checked file and opens its stream (kinds 0, 1, 3).
std::unique_ptr<SectorStream> probe_scan_source_format(const ScanSourceSpec& request,
                                                       const std::string& native_path,
                                                       std::string* error);

}  // namespace zediz::internal

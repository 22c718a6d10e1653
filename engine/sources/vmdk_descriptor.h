#pragma once
// VMDK descriptor disks: a text file listing RW extents (FLAT data files, hosted SPARSE
// files, ZERO runs) presented as one sector stream. Descriptors that cannot be read
// faithfully are refused: parent or snapshot disks, stream-optimised and SE sparse disks,
// RDONLY/NOACCESS or other extent kinds, extent files outside the descriptor's folder.
//
// Ownership: the stream owns its extents and their backings; every extent file stays open
// until the stream is destroyed. One thread at a time, no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/platform/raw_device.h"
#include "sources/sector_stream.h"
#include "sources/sparse_vmdk.h"
#include "sources/vmdk_descriptor_text.h"

namespace zediz::internal {

// Reads `count` sectors starting at sector `first` of one extent (0 = its first sector).
class DescriptorExtentBacking {
  public:
    virtual ~DescriptorExtentBacking() = default;
    virtual bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                              std::string* error) = 0;
};

// A FLAT extent: sector k of the extent is sector start_offset + k of the file.
// Failures: "vmdk_flat_extent_range_invalid" (request outside the extent),
// "vmdk_flat_extent_read_failed" (short read).
class FlatExtentBacking final : public DescriptorExtentBacking {
  public:
    FlatExtentBacking(std::string path, uint64_t start_offset, uint64_t sector_count,
                      ReadOnlyFile file);
    bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                      std::string* error) override;

  private:
    std::string path_;
    uint64_t start_offset_;
    uint64_t sector_count_;
    ReadOnlyFile file_;
};

// A SPARSE extent, read through a reader of its own (not the process-wide cache).
// Failures: "vmdk_sparse_extent_range_invalid", "vmdk_sparse_extent_read_failed".
class SparseExtentBacking final : public DescriptorExtentBacking {
  public:
    SparseVmdkReader& reader() { return reader_; }
    bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                      std::string* error) override;

  private:
    SparseVmdkReader reader_;
};

struct DescriptorExtent {
    uint64_t start_sector = 0;
    uint64_t sector_count = 0;
    std::string type;
    std::unique_ptr<DescriptorExtentBacking> backing;  // none for ZERO
};

class DescriptorSectorStream final : public SectorStream {
  public:
    DescriptorSectorStream(std::vector<DescriptorExtent> extents, uint64_t total);
    uint64_t sector_count() const override { return total_; }
    std::string format_name() const override { return "vmdk_descriptor"; }
    // Served piece by piece, one backing call per extent; tokens "scan_read_range_invalid",
    // "vmdk_descriptor_extent_gap" and the backings' tokens.
    bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                      std::string* error) override;
    const std::vector<DescriptorExtent>& extents() const { return extents_; }

  private:
    std::vector<DescriptorExtent> extents_;
    uint64_t total_;
};

// Parses the descriptor at `descriptor_path` from its first bytes (at most 1 MiB, read by
// the caller) and opens every extent. None with the first failure's token in `error`;
// everything opened so far is closed again.
std::unique_ptr<DescriptorSectorStream> parse_vmdk_descriptor(const std::string& descriptor_path,
                                                              std::string_view descriptor_bytes,
                                                              std::string* error);

// Resolves an extent file name against the descriptor's folder: relative only, no ".."
// element, the canonical result inside the canonical folder and a regular file. On success
// `resolved` is the canonical path and, when given, `identity` the status of the checked
// file, so the caller can open exactly that file.
bool resolve_vmdk_extent_path(const std::string& descriptor_path, const std::string& file_name,
                              std::string& resolved, std::string* error,
                              RawFileStatus* identity = nullptr);

}  // namespace zediz::internal

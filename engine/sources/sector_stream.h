#pragma once
// Scan sources as numbered sequences of 512-byte sectors.
//
// Every kind of source (raw image, physical drive, hosted sparse VMDK, VMDK descriptor disk)
// is read through `SectorStream`. The contract of `read_sectors`, kept by every kind:
//   - refused with "scan_read_range_invalid" unless count >= 1 and first + count <= the
//     sector count (tested without overflow), plus the kind's own limits;
//   - on success `bytes` holds exactly count * 512 bytes, sector `first` at offset 0;
//   - on failure it returns false with one token in `error` (when given) and the caller must
//     not use `bytes`; a failure never spoils the stream for the next call.
// A stream belongs to the code that opened it (a unique owning handle) and is used by one
// thread at a time; streams take no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/raw_device.h"

namespace zediz::internal {

inline constexpr uint64_t kSectorBytes = 512;
// Largest source in sectors (64 TiB): raw images, sparse VMDKs and descriptor disks above it
// are refused.
inline constexpr uint64_t kMaxSourceSectors = 0x2000000000ULL;
// Largest first sector a positioned read accepts; keeps first * 512 inside int64.
inline constexpr uint64_t kMaxReadFirstSector = 0x3FFFFFFFFFFFFFULL;

// One source of a scan. kind: 0 recognise from content, 1 raw image, 2 physical drive,
// 3 VMDK; any other value is refused. sector_count 0 means "to the end of the source".
struct ScanSourceSpec {
    uint32_t kind = 0;
    std::string path;
    uint64_t start_sector = 0;
    uint64_t sector_count = 0;
};

class SectorStream {
  public:
    virtual ~SectorStream() = default;
    virtual uint64_t sector_count() const = 0;
    virtual std::string format_name() const = 0;
    virtual bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                              std::string* error) = 0;

  protected:
    SectorStream() = default;
    SectorStream(const SectorStream&) = delete;
    SectorStream& operator=(const SectorStream&) = delete;
};

// True when [first, first + count) is a non-empty range inside `total` sectors.
inline bool sector_range_inside(uint64_t first, uint64_t count, uint64_t total) {
    return count >= 1 && first <= total && count <= total - first;
}

// Writes `token` into the optional error text.
inline void set_error_token(std::string* error, const std::string& token) {
    if (error != nullptr) *error = token;
}

// A raw disk image file: sector k is bytes [k*512, k*512+512) of the file; a partial last
// sector is never read. Format name "raw".
class RawSectorStream final : public SectorStream {
  public:
    RawSectorStream(std::string path, uint64_t sector_count, ReadOnlyFile file);
    uint64_t sector_count() const override { return sector_count_; }
    std::string format_name() const override { return "raw"; }
    // Further limit: first <= kMaxReadFirstSector. A short read (the file shrank) gives
    // "scan_sector_read_failed".
    bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                      std::string* error) override;

  private:
    std::string path_;
    uint64_t sector_count_;
    ReadOnlyFile file_;
};

// Opens a raw image. Failure tokens: "scan_source_size_invalid" (status query failed, or more
// than kMaxSourceSectors sectors), "scan_source_open_failed". A 0-byte file opens as a
// stream of 0 sectors.
std::unique_ptr<RawSectorStream> open_raw_image_stream(const std::string& path, std::string* error);

// Narrows the requested range to a stream of `sector_count` sectors. start and count
// are set to 0 on entry; failure "scan_sector_range_out_of_bounds" (empty source, start at
// or past the end, count past the end).
bool check_scan_source_range(const ScanSourceSpec& request, uint64_t sector_count, uint64_t& start,
                             uint64_t& count, std::string* error);

}  // namespace zediz::internal

#pragma once
// Physical drives named `\\.\physicaldrive<n>` (any letter case), read as sector streams.
//
// The number n selects the n-th whole disk of `list_whole_disks` (platform layer); the
// device path is built from the parsed number only, never from the caller's text. Tokens
// that end in "_<code>" carry the OS error code of the platform layer in decimal (errno on
// POSIX); an access refusal (EACCES/EPERM) gives "physical_drive_permission_denied".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/platform/raw_device.h"
#include "sources/sector_stream.h"

namespace zediz::internal {

// Largest single drive read: count * 512 must fit in 32 bits.
inline constexpr uint32_t kMaxDriveReadSectors = 8388607;

class PhysicalDriveSectorStream final : public SectorStream {
  public:
    PhysicalDriveSectorStream() = default;

    // True when the device is open (the handle is valid).
    bool is_open() const { return device_.is_open(); }
    // The failure token set while opening; empty after a successful open.
    const std::string& open_error() const { return error_; }

    uint64_t sector_count() const override { return sector_count_; }
    std::string format_name() const override { return "windows_physical_drive"; }
    // Further limits: device open, sector count not 0, count <= kMaxDriveReadSectors,
    // first <= kMaxReadFirstSector. A failed or short read gives
    // "physical_drive_sector_read_failed_<code>" (EIO for an end met early).
    bool read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                      std::string* error) override;

  private:
    friend std::unique_ptr<PhysicalDriveSectorStream> open_physical_drive_stream(
        const std::string& path);

    ReadOnlyFile device_;
    uint64_t sector_count_ = 0;
    std::string error_;
};

// Parses `\\.\physicaldrive<digits>` (ASCII letters in any case). False for anything else;
// a number beyond 64 bits saturates to UINT64_MAX (no disk has that index).
bool parse_physical_drive_number(const std::string& path, uint64_t& number);

// Opens the drive; success shows in `is_open()` and `sector_count()`, failure in
// `open_error()`: "physical_drive_path_invalid", "physical_drive_permission_denied",
// "physical_drive_open_failed_<code>" (no such disk: ENOENT), and
// "physical_drive_length_failed_<code>" (length query failed, or a device shorter than one
// sector, reported with code 0). Never returns null.
std::unique_ptr<PhysicalDriveSectorStream> open_physical_drive_stream(const std::string& path);

}  // namespace zediz::internal

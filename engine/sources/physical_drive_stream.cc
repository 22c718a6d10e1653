/*
 * Turns a drive path into a device readable by sectors. Opening runs in fixed order: parse the
 * number, map it to a device path, open, measure. The first step that fails leaves its token in
 * the returned stream, so callers must test the stream rather than the pointer. The sector count
 * is set last, and reads are refused while it is 0.
 */
#include "sources/physical_drive_stream.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zediz::internal {
namespace {

// Must stay in lower case, since only the caller's text is lowered before the compare. Unescaped
// it is 17 characters long.
constexpr std::string_view kDrivePrefix = "\\\\.\\physicaldrive";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool parse_physical_drive_number(const std::string& path, uint64_t& number) {
    number = 0;
    // An equal length is refused as well: at least one digit must follow the prefix.
    if (path.size() <= kDrivePrefix.size()) return false;
    for (size_t i = 0; i < kDrivePrefix.size(); ++i) {
        if (ascii_lower(path[i]) != kDrivePrefix[i]) return false;
    }
    uint64_t value = 0;
    // For "12" the value goes 0, 1, 12. Leading zeros are accepted, so "007" gives 7. Any other
    // character, including a sign or a space, refuses the whole path and leaves `number` at 0.
    for (size_t i = kDrivePrefix.size(); i < path.size(); ++i) {
        char c = path[i];
        if (c < '0' || c > '9') return false;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // A number past 64 bits saturates: no disk has that index, so the open fails.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    }
    number = value;
    return true;
}

std::unique_ptr<PhysicalDriveSectorStream> open_physical_drive_stream(const std::string& path) {
    auto stream = std::make_unique<PhysicalDriveSectorStream>();
    uint64_t number = 0;
    if (!parse_physical_drive_number(path, number)) {
        stream->error_ = "physical_drive_path_invalid";
        return stream;
    }
    std::string device_path;
    int code = 0;
    // The open runs only if the mapping worked, so `code` belongs to whichever step failed. Code 2
    // gives "physical_drive_open_failed_2".
    if (!physical_drive_device_path(number, device_path, &code) ||
        !stream->device_.open(device_path, /*no_follow=*/false, &code)) {
        stream->error_ = is_permission_error(code)
                             ? std::string("physical_drive_permission_denied")
                             : "physical_drive_open_failed_" + std::to_string(code);
        return stream;
    }
    uint64_t length = 0;
    bool queried = stream->device_.device_byte_length(length, &code);
    if (!queried || length / kSectorBytes == 0 || length > static_cast<uint64_t>(INT64_MAX)) {
        // A device shorter than one sector is reported like a failed query, with code 0.
        if (queried) code = 0;
        stream->error_ = "physical_drive_length_failed_" + std::to_string(code);
        // Closing makes is_open() false, so a drive without a usable length is not taken for an
        // open one.
        stream->device_.close();
        return stream;
    }
    stream->device_.advise_sequential();
    // Division drops a partial last sector: 1000000 bytes give 1953 sectors, and the last 64 bytes
    // are out of reach.
    stream->sector_count_ = length / kSectorBytes;
    return stream;
}

bool PhysicalDriveSectorStream::read_sectors(uint64_t first, uint32_t count,
                                             std::vector<uint8_t>& bytes, std::string* error) {
    // All limits are tested before any multiplication. The largest count gives 8388607 * 512 =
    // 4294966784 bytes, just below 2^32.
    if (!device_.is_open() || sector_count_ == 0 || count > kMaxDriveReadSectors ||
        first > kMaxReadFirstSector || !sector_range_inside(first, count, sector_count_)) {
        set_error_token(error, "scan_read_range_invalid");
        return false;
    }
    const size_t length = static_cast<size_t>(count) * kSectorBytes;
    bytes.resize(length);
    int code = 0;
    // A short read counts as a failure, and the buffer is emptied so that no partial sectors get
    // out.
    if (device_.read_at(first * kSectorBytes, bytes.data(), length, &code) != length) {
        bytes.clear();
        set_error_token(error, "physical_drive_sector_read_failed_" + std::to_string(code));
        return false;
    }
    return true;
}

}  // namespace zediz::internal

/*
 * Reads raw image files by sector and narrows a requested scan range to what a source holds. The
 * opener fixes the sector count from the file's size and moves the open file into the stream;
 * later reads are tested against that count, not against the file's current size. The range check
 * is separate and needs only a count, so it serves any kind of stream.
 */
#include "sources/sector_stream.h"

#include <utility>

namespace zediz::internal {

RawSectorStream::RawSectorStream(std::string path, uint64_t sector_count, ReadOnlyFile file)
    : path_(std::move(path)), sector_count_(sector_count), file_(std::move(file)) {}

bool RawSectorStream::read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                                   std::string* error) {
    // With 100 sectors, first 98 and count 3 are refused because only 2 remain. The largest
    // accepted first sector puts the byte offset at 2^63 - 512, which still fits a signed 64-bit
    // value.
    if (!sector_range_inside(first, count, sector_count_) || first > kMaxReadFirstSector) {
        set_error_token(error, "scan_read_range_invalid");
        return false;
    }
    const size_t length = static_cast<size_t>(count) * kSectorBytes;
    // Every byte is overwritten on success; resizing keeps a reused buffer untouched.
    bytes.resize(length);
    if (file_.read_at(first * kSectorBytes, bytes.data(), length, nullptr) != length) {
        bytes.clear();
        set_error_token(error, "scan_sector_read_failed");
        return false;
    }
    return true;
}

std::unique_ptr<RawSectorStream> open_raw_image_stream(const std::string& path,
                                                       std::string* error) {
    RawFileStatus status = raw_file_status(path, /*follow_links=*/true);
    // The limit is tested in whole sectors, so up to 511 bytes beyond 64 TiB still pass and are
    // never read.
    if (!status.ok || status.size / kSectorBytes > kMaxSourceSectors) {
        set_error_token(error, "scan_source_size_invalid");
        return nullptr;
    }
    ReadOnlyFile file;
    if (!file.open(path, /*no_follow=*/false, nullptr)) {
        set_error_token(error, "scan_source_open_failed");
        return nullptr;
    }
    file.advise_sequential();
    return std::make_unique<RawSectorStream>(path, status.size / kSectorBytes, std::move(file));
}

bool check_scan_source_range(const ScanSourceSpec& request, uint64_t sector_count, uint64_t& start,
                             uint64_t& count, std::string* error) {
    start = 0;
    count = 0;
    // Ensures start < sector_count, so the subtractions below can't wrap and a successful range is
    // never empty.
    if (sector_count == 0 || request.start_sector >= sector_count) {
        set_error_token(error, "scan_sector_range_out_of_bounds");
        return false;
    }
    if (request.sector_count != 0) {
        // Compares with the remainder because start + count could overflow. With 100 sectors and
        // start 90, a count of 20 exceeds 10 and is refused.
        if (request.sector_count > sector_count - request.start_sector) {
            set_error_token(error, "scan_sector_range_out_of_bounds");
            return false;
        }
        start = request.start_sector;
        count = request.sector_count;
        return true;
    }
    // A requested count of 0 takes the rest: start 90 of 100 gives 10 sectors.
    start = request.start_sector;
    count = sector_count - request.start_sector;
    return true;
}

}  // namespace zediz::internal

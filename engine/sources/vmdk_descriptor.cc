/*
 * Joins the extents of a text descriptor into one run of sectors. parse_vmdk_descriptor() lays the
 * extents end to end in the order of their lines, opening and checking each backing file on the
 * way, and hands them to a DescriptorSectorStream. A read on the stream finds the extent holding
 * the current sector, passes the backing a position relative to that extent, and repeats until the
 * count is served. Failures travel up as tokens, and the output buffer is emptied when a backing
 * or the extent lookup fails.
 */
#include "sources/vmdk_descriptor.h"

#include <algorithm>
#include <utility>

namespace zediz::internal {

FlatExtentBacking::FlatExtentBacking(std::string path, uint64_t start_offset, uint64_t sector_count,
                                     ReadOnlyFile file)
    : path_(std::move(path)),
      start_offset_(start_offset),
      sector_count_(sector_count),
      file_(std::move(file)) {}

bool FlatExtentBacking::read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                                     std::string* error) {
    // The second test keeps the addition in the third from wrapping, so their order matters. With
    // a start offset of 128, sector 10 of the extent is read at file sector 138, byte 70656.
    if (!sector_range_inside(first, count, sector_count_) || first > UINT64_MAX - start_offset_ ||
        first + start_offset_ > kMaxReadFirstSector) {
        set_error_token(error, "vmdk_flat_extent_range_invalid");
        return false;
    }
    const size_t length = static_cast<size_t>(count) * kSectorBytes;
    bytes.resize(length);
    if (file_.read_at((first + start_offset_) * kSectorBytes, bytes.data(), length, nullptr) !=
        length) {
        bytes.clear();
        set_error_token(error, "vmdk_flat_extent_read_failed");
        return false;
    }
    return true;
}

bool SparseExtentBacking::read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                                       std::string* error) {
    // A reader that was never opened has capacity 0, so every request to it fails the range test.
    const uint64_t capacity =
        reader_.capacity() > 0 ? static_cast<uint64_t>(reader_.capacity()) : 0;
    // read_bytes() takes a signed 32-bit length: 4194303 * 512 = 2147483136 still fits, and one
    // sector more would be 2^31.
    if (count < 1 || count > 4194303u || !sector_range_inside(first, count, capacity)) {
        set_error_token(error, "vmdk_sparse_extent_range_invalid");
        return false;
    }
    if (!reader_.read_bytes(static_cast<int64_t>(first * kSectorBytes),
                            static_cast<int32_t>(count * kSectorBytes), bytes)) {
        set_error_token(error, "vmdk_sparse_extent_read_failed");
        return false;
    }
    return true;
}

DescriptorSectorStream::DescriptorSectorStream(std::vector<DescriptorExtent> extents,
                                               uint64_t total)
    : extents_(std::move(extents)), total_(total) {}

bool DescriptorSectorStream::read_sectors(uint64_t first, uint32_t count,
                                          std::vector<uint8_t>& bytes, std::string* error) {
    if (!sector_range_inside(first, count, total_)) {
        set_error_token(error, "scan_read_range_invalid");
        return false;
    }
    bytes.resize(static_cast<size_t>(count) * kSectorBytes);
    uint64_t position = first;
    uint64_t remaining = count;
    size_t out = 0;
    std::vector<uint8_t> piece;
    while (remaining > 0) {
        // The last extent starting at or before `position`.
        auto after = std::upper_bound(
            extents_.begin(), extents_.end(), position,
            [](uint64_t p, const DescriptorExtent& e) { return p < e.start_sector; });
        // The search needs extents sorted by start sector. The first test catches a position
        // before the first extent, and must precede std::prev; the second catches one past the end
        // of the extent found.
        if (after == extents_.begin() ||
            position - std::prev(after)->start_sector >= std::prev(after)->sector_count) {
            bytes.clear();
            set_error_token(error, "vmdk_descriptor_extent_gap");
            return false;
        }
        DescriptorExtent& extent = *std::prev(after);
        const uint64_t inside = position - extent.start_sector;
        // With two extents of 100 sectors each, a read of 20 from sector 90 takes 10 at position
        // 90 of the first, then 10 at position 0 of the second. The result never exceeds `count`,
        // so the narrowing below loses nothing.
        const uint64_t n = std::min(extent.sector_count - inside, remaining);
        if (extent.backing) {
            if (!extent.backing->read_sectors(inside, static_cast<uint32_t>(n), piece, error)) {
                bytes.clear();
                return false;
            }
            // Relies on a successful backing having sized `piece` to exactly n sectors.
            std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<ptrdiff_t>(out));
        } else {
            std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(out), n * kSectorBytes, uint8_t{0});
        }
        position += n;
        remaining -= n;
        out += static_cast<size_t>(n * kSectorBytes);
    }
    return true;
}

// Any early return destroys the local extent list and with it the backings opened so far; the
// stream is built only once every line has passed.
std::unique_ptr<DescriptorSectorStream> parse_vmdk_descriptor(const std::string& descriptor_path,
                                                              std::string_view descriptor_bytes,
                                                              std::string* error) {
    DescriptorText text;
    if (!parse_descriptor_text(descriptor_bytes, text, error)) return nullptr;

    std::vector<DescriptorExtent> extents;
    uint64_t start = 0;
    for (const DescriptorExtentLine& line : text.extents) {
        // The subtraction cannot wrap, because parse_descriptor_text() accepts counts from 1 to
        // kMaxSourceSectors only.
        if (start > kMaxSourceSectors - line.sector_count) {
            set_error_token(error, "vmdk_descriptor_capacity_overflow");
            return nullptr;
        }
        DescriptorExtent extent;
        extent.start_sector = start;
        extent.sector_count = line.sector_count;
        extent.type = line.type;
        if (line.type != "ZERO") {
            std::string resolved;
            RawFileStatus identity;
            if (!resolve_vmdk_extent_path(descriptor_path, line.file_name, resolved, error,
                                          &identity)) {
                return nullptr;
            }
            if (line.type == "SPARSE") {
                auto backing = std::make_unique<SparseExtentBacking>();
                backing->reader().open(resolved, &identity);
                if (!backing->reader().is_open()) {
                    const std::string& text_error = backing->reader().error_text();
                    set_error_token(error,
                                    text_error.empty() ? "vmdk_sparse_extent_invalid" : text_error);
                    return nullptr;
                }
                const int64_t capacity = backing->reader().capacity();
                // A sparse file larger than its line says is accepted; the stream limits requests
                // to the line's count, so the surplus is not reached.
                if (static_cast<uint64_t>(capacity > 0 ? capacity : 0) < line.sector_count) {
                    set_error_token(error, "vmdk_sparse_extent_too_small");
                    return nullptr;
                }
                extent.backing = std::move(backing);
            } else {
                // A trailing partial sector does not count: 1000 bytes are 1 sector.
                const uint64_t file_sectors = identity.size / kSectorBytes;
                // An offset too large for 64 bits arrives saturated at UINT64_MAX and fails the
                // first test, since the count is at least 1.
                if (line.offset > UINT64_MAX - line.sector_count ||
                    line.offset + line.sector_count > file_sectors) {
                    set_error_token(error, "vmdk_flat_extent_range_invalid");
                    return nullptr;
                }
                ReadOnlyFile file;
                RawFileStatus opened;
                // Device and inode of the opened handle must equal those recorded when the path
                // was resolved, so the file read later is the one that was checked.
                if (file.open(resolved, /*no_follow=*/true, nullptr)) opened = file.status();
                if (!opened.ok || opened.device != identity.device ||
                    opened.inode != identity.inode) {
                    set_error_token(error, "vmdk_flat_extent_open_failed");
                    return nullptr;
                }
                file.advise_sequential();
                extent.backing = std::make_unique<FlatExtentBacking>(
                    resolved, line.offset, line.sector_count, std::move(file));
            }
        }
        extents.push_back(std::move(extent));
        // The running sum is the next extent's start and, after the last line, the size of the
        // whole disk; extents therefore have no gaps or overlaps.
        start += line.sector_count;
    }
    return std::make_unique<DescriptorSectorStream>(std::move(extents), start);
}

}  // namespace zediz::internal

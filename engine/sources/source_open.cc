/*
 * Opens the right sector stream for a scan request. Unknown kinds are refused first, and a
 * physical drive goes straight to its own opener; the other kinds must pass the path check before
 * the format is decided. That decision reads a prefix of the file and tries the sparse magic, then
 * descriptor text, then raw. The first failure leaves its text in `error` and gives null.
 */
#include "sources/source_open.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/platform/raw_device.h"
#include "sources/physical_drive_stream.h"
#include "sources/vmdk_descriptor.h"

namespace zediz::internal {

bool SparseSectorStream::read_sectors(uint64_t first, uint32_t count, std::vector<uint8_t>& bytes,
                                      std::string* error) {
    // These limits make the casts below lossless: 4194303 * 512 = 2147483136 still fits a signed
    // 32-bit length.
    if (!sector_range_inside(first, count, sector_count()) || count > kMaxSparseReadSectors ||
        first > kMaxReadFirstSector) {
        set_error_token(error, "scan_read_range_invalid");
        return false;
    }
    // If the reader names no cause, the general read token is reported.
    SparseReadFailure failure = SparseReadFailure::none;
    if (!reader_.read_bytes(static_cast<int64_t>(first * kSectorBytes),
                            static_cast<int32_t>(count * kSectorBytes), bytes, &failure)) {
        set_error_token(error, failure == SparseReadFailure::grain_table_unreadable
                                   ? "vmdk_sparse_grain_table_unreadable"
                                   : "vmdk_sparse_sector_read_failed");
        return false;
    }
    return true;
}

bool check_scan_source_path(const std::string& path, std::string& native_path, std::string* error) {
    native_path.clear();
    if (path.empty()) {
        set_error_token(error, "scan_source_path_required");
        return false;
    }
    // UTF-8 text is the native path on POSIX.
    native_path = path;
    RawFileStatus status = raw_file_status(native_path, /*follow_links=*/true);
    // A failed status query and a missing file share one token, so a caller can't tell them apart.
    if (!status.ok || status.kind == RawFileKind::missing) {
        set_error_token(error, "scan_source_not_found");
        return false;
    }
    if (status.kind == RawFileKind::directory) {
        set_error_token(error, "scan_source_directory_rejected");
        return false;
    }
    // Reached by what is neither a folder nor a regular file, such as a pipe or a device node.
    if (status.kind != RawFileKind::regular) {
        set_error_token(error, "scan_source_not_regular_file");
        return false;
    }
    return true;
}

bool read_source_prefix(const std::string& native_path, std::vector<uint8_t>& bytes,
                        std::string* error) {
    bytes.clear();
    RawFileStatus status = raw_file_status(native_path, /*follow_links=*/true);
    if (!status.ok) {
        set_error_token(error, "scan_source_size_failed");
        return false;
    }
    // A 200-byte file gives 200 bytes, one of 3000000 bytes gives 1048576. Text beyond that point
    // plays no part in recognition.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(status.size, kSourcePrefixLimit));
    bytes.assign(n, 0);
    ReadOnlyFile file;
    if (!file.open(native_path, /*no_follow=*/false, nullptr)) {
        bytes.clear();
        set_error_token(error, "scan_source_open_failed");
        return false;
    }
    // An empty file must still open, but nothing is read and an empty prefix counts as success.
    // Later, kind 0 opens it as a raw stream of 0 sectors, while kind 3 refuses it.
    if (n != 0 && file.read_at(0, bytes.data(), n, nullptr) != n) {
        bytes.clear();
        set_error_token(error, "scan_source_prefix_read_failed");
        return false;
    }
    return true;
}

// Searches a lowered copy, so the search words must be written in lower case. The text may stand
// anywhere in the prefix, not just at its start.
bool looks_like_vmdk_descriptor(const std::vector<uint8_t>& prefix) {
    std::string lowered(prefix.begin(), prefix.end());
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered.find("# disk descriptorfile") != std::string::npos) return true;
    // One word alone is not enough: "createType" needs an extent line such as "RW 2048 ...", which
    // is found as "rw ".
    return lowered.find("createtype") != std::string::npos &&
           lowered.find("rw ") != std::string::npos;
}

std::unique_ptr<SectorStream> probe_scan_source_format(const ScanSourceSpec& request,
                                                       const std::string& native_path,
                                                       std::string* error) {
    // Kind 1 skips recognition, so an image whose first bytes resemble another format is still
    // read as raw.
    if (request.kind == 1) return open_raw_image_stream(native_path, error);
    std::vector<uint8_t> prefix;
    if (!read_source_prefix(native_path, prefix, error)) return nullptr;
    const bool sparse = prefix.size() >= 4 && std::memcmp(prefix.data(), "KDMV", 4) == 0;
    // Tested before the descriptor text, because a sparse VMDK can carry an embedded descriptor
    // that would match as well.
    if (sparse) {
        auto stream = std::make_unique<SparseSectorStream>();
        stream->reader().open(request.path);
        if (!stream->reader().is_open()) {
            // The reader's own sentence is passed on when it has one, so `error` is not limited to
            // fixed tokens.
            const std::string& text = stream->reader().error_text();
            set_error_token(error, text.empty() ? "vmdk_sparse_invalid" : text);
            return nullptr;
        }
        return stream;
    }
    if (looks_like_vmdk_descriptor(prefix)) {
        // The view borrows `prefix`, so it is valid only until this function returns.
        std::string_view text(reinterpret_cast<const char*>(prefix.data()), prefix.size());
        return parse_vmdk_descriptor(native_path, text, error);
    }
    // Raw is the fallback for kind 0 alone. Kind 3 asked for a VMDK, so unrecognised content is an
    // error there.
    if (request.kind == 0) return open_raw_image_stream(native_path, error);
    set_error_token(error, "vmdk_container_unsupported");
    return nullptr;
}

std::unique_ptr<SectorStream> open_scan_source(const ScanSourceSpec& request, std::string* error) {
    if (error != nullptr) error->clear();
    if (request.kind > 3) {
        set_error_token(error, "scan_source_kind_invalid");
        return nullptr;
    }
    // Handled before the path check, which would refuse a drive name because it is not a regular
    // file.
    if (request.kind == 2) {
        std::unique_ptr<PhysicalDriveSectorStream> drive = open_physical_drive_stream(request.path);
        // The opener returns a stream even on failure, so success is read from its state and the
        // token is copied out before the stream is destroyed.
        if (drive->is_open() && drive->sector_count() != 0) return drive;
        set_error_token(error, drive->open_error());
        return nullptr;
    }
    std::string native_path;
    if (!check_scan_source_path(request.path, native_path, error)) return nullptr;
    return probe_scan_source_format(request, native_path, error);
}

}  // namespace zediz::internal

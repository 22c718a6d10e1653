/*
 * Decodes a pg_control image into a record and accepts it only when its versions, block sizes, ABI
 * values and CRC all fit. The byte-level reader that takes any state does the decoding; the
 * stricter one adds the demand for a clean shutdown, and the path versions load the bytes and hand
 * them on. The two differ on failure: the any-state reader may leave a partly filled record, the
 * strict one leaves the caller's record as it was.
 */
#include "pgformat/pg_control.h"

#include <cmath>

#include <utility>
#include <vector>

#include "pgformat/crc32c.h"
#include "pgformat/pg_bytes.h"
#include "pgformat/pg_path_text.h"
#include "sources/path_reads.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kControlVersion = 1300;
constexpr std::uint32_t kCatalogVersion = 202307071;
constexpr std::uint32_t kStateShutdowned = 1;
// This value is exact in a double, so a plain equality test is enough to show that the float
// format matches.
constexpr double kFloatFormat = 1234567.0;
// The CRC covers bytes 0 to 287 and is itself stored right after them.
constexpr std::size_t kCrcOffset = 288;

bool valid_segment_size(std::uint32_t xlog_block_size, std::uint32_t segment_size) {
    // The zero test must come first, because the last term divides by the block size.
    return xlog_block_size != 0 && segment_size >= 1048576u && segment_size <= 1073741824u &&
           (segment_size & (segment_size - 1)) == 0 && segment_size % xlog_block_size == 0;
}

}  // namespace

// Compares only layout properties, so records of two different clusters can match. A NaN
// float_format makes a record unequal even to itself.
bool PgControlRecord::same_abi(const PgControlRecord& other) const {
    return byte_order == other.byte_order && max_align == other.max_align &&
           float_format == other.float_format && float8_by_value == other.float8_by_value &&
           name_data_len == other.name_data_len && index_max_keys == other.index_max_keys &&
           toast_max_chunk_size == other.toast_max_chunk_size &&
           large_object_block_size == other.large_object_block_size &&
           abi_verified == other.abi_verified;
}

// Fills the record in two stages. The fields up to abi_verified are stored before any check, so
// they may hold unverified values after a false return; timeline, state, sizes and versions are
// stored only once everything has passed.
bool read_pg16_control_file_any_state(const std::uint8_t* bytes, std::size_t length,
                                      PgControlRecord& record) {
    if (bytes == nullptr || length < kPgControlReadSize) {
        return false;
    }
    const std::uint8_t* p = bytes;
    record.system_identifier = load_u64_le(p + 0);
    record.checkpoint_redo = load_u64_le(p + 40);
    record.checkpoint_lsn = load_u64_le(p + 32);
    record.next_full_xid = load_u64_le(p + 64);
    record.next_multi = load_u32_le(p + 76);
    record.next_multi_offset = load_u32_le(p + 80);
    record.oldest_xid = load_u32_le(p + 84);
    record.oldest_multi = load_u32_le(p + 92);
    record.byte_order = "little";
    record.max_align = load_u32_le(p + 204);
    record.float_format = load_f64_le(p + 208);
    record.float8_by_value = p[248] == 1;
    record.name_data_len = load_u32_le(p + 232);
    record.index_max_keys = load_u32_le(p + 236);
    record.toast_max_chunk_size = load_u32_le(p + 240);
    record.large_object_block_size = load_u32_le(p + 244);
    // Gathers the ABI checks into one flag that is kept in the record; a mismatch does not stop
    // the decoding here but refuses the file further down, together with the CRC.
    record.abi_verified = record.max_align == 8 && !std::isnan(record.float_format) &&
                          record.float_format == kFloatFormat && p[248] == 1 &&
                          record.name_data_len == 64 && record.index_max_keys == 32 &&
                          record.toast_max_chunk_size == 1996 &&
                          record.large_object_block_size == 2048;

    const std::uint32_t control_version = load_u32_le(p + 8);
    const std::uint32_t catalog_version = load_u32_le(p + 12);
    // The state is loaded and later stored but not judged here, so a file from a running or
    // crashed server can pass; the strict reader tests it.
    const std::uint32_t state = load_u32_le(p + 16);
    const std::uint32_t timeline = load_u32_le(p + 48);
    const std::uint32_t block_size = load_u32_le(p + 216);
    const std::uint32_t segment_blocks = load_u32_le(p + 220);
    const std::uint32_t xlog_block_size = load_u32_le(p + 224);
    const std::uint32_t xlog_segment_size = load_u32_le(p + 228);
    const std::uint32_t checksum_version = load_u32_le(p + 252);
    // A checksum version of 0 or 1 passes. The segment size must be a power of two from 1 MiB to 1
    // GiB, so 16777216 is accepted and 20000000 is not.
    if (control_version != kControlVersion || catalog_version != kCatalogVersion ||
        block_size != 8192 || segment_blocks != 131072 || xlog_block_size != 8192 ||
        !valid_segment_size(xlog_block_size, xlog_segment_size) || record.system_identifier == 0 ||
        timeline == 0 || checksum_version >= 2) {
        return false;
    }
    if (crc32c(p, kCrcOffset) != load_u32_le(p + kCrcOffset) || !record.abi_verified) {
        return false;
    }
    record.timeline = timeline;
    record.catalog_version_no = catalog_version;
    record.state = state;
    record.xlog_block_size = xlog_block_size;
    record.xlog_segment_size = xlog_segment_size;
    record.data_checksum_version = checksum_version;
    return true;
}

bool read_pg16_control_file(const std::uint8_t* bytes, std::size_t length,
                            PgControlRecord& record) {
    // Decoding goes into a local record, so neither a damaged file nor a wrong state touches the
    // caller's.
    PgControlRecord read;
    if (!read_pg16_control_file_any_state(bytes, length, read) || read.state != kStateShutdowned)
        return false;
    record = std::move(read);
    return true;
}

namespace {

// Fails when the path gives no text, the read fails or the byte count is not exactly the expected
// one, so a shortened file never reaches the decoder.
bool read_control_bytes(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes) {
    const std::string text = pg_path_to_utf8(path);
    return !text.empty() &&
           read_path_range(text, 0, static_cast<std::int32_t>(kPgControlReadSize), bytes) &&
           bytes.size() == kPgControlReadSize;
}

}  // namespace

bool read_pg16_control_file(const std::filesystem::path& path, PgControlRecord& record) {
    std::vector<std::uint8_t> bytes;
    return read_control_bytes(path, bytes) &&
           read_pg16_control_file(bytes.data(), bytes.size(), record);
}

// An unreadable file leaves the record untouched, but one that is read and then refused may have
// changed it; use the record only after true.
bool read_pg16_control_file_any_state(const std::filesystem::path& path, PgControlRecord& record) {
    std::vector<std::uint8_t> bytes;
    return read_control_bytes(path, bytes) &&
           read_pg16_control_file_any_state(bytes.data(), bytes.size(), record);
}

}  // namespace zediz::internal

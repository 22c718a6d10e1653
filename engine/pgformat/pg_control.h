#pragma once
// The PostgreSQL 16 control file (global/pg_control, ControlFileData of a 64-bit
// little-endian build). The file is at least 8192 bytes; only these fields are read:
//
//   offset | width  | field                          | required
//   -------|--------|--------------------------------|-----------------------------------
//      0   | u64    | system_identifier              | non-zero
//      8   | u32    | pg_control_version             | 1300
//     12   | u32    | catalog_version_no             | 202307071
//     16   | u32    | state                          | 1 (shut down)
//     32   | u64    | checkPoint                     | kept
//     40   | u64    | checkPointCopy.redo            | kept
//     48   | u32    | checkPointCopy.ThisTimeLineID  | non-zero
//     64   | u64    | checkPointCopy.nextXid (full)  | kept
//     76   | u32    | checkPointCopy.nextMulti       | kept
//     80   | u32    | checkPointCopy.nextMultiOffset | kept
//     84   | u32    | checkPointCopy.oldestXid       | kept
//     92   | u32    | checkPointCopy.oldestMulti     | kept
//    204   | u32    | maxAlign                       | 8
//    208   | double | floatFormat                    | 1234567.0
//    216   | u32    | blcksz                         | 8192
//    220   | u32    | relseg_size                    | 131072
//    224   | u32    | xlog_blcksz                    | 8192
//    228   | u32    | xlog_seg_size                  | power of two, 1 MiB..1 GiB
//    232   | u32    | nameDataLen                    | 64
//    236   | u32    | indexMaxKeys                   | 32
//    240   | u32    | toast_max_chunk_size           | 1996
//    244   | u32    | loblksize                      | 2048
//    248   | byte   | float8ByVal                    | 1
//    252   | u32    | data_checksum_version          | 0 or 1
//    288   | u32    | crc                            | CRC-32C of bytes 0..287

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zediz::internal {

inline constexpr std::size_t kPgControlReadSize = 8192;

struct PgControlRecord {
    std::uint64_t system_identifier = 0;
    std::uint32_t timeline = 0;
    std::uint32_t catalog_version_no = 0;
    std::uint32_t state = 0;
    std::uint64_t checkpoint_redo = 0;
    // The last checkpoint and its transaction counters, kept unchecked: a reader that relies
    // on them (the visibility snapshot) applies its own checks.
    std::uint64_t checkpoint_lsn = 0;
    std::uint64_t next_full_xid = 0;  // epoch in the high 32 bits
    std::uint32_t next_multi = 0;
    std::uint32_t next_multi_offset = 0;
    std::uint32_t oldest_xid = 0;
    std::uint32_t oldest_multi = 0;
    std::uint32_t xlog_block_size = 0;
    std::uint32_t xlog_segment_size = 0;
    std::uint32_t data_checksum_version = 0;
    // ABI part: the compile-time layout the cluster was built with.
    std::string byte_order;
    std::uint32_t max_align = 0;
    double float_format = 0.0;
    bool float8_by_value = false;
    std::uint32_t name_data_len = 0;
    std::uint32_t index_max_keys = 0;
    std::uint32_t toast_max_chunk_size = 0;
    std::uint32_t large_object_block_size = 0;
    bool abi_verified = false;

    // True when both records describe the same ABI (a NaN float format never agrees).
    bool same_abi(const PgControlRecord& other) const;
};

// Checks the first 8192 bytes of a control file held in memory (`length` is the number of
// bytes available; fewer than 8192 is a refusal). True only for a version-16 control file of
// a cleanly shut down cluster whose every check and CRC pass; `record` is usable only then.
// Never reads outside the buffer, never raises.
bool read_pg16_control_file(const std::uint8_t* bytes, std::size_t length, PgControlRecord& record);

// Reads bytes 0..8191 of the file at `path` (normally <data directory>/global/pg_control)
// through the engine's path reader, so a control file inside a hosted sparse VMDK file is
// read through its virtual-disk view, then checks them as above. A missing, unreadable or
// short file is a refusal like any other.
bool read_pg16_control_file(const std::filesystem::path& path, PgControlRecord& record);

// The same checks without the one on the cluster state: the control file of a cluster that
// was killed, is running or stopped in recovery (any state but 1) is read too, and
// `record.state` tells which. For the facts that hold whatever the state (the ABI, the
// checksum version), never for a transaction snapshot.
bool read_pg16_control_file_any_state(const std::uint8_t* bytes, std::size_t length,
                                      PgControlRecord& record);
bool read_pg16_control_file_any_state(const std::filesystem::path& path, PgControlRecord& record);

}  // namespace zediz::internal

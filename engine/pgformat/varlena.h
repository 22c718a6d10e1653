#pragma once
// PostgreSQL 16 variable-length values (varlena) as stored in a heap tuple's data area.
//
// First byte b at the value's offset (little-endian layout):
//   0x01, tag 18        external on-disk pointer, 18 bytes: 0x01, 18, then varatt_external
//                         +0  i32 va_rawsize   uncompressed size including a 4-byte header
//                         +4  u32 va_extinfo   bits 0..29 stored (external) size, 30..31 method
//                         +8  u32 va_valueid   chunk_id of the value's TOAST chunks
//                         +12 u32 va_toastrelid OID of the TOAST relation
//   0x01, other tag     not supported (invalid one-byte header)
//   odd, not 0x01       one-byte header; total length b >> 1 (1..127)
//   even                four-byte header h (u32); total length (h >> 2) & 0x3FFFFFFF;
//                       h & 3 == 2: compressed inline, followed by u32 tcinfo (bits 0..29 raw
//                       size, 30..31 method 0 pglz / 1 lz4) and the compressed bytes
// Padding bytes of 0 before a value up to a 4-byte boundary are skipped by the readers.
//
// Failures are reported through next_offset (not greater than the offset read, or beyond end)
// and, when the thread has a TOAST recovery context, through fail_toast_recovery. Nothing
// throws or logs.

#include <cstdint>
#include <vector>

namespace zediz::internal {

struct VarlenaBytes {
    std::vector<std::uint8_t> bytes;  // the value without its header; empty on failure
    std::int32_t next_offset = 0;     // just past the value
};

struct ExternalToastPointer {
    std::int32_t va_rawsize = 0;
    std::uint32_t va_extinfo = 0;
    std::uint32_t va_valueid = 0;
    std::uint32_t va_toastrelid = 0;
};

inline constexpr std::int32_t kExternalPointerLength = 18;
inline constexpr std::uint8_t kVartagOnDisk = 18;

bool is_external_ondisk_pointer(const std::uint8_t* data, std::int32_t offset, std::int32_t end);

// Total length of the value at offset as its header states it; 0 when nothing can be read.
std::int32_t varlena_length_at(const std::uint8_t* data, std::int32_t offset, std::int32_t end);

// Reads all four forms. With rebuild, inline-compressed values are expanded and external
// values rebuilt through the installed TOAST context; without, both come back as stored
// (compressed payload, or the 16 pointer bytes).
VarlenaBytes decode_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end,
                            bool rebuild);

// A value as stored: no TOAST and no decompression.
VarlenaBytes read_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end);

// Reads the 16 bytes of varatt_external at p (after the 0x01 and tag bytes).
ExternalToastPointer read_external_pointer(const std::uint8_t* p);

}  // namespace zediz::internal

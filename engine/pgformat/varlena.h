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
// Every failure sets VarlenaBytes::failed (the bytes are then empty) and, when the thread has a
// TOAST recovery context, is also passed to fail_toast_recovery. next_offset is where the
// value's header says it ends, so a walker can still step over it. Nothing throws or logs.

#include <cstdint>
#include <vector>

namespace zediz::internal {

struct VarlenaBytes {
    std::vector<std::uint8_t> bytes;  // the value without its header; empty on failure
    std::int32_t next_offset = 0;     // just past the value
    bool failed = false;              // the value could not be read (or rebuilt)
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

// Reads all four forms. With rebuild (what every printer of a value uses), an inline-compressed
// value is expanded (that needs no store) and an external value is rebuilt through the
// installed TOAST context; without a context, or when the rebuild gives nothing for a pointer
// that declares a value, the read fails. Without rebuild, both come back as stored (the
// compressed payload, or the 16 pointer bytes): only for walkers that need the stored form or
// the next offset, never for text.
VarlenaBytes decode_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end,
                            bool rebuild);

// A value as stored: no TOAST and no decompression. For walkers only, never for text: an
// external pointer gives its pointer bytes and a compressed value its compressed bytes.
VarlenaBytes read_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end);

// An inline, uncompressed value (one- or four-byte header) and nothing else: the form of the
// elements of an array and of the numerics inside a jsonb document. An external pointer, a
// compressed value, or a header that does not fit fails (nothing is recorded in the TOAST
// context: such bytes are damage of the enclosing value, not a TOAST failure).
VarlenaBytes read_inline_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end);

// Reads the 16 bytes of varatt_external at p (after the 0x01 and tag bytes).
ExternalToastPointer read_external_pointer(const std::uint8_t* p);

}  // namespace zediz::internal

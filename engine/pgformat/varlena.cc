/*
 * Turns the variable-length value at an offset into its bytes and the offset just past it,
 * choosing the layout from the first byte. decode_varlena can expand compressed values and fetch
 * external ones, read_varlena returns the stored form, and read_inline_varlena accepts plain
 * inline values only. External values are rebuilt through the current TOAST context, which must be
 * installed before the call. Sizes are checked against end before bytes are copied, so end must
 * not lie beyond the buffer.
 */
#include "pgformat/varlena.h"

#include <cstring>
#include <string>

#include "pgformat/lz4.h"
#include "pgformat/pglz.h"
#include "pgformat/toast_context.h"
#include "pgformat/toast_external.h"

namespace zediz::internal {

namespace {

// Copies the bytes instead of casting the pointer, because the fields of an external pointer can
// start at any address.
std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // the engine runs on little-endian hosts only, as the stored format is
}

// Reports the message to TOAST recovery and returns an empty, failed value. Failures built
// directly as VarlenaBytes elsewhere report nothing, so the choice between the two forms matters.
VarlenaBytes failure(const std::string& message, std::int32_t next_offset) {
    fail_toast_recovery(message);
    return VarlenaBytes{{}, next_offset, true};
}

std::vector<std::uint8_t> copy_bytes(const std::uint8_t* from, std::size_t count) {
    return std::vector<std::uint8_t>(from, from + count);
}

}  // namespace

// The caller must have checked that 16 bytes are readable at p.
ExternalToastPointer read_external_pointer(const std::uint8_t* p) {
    ExternalToastPointer pointer;
    pointer.va_rawsize = static_cast<std::int32_t>(load_u32(p));
    pointer.va_extinfo = load_u32(p + 4);
    pointer.va_valueid = load_u32(p + 8);
    pointer.va_toastrelid = load_u32(p + 12);
    return pointer;
}

// Looks at the marker and tag bytes only. A true result does not mean that all 18 bytes are
// present; callers check that themselves.
bool is_external_ondisk_pointer(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    return data != nullptr && offset >= 0 && offset < end && data[offset] == 0x01 &&
           offset + 1 < end && data[offset + 1] == kVartagOnDisk;
}

// Returns what the header claims, which may be more than end - offset, so callers must compare the
// two. Padding is not skipped: offset must point at the header itself.
std::int32_t varlena_length_at(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    if (data == nullptr || offset < 0 || offset >= end) {
        return 0;
    }
    const std::uint8_t b = data[offset];
    if (b == 0x01) {
        if (offset + 1 >= end) {
            return 1;
        }
        // An unknown tag counts as its two header bytes, which read_varlena's n > 2 test then
        // turns into a failure.
        return data[offset + 1] == kVartagOnDisk ? kExternalPointerLength : 2;
    }
    // The length includes the header byte: 0x0B gives 5, one header byte and four bytes of data.
    if (b & 1) {
        return b >> 1;
    }
    if (end - offset < 4) {
        return 0;
    }
    return static_cast<std::int32_t>((load_u32(data + offset) >> 2) & 0x3FFFFFFF);
}

VarlenaBytes decode_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end,
                            bool rebuild) {
    if (data == nullptr || offset < 0 || offset >= end) {
        return VarlenaBytes{{}, end, true};
    }
    // One-byte headers and external pointers start with an odd byte, so a zero off the 4-byte
    // boundary can only be padding. On the boundary a zero may begin a real four-byte header, for
    // instance one with length 64, and must be kept. The boundary is judged by offset, so data
    // must point at an aligned origin.
    while (offset % 4 != 0 && data[offset] == 0) {
        ++offset;
        if (offset >= end) {
            return VarlenaBytes{{}, end, true};
        }
    }
    const std::int32_t remaining = end - offset;
    const std::uint8_t b = data[offset];
    if (is_external_ondisk_pointer(data, offset, end)) {
        if (remaining < kExternalPointerLength) {
            return failure("truncated external TOAST pointer", end);
        }
        // The pointer has a fixed size, so the next offset is known before any fetch, and a walker
        // can step over a value that cannot be recovered.
        const std::int32_t next = offset + kExternalPointerLength;
        const std::uint8_t* raw = data + offset + 2;
        if (!rebuild) {
            return VarlenaBytes{copy_bytes(raw, 16), next};
        }
        ToastRecoveryContext* const context = current_toast_context();
        if (context == nullptr) {
            // Nothing to fetch the value through: the value fails (there is no context to
            // record it in), it is never replaced by its pointer bytes.
            return VarlenaBytes{{}, next, true};
        }
        const ExternalToastPointer pointer = read_external_pointer(raw);
        const std::uint32_t external_size = pointer.va_extinfo & 0x3FFFFFFF;
        // The raw size includes a 4-byte header, hence the lower limit. A zero value or relation
        // OID identifies no chunks to fetch.
        if (pointer.va_rawsize < 4 || pointer.va_rawsize > 0x3FFFFFFF ||
            static_cast<std::int64_t>(external_size) > pointer.va_rawsize ||
            pointer.va_valueid == 0 || pointer.va_toastrelid == 0) {
            return failure("invalid external TOAST pointer metadata", next);
        }
        if (external_size != 0) {
            // Filled in before the fetch, so the observation names this value even when recovery
            // fails.
            ToastSkipObservation& seen = context->skip_observation;
            seen.has_external_pointer = true;
            seen.external_value_id = pointer.va_valueid;
            seen.external_expected_size = external_size;
            seen.external_toast_relation_oid = pointer.va_toastrelid;
        }
        std::vector<std::uint8_t> value = detoast_external_value(pointer);
        // The rebuild answers empty bytes on every failure; a pointer that declares a value
        // (a raw size above the header, or stored bytes) can only give empty bytes by failing.
        if (value.empty() && (pointer.va_rawsize > 4 || external_size != 0)) {
            return failure("external TOAST value could not be recovered exactly", next);
        }
        return VarlenaBytes{std::move(value), next};
    }
    if (b & 1) {
        // A 0x01 byte without the on-disk tag also arrives here and yields 0, so unsupported
        // external forms are rejected as an invalid short size.
        const std::int32_t n = b >> 1;
        if (n == 0) {
            return failure("invalid short varlena size", std::min(offset + 1, end));
        }
        if (n > remaining) {
            return failure("truncated short varlena datum", end);
        }
        return VarlenaBytes{copy_bytes(data + offset + 1, static_cast<std::size_t>(n - 1)),
                            offset + n};
    }
    if (remaining < 4) {
        return failure("truncated 4-byte varlena header", end);
    }
    const std::uint32_t header = load_u32(data + offset);
    const std::int32_t n = static_cast<std::int32_t>((header >> 2) & 0x3FFFFFFF);
    // A length that fails here cannot be used to find the end of the value, so the next offset
    // moves past the header only. Once this check passes, later failures can step over the whole
    // value.
    if (n < 4 || n > remaining) {
        return failure("invalid or truncated 4-byte varlena size", offset + 4);
    }
    if ((header & 3) == 2) {
        if (n < 8) {
            return failure("truncated inline compressed varlena metadata", offset + 4);
        }
        // The size word follows the header, and n counts both. With n 30 and a raw size of 100, 22
        // payload bytes must expand to exactly 100.
        const std::uint32_t tcinfo = load_u32(data + offset + 4);
        const std::int32_t raw_size = static_cast<std::int32_t>(tcinfo & 0x3FFFFFFF);
        const std::uint32_t method = tcinfo >> 30;
        if (raw_size == 0) {
            return failure("invalid inline compressed varlena raw size", offset + n);
        }
        if (n == 8) {
            return failure("inline compressed varlena has no compressed payload", offset + n);
        }
        const std::uint8_t* payload = data + offset + 8;
        const std::int32_t payload_length = n - 8;
        if (!rebuild) {
            return VarlenaBytes{copy_bytes(payload, static_cast<std::size_t>(payload_length)),
                                offset + n};
        }
        // The method matters only for expansion; without rebuild the payload has already been
        // returned whatever the method.
        if (method >= 2) {
            return failure(
                "unsupported PostgreSQL inline compression method " + std::to_string(method),
                offset + n);
        }
        std::vector<std::uint8_t> raw =
            method == 0 ? pglz_decompress_exact(payload, payload_length, raw_size)
                        : lz4_decompress_exact(payload, payload_length, raw_size);
        // The raw size is nonzero here, so an empty decompression result fails this test too.
        if (raw.size() != static_cast<std::size_t>(raw_size)) {
            return failure("inline varlena decompression failed strict validation", offset + n);
        }
        return VarlenaBytes{std::move(raw), offset + n};
    }
    return VarlenaBytes{copy_bytes(data + offset + 4, static_cast<std::size_t>(n - 4)),
                        offset + n};
}

// For a compressed value the bytes returned begin with the size word, whereas decode_varlena
// without rebuild leaves that word out. An external pointer loses its two lead bytes, which leaves
// 16.
VarlenaBytes read_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    if (data == nullptr || offset < 0) {
        return VarlenaBytes{{}, end, true};
    }
    while (offset < end && offset % 4 != 0 && data[offset] == 0) {
        ++offset;
    }
    if (offset >= end) {
        return VarlenaBytes{{}, end, true};
    }
    const std::int32_t remaining = end - offset;
    const std::uint8_t b = data[offset];
    if (b == 0x01) {
        const std::int32_t n = varlena_length_at(data, offset, end);
        if (n > 2 && n <= remaining) {
            return VarlenaBytes{copy_bytes(data + offset + 2, static_cast<std::size_t>(n - 2)),
                                offset + n};
        }
        return failure("truncated external varlena datum", end);
    }
    if (b & 1) {
        const std::int32_t n = b >> 1;
        if (n <= remaining) {
            return VarlenaBytes{copy_bytes(data + offset + 1, static_cast<std::size_t>(n - 1)),
                                offset + n};
        }
        return failure("truncated short varlena datum", end);
    }
    // Too few bytes for a header is treated as the end of the data and goes unreported, unlike a
    // length that does not fit.
    if (remaining < 4) {
        return VarlenaBytes{{}, end, true};
    }
    const std::int32_t n = static_cast<std::int32_t>((load_u32(data + offset) >> 2) & 0x3FFFFFFF);
    if (n >= 4 && n <= remaining) {
        return VarlenaBytes{copy_bytes(data + offset + 4, static_cast<std::size_t>(n - 4)),
                            offset + n};
    }
    return failure("truncated 4-byte varlena datum", end);
}

// Padding is not skipped, so the caller must align offset first. Every failure returns the offset
// it was given, so a loop has to test failed or it will not advance.
VarlenaBytes read_inline_varlena(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    if (data == nullptr || offset < 0 || offset >= end) {
        return VarlenaBytes{{}, offset, true};
    }
    const std::int32_t remaining = end - offset;
    const std::uint8_t b = data[offset];
    if (b == 0x01) {
        return VarlenaBytes{{}, offset, true};  // external pointer or invalid tag
    }
    if (b & 1) {
        const std::int32_t n = b >> 1;
        if (n > remaining) {
            return VarlenaBytes{{}, offset, true};
        }
        return VarlenaBytes{copy_bytes(data + offset + 1, static_cast<std::size_t>(n - 1)),
                            offset + n};
    }
    if (remaining < 4) {
        return VarlenaBytes{{}, offset, true};
    }
    const std::uint32_t header = load_u32(data + offset);
    const std::int32_t n = static_cast<std::int32_t>((header >> 2) & 0x3FFFFFFF);
    // Nonzero low bits mean the value is not plain; a compressed one has 2 there.
    if ((header & 3) != 0 || n < 4 || n > remaining) {
        return VarlenaBytes{{}, offset, true};
    }
    return VarlenaBytes{copy_bytes(data + offset + 4, static_cast<std::size_t>(n - 4)), offset + n};
}

}  // namespace zediz::internal

/*
 * Checks and expands the stored bytes of an external value, and sends requests for one to the
 * fetcher of this thread's context. Sizes and compression method are compared between the pointer
 * and the stored bytes before a decompressor runs, and the output size is compared after it.
 * Refusals record their text in the context and return empty bytes.
 */
#include "pgformat/toast_external.h"

#include <cstring>
#include <string>

#include "pgformat/lz4.h"
#include "pgformat/pglz.h"
#include "pgformat/toast_context.h"

namespace zediz::internal {

namespace {

std::vector<std::uint8_t> refuse(const std::string& message) {
    fail_toast_recovery(message);
    return {};
}

}  // namespace

std::vector<std::uint8_t> expand_external_value(const ExternalToastPointer& pointer,
                                                const std::vector<std::uint8_t>& stored) {
    // The low 30 bits hold the stored size and the top two the method: 0x40000BB8 gives 3000
    // bytes, method 1.
    const std::uint32_t external_size = pointer.va_extinfo & 0x3FFFFFFF;
    const std::uint32_t method = pointer.va_extinfo >> 30;
    // va_rawsize counts the four-byte varlena header, so 5004 means 5000 bytes of data. In signed
    // 64-bit arithmetic a value below 4 turns negative and is refused below instead of wrapping.
    const std::int64_t raw = static_cast<std::int64_t>(pointer.va_rawsize) - 4;
    // Compressed data is always smaller than the raw data, so an equal size means stored as is and
    // a larger one is refused.
    if (static_cast<std::int64_t>(external_size) >= raw) {
        if (method != 0 || static_cast<std::int64_t>(external_size) != raw ||
            stored.size() != external_size) {
            return refuse("invalid uncompressed TOAST size or compression method");
        }
        return stored;
    }
    if (stored.size() <= 4) {
        return refuse("compressed TOAST datum is missing tcinfo");
    }
    std::uint32_t tcinfo;
    std::memcpy(&tcinfo, stored.data(), 4);
    // The size in tcinfo leaves out the varlena header, so it is compared with raw, not with
    // va_rawsize.
    if (static_cast<std::int64_t>(tcinfo & 0x3FFFFFFF) != raw) {
        return refuse("compressed TOAST tcinfo raw size does not match external pointer");
    }
    if ((tcinfo >> 30) != method) {
        return refuse("compressed TOAST tcinfo method does not match external pointer");
    }
    if (method >= 2) {
        return refuse("unsupported PostgreSQL TOAST compression method " +
                      std::to_string(method));
    }
    const std::int32_t payload_length = static_cast<std::int32_t>(stored.size() - 4);
    std::vector<std::uint8_t> value =
        method == 0 ? pglz_decompress_exact(stored.data() + 4, payload_length,
                                            static_cast<std::int32_t>(raw))
                    : lz4_decompress_exact(stored.data() + 4, payload_length,
                                           static_cast<std::int32_t>(raw));
    // raw is at least 1 here, because the unsigned external_size is below it, so empty output
    // never passes.
    if (static_cast<std::int64_t>(value.size()) != raw) {
        return refuse("TOAST decompression did not produce the exact declared size");
    }
    return value;
}

std::vector<std::uint8_t> detoast_external_value(const ExternalToastPointer& pointer) {
    ToastRecoveryContext* context = current_toast_context();
    if (context == nullptr || context->fetcher == nullptr) {
        return refuse("TOAST recovery context is unavailable");
    }
    return context->fetcher->fetch(pointer, *context);
}

}  // namespace zediz::internal

// POSIX implementation of the platform layer: path text and random numbers. Native path text
// is bytes; the engine's UTF-8 passes unchanged, and only strict UTF-8 comes back out.

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "foundation/platform/platform.h"

namespace zediz::internal::platform {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int length;
        std::uint32_t value;
        std::uint32_t minimum;
        if ((c & 0xE0) == 0xC0) {
            length = 2, value = c & 0x1F, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, value = c & 0x0F, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, value = c & 0x07, minimum = 0x10000;
        } else {
            return false;  // continuation byte without a lead, or 0xF8..0xFF
        }
        if (end - p < length) {
            return false;
        }
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (p[i] & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;  // overlong form, beyond Unicode, or a surrogate
        }
        p += length;
    }
    return true;
}

bool native_to_utf8(const std::filesystem::path::string_type& native, std::string& out) {
    out.clear();
    if (!is_valid_utf8(native)) {
        return false;
    }
    out = native;
    return true;
}

bool utf8_to_native(std::string_view utf8, std::filesystem::path::string_type& out) {
    out.clear();
    if (utf8.find('\0') != std::string_view::npos) {
        return false;
    }
    out.assign(utf8);
    return true;
}

bool fill_random(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::getrandom(out + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zediz::internal::platform

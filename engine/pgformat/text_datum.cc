#include "pgformat/text_datum.h"

#include <cerrno>
#include <iconv.h>

namespace zediz::internal {

namespace {

// One converter per thread: an iconv descriptor carries shift state and must not be shared.
// Opened without //IGNORE or //TRANSLIT, so an invalid or incomplete sequence fails the call.
class GbkConverter {
public:
    GbkConverter() : cd_(iconv_open("UTF-8", "GBK")) {}
    ~GbkConverter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(cd_);
        }
    }
    GbkConverter(const GbkConverter&) = delete;
    GbkConverter& operator=(const GbkConverter&) = delete;

    bool convert(const std::uint8_t* bytes, std::size_t length, std::string& out) {
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            return false;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset state
        // A GBK character of one or two bytes becomes at most three UTF-8 bytes (four for the
        // rare four-byte GB18030-style forms some tables accept): 2 bytes out per byte in,
        // plus a little room, always suffices; grow on E2BIG anyway.
        out.assign(length * 2 + 8, '\0');
        char* in_ptr = const_cast<char*>(reinterpret_cast<const char*>(bytes));
        std::size_t in_left = length;
        std::size_t produced = 0;
        for (;;) {
            char* out_ptr = out.data() + produced;
            std::size_t out_left = out.size() - produced;
            const std::size_t rc = iconv(cd_, &in_ptr, &in_left, &out_ptr, &out_left);
            produced = out.size() - out_left;
            if (rc != static_cast<std::size_t>(-1)) {
                break;
            }
            if (errno != E2BIG) {
                return false;  // EILSEQ or EINVAL: not valid code page 936
            }
            out.resize(out.size() * 2);
        }
        // Flush any pending shift sequence; GBK has none, but a failure still fails.
        char* out_ptr = out.data() + produced;
        std::size_t out_left = out.size() - produced;
        if (iconv(cd_, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
            return false;
        }
        produced = out.size() - out_left;
        out.resize(produced);
        return true;
    }

private:
    iconv_t cd_;
};

}  // namespace

bool looks_like_utf8(const std::uint8_t* bytes, std::size_t length) {
    std::size_t i = 0;
    while (i < length) {
        const std::uint8_t b = bytes[i];
        std::size_t extra = 0;
        if (b < 0x80) {
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
        } else {
            return false;
        }
        if (length - i - 1 < extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

std::string gbk_to_utf8(const std::uint8_t* bytes, std::int32_t length) {
    if (bytes == nullptr || length <= 0) {
        return {};
    }
    thread_local GbkConverter converter;
    std::string out;
    if (!converter.convert(bytes, static_cast<std::size_t>(length), out)) {
        return {};
    }
    // A converter that put U+FFFD in place of a sequence it could not read has not read the
    // value; so that a U+FFFD in the engine's text is always one the database stored, such a
    // result counts as a failed conversion.
    if (out.find("\xEF\xBF\xBD") != std::string::npos) {
        return {};
    }
    return out;
}

std::string text_bytes_to_utf8(const std::uint8_t* bytes, std::int32_t length) {
    if (bytes == nullptr || length <= 0) {
        return {};
    }
    std::size_t n = static_cast<std::size_t>(length);
    while (n > 0 && bytes[n - 1] == 0) {
        --n;
    }
    if (n == 0) {
        return {};
    }
    if (looks_like_utf8(bytes, n)) {
        return std::string(reinterpret_cast<const char*>(bytes), n);
    }
    std::string converted = gbk_to_utf8(bytes, static_cast<std::int32_t>(n));
    if (!converted.empty()) {
        return converted;
    }
    std::string kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            kept.push_back(static_cast<char>(bytes[i]));
        }
    }
    return kept;
}

}  // namespace zediz::internal

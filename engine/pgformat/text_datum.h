#pragma once
// Text values of recovered datums. Every text value leaves the engine as UTF-8: bytes that
// already are UTF-8 are kept as they are; others are read as code page 936 (GBK) and
// converted strictly; what is neither is passed on with its NUL bytes removed.
// Pure functions; any thread.

#include <cstdint>
#include <string>

namespace zediz::internal {

// The value's trailing NUL bytes are dropped first (inner ones are kept when the value is
// UTF-8). Never fails: every input yields a text (possibly empty).
std::string text_bytes_to_utf8(const std::uint8_t* bytes, std::int32_t length);

// UTF-8 of bytes in code page 936; the empty text when any sequence is not valid code page
// 936 (strict conversion: nothing is skipped or replaced), and when the converted text holds
// U+FFFD, which only a replacement for an unreadable sequence could have put there.
std::string gbk_to_utf8(const std::uint8_t* bytes, std::int32_t length);

// The structural UTF-8 test used above (lead bytes and continuation bytes only; overlong
// forms and surrogates are not looked for). One pass, no allocation.
bool looks_like_utf8(const std::uint8_t* bytes, std::size_t length);

}  // namespace zediz::internal

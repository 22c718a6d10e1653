#pragma once
// The two JSON text helpers every engine document uses. The engine writes its JSON by hand
// (single line, keys in a fixed order), so string members go through one escaping function;
// stored reports are read back with one member lookup.
//
// Both are free functions without state; any thread may call them.

#include <string>
#include <string_view>

namespace zediz::internal {

// The text escaped for a JSON string, without the surrounding quotes, byte by byte:
// " and \ get a backslash; backspace, form feed, line feed, carriage return and tab become
// \b \f \n \r \t; every other byte below 0x20 becomes \u00XX (lower-case hex); every other
// byte, 0x7F and every byte of a multi-byte UTF-8 sequence included, is copied unchanged
// (bytes that are not valid UTF-8 too).
std::string escape_json_string(std::string_view text);

// The export documents use the very same mapping under their own name.
inline std::string escape_export_json_string(std::string_view text) {
    return escape_json_string(text);
}

// The value of the first string member `key` anywhere in `json` (nested objects included):
// the text after `"key":"` up to the next unescaped double quote, with each backslash
// dropping itself and taking the next character literally (so \n gives the letter n and
// Unicode escapes stay undecoded). No white space is allowed around the colon. Empty when
// there is no such member or the text ends before the closing quote.
std::string extract_json_string_field(std::string_view json, std::string_view key);

}  // namespace zediz::internal

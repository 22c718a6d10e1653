#include "workstore/json_member.h"

#include <string>

namespace zediz::internal {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte before `position` that is not a blank, or 0 at the start of the text.
char previous_non_blank(std::string_view text, std::size_t position) {
    while (position > 0) {
        const char c = text[--position];
        if (!is_blank(c)) return c;
    }
    return '\0';
}

// The first byte at or after `position` that is not a blank, or 0 at the end of the text.
char next_non_blank(std::string_view text, std::size_t position) {
    for (; position < text.size(); ++position)
        if (!is_blank(text[position])) return text[position];
    return '\0';
}

}  // namespace

bool json_member_is(std::string_view text, std::string_view key, std::string_view value_text) {
    if (key.empty() || value_text.empty()) return false;
    std::string pattern;
    pattern.reserve(key.size() + 3);
    pattern += '"';
    pattern += key;
    pattern += "\":";
    bool found = false;
    for (std::size_t at = text.find(pattern); at != std::string_view::npos;
         at = text.find(pattern, at + 1)) {
        const char before = previous_non_blank(text, at);
        if (before != '{' && before != ',') continue;  // inside a string or another key
        const std::size_t value_at = at + pattern.size();
        const std::size_t value_end = value_at + value_text.size();
        const char after = value_end <= text.size() ? next_non_blank(text, value_end) : '\0';
        if (text.substr(value_at, value_text.size()) != value_text ||
            (after != ',' && after != '}')) {
            return false;  // the key is there with another value
        }
        found = true;
    }
    return found;
}

}  // namespace zediz::internal

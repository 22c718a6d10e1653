#include "foundation/json_text.h"

namespace zediz::internal {

std::string escape_json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative, pass the below-0x20
        // test and index kHex out of range.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x22:
                out += "\\\"";
                break;
            case 0x5C:
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0D:
                out += "\\r";
                break;
            case 0x09:
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string extract_json_string_field(std::string_view json, std::string_view key) {
    std::string pattern;
    pattern.reserve(key.size() + 4);
    // The opening quote keeps key "id" from matching inside "task_id".
    pattern += '"';
    pattern += key;
    pattern += "\":\"";
    const std::size_t at = json.find(pattern);
    if (at == std::string_view::npos) return {};
    std::string value;
    for (std::size_t i = at + pattern.size(); i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') return value;
        if (c == '\\') {
            // Stepping over the escaped character here keeps an escaped quote from ending the
            // value.
            if (++i == json.size()) return {};
            value += json[i];
            continue;
        }
        value += c;
    }
    return {};
}

}  // namespace zediz::internal

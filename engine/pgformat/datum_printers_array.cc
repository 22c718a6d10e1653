#include "pgformat/datum_printers_array.h"

#include <cstring>
#include <vector>

#include "pgformat/datum_decode.h"

namespace zediz::internal {

namespace {

constexpr int kMaxDimensions = 6;
constexpr std::int64_t kMaxElements = 0x3FFFFFFF / 8;

std::int32_t load_i32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool is_array_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

void append_element(std::string& out, const std::string& text) {
    bool quote = text.empty() || (text.size() == 4 && (text[0] | 0x20) == 'n' &&
                                  (text[1] | 0x20) == 'u' && (text[2] | 0x20) == 'l' &&
                                  (text[3] | 0x20) == 'l');
    for (char c : text) {
        if (quote) break;
        quote = c == '{' || c == '}' || c == ',' || c == '"' || c == '\\' || is_array_blank(c);
    }
    if (!quote) {
        out += text;
        return;
    }
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

struct ElementWalk {
    const std::vector<std::uint8_t>& buffer;  // 4 bytes of room, then the body
    const std::uint8_t* bitmap;               // null when there are no nulls
    const std::string& label;
    int alignment;
    std::int32_t position;
    std::int64_t index = 0;
    bool stopped = false;

    // Appends element `index`; false when it cannot be read (the list ends there).
    bool append_next(std::string& out) {
        const std::int64_t i = index++;
        if (bitmap != nullptr && ((bitmap[i / 8] >> (i % 8)) & 1) == 0) {
            out += "NULL";
            return true;
        }
        const std::int32_t end = static_cast<std::int32_t>(buffer.size());
        const std::int32_t at = align_up(position, alignment);
        if (at >= end) {
            return false;
        }
        const DatumText d = decode_datum_text(label, buffer.data(), at, end);
        if (d.next_offset <= at || d.next_offset > end) {
            return false;
        }
        append_element(out, d.text);
        position = d.next_offset;
        return true;
    }

    void print_dimension(std::string& out, const std::int32_t* dims, int ndim, int d) {
        out.push_back('{');
        for (std::int32_t k = 0; k < dims[d] && !stopped; ++k) {
            if (d == ndim - 1) {
                std::string element;
                if (!append_next(element)) {
                    stopped = true;
                    break;
                }
                if (k > 0) out.push_back(',');
                out += element;
            } else {
                if (k > 0) out.push_back(',');
                print_dimension(out, dims, ndim, d + 1);
            }
        }
        out.push_back('}');
    }
};

}  // namespace

std::string array_text(const std::uint8_t* body, std::size_t length,
                       const std::string& element_label, int element_alignment) {
    if (body == nullptr || length < 12 || length > 0x3FFFFFFF) {
        return "{}";
    }
    const std::int32_t ndim = load_i32(body);
    const std::int32_t data_offset = load_i32(body + 4);
    if (ndim == 0) {
        return "{}";
    }
    if (ndim < 0 || ndim > kMaxDimensions) {
        return "{}";
    }
    const std::int64_t header = 16 + 8 * static_cast<std::int64_t>(ndim);  // from varlena start
    if (header - 4 > static_cast<std::int64_t>(length)) {
        return "{}";
    }
    std::int32_t dims[kMaxDimensions];
    std::int32_t lower[kMaxDimensions];
    std::int64_t items = 1;
    bool default_bounds = true;
    for (int d = 0; d < ndim; ++d) {
        dims[d] = load_i32(body + 12 + 4 * d);
        lower[d] = load_i32(body + 12 + 4 * ndim + 4 * d);
        if (dims[d] <= 0) {
            return "{}";
        }
        items *= dims[d];
        if (items > kMaxElements) {
            return "{}";
        }
        if (lower[d] != 1) {
            default_bounds = false;
        }
    }
    const std::int64_t total = static_cast<std::int64_t>(length) + 4;
    const std::uint8_t* bitmap = nullptr;
    std::int64_t data_start = (header + 7) / 8 * 8;
    if (data_offset != 0) {
        const std::int64_t bitmap_bytes = (items + 7) / 8;
        if (data_offset < header + bitmap_bytes || data_offset > total) {
            return "{}";
        }
        bitmap = body + (header - 4);
        data_start = data_offset;
    }
    if (data_start > total) {
        return "{}";
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(total), 0);
    std::memcpy(buffer.data() + 4, body, length);
    std::string out;
    if (!default_bounds) {
        for (int d = 0; d < ndim; ++d) {
            out += "[" + std::to_string(lower[d]) + ":" +
                   std::to_string(static_cast<std::int64_t>(lower[d]) + dims[d] - 1) + "]";
        }
        out.push_back('=');
    }
    ElementWalk walk{buffer, bitmap, element_label, element_alignment,
                     static_cast<std::int32_t>(data_start)};
    walk.print_dimension(out, dims, ndim, 0);
    return out;
}

std::string int4_array_text(const std::uint8_t* body, std::size_t length) {
    return array_text(body, length, "int4", 4);
}

std::string text_array_text(const std::uint8_t* body, std::size_t length) {
    return array_text(body, length, "text", 4);
}

}  // namespace zediz::internal

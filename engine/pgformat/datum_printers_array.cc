/*
 * Prints a stored array body as an array literal that can be read back. array_text checks the
 * header against the body length, copies the body behind four spare bytes so that offsets count
 * from the varlena start, and hands the copy to ElementWalk. The walk recurses through the
 * dimensions while its position and index move forward through the elements in storage order, so
 * elements can only be read once and in sequence. One unreadable element makes the whole array
 * nullopt.
 */
#include "pgformat/datum_printers_array.h"

#include <cstring>
#include <vector>

#include "pgformat/datum_decode.h"
#include "pgformat/text_datum.h"
#include "pgformat/varlena.h"

namespace zediz::internal {

namespace {

// Also the size of the dims and lower arrays, so ndim must be checked against it before they are
// filled.
constexpr int kMaxDimensions = 6;
// PostgreSQL's MaxArraySize: no stored array has more elements.
constexpr std::int64_t kMaxElements = 0x3FFFFFFF / 8;

std::int32_t load_i32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool is_array_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Quotes are needed where the bare text would be read differently: an empty text, the word null in
// any case, structural characters, and blanks, which array input trims at the ends. Inside quotes
// only the quote and the backslash are escaped, so a"b becomes "a\"b".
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

// Holds references to the buffer and label, so both must outlive the walk.
struct ElementWalk {
    const std::vector<std::uint8_t>& buffer;  // 4 bytes of room, then the body
    const std::uint8_t* bitmap;               // null when there are no nulls
    const std::string& label;
    bool variable_length;
    int alignment;
    std::int32_t position;
    std::int64_t index = 0;
    std::int64_t items = 0;

    // Appends element `index`; false when it cannot be read.
    bool append_next(std::string& out) {
        // Null elements advance the index too, since the bitmap has a bit for each element, but
        // they leave position alone because they occupy no data bytes. Element 9 is bit 1 of byte
        // 1, and a clear bit means null.
        const std::int64_t i = index++;
        if (bitmap != nullptr && ((bitmap[i / 8] >> (i % 8)) & 1) == 0) {
            out += "NULL";
            return true;
        }
        const std::int32_t end = static_cast<std::int32_t>(buffer.size());
        // Padding is counted from the varlena start, which is offset 0 of the buffer.
        const std::int32_t at = align_up(position, alignment);
        if (at >= end) {
            return false;
        }
        if (variable_length) {
            const VarlenaBytes v = read_inline_varlena(buffer.data(), at, end);
            if (v.failed) {
                return false;
            }
            append_element(
                out, text_bytes_to_utf8(v.bytes.data(), static_cast<std::int32_t>(v.bytes.size())));
            position = v.next_offset;
            return true;
        }
        // The last argument tells the decoder whether elements remain, so that an unknown label
        // cannot take their bytes as its own.
        const DatumText d = decode_datum_text(label, buffer.data(), at, end, i + 1 < items);
        if (d.next_offset <= at || d.next_offset > end) {
            return false;
        }
        append_element(out, d.text);
        position = d.next_offset;
        return true;
    }

    // Recursion is at most kMaxDimensions deep, and only the innermost level reads elements: dims
    // 2 and 3 give {{a,b,c},{d,e,f}}. On false, out holds partial text that the caller must drop.
    bool print_dimension(std::string& out, const std::int32_t* dims, int ndim, int d) {
        out.push_back('{');
        for (std::int32_t k = 0; k < dims[d]; ++k) {
            if (k > 0) out.push_back(',');
            if (d == ndim - 1) {
                if (!append_next(out)) {
                    return false;
                }
            } else if (!print_dimension(out, dims, ndim, d + 1)) {
                return false;
            }
        }
        out.push_back('}');
        return true;
    }
};

}  // namespace

std::optional<std::string> array_text(const std::uint8_t* body, std::size_t length,
                                      const std::string& element_label, int element_alignment,
                                      std::uint32_t element_type_oid) {
    // Twelve bytes cover ndim, the data offset and the element type; the upper limit keeps later
    // offsets within 32 bits.
    if (body == nullptr || length < 12 || length > 0x3FFFFFFF) {
        return std::nullopt;
    }
    const std::int32_t ndim = load_i32(body);
    const std::int32_t data_offset = load_i32(body + 4);
    std::uint32_t element_type;
    std::memcpy(&element_type, body + 8, 4);
    if (ndim < 0 || ndim > kMaxDimensions || element_type != element_type_oid) {
        return std::nullopt;
    }
    // An empty array has no dimensions, and the walk needs at least one.
    if (ndim == 0) {
        return std::string("{}");
    }
    // Four bytes of varlena header, twelve fixed, then a length and a lower bound per dimension:
    // 32 for two dimensions. The body lacks the first four, hence the header - 4 below.
    const std::int64_t header = 16 + 8 * static_cast<std::int64_t>(ndim);  // from varlena start
    if (header - 4 > static_cast<std::int64_t>(length)) {
        return std::nullopt;
    }
    std::int32_t dims[kMaxDimensions];
    std::int32_t lower[kMaxDimensions];
    std::int64_t items = 1;
    bool default_bounds = true;
    for (int d = 0; d < ndim; ++d) {
        dims[d] = load_i32(body + 12 + 4 * d);
        lower[d] = load_i32(body + 12 + 4 * ndim + 4 * d);
        // The upper bound is worked out in 64 bits, as the sum could overflow 32.
        if (dims[d] <= 0 || static_cast<std::int64_t>(lower[d]) + dims[d] - 1 > INT32_MAX) {
            return std::nullopt;
        }
        // The limit is tested after each factor, so the product stays below 2^58 and cannot
        // overflow.
        items *= dims[d];
        if (items > kMaxElements) {
            return std::nullopt;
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
        // The bitmap must fit between the header and the data: one dimension of 10 elements needs
        // 2 bytes, so data starts at 26 or later. This also keeps bitmap reads inside the body.
        if (data_offset < header + bitmap_bytes || data_offset > total) {
            return std::nullopt;
        }
        bitmap = body + (header - 4);
        data_start = data_offset;
    }
    if (data_start > total) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(total), 0);
    std::memcpy(buffer.data() + 4, body, length);
    std::string out;
    // Bounds are written only if some dimension does not start at 1, and then for all of them:
    // lower bound 0 with 3 elements gives [0:2]= before the braces.
    if (!default_bounds) {
        for (int d = 0; d < ndim; ++d) {
            out += "[" + std::to_string(lower[d]) + ":" +
                   std::to_string(static_cast<std::int64_t>(lower[d]) + dims[d] - 1) + "]";
        }
        out.push_back('=');
    }
    ElementWalk walk{buffer,
                     bitmap,
                     element_label,
                     type_length(element_label) <= 0,
                     element_alignment,
                     static_cast<std::int32_t>(data_start)};
    walk.items = items;
    if (!walk.print_dimension(out, dims, ndim, 0)) {
        return std::nullopt;
    }
    return out;
}

// Only bodies whose stored element type is 23, the int4 oid, are accepted.
std::optional<std::string> int4_array_text(const std::uint8_t* body, std::size_t length) {
    return array_text(body, length, "int4", 4, 23);
}

// As for int4, with 25, the oid of text; a varchar array therefore gives nullopt.
std::optional<std::string> text_array_text(const std::uint8_t* body, std::size_t length) {
    return array_text(body, length, "text", 4, 25);
}

}  // namespace zediz::internal

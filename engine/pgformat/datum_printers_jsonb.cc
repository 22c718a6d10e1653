#include "pgformat/datum_printers_jsonb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "pgformat/datum_printers.h"
#include "pgformat/varlena.h"

namespace zediz::internal {

namespace {

constexpr std::uint32_t kCountMask = 0x0FFFFFFF;
constexpr std::uint32_t kScalarFlag = 0x10000000;
constexpr std::uint32_t kObjectFlag = 0x20000000;
constexpr std::uint32_t kArrayFlag = 0x40000000;
constexpr std::uint32_t kHasOffset = 0x80000000u;

constexpr std::uint32_t kTypeString = 0;
constexpr std::uint32_t kTypeNumeric = 1;
constexpr std::uint32_t kTypeFalse = 2;
constexpr std::uint32_t kTypeTrue = 3;
constexpr std::uint32_t kTypeNull = 4;
constexpr std::uint32_t kTypeContainer = 5;

// The largest text a PostgreSQL string buffer holds (MaxAllocSize - 1).
constexpr std::size_t kMaxText = 0x3FFFFFFE;
// A varlena body is never larger than this.
constexpr std::size_t kMaxBody = 0x3FFFFFFF;

std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::size_t align4(std::size_t v) { return (v + 3) & ~static_cast<std::size_t>(3); }

std::uint32_t entry_type(std::uint32_t entry) { return (entry >> 28) & 7; }

// Where an entry that starts at start ends: its own end offset, or its start plus its length.
std::size_t entry_end(std::uint32_t entry, std::size_t start) {
    const std::size_t field = entry & kCountMask;
    return (entry & kHasOffset) ? field : start + field;
}

// One container being printed. Positions are absolute in the body; cursors are relative to
// the data area.
struct Container {
    std::size_t entries_at = 0;
    std::size_t data_start = 0;
    std::uint32_t count = 0;
    bool object = false;
    bool scalar = false;
    std::uint32_t next = 0;        // the next element or pair to print
    std::size_t key_cursor = 0;    // start of the next key (objects) or element (arrays)
    std::size_t value_cursor = 0;  // objects: start of the next value

    std::uint32_t entry(std::size_t i, const std::uint8_t* body) const {
        return load_u32(body + entries_at + 4 * i);
    }
};

// Reads the container header at position and checks every entry once: the JEntry array fits
// before limit, entry ends never run backwards and stay inside the data area (limit bounds
// it: a nested container lies inside its own entry), types are defined, and object keys are
// strings. False for anything else.
bool open_container(const std::uint8_t* body, std::size_t position, std::size_t limit,
                    Container& c) {
    if (position > limit || limit - position < 4) {
        return false;
    }
    const std::uint32_t header = load_u32(body + position);
    c.count = header & kCountMask;
    c.object = (header & kObjectFlag) != 0;
    c.scalar = (header & kScalarFlag) != 0;
    if (c.object == ((header & kArrayFlag) != 0)) {
        return false;  // neither or both kinds
    }
    if (c.scalar && (c.object || c.count != 1)) {
        return false;
    }
    const std::size_t entries = c.object ? 2 * static_cast<std::size_t>(c.count) : c.count;
    if ((limit - position - 4) / 4 < entries) {
        return false;
    }
    c.entries_at = position + 4;
    c.data_start = c.entries_at + 4 * entries;
    const std::size_t data_size = limit - c.data_start;
    std::size_t start = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint32_t e = c.entry(i, body);
        const std::size_t end = entry_end(e, start);
        if (end < start || end > data_size || entry_type(e) > kTypeContainer) {
            return false;
        }
        if (c.object && i < c.count && entry_type(e) != kTypeString) {
            return false;
        }
        start = end;
        if (c.object && i + 1 == c.count) {
            c.value_cursor = end;  // values follow the last key
        }
    }
    c.next = 0;
    c.key_cursor = 0;
    return true;
}

void append_json_quoted(std::string& out, const std::uint8_t* bytes, std::size_t length) {
    out.push_back('"');
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = bytes[i];
        if (b < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    out.push_back('"');
}

// A numeric entry: a varlena numeric at the entry's first 4-byte boundary, inside the entry.
// The special values (NaN, infinities) are not JSON numbers and never stored in jsonb.
bool append_numeric(std::string& out, const std::uint8_t* body, std::size_t data_start,
                    std::size_t start, std::size_t end) {
    const std::size_t at = align4(start);
    if (at >= end) {
        return false;
    }
    const VarlenaBytes v = read_inline_varlena(body, static_cast<std::int32_t>(data_start + at),
                                               static_cast<std::int32_t>(data_start + end));
    if (v.failed) {
        return false;
    }
    const std::optional<std::string> text = numeric_text(v.bytes.data(), v.bytes.size());
    if (!text || text->empty() ||
        !(text->front() == '-' || (text->front() >= '0' && text->front() <= '9'))) {
        return false;
    }
    out += *text;
    return true;
}

}  // namespace

std::size_t jsonb_text_limit(std::size_t length) {
    if (length >= (kMaxText - (std::size_t{1} << 20)) / 16) {
        return kMaxText;
    }
    return std::min(kMaxText, 16 * length + (std::size_t{1} << 20));
}

std::string json_quote(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    out.reserve(length + 2);
    append_json_quoted(out, bytes, length);
    return out;
}

std::optional<std::string> jsonb_text(const std::uint8_t* body, std::size_t length) {
    if (body == nullptr || length < 4 || length > kMaxBody) {
        return std::nullopt;
    }
    const std::size_t limit = jsonb_text_limit(length);
    Container root;
    if (!open_container(body, 0, length, root)) {
        return std::nullopt;
    }
    std::string out;
    std::vector<Container> stack;
    if (root.scalar) {
        // A scalar root is a one-element pseudo-array: the document is the scalar itself.
        if (entry_type(root.entry(0, body)) == kTypeContainer) {
            return std::nullopt;
        }
    } else {
        out.push_back(root.object ? '{' : '[');
    }
    stack.push_back(root);
    while (!stack.empty()) {
        if (out.size() > limit) {
            return std::nullopt;
        }
        Container& c = stack.back();
        if (c.next == c.count) {
            if (!c.scalar) {
                out.push_back(c.object ? '}' : ']');
            }
            stack.pop_back();
            continue;
        }
        if (c.next > 0) {
            out.push_back(',');
        }
        std::uint32_t value_entry = 0;
        std::size_t value_start = 0;
        if (c.object) {
            const std::uint32_t key = c.entry(c.next, body);
            const std::size_t key_end = entry_end(key, c.key_cursor);
            append_json_quoted(out, body + c.data_start + c.key_cursor, key_end - c.key_cursor);
            out.push_back(':');
            c.key_cursor = key_end;
            value_entry = c.entry(static_cast<std::size_t>(c.count) + c.next, body);
            value_start = c.value_cursor;
            c.value_cursor = entry_end(value_entry, value_start);
        } else {
            value_entry = c.entry(c.next, body);
            value_start = c.key_cursor;
            c.key_cursor = entry_end(value_entry, value_start);
        }
        ++c.next;
        const std::size_t value_end = entry_end(value_entry, value_start);
        const std::size_t data_start = c.data_start;  // c is not used past a push below
        switch (entry_type(value_entry)) {
            case kTypeString:
                append_json_quoted(out, body + data_start + value_start, value_end - value_start);
                break;
            case kTypeNumeric:
                if (!append_numeric(out, body, data_start, value_start, value_end)) {
                    return std::nullopt;
                }
                break;
            case kTypeFalse:
                out += "false";
                break;
            case kTypeTrue:
                out += "true";
                break;
            case kTypeNull:
                out += "null";
                break;
            default: {
                Container child;
                if (!open_container(body, data_start + align4(value_start), data_start + value_end,
                                    child) ||
                    child.scalar) {
                    return std::nullopt;
                }
                out.push_back(child.object ? '{' : '[');
                stack.push_back(child);
                break;
            }
        }
    }
    if (out.size() > limit) {
        return std::nullopt;
    }
    return out;
}

}  // namespace zediz::internal

#include "pgformat/datum_printers_jsonb.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "pgformat/datum_printers.h"

namespace zediz::internal {

namespace {

constexpr std::uint32_t kCountMask = 0x0FFFFFFF;
constexpr std::uint32_t kScalarFlag = 0x10000000;
constexpr std::uint32_t kObjectFlag = 0x20000000;
constexpr std::uint32_t kArrayFlag = 0x40000000;
constexpr std::uint32_t kMaxCount = 100000;
constexpr int kMaxDepth = 32;

std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::size_t align4(std::size_t v) { return (v + 3) & ~static_cast<std::size_t>(3); }

struct EntryRange {
    std::size_t start;
    std::size_t length;
    std::uint32_t type;
};

// Start and length of every entry of an entry array, in one pass (the published JEntry rule:
// an entry's start is the end of the entry before it, which is either that entry's own end
// offset or its start plus its length).
std::vector<EntryRange> entry_ranges(const std::uint8_t* entries, std::size_t count) {
    std::vector<EntryRange> ranges;
    ranges.reserve(count);
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t own = load_u32(entries + 4 * i);
        const std::size_t field = own & kCountMask;
        std::size_t end = start + field;
        std::size_t length = field;
        if (own & 0x80000000u) {
            end = field;
            length = field >= start ? field - start : 0;
        }
        ranges.push_back(EntryRange{start, length, (own >> 28) & 7});
        start = end;
    }
    return ranges;
}

// Bounds the work on hostile input: a well-formed document has no more values than JEntries,
// so a walk that prints more values than the buffer has 4-byte words is reading entries that
// share their data, and the document is refused.
struct Budget {
    std::size_t values_left;
    bool exhausted = false;
};

std::string container_text(const std::uint8_t* buffer, std::size_t buffer_length,
                           std::size_t position, int depth, Budget& budget);

std::string value_text(const std::uint8_t* buffer, std::size_t buffer_length,
                       std::size_t data_start, const EntryRange& r, int depth, Budget& budget) {
    if (budget.values_left == 0) {
        budget.exhausted = true;
        return "null";
    }
    --budget.values_left;
    switch (r.type) {
        case 0:
            return jsonb_string_text(buffer, buffer_length, data_start + r.start, r.length);
        case 1:
            return jsonb_numeric_text(buffer, buffer_length, data_start, r.start, r.length);
        case 2:
            return "false";
        case 3:
            return "true";
        case 5: {
            const std::size_t child = align4(data_start + r.start);
            if (child > buffer_length || buffer_length - child < 4) {
                return "null";
            }
            return container_text(buffer, buffer_length, child, depth + 1, budget);
        }
        default:
            return "null";
    }
}

}  // namespace

std::string json_quote(const std::uint8_t* bytes, std::size_t length) {
    std::string out;
    out.reserve(length + 2);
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
    return out;
}

std::string jsonb_string_text(const std::uint8_t* buffer, std::size_t buffer_length,
                              std::size_t position, std::size_t length) {
    if (position > buffer_length || buffer_length - position < length) {
        return "\"\"";
    }
    return json_quote(buffer + position, length);
}

std::string varlena_payload(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length == 0) {
        return {};
    }
    const std::uint8_t b = bytes[0];
    if (b & 1) {
        std::size_t n = b >> 1;
        if (n <= 1) {
            return {};
        }
        if (n > length) {
            n = length;
        }
        return std::string(reinterpret_cast<const char*>(bytes) + 1, n - 1);
    }
    if (length < 4) {
        return {};
    }
    std::size_t declared = load_u32(bytes) >> 2;
    if (declared < 4) {
        return {};
    }
    if (declared > length) {
        declared = length;
    }
    return std::string(reinterpret_cast<const char*>(bytes) + 4, declared - 4);
}

std::string numeric_chars_text(const std::uint8_t* bytes, std::size_t length) {
    std::size_t n = 0;
    while (bytes != nullptr && n < length) {
        const char c = static_cast<char>(bytes[n]);
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 'e' || c == 'E') {
            ++n;
        } else {
            break;
        }
    }
    if (n == 0) {
        return "0";
    }
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

std::string jsonb_numeric_text(const std::uint8_t* buffer, std::size_t buffer_length,
                               std::size_t data_start, std::size_t entry_start,
                               std::size_t entry_length) {
    auto good = [](const std::string& t) {
        return !t.empty() && t != "NaN" && (t[0] == '-' || (t[0] >= '0' && t[0] <= '9'));
    };
    const std::size_t s = data_start + entry_start;
    const std::size_t end = s + entry_length;
    if (s < data_start || end < s || end > buffer_length) {
        return "0";
    }
    const std::size_t a = align4(s);
    if (a <= end) {
        const std::string payload = varlena_payload(buffer + a, end - a);
        if (!payload.empty()) {
            std::string t = numeric_text(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                         payload.size());
            if (good(t)) {
                return t;
            }
        }
    }
    const std::size_t e = a - s;
    const std::uint8_t* from = buffer + s;
    std::size_t count = entry_length;
    if (e > 0 && e < entry_length) {
        from = buffer + a;
        count = entry_length - e;
    }
    std::string t = numeric_text(from, count);
    if (good(t)) {
        return t;
    }
    return numeric_chars_text(from, count);
}

namespace {

std::string container_text(const std::uint8_t* buffer, std::size_t buffer_length,
                           std::size_t position, int depth, Budget& budget) {
    if (budget.exhausted) {
        return "null";
    }
    if (depth > kMaxDepth || buffer == nullptr || buffer_length < 4 || position > buffer_length ||
        buffer_length - position < 4) {
        return "null";
    }
    const std::uint32_t header = load_u32(buffer + position);
    const std::size_t count = header & kCountMask;
    const bool object = (header & kObjectFlag) != 0;
    const bool array = (header & kArrayFlag) != 0;
    if (count > kMaxCount || (!object && !array)) {
        return "null";
    }
    if (count == 0) {
        return object ? "{}" : "[]";
    }
    const std::size_t entry_count = object ? 2 * count : count;
    const std::size_t entries_at = position + 4;
    const std::size_t data_start = entries_at + 4 * entry_count;
    if (data_start > buffer_length) {
        return "null";
    }
    const std::vector<EntryRange> ranges = entry_ranges(buffer + entries_at, entry_count);
    // A scalar root is a one-element pseudo-array: the document is the scalar itself.
    if (depth == 0 && array && (header & kScalarFlag) != 0 && count == 1) {
        return value_text(buffer, buffer_length, data_start, ranges[0], depth, budget);
    }
    std::string out;
    out.push_back(object ? '{' : '[');
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        if (object) {
            const EntryRange& key = ranges[i];
            out += jsonb_string_text(buffer, buffer_length, data_start + key.start, key.length);
            out.push_back(':');
            out += value_text(buffer, buffer_length, data_start, ranges[count + i], depth, budget);
        } else {
            out += value_text(buffer, buffer_length, data_start, ranges[i], depth, budget);
        }
    }
    out.push_back(object ? '}' : ']');
    return out;
}

}  // namespace

std::string jsonb_container_text(const std::uint8_t* buffer, std::size_t buffer_length,
                                 std::size_t position, int depth) {
    Budget budget{buffer_length / 4 + 1};
    std::string text = container_text(buffer, buffer_length, position, depth, budget);
    return budget.exhausted ? "null" : text;
}

std::string jsonb_text(const std::uint8_t* body, std::size_t length) {
    if (body == nullptr || length < 4) {
        return "null";
    }
    const std::uint32_t header = load_u32(body);
    const std::size_t count = header & kCountMask;
    const bool object = (header & kObjectFlag) != 0;
    const bool array = (header & kArrayFlag) != 0;
    if (count == 0 && object) {
        return "{}";
    }
    if (count == 0 && array) {
        return "[]";
    }
    if (count > kMaxCount || (!object && !array)) {
        return "null";
    }
    std::string text = jsonb_container_text(body, length, 0, 0);
    return text.empty() ? "null" : text;
}

}  // namespace zediz::internal

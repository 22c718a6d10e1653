#include "pgformat/datum_decode.h"

#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <algorithm>

#include "pgformat/datum_printers.h"
#include "pgformat/datum_printers_array.h"
#include "pgformat/datum_printers_jsonb.h"
#include "pgformat/text_datum.h"
#include "pgformat/toast_context.h"
#include "pgformat/varlena.h"

namespace zediz::internal {

namespace {

enum class Kind {
    kOid, kInt4, kInt2, kInt8, kBool, kFloat4, kFloat8, kMoney, kTimestamp, kTimestampTz,
    kTime, kBytea, kJsonb, kBit, kInt4Array, kTextArray, kXml, kNumeric, kName, kChar,
    kBpchar, kVarlenaText, kAclitem, kUuid, kDate, kOther,
};

Kind kind_of(std::string_view base) {
    static const std::unordered_map<std::string_view, Kind> table = {
        {"oid", Kind::kOid}, {"xid", Kind::kOid}, {"int4", Kind::kInt4}, {"int2", Kind::kInt2},
        {"int8", Kind::kInt8}, {"bool", Kind::kBool}, {"float4", Kind::kFloat4},
        {"float8", Kind::kFloat8}, {"money", Kind::kMoney}, {"timestamp", Kind::kTimestamp},
        {"timestamptz", Kind::kTimestampTz}, {"time", Kind::kTime}, {"bytea", Kind::kBytea},
        {"jsonb", Kind::kJsonb}, {"bit", Kind::kBit}, {"varbit", Kind::kBit},
        {"int4[]", Kind::kInt4Array}, {"text[]", Kind::kTextArray}, {"xml", Kind::kXml},
        {"numeric", Kind::kNumeric}, {"decimal", Kind::kNumeric}, {"name", Kind::kName},
        {"char", Kind::kChar}, {"bpchar", Kind::kBpchar}, {"varchar", Kind::kVarlenaText},
        {"text", Kind::kVarlenaText}, {"json", Kind::kVarlenaText},
        {"anyarray", Kind::kVarlenaText}, {"aclitem", Kind::kAclitem}, {"uuid", Kind::kUuid},
        {"date", Kind::kDate},
    };
    const auto it = table.find(base);
    return it == table.end() ? Kind::kOther : it->second;
}

template <typename T>
T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The modifier of a label ("bit:4" -> 4), when it parses as a decimal integer.
bool label_modifier(const TypeLabel& label, std::int64_t& value) {
    const std::size_t colon = label.find(':');
    if (colon == std::string::npos || colon + 1 >= label.size()) {
        return false;
    }
    std::size_t i = colon + 1;
    bool negative = false;
    if (label[i] == '-' || label[i] == '+') {
        negative = label[i] == '-';
        ++i;
    }
    if (i >= label.size()) return false;
    std::int64_t v = 0;
    for (; i < label.size() && label[i] >= '0' && label[i] <= '9'; ++i) {
        v = v * 10 + (label[i] - '0');
        if (v > 0x7FFFFFFF) return false;
    }
    if (i < label.size() || (i == colon + 1)) return false;
    value = negative ? -v : v;
    return true;
}

std::int32_t safe_type_length(const TypeLabel& label) {
    try {
        return type_length(label);
    } catch (const std::invalid_argument&) {
        return -1;
    }
}

// A value read through the varlena readers, rebuilt when the thread has a recovery context.
VarlenaBytes read_value(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    return decode_varlena(data, offset, end, current_toast_context() != nullptr);
}

bool external_unrecovered(const VarlenaBytes& v, const std::uint8_t* data, std::int32_t offset,
                          std::int32_t end) {
    return v.bytes.empty() && is_external_ondisk_pointer(data, offset, end);
}

DatumText unrecovered(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    return DatumText{unrecoverable_external_text(data, offset, end),
                     offset + varlena_length_at(data, offset, end)};
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\x";
    out.reserve(2 + 2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string bit_text(const TypeLabel& label, const std::vector<std::uint8_t>& v) {
    std::int64_t modifier = 0;
    const bool has_modifier = label_modifier(label, modifier);
    std::int64_t count = has_modifier ? modifier : 8;
    std::size_t first = 0;
    if (v.size() >= 4) {
        const std::uint32_t stored = load<std::uint32_t>(v.data());
        // The stored form: the bit count, then exactly enough bytes for it (an empty bit
        // string has a count of 0 and no bytes).
        if ((static_cast<std::uint64_t>(stored) + 7) / 8 == v.size() - 4 ||
            (stored >= 1 && stored <= 65536)) {
            count = stored;
            first = 4;
        }
    }
    if (count < 0 || count > 83886080) count = 8;
    const std::size_t needed = static_cast<std::size_t>((count + 7) / 8);
    if (v.size() < first || v.size() - first < needed) {
        return {};
    }
    std::string text = bit_string_text(v.data(), v.size(), first, count);
    if (has_modifier && modifier > 0 && text.size() > static_cast<std::size_t>(modifier)) {
        text = text.substr(text.size() - static_cast<std::size_t>(modifier));
    }
    return text;
}

std::string uuid_text(const std::uint8_t* p) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

std::string fixed_text(const std::uint8_t* data, std::int32_t offset, std::int32_t length) {
    return text_bytes_to_utf8(data + offset, length);
}

}  // namespace

std::string unrecoverable_external_text(const std::uint8_t* data, std::int32_t offset,
                                        std::int32_t end) {
    if (is_external_ondisk_pointer(data, offset, end)) {
        fail_toast_recovery("external TOAST value could not be recovered exactly");
    }
    return {};
}

DatumText decode_varlena_text(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    const VarlenaBytes v = current_toast_context() != nullptr
                               ? decode_varlena(data, offset, end, true)
                               : read_varlena(data, offset, end);
    if (external_unrecovered(v, data, offset, end)) {
        return unrecovered(data, offset, end);
    }
    return DatumText{text_bytes_to_utf8(v.bytes.data(), static_cast<std::int32_t>(v.bytes.size())),
                     v.next_offset};
}

DatumText decode_datum_text(const TypeLabel& label, const std::uint8_t* data,
                            std::int32_t offset, std::int32_t end, bool more_data_follows) {
    if (data == nullptr || end - offset <= 0 || offset < 0) {
        return DatumText{{}, offset};
    }
    const Kind kind = kind_of(type_label_base(label));
    // Fixed-width values: aligned, and refused when their width does not remain.
    auto fixed = [&](std::int32_t alignment, std::int32_t width, std::int32_t& at) {
        at = align_up(offset, alignment);
        return at <= end && end - at >= width;
    };
    std::int32_t at = offset;
    switch (kind) {
        case Kind::kOid:
            if (!fixed(4, 4, at)) return DatumText{{}, at};
            return DatumText{std::to_string(load<std::uint32_t>(data + at)), at + 4};
        case Kind::kInt4:
            if (!fixed(4, 4, at)) return DatumText{{}, at};
            return DatumText{std::to_string(load<std::int32_t>(data + at)), at + 4};
        case Kind::kInt2:
            if (!fixed(2, 2, at)) return DatumText{{}, at};
            return DatumText{std::to_string(load<std::int16_t>(data + at)), at + 2};
        case Kind::kInt8:
            if (!fixed(8, 8, at)) return DatumText{{}, at};
            return DatumText{std::to_string(load<std::int64_t>(data + at)), at + 8};
        case Kind::kBool: {
            const std::uint8_t b = data[offset];
            if (b > 1) return DatumText{{}, end + 1};
            return DatumText{b ? "true" : "false", offset + 1};
        }
        case Kind::kFloat4:
            if (!fixed(4, 4, at)) return DatumText{{}, at};
            return DatumText{float4_text(load<float>(data + at)), at + 4};
        case Kind::kFloat8:
            if (!fixed(8, 8, at)) return DatumText{{}, at};
            return DatumText{float8_text(load<double>(data + at)), at + 8};
        case Kind::kMoney:
            if (!fixed(8, 8, at)) return DatumText{{}, at};
            return DatumText{money_text(load<std::int64_t>(data + at)), at + 8};
        case Kind::kTimestamp:
        case Kind::kTimestampTz:
            if (!fixed(8, 8, at)) return DatumText{{}, at};
            return DatumText{timestamp_text(load<std::int64_t>(data + at),
                                            kind == Kind::kTimestampTz),
                             at + 8};
        case Kind::kTime:
            if (!fixed(8, 8, at)) return DatumText{{}, at};
            return DatumText{time_text(load<std::int64_t>(data + at)), at + 8};
        case Kind::kDate:
            if (!fixed(4, 4, at)) return DatumText{{}, at};
            return DatumText{date_text(load<std::int32_t>(data + at)), at + 4};
        case Kind::kAclitem:
            if (!fixed(8, 16, at)) return DatumText{{}, at};
            return DatumText{fixed_text(data, at, 16), at + 16};
        case Kind::kUuid:
            if (end - offset < 16) return DatumText{{}, offset};
            return DatumText{uuid_text(data + offset), offset + 16};
        case Kind::kName:
        case Kind::kChar: {
            std::int32_t length = safe_type_length(label);
            if (length <= 0) length = kind == Kind::kName ? 64 : 1;
            if (length > end - offset) length = end - offset;
            std::string text = fixed_text(data, offset, length);
            // A one-byte "char" of a blank is the value ' '; only names drop trailing blanks.
            if (kind == Kind::kName) {
                while (!text.empty() && text.back() == ' ') text.pop_back();
            }
            return DatumText{std::move(text), offset + length};
        }
        case Kind::kBytea:
        case Kind::kJsonb:
        case Kind::kXml:
        case Kind::kNumeric:
        case Kind::kBit:
        case Kind::kInt4Array:
        case Kind::kTextArray: {
            VarlenaBytes v = read_value(data, offset, end);
            if (external_unrecovered(v, data, offset, end)) {
                return unrecovered(data, offset, end);
            }
            const std::uint8_t* b = v.bytes.data();
            const std::size_t n = v.bytes.size();
            std::string text;
            switch (kind) {
                case Kind::kBytea: text = hex_bytes(v.bytes); break;
                case Kind::kJsonb: text = jsonb_text(b, n); break;
                case Kind::kNumeric: text = numeric_text(b, n); break;
                case Kind::kBit: text = bit_text(label, v.bytes); break;
                case Kind::kInt4Array: text = int4_array_text(b, n); break;
                case Kind::kTextArray: text = text_array_text(b, n); break;
                default: {
                    text = text_bytes_to_utf8(b, static_cast<std::int32_t>(n));
                    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x20 &&
                           text.back() != '\n' && text.back() != '\r') {
                        text.pop_back();
                    }
                }
            }
            return DatumText{std::move(text), v.next_offset};
        }
        case Kind::kBpchar: {
            DatumText d = decode_varlena_text(data, offset, end);
            const std::int32_t n = safe_type_length(label);
            if (n > 0 && d.text.size() < static_cast<std::size_t>(n)) {
                d.text.append(static_cast<std::size_t>(n) - d.text.size(), ' ');
            }
            return d;
        }
        case Kind::kVarlenaText: {
            const std::string_view base = type_label_base(label);
            const std::int32_t n = safe_type_length(label);
            if (n > 0 && base != "varchar" && base != "text" && base != "json") {
                const std::int32_t length = std::min(n, end - offset);
                return DatumText{fixed_text(data, offset, length), offset + length};
            }
            return decode_varlena_text(data, offset, end);
        }
        case Kind::kOther:
            break;
    }
    // A label the decoder does not know: its width is unknown, so it can only be the rest of
    // the data area, and only when no other datum follows it.
    if (more_data_follows) {
        return DatumText{{}, end + 1};
    }
    return DatumText{fixed_text(data, offset, end - offset), end};
}

}  // namespace zediz::internal

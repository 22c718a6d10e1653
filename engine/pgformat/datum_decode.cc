#include "pgformat/datum_decode.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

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

std::int32_t safe_type_length(const TypeLabel& label) {
    try {
        return type_length(label);
    } catch (const std::invalid_argument&) {
        return -1;
    }
}

// A variable-length value as the printers need it: inline-compressed values expanded, external
// ones rebuilt through the installed TOAST context (without one they fail).
VarlenaBytes read_value(const std::uint8_t* data, std::int32_t offset, std::int32_t end) {
    return decode_varlena(data, offset, end, true);
}

// What a value that does not decode gives: the empty text at the offset read (not advanced).
DatumText failed_at(std::int32_t offset) { return DatumText{{}, offset}; }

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

// PostgreSQL's bit and varbit: a u32 bit count, then exactly enough bytes for it (an empty
// bit string has a count of 0 and no bytes). Printed as the server prints it: every stored
// bit. nullopt when the count and the bytes disagree.
std::optional<std::string> bit_text(const std::vector<std::uint8_t>& v) {
    if (v.size() < 4) {
        return std::nullopt;
    }
    // PostgreSQL's longest bit string is 83886080 bits.
    const std::uint32_t count = load<std::uint32_t>(v.data());
    if (count > 83886080 || (static_cast<std::uint64_t>(count) + 7) / 8 != v.size() - 4) {
        return std::nullopt;
    }
    return bit_string_text(v.data(), v.size(), 4, count);
}

// PostgreSQL's charout: a byte with the high bit set as a backslash and three octal digits,
// the zero byte as the empty text, any other byte as itself.
std::string char_text(std::uint8_t b) {
    if (b == 0) {
        return {};
    }
    if (b < 0x80) {
        return std::string(1, static_cast<char>(b));
    }
    std::string out = "\\";
    out.push_back(static_cast<char>('0' + (b >> 6)));
    out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (b & 7)));
    return out;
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
    const VarlenaBytes v = read_value(data, offset, end);
    if (v.failed) {
        return failed_at(offset);
    }
    return DatumText{text_bytes_to_utf8(v.bytes.data(), static_cast<std::int32_t>(v.bytes.size())),
                     v.next_offset};
}

DatumText decode_datum_text(const TypeLabel& label, const std::uint8_t* data,
                            std::int32_t offset, std::int32_t end, bool more_data_follows) {
    if (data == nullptr || end - offset <= 0 || offset < 0) {
        return failed_at(offset);
    }
    const Kind kind = kind_of(type_label_base(label));
    // Fixed-width values: aligned, and failed (at the offset read) when their width does not
    // remain.
    auto fixed = [&](std::int32_t alignment, std::int32_t width, std::int32_t& at) {
        at = align_up(offset, alignment);
        return at <= end && end - at >= width;
    };
    std::int32_t at = offset;
    switch (kind) {
        case Kind::kOid:
            if (!fixed(4, 4, at)) return failed_at(offset);
            return DatumText{std::to_string(load<std::uint32_t>(data + at)), at + 4};
        case Kind::kInt4:
            if (!fixed(4, 4, at)) return failed_at(offset);
            return DatumText{std::to_string(load<std::int32_t>(data + at)), at + 4};
        case Kind::kInt2:
            if (!fixed(2, 2, at)) return failed_at(offset);
            return DatumText{std::to_string(load<std::int16_t>(data + at)), at + 2};
        case Kind::kInt8:
            if (!fixed(8, 8, at)) return failed_at(offset);
            return DatumText{std::to_string(load<std::int64_t>(data + at)), at + 8};
        case Kind::kBool: {
            const std::uint8_t b = data[offset];
            if (b > 1) return DatumText{{}, end + 1};
            return DatumText{b ? "true" : "false", offset + 1};
        }
        case Kind::kFloat4:
            if (!fixed(4, 4, at)) return failed_at(offset);
            return DatumText{float4_text(load<float>(data + at)), at + 4};
        case Kind::kFloat8:
            if (!fixed(8, 8, at)) return failed_at(offset);
            return DatumText{float8_text(load<double>(data + at)), at + 8};
        case Kind::kMoney:
            if (!fixed(8, 8, at)) return failed_at(offset);
            return DatumText{money_text(load<std::int64_t>(data + at)), at + 8};
        case Kind::kTimestamp:
        case Kind::kTimestampTz:
            if (!fixed(8, 8, at)) return failed_at(offset);
            return DatumText{timestamp_text(load<std::int64_t>(data + at),
                                            kind == Kind::kTimestampTz),
                             at + 8};
        case Kind::kTime:
            if (!fixed(8, 8, at)) return failed_at(offset);
            return DatumText{time_text(load<std::int64_t>(data + at)), at + 8};
        case Kind::kDate:
            if (!fixed(4, 4, at)) return failed_at(offset);
            return DatumText{date_text(load<std::int32_t>(data + at)), at + 4};
        case Kind::kAclitem:
            if (!fixed(8, 16, at)) return failed_at(offset);
            return DatumText{fixed_text(data, at, 16), at + 16};
        case Kind::kUuid:
            if (end - offset < 16) return failed_at(offset);
            return DatumText{uuid_text(data + offset), offset + 16};
        case Kind::kName: {
            // NAMEDATALEN bytes, NUL-padded: the name is what comes before the first NUL, as
            // PostgreSQL prints it; trailing blanks are part of the name.
            std::int32_t length = safe_type_length(label);
            if (length <= 0) length = 64;
            if (length > end - offset) return failed_at(offset);
            const std::uint8_t* p = data + offset;
            const void* nul = std::memchr(p, 0, static_cast<std::size_t>(length));
            const std::int32_t used =
                nul == nullptr
                    ? length
                    : static_cast<std::int32_t>(static_cast<const std::uint8_t*>(nul) - p);
            return DatumText{text_bytes_to_utf8(p, used), offset + length};
        }
        case Kind::kChar: {
            // "char" is one byte wide whatever the label says; another width is not this type.
            const std::int32_t length = safe_type_length(label);
            if (length > 1) return failed_at(offset);
            return DatumText{char_text(data[offset]), offset + 1};
        }
        case Kind::kBytea:
        case Kind::kJsonb:
        case Kind::kXml:
        case Kind::kNumeric:
        case Kind::kBit:
        case Kind::kInt4Array:
        case Kind::kTextArray: {
            const VarlenaBytes v = read_value(data, offset, end);
            if (v.failed) {
                return failed_at(offset);
            }
            const std::uint8_t* b = v.bytes.data();
            const std::size_t n = v.bytes.size();
            std::optional<std::string> text;
            switch (kind) {
                case Kind::kBytea: text = hex_bytes(v.bytes); break;
                case Kind::kJsonb: text = jsonb_text(b, n); break;
                case Kind::kNumeric: text = numeric_text(b, n); break;
                case Kind::kBit: text = bit_text(v.bytes); break;
                case Kind::kInt4Array: text = int4_array_text(b, n); break;
                case Kind::kTextArray: text = text_array_text(b, n); break;
                // xml: the stored text as stored (trailing blanks and control bytes included).
                default: text = text_bytes_to_utf8(b, static_cast<std::int32_t>(n)); break;
            }
            if (!text) {
                return failed_at(offset);
            }
            return DatumText{std::move(*text), v.next_offset};
        }
        case Kind::kBpchar: {
            DatumText d = decode_varlena_text(data, offset, end);
            if (d.next_offset <= offset) {
                return d;
            }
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
                if (n > end - offset) return failed_at(offset);
                return DatumText{fixed_text(data, offset, n), offset + n};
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

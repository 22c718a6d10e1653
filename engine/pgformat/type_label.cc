/*
 * Maps type OIDs to short text labels and answers layout questions from the labels alone. A
 * declared length or precision travels inside the label after a colon: the alignment lookup strips
 * it, while the length lookup reads it. The tuple walks combine the alignment with align_up to
 * find where each column starts.
 */
#include "pgformat/type_label.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

namespace zediz::internal {

// The result is a view into the caller's characters, so the label must outlive it. For
// numeric:10:2 it is numeric.
std::string_view type_label_base(std::string_view label) {
    const std::size_t colon = label.find(':');
    return colon == std::string_view::npos ? label : label.substr(0, colon);
}

// Where a case looks at both attlen and atttypmod, a positive attlen wins. Types in the plain
// one-line cases ignore both.
TypeLabel type_label_for_oid(std::uint32_t type_oid, std::int32_t attlen, std::int32_t atttypmod) {
    switch (type_oid) {
        case 16: return "bool";
        case 17: return "bytea";
        case 20: return "int8";
        case 21: return "int2";
        case 23: return "int4";
        case 25: return "text";
        case 26: return "oid";
        case 28: return "xid";
        case 114: return "json";
        case 142: return "xml";
        case 3802: return "jsonb";
        case 700: return "float4";
        case 701: return "float8";
        case 790: return "money";
        case 1082: return "date";
        case 1083: return "time";
        case 1114: return "timestamp";
        case 1184: return "timestamptz";
        case 2950: return "uuid";
        case 1033: return "aclitem";
        case 1007: return "int4[]";
        case 1009: return "text[]";
        case 18:
            if (attlen > 0) return "char:" + std::to_string(attlen);
            // For character types atttypmod counts 4 header bytes on top of the declared length,
            // so varchar(20) arrives as 24. PostgreSQL's -1 for no modifier fails the test and
            // gives the bare label.
            if (atttypmod > 4) return "char:" + std::to_string(atttypmod - 4);
            return "char";
        case 19:
            if (attlen > 0) return "name:" + std::to_string(attlen);
            return "name";
        case 1042:
            if (atttypmod > 4) return "bpchar:" + std::to_string(atttypmod - 4);
            return "bpchar";
        case 1043:
            if (atttypmod > 4) return "varchar:" + std::to_string(atttypmod - 4);
            return "varchar";
        case 1560: {
            // attlen counts bytes while the label counts bits, so an attlen of 2 gives bit:16; the
            // product is formed in 64 bits so that it cannot overflow. With neither length given,
            // the result is bit:1, matching SQL's plain bit.
            std::int64_t n = attlen > 0 ? static_cast<std::int64_t>(attlen) * 8
                                        : (atttypmod > 0 ? atttypmod : 1);
            if (n <= 0) n = 1;
            return "bit:" + std::to_string(n);
        }
        case 1562:
            // An unbounded bit varying has no length; giving it one would cut its values.
            if (attlen > 0) return "varbit:" + std::to_string(static_cast<std::int64_t>(attlen) * 8);
            if (atttypmod > 0) return "varbit:" + std::to_string(atttypmod);
            return "varbit";
        case 1700:
            if (atttypmod >= 4) {
                // After the 4 is taken off, precision sits in the upper 16 bits and scale in the
                // low 11. numeric(10,2) arrives as 655366: 655362 >> 16 is 10, and the low bits
                // hold 2.
                const std::uint32_t packed = static_cast<std::uint32_t>(atttypmod - 4);
                const std::uint32_t precision = packed >> 16;
                if (precision != 0) {
                    // Sign-extends the 11-bit scale. A stored 2 becomes 1026 - 1024 = 2, and a
                    // stored 2046 becomes 1022 - 1024 = -2.
                    const std::int32_t scale =
                        static_cast<std::int32_t>(((packed & 0x7FF) ^ 0x400)) - 0x400;
                    return "numeric:" + std::to_string(precision) + ":" + std::to_string(scale);
                }
            }
            return "numeric";
        default:
            return "unsupported_oid:" + std::to_string(type_oid);
    }
}

std::int32_t type_alignment(std::string_view label) {
    // The keys are views of string literals, which live as long as the program, so the static map
    // never holds dangling views. Labels not listed, among them bool and uuid, get alignment 1.
    static const std::unordered_map<std::string_view, std::int32_t> table = {
        {"int8", 8}, {"float8", 8}, {"timestamp", 8}, {"timestamptz", 8}, {"time", 8},
        {"money", 8}, {"aclitem", 8}, {"int4", 4}, {"oid", 4}, {"xid", 4}, {"float4", 4},
        {"date", 4}, {"int2", 2},
    };
    const auto it = table.find(type_label_base(label));
    return it == table.end() ? 1 : it->second;
}

std::int32_t type_length(std::string_view label) {
    const std::size_t colon = label.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view base = label.substr(0, colon);
        // These modifiers count bits, so they cannot serve as a width in bytes.
        if (base == "bit" || base == "varbit") {
            return -1;
        }
        try {
            return std::stoi(std::string(label.substr(colon + 1)));
        } catch (const std::out_of_range&) {
            throw std::invalid_argument("type label modifier out of range");
        }
    }
    static const std::unordered_map<std::string_view, std::int32_t> table = {
        {"oid", 4},      {"xid", 4},     {"timestamp", 8}, {"int2", 2},       {"int4", 4},
        {"name", 64},    {"bool", 1},    {"char", -1},     {"text", -1},      {"aclitem", 16},
        {"anyarray", -1}, {"int8", 8},   {"float4", 4},    {"float8", 8},     {"varchar", -1},
        {"bytea", -1},   {"uuid", 16},   {"date", 4},      {"json", -1},      {"jsonb", -1},
        {"numeric", -1}, {"decimal", -1}, {"money", 8},    {"time", 8},       {"timestamptz", 8},
        {"bit", -1},     {"xml", -1},    {"int4[]", -1},   {"text[]", -1},
    };
    // Only labels without a colon get here. An unknown label is treated as variable length.
    const auto it = table.find(label);
    return it == table.end() ? -1 : it->second;
}

std::int32_t align_up(std::int32_t offset, std::int32_t alignment) {
    if (alignment < 2) {
        return offset;
    }
    // The sum is formed in 64 bits, so an offset near INT32_MAX cannot overflow; a result beyond
    // that limit is held at it. Offset 13 with alignment 8 gives 20 / 8 * 8 = 16.
    const std::int64_t a = alignment;
    const std::int64_t v = (static_cast<std::int64_t>(offset) + a - 1) / a * a;
    return v > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(v);
}

}  // namespace zediz::internal

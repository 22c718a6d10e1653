/*
 * Produces SQL type names from internal type labels and PostgreSQL column descriptors, and answers
 * with an empty string whatever it cannot express with certainty. A label alone is parsed or
 * looked up in a table. A column is judged by its type oid, and its label and atttypmod must then
 * tell the same story, so a damaged descriptor gives no type instead of a wrong one. Columns with
 * oid 0 fall back to the label path. The functions keep no changing state, and callers have to
 * check for the empty result.
 */
#include "catalog/sql_type_name.h"

#include <unordered_map>

namespace zediz::internal {

namespace {

constexpr std::int64_t kMaxCharLength = 10485760;
// Eight times kMaxCharLength, because this limit counts bits.
constexpr std::int64_t kMaxBitLength = 83886080;
// The quotes belong to the name: "char" is PostgreSQL's one-byte type, while CHAR without them
// means character(1).
constexpr const char* kQuotedChar = "\"char\"";
// A bare bpchar has no length; CHAR alone would read back as character(1).
constexpr const char* kBareBpchar = "bpchar";

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Digits only, value 1..largest (leading zeros allowed); -1 when invalid.
std::int64_t parse_count(const std::string& digits, std::int64_t largest) {
    if (digits.empty()) return -1;
    std::int64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
        // Checking after each digit keeps v small, so even a very long digit string cannot
        // overflow. "0010" gives 10; "0", "" and "+5" give -1.
        if (v > largest) return -1;
    }
    return v >= 1 ? v : -1;
}

// For types that take no modifier. An atttypmod of -1 means none was given, so any other value
// contradicts the type and yields an empty string.
std::string plain(const ColumnDescriptor& c, const char* label, const char* sql) {
    return c.type == label && c.atttypmod == -1 ? sql : "";
}

// The length is stated twice, in atttypmod and in the label, and both must agree. A varchar with
// atttypmod 24 has length 20 and needs the label "varchar:20" to become VARCHAR(20); "varchar:30"
// gives nothing.
std::string with_length(const ColumnDescriptor& c, const char* base, const char* bare_sql,
                        const char* sql, std::int64_t length, std::int64_t largest) {
    if (c.atttypmod == -1 && c.type == base) {
        return bare_sql;
    }
    if (length >= 1 && length <= largest &&
        c.type == std::string(base) + ":" + std::to_string(length)) {
        return std::string(sql) + "(" + std::to_string(length) + ")";
    }
    return {};
}

std::string time_like(const ColumnDescriptor& c, const char* label, const char* sql) {
    if (c.type != label) return {};
    if (c.atttypmod == -1) return sql;
    // Precision is read from atttypmod, since the label does not carry it. Zero is a real
    // precision, distinct from -1: a timestamp with 0 becomes TIMESTAMP(0).
    if (c.atttypmod >= 0 && c.atttypmod <= 6) {
        return std::string(sql) + "(" + std::to_string(c.atttypmod) + ")";
    }
    return {};
}

std::string numeric_for_column(const ColumnDescriptor& c) {
    if (c.atttypmod == -1) {
        return c.type == "numeric" ? "NUMERIC" : "";
    }
    // The bounds are precision 1 with scale 0, (1 << 16) + 4, and precision 1000 with all low 16
    // bits set, plus 4. They also keep the subtraction below from going negative.
    if (c.atttypmod < 65540 || c.atttypmod > 65601539) return {};
    const std::uint32_t packed = static_cast<std::uint32_t>(c.atttypmod - 4);
    // Scale uses the low 11 bits and precision the upper 16; the five bits between must be zero.
    if (packed & 0xF800) return {};
    const std::int64_t precision = packed >> 16;
    // Sign-extends the 11-bit scale. For 655366, packed is 655362, giving precision 10 and scale
    // 2. Low bits 0x7FE become 0x3FE after the XOR, and 1022 - 1024 is -2.
    const std::int64_t scale = static_cast<std::int32_t>((packed & 0x7FF) ^ 0x400) - 0x400;
    if (precision < 1 || precision > 1000 || scale < -1000 || scale > 1000) return {};
    if (c.type != "numeric:" + std::to_string(precision) + ":" + std::to_string(scale)) return {};
    return "NUMERIC(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

// Expects the caller to have checked for "numeric:", whose 8 characters are cut off unseen.
// "numeric:10:-2" gives NUMERIC(10,-2).
std::string numeric_for_label(const std::string& label) {
    const std::string rest = label.substr(8);
    const std::size_t colon = rest.find(':');
    if (colon == std::string::npos) return {};
    const std::int64_t precision = parse_count(rest.substr(0, colon), 1000);
    if (precision < 0) return {};
    std::string scale_text = rest.substr(colon + 1);
    if (scale_text.empty()) return {};
    std::int64_t scale = 0;
    // Zero needs its own case because parse_count rejects it. Other spellings such as "00" or "-0"
    // are refused.
    if (scale_text == "0") {
        scale = 0;
    } else {
        const bool negative = scale_text[0] == '-';
        const std::int64_t magnitude =
            parse_count(negative ? scale_text.substr(1) : scale_text, 1000);
        if (magnitude < 0) return {};
        scale = negative ? -magnitude : magnitude;
    }
    return "NUMERIC(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
}

}  // namespace

// The number is printed from its parsed value, so "varchar:007" becomes VARCHAR(7). A label that
// ends at the colon is refused.
std::string sql_type_with_modifier(const std::string& label, const std::string& base_name,
                                   const std::string& sql_name, std::int64_t largest) {
    const std::string prefix = base_name + ":";
    if (label.size() <= prefix.size() || label.compare(0, prefix.size(), prefix) != 0) {
        return {};
    }
    const std::int64_t n = parse_count(label.substr(prefix.size()), largest);
    if (n < 0) return {};
    return sql_name + "(" + std::to_string(n) + ")";
}

// Labels with a modifier are handled before the table and do not fall through to it, so
// "varchar:abc" gives an empty string, not a plain VARCHAR.
std::string sql_type_for_label(const std::string& label) {
    if (starts_with(label, "bpchar:")) return sql_type_with_modifier(label, "bpchar", "CHAR", kMaxCharLength);
    if (starts_with(label, "varchar:")) return sql_type_with_modifier(label, "varchar", "VARCHAR", kMaxCharLength);
    if (starts_with(label, "bit:")) return sql_type_with_modifier(label, "bit", "BIT", kMaxBitLength);
    if (starts_with(label, "varbit:")) return sql_type_with_modifier(label, "varbit", "BIT VARYING", kMaxBitLength);
    if (label == "name:64") return "NAME";
    if (label == "char:1") return kQuotedChar;
    if (starts_with(label, "numeric:")) return numeric_for_label(label);
    if (starts_with(label, "unsupported_oid:")) return {};
    // Matches whole labels, case included. Bare bpchar keeps its own name so that no length of 1
    // is implied.
    static const std::unordered_map<std::string, std::string> table = {
        {"bool", "BOOLEAN"}, {"bytea", "BYTEA"}, {"char", kQuotedChar}, {"name", "NAME"},
        {"int2", "SMALLINT"}, {"int4", "INTEGER"}, {"int8", "BIGINT"}, {"text", "TEXT"},
        {"oid", "OID"}, {"xid", "XID"}, {"json", "JSON"}, {"jsonb", "JSONB"}, {"xml", "XML"},
        {"float4", "REAL"}, {"float8", "DOUBLE PRECISION"}, {"money", "MONEY"},
        {"varchar", "VARCHAR"}, {"bpchar", kBareBpchar}, {"date", "DATE"}, {"time", "TIME"},
        {"timestamp", "TIMESTAMP"}, {"timestamptz", "TIMESTAMPTZ"}, {"bit", "BIT"},
        {"decimal", "NUMERIC"}, {"varbit", "BIT VARYING"}, {"numeric", "NUMERIC"},
        {"uuid", "UUID"}, {"int4[]", "INTEGER[]"}, {"text[]", "TEXT[]"},
    };
    const auto it = table.find(label);
    return it == table.end() ? std::string() : it->second;
}

// The oid picks the one type that is allowed, and the label has to confirm it: oid 23 with label
// "int8" gives an empty string.
std::string sql_type_for_column(const ColumnDescriptor& c) {
    switch (c.type_oid) {
        // With no oid to check against, the label decides alone, but a modifier it could
        // contradict is still refused.
        case 0: return c.atttypmod == -1 ? sql_type_for_label(c.type) : "";
        case 16: return plain(c, "bool", "BOOLEAN");
        case 17: return plain(c, "bytea", "BYTEA");
        case 18:
            return (c.type == "char" || c.type == "char:1") && c.atttypmod == -1 ? kQuotedChar : "";
        case 19:
            return (c.type == "name" || c.type == "name:64") && c.atttypmod == -1 ? "NAME" : "";
        case 20: return plain(c, "int8", "BIGINT");
        case 21: return plain(c, "int2", "SMALLINT");
        case 23: return plain(c, "int4", "INTEGER");
        case 25: return plain(c, "text", "TEXT");
        case 26: return plain(c, "oid", "OID");
        case 28: return plain(c, "xid", "XID");
        case 114: return plain(c, "json", "JSON");
        case 142: return plain(c, "xml", "XML");
        case 700: return plain(c, "float4", "REAL");
        case 701: return plain(c, "float8", "DOUBLE PRECISION");
        case 790: return plain(c, "money", "MONEY");
        case 1007: return plain(c, "int4[]", "INTEGER[]");
        case 1009: return plain(c, "text[]", "TEXT[]");
        case 1042:
            // For bpchar and varchar, atttypmod is the length plus 4. Widening first keeps the
            // subtraction from overflowing on very negative values.
            return with_length(c, "bpchar", kBareBpchar, "CHAR",
                               static_cast<std::int64_t>(c.atttypmod) - 4, kMaxCharLength);
        case 1043:
            return with_length(c, "varchar", "VARCHAR", "VARCHAR",
                               static_cast<std::int64_t>(c.atttypmod) - 4, kMaxCharLength);
        case 1082: return plain(c, "date", "DATE");
        case 1083: return time_like(c, "time", "TIME");
        case 1114: return time_like(c, "timestamp", "TIMESTAMP");
        case 1184: return time_like(c, "timestamptz", "TIMESTAMPTZ");
        // Here atttypmod is the length itself, with no offset. A bare bit is refused because SQL
        // reads BIT as BIT(1), whereas varbit below may stand without a length.
        case 1560: {
            const std::int64_t n = c.atttypmod;
            if (n >= 1 && n <= kMaxBitLength && c.type == "bit:" + std::to_string(n)) {
                return "BIT(" + std::to_string(n) + ")";
            }
            return {};
        }
        case 1562:
            return with_length(c, "varbit", "BIT VARYING", "BIT VARYING", c.atttypmod,
                               kMaxBitLength);
        case 1700: return numeric_for_column(c);
        case 2950: return plain(c, "uuid", "UUID");
        case 3802: return plain(c, "jsonb", "JSONB");
        default: return {};
    }
}

}  // namespace zediz::internal

// Type texts of user columns: normalising, the array suffix, the modifier list and the fixed
// table of PostgreSQL 16 types the row decoders understand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recovery/user_ddl.h"
#include "recovery/user_ddl_lex.h"

namespace zediz::internal {
namespace {

using ddl::is_digit;
using ddl::is_space;

// One row holds the catalogue values that apply_facts copies into a column descriptor. A canonical
// name without a row here is refused by parse_user_column_type, so adding a type needs a row, and
// a kForms entry too if it has other spellings.
struct TypeFacts {
    std::string_view name;
    std::uint32_t oid;
    // A positive value is the fixed width in bytes; -1 marks a variable-length value that carries
    // its own length header.
    std::int32_t attlen;
    // 'c', 's', 'i' and 'd' stand for alignment to 1, 2, 4 and 8 bytes.
    char attalign;
    bool attbyval;
    // 'p' is plain, 'm' main and 'x' extended storage; plain values are never compressed or moved
    // out of line.
    char attstorage;
};

// pg_type of PostgreSQL 16.
constexpr TypeFacts kTypes[] = {
    {"int2", 21, 2, 's', true, 'p'},        {"int4", 23, 4, 'i', true, 'p'},
    {"int8", 20, 8, 'd', true, 'p'},        {"bool", 16, 1, 'c', true, 'p'},
    {"float4", 700, 4, 'i', true, 'p'},     {"float8", 701, 8, 'd', true, 'p'},
    {"numeric", 1700, -1, 'i', false, 'm'}, {"text", 25, -1, 'i', false, 'x'},
    {"varchar", 1043, -1, 'i', false, 'x'}, {"bpchar", 1042, -1, 'i', false, 'x'},
    {"bytea", 17, -1, 'i', false, 'x'},     {"json", 114, -1, 'i', false, 'x'},
    {"jsonb", 3802, -1, 'i', false, 'x'},   {"uuid", 2950, 16, 'c', false, 'p'},
    {"name", 19, 64, 'c', false, 'p'},      {"oid", 26, 4, 'i', true, 'p'},
    {"date", 1082, 4, 'i', true, 'p'},      {"time", 1083, 8, 'd', true, 'p'},
    {"timestamp", 1114, 8, 'd', true, 'p'}, {"timestamptz", 1184, 8, 'd', true, 'p'},
    {"bit", 1560, -1, 'i', false, 'x'},     {"varbit", 1562, -1, 'i', false, 'x'},
};
// The array rows stay out of kTypes because the "[]" is cut off before any lookup: "integer[]"
// becomes "integer", then "int4", and only the array flag leads to this row.
constexpr TypeFacts kInt4Array = {"int4[]", 1007, -1, 'i', false, 'x'};
constexpr TypeFacts kTextArray = {"text[]", 1009, -1, 'i', false, 'x'};

// Maps one accepted spelling to its kTypes name. The comparison is exact, so `written` must be
// lower case with single blanks, and without modifiers or the "pg_catalog." prefix: "timestamp(3)
// with time zone" is looked up as "timestamp with time zone".
struct WrittenForm {
    std::string_view written;
    std::string_view canonical;
    bool serial;
};

// Names with a single spelling, such as "text", "uuid" or "bit", need no entry: an unmatched text
// goes to find_type as it stands.
constexpr WrittenForm kForms[] = {
    {"smallint", "int2", false},
    {"int2", "int2", false},
    {"smallserial", "int2", true},
    {"serial2", "int2", true},
    {"integer", "int4", false},
    {"int", "int4", false},
    {"int4", "int4", false},
    {"serial", "int4", true},
    {"serial4", "int4", true},
    {"bigint", "int8", false},
    {"int8", "int8", false},
    {"bigserial", "int8", true},
    {"serial8", "int8", true},
    {"boolean", "bool", false},
    {"bool", "bool", false},
    {"real", "float4", false},
    {"float4", "float4", false},
    {"double precision", "float8", false},
    {"float8", "float8", false},
    {"decimal", "numeric", false},
    {"numeric", "numeric", false},
    {"character varying", "varchar", false},
    {"varchar", "varchar", false},
    {"character", "bpchar", false},
    {"char", "bpchar", false},
    {"bpchar", "bpchar", false},
    {"timestamp without time zone", "timestamp", false},
    {"timestamp", "timestamp", false},
    {"timestamp with time zone", "timestamptz", false},
    {"timestamptz", "timestamptz", false},
    {"time without time zone", "time", false},
    {"time", "time", false},
    {"bit varying", "varbit", false},
    {"varbit", "varbit", false},
};

// The result points into the caller's characters and is valid only as long as they are.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Needed once a modifier list has been cut from the middle of a type: "timestamp", a joining blank
// and " with time zone" would otherwise keep two blanks and match no written form.
std::string collapse_blanks(std::string_view s) {
    std::string out;
    bool pending = false;
    for (const char c : trim(s)) {
        if (is_space(static_cast<unsigned char>(c))) {
            pending = true;
            continue;
        }
        if (pending) out.push_back(' ');
        pending = false;
        out.push_back(c);
    }
    return out;
}

// `error` may be null. The message quotes the user's own spelling, not the normalised one, and the
// constant false lets callers return the call directly.
bool fail(std::string* error, const char* message, std::string_view written) {
    if (error) *error = std::string(message) + std::string(trim(written));
    return false;
}

// Lower case, comments and white space reduced to single blanks, no blank around
// parentheses, commas and brackets. False for a quote or dollar sign, or nothing left.
bool normalize_type_text(std::string_view text, std::string& out) {
    out.clear();
    // A blank is only remembered here and written when the next character shows that it separates
    // something. "numeric ( 10 , 2 )" thus becomes "numeric(10,2)".
    bool pending = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_space(c)) {
            pending = true;
            ++i;
            continue;
        }
        if (ddl::step_over_comment(text, i, nullptr) != ddl::Step::kNone) {
            pending = true;
            continue;
        }
        // A quoted name keeps its case in PostgreSQL, so lowering it could match a type the user
        // did not name; the whole text is refused instead.
        if (c == '"' || c == '\'' || c == '$') return false;
        // Blanks are dropped before any of these characters and, in the branch below, after an
        // opening one or a comma. A blank after ')' survives, which keeps "timestamp(3) with time
        // zone" readable as words.
        if (c == '(' || c == ')' || c == ',' || c == '[' || c == ']') {
            while (!out.empty() && out.back() == ' ') out.pop_back();
        } else if (pending && !out.empty() && out.back() != '(' && out.back() != ',' &&
                   out.back() != '[') {
            out.push_back(' ');
        }
        pending = false;
        out.push_back(ddl::lower(c));
        ++i;
    }
    out = std::string(trim(out));
    return !out.empty();
}

// Accepts an optional sign followed by digits only; `value` is written only on success.
bool parse_modifier_piece(std::string_view piece, std::int32_t& value) {
    piece = trim(piece);
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    // Refuses a lone sign and an empty piece, as in "()" or "(10,,2)".
    if (piece.empty()) return false;
    std::int64_t magnitude = 0;
    for (const char c : piece) {
        if (!is_digit(static_cast<unsigned char>(c))) return false;
        magnitude = magnitude * 10 + (c - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the input is.
        // The bound is one above INT32_MAX to let "-2147483648" through; a positive 2147483648
        // also passes here and is stopped by the range check below.
        if (magnitude > 2147483648LL) return false;
    }
    const std::int64_t v = negative ? -magnitude : magnitude;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

// Takes the one parenthesised modifier list out of `text`. False when malformed.
bool parse_type_modifiers(std::string& text, std::vector<std::int32_t>& modifiers) {
    modifiers.clear();
    const std::size_t open = text.find('(');
    // No list is a valid case and leaves `modifiers` empty. A stray ')' also passes here, but then
    // stays in the name and fails the type lookup.
    if (open == std::string::npos) return true;
    const std::size_t close = text.find(')');
    if (close == std::string::npos || close < open) return false;
    // With a second list or a nested pair refused, the first '(' and the first ')' are known to
    // belong together.
    if (text.find('(', open + 1) != std::string::npos ||
        text.find(')', close + 1) != std::string::npos) {
        return false;
    }
    const std::string_view list = std::string_view(text).substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        const std::string_view piece = list.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::int32_t value = 0;
        if (!parse_modifier_piece(piece, value)) return false;
        modifiers.push_back(value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // The text after the list is kept because the list may stand in the middle of the name, and
    // the added blank stops the words on both sides from running together.
    text = collapse_blanks(text.substr(0, open) + " " + text.substr(close + 1));
    return true;
}

// The pointer refers to the static table, so it stays valid; null means the type is unsupported.
const TypeFacts* find_type(std::string_view name) {
    for (const TypeFacts& t : kTypes) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

// Sets only what depends on the type alone. The type text, modifier, dimensions and null flag are
// left to the caller.
void apply_facts(const TypeFacts& facts, ColumnDescriptor& column) {
    column.type_oid = facts.oid;
    column.attlen = facts.attlen;
    column.attalign = facts.attalign;
    column.attbyval = facts.attbyval;
    column.attstorage = facts.attstorage;
}

}  // namespace

// Strips the text layer by layer (array suffix, modifiers, schema), resolves the name and then
// checks the modifiers by the rules of that type. "NUMERIC(10, 2)" ends as type "numeric:10:2"
// with atttypmod 655366. `column` is assigned only at the end, so a failed call leaves it
// unchanged.
bool parse_user_column_type(std::string_view type_text, ColumnDescriptor& column,
                            std::string* error) {
    std::string text;
    if (!normalize_type_text(type_text, text)) {
        return fail(error, "unsupported quoted or malformed type: ", type_text);
    }
    bool array = false;
    // Only an empty trailing pair counts as an array. "int4[3]" keeps its brackets and is later
    // refused as an unknown type.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "[]") == 0) {
        text = std::string(trim(std::string_view(text).substr(0, text.size() - 2)));
        array = true;
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "[]") == 0) {
            if (error) *error = "only one-dimensional int4[] and text[] are supported";
            return false;
        }
    }
    std::vector<std::int32_t> modifiers;
    if (!parse_type_modifiers(text, modifiers)) {
        return fail(error, "invalid type modifier: ", type_text);
    }
    // Runs after the suffix and the list are gone, so that the bare name remains. Any other schema
    // stays in the text and makes the lookup fail.
    if (text.size() >= 11 && text.compare(0, 11, "pg_catalog.") == 0) text.erase(0, 11);

    std::string canonical = text;
    bool serial = false;
    for (const WrittenForm& form : kForms) {
        if (form.written == text) {
            canonical = std::string(form.canonical);
            serial = form.serial;
            // A bare "char" means one character, while a bare "bpchar" has no limit. The test
            // therefore uses the written name, since both have the same canonical one.
            if ((text == "character" || text == "char") && modifiers.empty())
                modifiers.push_back(1);
            break;
        }
    }

    // Starts from the caller's descriptor, so fields not set below keep their values.
    ColumnDescriptor filled = column;
    // A serial column is implicitly NOT NULL. Other types reset the flag, so a NOT NULL clause has
    // to be applied after this call.
    filled.attnotnull = serial;
    filled.attndims = 0;
    // PostgreSQL uses -1 for "no modifier given".
    filled.atttypmod = -1;
    if (array) {
        if (!modifiers.empty() || (canonical != "int4" && canonical != "text")) {
            return fail(error, "unsupported array type: ", type_text);
        }
        const TypeFacts& facts = canonical == "int4" ? kInt4Array : kTextArray;
        apply_facts(facts, filled);
        filled.type = std::string(facts.name);
        filled.attndims = 1;
    } else {
        const TypeFacts* facts = find_type(canonical);
        if (!facts) return fail(error, "unsupported PostgreSQL type: ", type_text);
        apply_facts(*facts, filled);
        filled.type = canonical;
        // A bare "bit" means bit(1); a bare "varbit" stays unlimited.
        if (canonical == "bit" && modifiers.empty()) modifiers.push_back(1);
        if (canonical == "varchar" || canonical == "bpchar") {
            if (!modifiers.empty()) {
                // n + 4 must still fit the 32-bit type modifier.
                if (modifiers.size() > 1 || modifiers[0] < 1 || modifiers[0] > INT32_MAX - 4) {
                    return fail(error, "invalid character type modifier: ", type_text);
                }
                filled.type = canonical + ":" + std::to_string(modifiers[0]);
                // PostgreSQL counts the 4-byte length header in this modifier: varchar(20) gives
                // type "varchar:20" and atttypmod 24.
                filled.atttypmod = modifiers[0] + 4;
            }
        } else if (canonical == "numeric") {
            if (!modifiers.empty()) {
                if (modifiers.size() > 2 || modifiers[0] < 1 || modifiers[0] > 1000) {
                    return fail(error, "invalid numeric type modifier: ", type_text);
                }
                // An omitted scale is 0, so numeric(5) is the same as numeric(5,0).
                const std::int32_t scale = modifiers.size() == 2 ? modifiers[1] : 0;
                if (scale < -1000 || scale > 1000) {
                    return fail(error, "invalid numeric scale: ", type_text);
                }
                filled.type =
                    "numeric:" + std::to_string(modifiers[0]) + ":" + std::to_string(scale);
                // Precision goes into the upper 16 bits, scale into the low 11 as two's
                // complement, and 4 is added. For (10,2) that is 655360 + 2 + 4 = 655366. The mask
                // matters for negative scales: -2 becomes 2046, so (5,-2) gives 329730, where
                // unmasked sign bits would overwrite the precision.
                filled.atttypmod =
                    static_cast<std::int32_t>(((static_cast<std::uint32_t>(modifiers[0]) << 16) |
                                               (static_cast<std::uint32_t>(scale) & 0x7FFu)) +
                                              4u);
            }
        } else if (canonical == "time" || canonical == "timestamp" || canonical == "timestamptz") {
            if (!modifiers.empty()) {
                if (modifiers.size() > 1 || modifiers[0] < 0 || modifiers[0] > 6) {
                    return fail(error, "invalid time precision: ", type_text);
                }
                // The precision is stored without an offset and, unlike a length, is not added to
                // the type text.
                filled.atttypmod = modifiers[0];
            }
        } else if (canonical == "bit" || canonical == "varbit") {
            if (!modifiers.empty()) {
                if (modifiers.size() > 1 || modifiers[0] < 1) {
                    return fail(error, "invalid bit length: ", type_text);
                }
                filled.type = canonical + ":" + std::to_string(modifiers[0]);
                // Bit lengths are stored as they are, without the 4 that character types add:
                // bit(8) gives 8.
                filled.atttypmod = modifiers[0];
            }
        } else if (!modifiers.empty()) {
            // Reached by types such as int4 or text, where a list like "(10)" has no meaning.
            return fail(error, "type does not accept a modifier: ", type_text);
        }
    }
    filled.metadata_verified = true;
    filled.descriptor_source = "user_ddl";
    column = std::move(filled);
    return true;
}

}  // namespace zediz::internal

/*
 * Turns raw heap tuple bytes into text values keyed by column name, or into small typed rows, and
 * gives an absent result as soon as one check fails. A decoder first settles pointer and length,
 * then the header, and only then lets the attribute walker read the leading columns into a map.
 * The typed getters parse those texts afterwards, so number and flag errors surface there and not
 * in the walk. The column lists are the only state kept between calls, built on first use and
 * constant from then on.
 */
#include "catalog/catalog_tuple_decode.h"

#include <cstring>
#include <vector>

#include "catalog/catalog_row_layout.h"
#include "pgformat/tuple_walk.h"
#include "pgformat/tuple_walk_exact.h"

namespace zediz::internal {

namespace {

constexpr std::uint64_t kHeaderBytes = 23;
constexpr std::uint16_t kHasNull = 0x0001;
constexpr std::uint16_t kHasOidOld = 0x0008;
// The upper bits of t_infomask2 carry flags, so an unmasked comparison would reject a valid tuple
// that has one of them set.
constexpr std::uint16_t kNattsMask = 0x07FF;

// Copies the bytes because the pointer need not be two-byte aligned; a cast and dereference would
// need that alignment.
std::uint16_t load_u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// The first `count` columns of a layout, built once and read-only afterwards.
struct WalkedColumns {
    // Parallel to labels: index i in both describes the same column, in storage order, since the
    // walker takes them as a pair.
    std::vector<std::string> names;
    std::vector<std::string> labels;
};

// Count must not exceed the length of either layout list, as the iterator arithmetic is not
// checked.
WalkedColumns leading(const CatalogRowLayout& layout, std::size_t count) {
    WalkedColumns out;
    out.names.assign(layout.column_names.begin(), layout.column_names.begin() + count);
    out.labels.assign(layout.type_labels.begin(), layout.type_labels.begin() + count);
    return out;
}

const WalkedColumns& attribute_columns() {
    // A function-local static is initialized once even when several threads arrive together, so
    // callers need no lock.
    static const WalkedColumns columns = leading(pg_attribute_layout(), 22);
    return columns;
}

const WalkedColumns& class_columns() {
    static const WalkedColumns columns = leading(pg_class_layout(), 30);
    return columns;
}

const WalkedColumns& database_columns() {
    // Stops at dattablespace, the eleventh column, although the header test demands thirteen
    // present; the columns after it are checked for presence but never decoded.
    static const WalkedColumns columns{
        {"oid", "datname", "datdba", "encoding", "datlocprovider", "datistemplate", "datallowconn",
         "datconnlimit", "datfrozenxid", "datminmxid", "dattablespace"},
        {"oid", "name", "oid", "int4", "char", "bool", "bool", "int4", "xid", "xid", "oid"}};
    return columns;
}

const WalkedColumns& namespace_columns() {
    static const WalkedColumns columns{{"oid", "nspname", "nspowner"}, {"oid", "name", "oid"}};
    return columns;
}

// The exact header test; the caller has checked the 23 header bytes are there.
bool exact_header(const std::uint8_t* tuple, std::uint64_t length, std::int32_t major_version,
                  std::int32_t natts, std::int32_t required) {
    if (major_version != 16) return false;
    if ((load_u16(tuple + 18) & kNattsMask) != natts) return false;
    const std::uint16_t infomask = load_u16(tuple + 20);
    if (infomask & kHasOidOld) return false;
    const std::uint64_t bitmap =
        (infomask & kHasNull) ? (static_cast<std::uint64_t>(natts) + 7) / 8 : 0;
    // Rounds up to a multiple of 8. With 26 columns and nulls the bitmap takes 4 bytes: 23 + 4 + 7
    // = 34, giving 32. Without nulls 23 + 7 = 30 gives 24.
    const std::uint64_t expected_hoff = (kHeaderBytes + bitmap + 7) / 8 * 8;
    if (tuple[22] != expected_hoff || tuple[22] > length) return false;
    // Runs after the t_hoff test, which has already shown that the bitmap lies inside the tuple.
    const std::string present = null_bitmap_text(tuple, length, natts);
    if (present.size() != static_cast<std::size_t>(natts)) return false;
    // Positions count from 0, so with 22 required columns a first null at 21 is rejected and one
    // at 22 is accepted.
    const std::size_t first_null = present.find('0');
    return first_null == std::string::npos || first_null >= static_cast<std::size_t>(required);
}

// Moves the walked names and texts into the map. One absent value discards the whole tuple, so a
// map that is returned holds no NULL, though a text may be empty.
std::optional<DecodedCatalogTuple> walk_into_map(const std::uint8_t* tuple, std::uint64_t length,
                                                 const WalkedColumns& columns) {
    auto walked = walk_tuple_attributes_exact(tuple, length, columns.names, columns.labels);
    if (!walked) return std::nullopt;
    DecodedCatalogTuple out;
    out.values.reserve(walked->size());
    for (DecodedColumn& column : *walked) {
        if (!column.value) return std::nullopt;
        out.values.emplace(std::move(column.column_name), std::move(*column.value));
    }
    return out;
}

// Checks the limit after every digit, so v is at most the limit before the next multiplication and
// cannot wrap 64 bits with the 32-bit limits used here. For limit 4294967295, "4294967296" stands
// at 429496729 after nine digits and fails on the tenth. Leading zeros pass.
bool parse_digits(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > limit) return false;
    }
    value = v;
    return true;
}

}  // namespace

// The pointer refers to text owned by the map and is valid only while that entry lives.
const std::string* DecodedCatalogTuple::find(std::string_view column) const {
    const auto it = values.find(column);
    return it == values.end() ? nullptr : &it->second;
}

bool DecodedCatalogTuple::get_bool(std::string_view column, bool& out) const {
    const std::string* text = find(column);
    if (text == nullptr) return false;
    if (*text == "true") {
        out = true;
        return true;
    }
    if (*text == "false") {
        out = false;
        return true;
    }
    return false;
}

bool DecodedCatalogTuple::get_char(std::string_view column, char& out, bool allow_empty) const {
    const std::string* text = find(column);
    if (text == nullptr) return false;
    // Counts bytes, so a character encoded in several bytes fails.
    if (text->size() == 1) {
        out = (*text)[0];
        return true;
    }
    if (text->empty() && allow_empty) {
        out = '\0';
        return true;
    }
    return false;
}

bool DecodedCatalogTuple::get_int32(std::string_view column, std::int32_t& out) const {
    const std::string* text = find(column);
    if (text == nullptr) return false;
    std::string_view digits = *text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    std::uint64_t magnitude = 0;
    // The negative range reaches one further: "-2147483648" parses, "2147483648" does not. A lone
    // "-" leaves no digits and fails.
    if (!parse_digits(digits, negative ? 2147483648ULL : 2147483647ULL, magnitude)) return false;
    // Negates in 64 bits because 2147483648 does not fit in an int32 before the sign is applied.
    out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<std::int32_t>(magnitude);
    return true;
}

bool DecodedCatalogTuple::get_uint32(std::string_view column, std::uint32_t& out) const {
    const std::string* text = find(column);
    if (text == nullptr) return false;
    std::uint64_t value = 0;
    if (!parse_digits(*text, 4294967295ULL, value)) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

std::optional<DecodedCatalogTuple> decode_pg_attribute_tuple(const std::uint8_t* tuple,
                                                             std::uint64_t length,
                                                             std::int32_t major_version) {
    // Must come first: the header test reads offsets 18 to 22 without checking the length itself.
    if (tuple == nullptr || length < kHeaderBytes) return std::nullopt;
    if (!exact_header(tuple, length, major_version, 26, 22)) return std::nullopt;
    std::optional<DecodedCatalogTuple> out = walk_into_map(tuple, length, attribute_columns());
    if (!out) return std::nullopt;
    // atthasmissing says whether attmissingval (the 26th column) is stored: bit 25 of the
    // bitmap, which the header test found within t_hoff when HEAP_HASNULL is set.
    const bool missing_present =
        !(load_u16(tuple + 20) & kHasNull) || ((tuple[kHeaderBytes + 3] >> 1) & 1) != 0;
    bool has_missing = false;
    // A mismatch in either direction rejects the tuple: "true" with the value absent, or "false"
    // with it stored.
    if (!out->get_bool("atthasmissing", has_missing) || has_missing != missing_present) {
        return std::nullopt;
    }
    return out;
}

std::optional<DecodedCatalogTuple> decode_pg_class_tuple(const std::uint8_t* tuple,
                                                         std::uint64_t length,
                                                         std::int32_t major_version) {
    if (tuple == nullptr || length < kHeaderBytes) return std::nullopt;
    // The last three of the 33 columns may be null and are not decoded.
    if (!exact_header(tuple, length, major_version, 33, 30)) return std::nullopt;
    return walk_into_map(tuple, length, class_columns());
}

std::optional<DecodedDatabaseRow> decode_pg_database_tuple(const std::uint8_t* tuple,
                                                           std::uint64_t length,
                                                           std::int32_t major_version) {
    if (tuple == nullptr || length < kHeaderBytes) return std::nullopt;
    if (!exact_header(tuple, length, major_version, 17, 13)) return std::nullopt;
    const std::optional<DecodedCatalogTuple> walked =
        walk_into_map(tuple, length, database_columns());
    if (!walked) return std::nullopt;
    DecodedDatabaseRow row;
    if (!walked->get_uint32("oid", row.oid) || !walked->get_int32("encoding", row.encoding) ||
        !walked->get_uint32("dattablespace", row.dattablespace)) {
        return std::nullopt;
    }
    // Zero is PostgreSQL's invalid oid, so such a row could not name a real database or
    // tablespace.
    if (row.oid == 0 || row.encoding < 0 || row.dattablespace == 0) return std::nullopt;
    row.datname = *walked->find("datname");
    return row;
}

std::optional<DecodedNamespaceRow> decode_pg_namespace_tuple(const std::uint8_t* tuple,
                                                             std::uint64_t length) {
    if (tuple == nullptr || length < kHeaderBytes) return std::nullopt;
    if ((load_u16(tuple + 18) & kNattsMask) != 4) return std::nullopt;
    if (load_u16(tuple + 20) & kHasOidOld) return std::nullopt;
    // Four columns need one bitmap byte, and 23 + 1 is already 24, so the offset is the same with
    // or without nulls.
    if (tuple[22] != 24 || tuple[22] > length) return std::nullopt;
    // Only the fourth column may be null. A bitmap text shorter than three characters also
    // compares unequal and is rejected.
    if (null_bitmap_text(tuple, length, 4).compare(0, 3, "111") != 0) return std::nullopt;
    const std::optional<DecodedCatalogTuple> walked =
        walk_into_map(tuple, length, namespace_columns());
    if (!walked) return std::nullopt;
    DecodedNamespaceRow row;
    if (!walked->get_uint32("oid", row.oid) || row.oid == 0) return std::nullopt;
    row.nspname = *walked->find("nspname");
    return row;
}

// Compares explicit ASCII ranges, so the locale has no influence and bytes of multi-byte
// characters fail. "_a" and "9" pass, while "___" fails for lack of a letter or digit.
bool is_plain_identifier(std::string_view text) {
    if (text.empty()) return false;
    bool letter_or_digit = false;
    for (char c : text) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_') return false;
        letter_or_digit = letter_or_digit || alnum;
    }
    return letter_or_digit;
}

}  // namespace zediz::internal

/*
 * Checks one manifest text in a single strict pass, without building a document tree.
 * `parse_export_manifest` rewinds the cursor `position` that the helpers share, and they move it
 * past what they accept; where a member is required, a false from any helper ends the parse. Table
 * entries gather file names with size and digest in a map and table ids in a list. The optional
 * batch object is checked against that list, and at the end the map is checked against
 * `expected_files`. Nothing is rewound after a failure, so output values may then be half filled.
 */
#include "export/export_manifest_reader.h"

#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "export/export_name_checks.h"

namespace zediz::internal {
namespace {

// OIDs are unsigned 32-bit numbers, so 4294967295 is the largest one accepted.
constexpr std::uint64_t kMaxOid = std::numeric_limits<std::uint32_t>::max();
// Counts, sizes and the task id are read as unsigned but held to the signed 64-bit range, so
// converting them to `std::int64_t` cannot change their value.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Counted in bytes after escapes are decoded, not in characters.
constexpr std::size_t kMaxListString = 512;
constexpr std::size_t kMaxSkipReasons = 16;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_json_whitespace(ExportManifestReader& r) {
    while (r.position < r.text.size() && is_space(r.text[r.position])) ++r.position;
}

// Whitespace is skipped even when the answer is false, so a failed peek or consume can still move
// the cursor, though never past a character that matters to the grammar.
bool peek_json_char(ExportManifestReader& r, char c) {
    skip_json_whitespace(r);
    return r.position < r.text.size() && r.text[r.position] == c;
}

bool consume_json_char(ExportManifestReader& r, char c) {
    if (!peek_json_char(r, c)) return false;
    ++r.position;
    return true;
}

bool read_json_hex4(ExportManifestReader& r, std::uint16_t& value) {
    if (r.text.size() - r.position < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = r.text[r.position + i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 0x0E and then
        // 0xE9.
        value = static_cast<std::uint16_t>((value << 4) | digit);
    }
    r.position += 4;
    return true;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; `read_json_string` pairs or refuses
// surrogates first. For example 0x1F600 takes the last branch and becomes F0 9F 98 80.
void append_utf8_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes a quoted string into `out`. Only the closing quote gives true; running out of text, a
// raw control character or an unknown escape gives false with `out` partly filled.
bool read_json_string(ExportManifestReader& r, std::string& out) {
    out.clear();
    if (!consume_json_char(r, '"')) return false;
    const std::string& t = r.text;
    while (r.position < t.size()) {
        const char c = t[r.position++];
        if (c == '"') return true;
        // The cast matters: where `char` is signed, bytes from 0x80 up would be negative, and
        // every non-ASCII name would be refused as a control character.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (r.position >= t.size()) return false;
        const char e = t[r.position++];
        switch (e) {
            case '"':
                out += '"';
                break;
            case '/':
                out += '/';
                break;
            case '\\':
                out += '\\';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint16_t unit = 0;
                if (!read_json_hex4(r, unit)) return false;
                std::uint32_t cp = unit;
                // A low surrogate is only valid right after a high one, which the branch below
                // consumes together with it, so one met here stands alone.
                if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (t.size() - r.position < 2 || t[r.position] != '\\' ||
                        t[r.position + 1] != 'u') {
                        return false;
                    }
                    r.position += 2;
                    std::uint16_t low = 0;
                    if (!read_json_hex4(r, low) || low < 0xDC00 || low > 0xDFFF) return false;
                    // Joins the pair, ten bits from each half. For D83D and DE00: 0x3D shifted by
                    // ten is 0xF400, plus 0x200, plus 0x10000, gives 0x1F600.
                    cp = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                         (low - 0xDC00);
                }
                append_utf8_code_point(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// Reads a plain decimal number no larger than `bound`, which must be at least 9 or the subtraction
// below could wrap. A sign leaves no digits and fails here; a fraction or exponent stops the loop
// and fails at the caller's next expected character.
bool read_json_unsigned(ExportManifestReader& r, std::uint64_t bound, std::uint64_t& value) {
    skip_json_whitespace(r);
    const std::string& t = r.text;
    const std::size_t start = r.position;
    value = 0;
    while (r.position < t.size() && t[r.position] >= '0' && t[r.position] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(t[r.position] - '0');
        // Tests value * 10 + digit > bound without overflowing. With the bound 4294967295 and
        // 429496729 read so far, a next digit 5 gives the limit 429496729 and passes, while 6
        // gives 429496728 and is refused.
        if (value > (bound - digit) / 10) return false;
        value = value * 10 + digit;
        ++r.position;
    }
    const std::size_t length = r.position - start;
    if (length == 0) return false;
    // One spelling for each number: "0" passes, "07" does not.
    if (length > 1 && t[start] == '0') return false;
    return true;
}

bool expect_json_key(ExportManifestReader& r, std::string_view key) {
    std::string read;
    return read_json_string(r, read) && read == key && consume_json_char(r, ':');
}

// Reads an array of distinct, non-empty strings and keeps their order, which `read_batch` relies
// on when it compares the ids with the table list. An empty array is accepted; a trailing comma is
// not, because a string must follow it.
bool read_json_string_list(ExportManifestReader& r, std::size_t max_count,
                           std::vector<std::string>& out) {
    out.clear();
    if (!consume_json_char(r, '[')) return false;
    if (consume_json_char(r, ']')) return true;
    std::set<std::string> seen;
    for (;;) {
        std::string item;
        if (!read_json_string(r, item)) return false;
        if (item.empty() || item.size() > kMaxListString || !seen.insert(item).second) {
            return false;
        }
        out.push_back(std::move(item));
        // Tested after the insertion, so exactly `max_count` items pass and one more fails.
        if (out.size() > max_count) return false;
        if (consume_json_char(r, ']')) return true;
        if (!consume_json_char(r, ',')) return false;
    }
}

bool key_string(ExportManifestReader& r, std::string_view key, std::string& out) {
    return expect_json_key(r, key) && read_json_string(r, out);
}

bool key_unsigned(ExportManifestReader& r, std::string_view key, std::uint64_t bound,
                  std::uint64_t& out) {
    return expect_json_key(r, key) && read_json_unsigned(r, bound, out);
}

bool key_comma(ExportManifestReader& r) { return consume_json_char(r, ','); }

// Upper-case digits are refused because digests are later compared as plain text.
bool is_lower_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

struct ManifestFile {
    std::uint64_t size = 0;
    std::string sha256;
};

// Ties a file name to the table entry that lists it. A name that parses as a task export name must
// carry the entry's own task and three OIDs; any other name, including a prefixed one that does
// not parse, is left to `classify_export_file_name`.
bool check_file_name(const std::string& file, std::uint64_t task_id, std::uint64_t database_oid,
                     std::uint64_t namespace_oid, std::uint64_t relation_oid) {
    if (file.empty() || file.find('\0') != std::string::npos ||
        file.find('/') != std::string::npos || file.find('\\') != std::string::npos) {
        return false;
    }
    std::int64_t named_task = 0;
    std::uint32_t db = 0;
    std::uint32_t nsp = 0;
    std::uint32_t rel = 0;
    if (file.rfind("ZeDIZ_task_", 0) == 0 &&
        parse_task_export_file_name(file, &named_task, &db, &nsp, &rel)) {
        // A negative task number would turn into a value above the signed range here, which
        // `task_id` cannot reach, so it never matches.
        return static_cast<std::uint64_t>(named_task) == task_id && db == database_oid &&
               nsp == namespace_oid && rel == relation_oid;
    }
    return classify_export_file_name(file);
}

bool read_table_entry(ExportManifestReader& r, std::uint64_t task_id,
                      std::map<std::string, ManifestFile>& files,
                      std::vector<std::string>& table_ids) {
    std::string table_id;
    std::string text;
    std::uint64_t database_oid = 0;
    std::uint64_t namespace_oid = 0;
    std::uint64_t relation_oid = 0;
    std::uint64_t skipped_rows = 0;
    std::uint64_t size = 0;
    std::vector<std::string> reasons;
    std::string file;
    std::string sha256;
    if (!consume_json_char(r, '{') || !key_string(r, "table_id", table_id) || !key_comma(r) ||
        !key_unsigned(r, "database_oid", kMaxOid, database_oid) || !key_comma(r) ||
        !key_unsigned(r, "namespace_oid", kMaxOid, namespace_oid) || !key_comma(r) ||
        !key_unsigned(r, "relation_oid", kMaxOid, relation_oid) || !key_comma(r)) {
        return false;
    }
    // These members must be present, in this order and as strings, but their values are not
    // examined; `text` is simply overwritten each time.
    for (const char* key : {"schema_name", "relation_name", "result_group", "recovery_state",
                            "recovery_reason", "visibility_kind"}) {
        if (!key_string(r, key, text) || !key_comma(r)) return false;
    }
    if (!key_unsigned(r, "skipped_rows", kMaxSigned, skipped_rows) || !key_comma(r) ||
        !expect_json_key(r, "skip_reasons") ||
        !read_json_string_list(r, kMaxSkipReasons, reasons) || !key_comma(r) ||
        !key_string(r, "file", file) || !key_comma(r) ||
        !key_unsigned(r, "size", kMaxSigned, size) || !key_comma(r) ||
        !key_string(r, "sha256", sha256) || !consume_json_char(r, '}')) {
        return false;
    }
    // Skipped rows and reasons must come together: 0 rows with no reasons or 3 rows with one
    // reason pass, while 0 rows with a reason or 3 rows with none fail.
    if ((skipped_rows == 0) != reasons.empty()) return false;
    if (!is_lower_hex_digest(sha256)) return false;
    if (!check_file_name(file, task_id, database_oid, namespace_oid, relation_oid)) return false;
    // A file may be listed once only. This also makes the map's size equal to the number of
    // entries, which the final count comparison uses.
    if (!files.emplace(file, ManifestFile{size, sha256}).second) return false;
    table_ids.push_back(std::move(table_id));
    return true;
}

// Checks the batch summary against the tables already read, so it must run after the whole
// `tables` array.
bool read_batch(ExportManifestReader& r, const std::vector<std::string>& table_ids) {
    std::uint64_t requested = 0;
    std::uint64_t succeeded = 0;
    std::uint64_t skipped_count = 0;
    std::vector<std::string> succeeded_ids;
    if (!consume_json_char(r, '{') || !key_unsigned(r, "requested", kMaxSigned, requested) ||
        !key_comma(r) || !key_unsigned(r, "succeeded", kMaxSigned, succeeded) || !key_comma(r) ||
        !expect_json_key(r, "succeeded_table_ids") ||
        !read_json_string_list(r, std::numeric_limits<std::size_t>::max(), succeeded_ids) ||
        !key_comma(r) || !key_unsigned(r, "skipped_count", kMaxSigned, skipped_count) ||
        !key_comma(r) || !expect_json_key(r, "skipped") || !consume_json_char(r, '[')) {
        return false;
    }
    // The list reader already refused empty and repeated ids.
    std::set<std::string> ids(succeeded_ids.begin(), succeeded_ids.end());
    // Counted while reading and compared with the stated `skipped_count` below.
    std::uint64_t skipped_seen = 0;
    if (!consume_json_char(r, ']')) {
        for (;;) {
            std::string table_id;
            std::string text;
            std::string reason;
            std::uint64_t oid = 0;
            if (!consume_json_char(r, '{') || !key_string(r, "table_id", table_id) ||
                !key_comma(r) || !key_unsigned(r, "database_oid", kMaxOid, oid) || !key_comma(r) ||
                !key_unsigned(r, "relation_oid", kMaxOid, oid) || !key_comma(r) ||
                !key_string(r, "availability_state", text) || !key_comma(r) ||
                !key_string(r, "reason", reason) || !consume_json_char(r, '}')) {
                return false;
            }
            // `ids` starts with the succeeded tables, so this refuses a table skipped twice as
            // well as one both succeeded and skipped.
            if (table_id.empty() || reason.empty() || !ids.insert(table_id).second) return false;
            ++skipped_seen;
            if (consume_json_char(r, ']')) break;
            if (!consume_json_char(r, ',')) return false;
        }
    }
    if (!consume_json_char(r, '}')) return false;
    // The ids must match the `tables` array in order too, not only as a set.
    if (succeeded_ids.size() != succeeded || succeeded_ids != table_ids) return false;
    if (skipped_seen != skipped_count) return false;
    // The first test keeps the sum within the signed range before it is formed. Seven succeeded
    // and two skipped tables need `requested` to be 9.
    return succeeded <= kMaxSigned - skipped_count && succeeded + skipped_count == requested;
}

}  // namespace

bool parse_export_manifest(ExportManifestReader& r) {
    r.position = 0;
    std::string text;
    std::uint64_t number = 0;
    std::uint64_t task_id = 0;
    if (!consume_json_char(r, '{') || !key_string(r, "software", text) || text != "ZeDIZ" ||
        !key_comma(r) || !key_unsigned(r, "manifest_version", kMaxSigned, number) || number != 1 ||
        !key_comma(r) || !key_unsigned(r, "task_id", kMaxSigned, task_id) || task_id == 0 ||
        !key_comma(r) || !key_string(r, "generation", text) || text != r.expected_generation ||
        !key_comma(r) || !expect_json_key(r, "tables") || !consume_json_char(r, '[')) {
        return false;
    }
    std::map<std::string, ManifestFile> files;
    std::vector<std::string> table_ids;
    if (!consume_json_char(r, ']')) {
        for (;;) {
            if (!read_table_entry(r, task_id, files, table_ids)) return false;
            if (consume_json_char(r, ']')) break;
            if (!consume_json_char(r, ',')) return false;
        }
    }
    // The batch member is optional: the publisher adds it only when it was given an outcome. After
    // the comma nothing else is accepted.
    if (consume_json_char(r, ',')) {
        if (!expect_json_key(r, "batch") || !read_batch(r, table_ids)) return false;
    }
    if (!consume_json_char(r, '}')) return false;
    skip_json_whitespace(r);
    if (r.position != r.text.size()) return false;

    // Equal counts plus a match for each expected file leave no room for an extra one, provided
    // the names in `expected_files` are distinct.
    if (files.size() != r.expected_files.size()) return false;
    for (const ExpectedExportFile& expected : r.expected_files) {
        const auto found = files.find(expected.name);
        if (found == files.end() || found->second.size != expected.size ||
            found->second.sha256 != expected.sha256) {
            return false;
        }
    }
    return true;
}

}  // namespace zediz::internal

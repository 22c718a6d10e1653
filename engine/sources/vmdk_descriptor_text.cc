/*
 * Parses the text of a VMDK descriptor and decides whether the disk it describes is supported.
 * Both entry points walk the text with for_each_line() and sort lines by key:
 * parse_descriptor_text() collects extents and disk-wide keys and reports the first failure as a
 * token, while descriptor_names_parent() looks at the parent keys alone. Extent lines go through
 * match_vmdk_extent_line(), which returns views into the line, and their numbers through
 * parse_decimal_saturating(). The parent rule is shared, so both entry points judge it alike.
 */
#include "sources/vmdk_descriptor_text.h"

#include "sources/sector_stream.h"

namespace zediz::internal {
namespace {

// Compares characters directly, so neither the locale nor bytes above 127 affect the result.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// `at` must not exceed the text size, or the unsigned subtraction wraps; `lower_word` must already
// be lower case, as only the text is folded.
bool starts_with_icase(std::string_view text, size_t at, std::string_view lower_word) {
    if (text.size() - at < lower_word.size()) return false;
    for (size_t i = 0; i < lower_word.size(); ++i) {
        if (ascii_lower(text[at + i]) != lower_word[i]) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// The text after the first '=' with white space trimmed; empty when there is no '='.
std::string_view value_after_equals(std::string_view line) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {};
    return trim(line.substr(eq + 1));
}

// Calls `visit(line, lowered)` for each non-empty, non-comment line, trimmed.
template <typename Visit>
bool for_each_line(std::string_view bytes, Visit visit) {
    size_t pos = 0;
    // The <= lets empty text and text ending in a line feed pass through once more with an empty
    // line, which is skipped; the missing line feed then ends the loop. Trimming also removes the
    // carriage return of CRLF files.
    while (pos <= bytes.size()) {
        size_t lf = bytes.find('\n', pos);
        size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        std::string_view line = trim(bytes.substr(pos, end - pos));
        if (!line.empty() && line[0] != '#') {
            if (!visit(line)) return false;
        }
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return true;
}

enum class LineKey { create_type, parent_id, parent_hint, extent, other };

// Looks at prefixes only. RDONLY and NOACCESS lines count as extents although the matcher accepts
// just RW: the whole descriptor is then refused, whereas skipping such a line would shift the
// start of every extent after it.
LineKey classify_line(std::string_view line) {
    if (starts_with_icase(line, 0, "createtype")) return LineKey::create_type;
    if (starts_with_icase(line, 0, "parentcid")) return LineKey::parent_id;
    if (starts_with_icase(line, 0, "parentfilenamehint")) return LineKey::parent_hint;
    if (starts_with_icase(line, 0, "rw") || starts_with_icase(line, 0, "rdonly") ||
        starts_with_icase(line, 0, "noaccess")) {
        return LineKey::extent;
    }
    return LineKey::other;
}

// A missing or empty id and "ffffffff" both mean no parent; the comparison expects lower case. A
// hint line counts whatever its value or the id.
bool parent_named(const std::string& parent_id, bool parent_hint) {
    return parent_hint || (!parent_id.empty() && parent_id != "ffffffff");
}

}  // namespace

// Consumes the line from left to right with `i` as the cursor. For RW 2048 FLAT "a.vmdk" 128 it
// yields count 2048, type FLAT, name a.vmdk and offset 128. The results are views, so the line's
// text must outlive the match, and a mismatch leaves the match empty.
bool match_vmdk_extent_line(std::string_view line, ExtentLineMatch& match) {
    match = ExtentLineMatch{};
    const size_t n = line.size();
    size_t i = 0;
    auto skip_spaces = [&]() {
        size_t start = i;
        while (i < n && is_space(line[i])) ++i;
        return i - start;
    };
    auto take_digits = [&]() {
        size_t start = i;
        while (i < n && is_digit(line[i])) ++i;
        return line.substr(start, i - start);
    };

    if (!starts_with_icase(line, 0, "rw")) return false;
    i = 2;
    if (skip_spaces() == 0) return false;
    std::string_view count = take_digits();
    if (count.empty()) return false;
    if (skip_spaces() == 0) return false;
    size_t type_length = 0;
    if (starts_with_icase(line, i, "sparse")) {
        type_length = 6;
    } else if (starts_with_icase(line, i, "flat") || starts_with_icase(line, i, "zero")) {
        type_length = 4;
    } else {
        return false;
    }
    std::string_view type = line.substr(i, type_length);
    i += type_length;

    std::optional<std::string_view> file_name;
    std::optional<std::string_view> offset;
    if (i < n) {
        // Only white space can follow the type, or white space and a quoted name.
        if (skip_spaces() == 0) return false;
        if (i < n && line[i] == '"') {
            size_t close = line.find('"', i + 1);
            // Refuses a name without a closing quote as well as an empty one.
            if (close == std::string_view::npos || close == i + 1) return false;
            file_name = line.substr(i + 1, close - i - 1);
            i = close + 1;
            if (i < n) {
                if (skip_spaces() == 0) return false;
                if (i < n && is_digit(line[i])) {
                    offset = take_digits();
                    skip_spaces();
                }
            }
        }
        // Anything left over, such as a word after the offset, rejects the line instead of being
        // ignored.
        if (i != n) return false;
    }
    match.sector_count = count;
    match.type = type;
    match.file_name = file_name;
    match.offset = offset;
    return true;
}

uint64_t parse_decimal_saturating(std::string_view digits) {
    uint64_t value = 0;
    for (char c : digits) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a
        // further 5 gives exactly UINT64_MAX, while a 6 exceeds the bound and saturates. Callers
        // pass digits only; empty input gives 0.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

bool parse_descriptor_text(std::string_view bytes, DescriptorText& text, std::string* error) {
    text = DescriptorText{};
    std::string failure;
    // Keys may repeat: the last createType and parentCID win, while a parent hint, once seen,
    // stays set. Extents keep the order of their lines, which decides their place on the disk.
    bool lines_ok = for_each_line(bytes, [&](std::string_view line) {
        switch (classify_line(line)) {
            case LineKey::create_type: {
                std::string_view value = value_after_equals(line);
                // The size test keeps a lone quote character from being taken as both the opening
                // and the closing one.
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                    value = value.substr(1, value.size() - 2);
                }
                text.create_type = std::string(value);
                return true;
            }
            case LineKey::parent_id:
                text.parent_id = lower_copy(value_after_equals(line));
                return true;
            case LineKey::parent_hint:
                text.parent_hint = true;
                return true;
            case LineKey::other:
                return true;
            case LineKey::extent:
                break;
        }
        ExtentLineMatch match;
        if (!match_vmdk_extent_line(line, match)) {
            failure = "vmdk_descriptor_extent_unsupported";
            return false;
        }
        DescriptorExtentLine extent;
        extent.sector_count = parse_decimal_saturating(match.sector_count);
        // Clearing bit 0x20 turns ASCII letters to upper case, f (0x66) into F (0x46); the matcher
        // lets nothing but letters through here.
        for (char c : match.type) extent.type.push_back(static_cast<char>(c & ~0x20));
        if (match.file_name) extent.file_name = std::string(*match.file_name);
        if (match.offset) extent.offset = parse_decimal_saturating(*match.offset);
        const bool has_file = !extent.file_name.empty();
        // A count too long for 64 bits was saturated and is refused by this limit too.
        if (extent.sector_count == 0 || extent.sector_count > kMaxSourceSectors) {
            failure = "vmdk_descriptor_extent_invalid";
        } else if (extent.type != "ZERO" && !has_file) {
            failure = "vmdk_descriptor_extent_file_required";
        } else if (extent.type == "SPARSE" && extent.offset != 0) {
            failure = "vmdk_sparse_extent_offset_unsupported";
        } else if (extent.type == "ZERO" && (has_file || extent.offset != 0)) {
            failure = "vmdk_zero_extent_invalid";
        } else {
            text.extents.push_back(std::move(extent));
            return true;
        }
        return false;
    });
    // Disk-wide rules wait until all lines are read, because the parent and type keys may stand
    // before or after the extents.
    if (lines_ok) {
        std::string create_type = lower_copy(text.create_type);
        if (text.extents.empty()) {
            failure = "vmdk_descriptor_has_no_extents";
        } else if (parent_named(text.parent_id, text.parent_hint)) {
            failure = "vmdk_parent_or_snapshot_unsupported";
        } else if (create_type.find("streamoptimized") != std::string::npos ||
                   create_type.find("sesparse") != std::string::npos) {
            failure = "vmdk_streamoptimized_or_snapshot_unsupported";
        }
    }
    if (!failure.empty()) {
        set_error_token(error, failure);
        // Resets the output so that a caller never sees the extents gathered before the failure.
        text = DescriptorText{};
        return false;
    }
    return true;
}

// Does not check extent lines, and its visitor never stops early, so the last parentCID decides.
// Empty text names no parent.
bool descriptor_names_parent(std::string_view bytes) {
    std::string parent_id;
    bool parent_hint = false;
    for_each_line(bytes, [&](std::string_view line) {
        LineKey key = classify_line(line);
        if (key == LineKey::parent_id) parent_id = lower_copy(value_after_equals(line));
        if (key == LineKey::parent_hint) parent_hint = true;
        return true;
    });
    return parent_named(parent_id, parent_hint);
}

}  // namespace zediz::internal

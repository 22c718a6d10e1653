#pragma once
// The text layer of VMDK descriptors: line splitting, the keys the scanner reads
// (createType, parentCID, parentFileNameHint) and the extent-line grammar.
//
// Extent lines are matched by hand instead of by a regular-expression engine: descriptor
// lines come from outside files and may be up to 1 MiB long, and a backtracking regex
// executor that recurses per character can exhaust the stack on such a line. The matcher
// accepts exactly the language of the ECMAScript pattern, matched case-insensitively
// against the whole line:
//   ^RW[[:space:]]+([0-9]+)[[:space:]]+(SPARSE|FLAT|ZERO)
//      (?:[[:space:]]+"([^"]+)"(?:[[:space:]]+([0-9]+))?)?[[:space:]]*$
// where [[:space:]] is space, tab, LF, VT, FF or CR and [^"] is any byte but '"'.
// It runs in time linear in the line and uses no recursion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zediz::internal {

// One extent line as parsed: sector count, type in upper case ("SPARSE", "FLAT", "ZERO"),
// the quoted file name as written (empty when absent) and the offset in sectors (0 when
// absent).
struct DescriptorExtentLine {
    uint64_t sector_count = 0;
    std::string type;
    std::string file_name;
    uint64_t offset = 0;
};

// The captures of a matched extent line, as views into the line.
struct ExtentLineMatch {
    std::string_view sector_count;  // one or more digits
    std::string_view type;          // as written, any case
    std::optional<std::string_view> file_name;
    std::optional<std::string_view> offset;  // only with a file name
};

// True when `line` as a whole is an RW extent line of the grammar above.
bool match_vmdk_extent_line(std::string_view line, ExtentLineMatch& match);

// Decimal digits to uint64; a value past the 64-bit range saturates to UINT64_MAX, which
// every caller's range test then refuses.
uint64_t parse_decimal_saturating(std::string_view digits);

// What the descriptor's lines say, before any extent file is touched.
struct DescriptorText {
    std::string create_type;   // in its own letter case, quotes removed
    std::string parent_id;     // lower case
    bool parent_hint = false;  // a parentFileNameHint line was seen
    std::vector<DescriptorExtentLine> extents;
};

// Reads the keys and the extent lines of a descriptor text and applies every line and
// whole-text test (extent syntax and values, no extents, parent, stream-optimised). False
// with the first failing test's token in `error`.
bool parse_descriptor_text(std::string_view bytes, DescriptorText& text, std::string* error);

// Reads only the keys (extent lines are ignored) and tells whether they name a parent disk:
// a parentFileNameHint line, or a parentCID that is neither empty nor "ffffffff". Used on the
// descriptor embedded in a hosted sparse file.
bool descriptor_names_parent(std::string_view bytes);

}  // namespace zediz::internal

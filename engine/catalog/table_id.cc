/*
 * Builds and parses the text key of a catalogued table around one shared prefix and separator, so
 * both directions agree on the layout; the digit rules are left to parse_oid_decimal.
 */
#include "catalog/table_id.h"

#include "pgformat/relation_file_name.h"

namespace zediz::internal {

namespace {
constexpr std::string_view kPrefix = "db_";
constexpr std::string_view kSeparator = "__rel_";
}  // namespace

std::string format_table_id(std::uint32_t database_oid, std::uint32_t rel_oid) {
    std::string out(kPrefix);
    out += std::to_string(database_oid);
    out += kSeparator;
    out += std::to_string(rel_oid);
    return out;
}

bool parse_table_id(std::string_view text, std::uint32_t& database_oid, std::uint32_t& rel_oid) {
    if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return false;
    if (text.size() < 9) return false;
    // For "db_5__rel_16384" the separator is found at 4 and the relation digits start at 10.
    const std::size_t separator = text.find(kSeparator, kPrefix.size());
    if (separator == std::string_view::npos) return false;
    const std::size_t rest = separator + kSeparator.size();
    if (text.find(kSeparator, rest) != std::string_view::npos) return false;
    // The relation oid is parsed only once the database oid has passed, so a failure can leave
    // just the first output written.
    return parse_oid_decimal(text.substr(kPrefix.size(), separator - kPrefix.size()),
                             database_oid) &&
           parse_oid_decimal(text.substr(rest), rel_oid);
}

}  // namespace zediz::internal

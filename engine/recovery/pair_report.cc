/*
 * Tallies the problems met while pairing heap files and renders them, with the page and tuple
 * counters, as one single-line JSON object. add_issue fills the report's issue list;
 * format_pair_report_json only reads the report.
 */
#include <string>

#include "foundation/json_text.h"
#include "recovery/explicit_pair.h"

namespace zediz::internal {

void PairReport::add_issue(std::string_view code, std::uint64_t block, std::uint16_t item,
                           std::string_view column) {
    // Repeats of a code raise only its count, so block, item and column stay those of the first
    // occurrence: the same code at blocks 3 and 9 leaves one entry with count 2 and sample block
    // 3.
    for (PairIssue& issue : issues) {
        if (issue.code == code) {
            ++issue.count;
            return;
        }
    }
    issues.push_back(PairIssue{std::string(code), 1, block, item, std::string(column)});
}

std::string format_pair_report_json(const PairReport& report) {
    std::string out =
        "{\"mode\":\"explicit_heap_pair\",\"relation_mapping_source\":\"user_explicit_pair\","
        "\"sql_identity_source\":\"user_ddl\",\"catalog_identity_verified\":false,"
        "\"visibility_proven\":false";
    // The leading comma works because the text above already holds members and leaves its brace
    // open. Keys are appended unescaped, so pass plain literals only.
    auto number = [&out](const char* key, std::uint64_t value) {
        out += ",\"";
        out += key;
        out += "\":";
        out += std::to_string(value);
    };
    number("valid_pages", report.valid_pages);
    number("damaged_pages", report.damaged_pages);
    number("decoded_tuple_versions", report.decoded_tuple_versions);
    number("skipped_tuple_versions", report.skipped_tuple_versions);
    number("visibility_unproven_rows", report.visibility_unproven_rows);
    number("external_toast_rows_skipped", report.external_toast_rows_skipped);
    number("trailing_bytes", report.trailing_bytes);
    out += ",\"issues\":[";
    bool first = true;
    for (const PairIssue& issue : report.issues) {
        if (!first) out += ',';
        first = false;
        out += "{\"code\":\"" + escape_json_string(issue.code) +
               "\",\"count\":" + std::to_string(issue.count) +
               ",\"sample_block\":" + std::to_string(issue.sample_block) +
               ",\"sample_item\":" + std::to_string(issue.sample_item) + ",\"sample_column\":\"" +
               escape_json_string(issue.sample_column) + "\"}";
    }
    out += "]}";
    return out;
}

}  // namespace zediz::internal

/*
 * Writes, parses and checks the text ids of rescue tables, and finds the scan generation they
 * belong to. A branch id can be read back into its two numbers. A pool id holds only a hash, so it
 * is checked by building the expected id again from the generation and comparing.
 */
#include "tasks/s2b_table_ids.h"

#include <limits>

#include "foundation/json_text.h"
#include "foundation/sha256.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

constexpr std::string_view kBranchPrefix = "s2b:";
constexpr std::string_view kPoolPrefix = "s2b_pool:";

// A positive decimal without sign or leading zero that fits int64.
bool parse_positive(std::string_view text, std::int64_t& out) {
    // Refusing a leading zero also refuses "0" itself and leaves one spelling per number, so "7"
    // is accepted and "07" is not.
    if (text.empty() || text.front() == '0') return false;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const std::int64_t digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. At value
        // 922337203685477580 the digit 7 still fits and gives the int64 maximum; for the digit 8
        // the bound drops to 922337203685477579 and the text is refused.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

}  // namespace

std::string make_s2b_table_id(std::int64_t relation_set_id, std::int64_t branch_id) {
    return std::string(kBranchPrefix) + std::to_string(relation_set_id) + ":" +
           std::to_string(branch_id);
}

bool parse_s2b_table_id(std::string_view table_id, std::int64_t& relation_set_id,
                        std::int64_t& branch_id) {
    // The colon in the prefix keeps pool ids out: "s2b_pool:" has an underscore in that place.
    if (table_id.substr(0, kBranchPrefix.size()) != kBranchPrefix) return false;
    const std::string_view rest = table_id.substr(kBranchPrefix.size());
    // Splits at the first colon; any further one falls into the branch part and fails as a
    // non-digit, so "s2b:3:4:5" is refused.
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    std::int64_t set = 0;
    std::int64_t branch = 0;
    if (!parse_positive(rest.substr(0, colon), set) ||
        !parse_positive(rest.substr(colon + 1), branch)) {
        return false;
    }
    // Written only after both numbers have parsed, so a refused id leaves the caller's variables
    // untouched.
    relation_set_id = set;
    branch_id = branch;
    return true;
}

std::string make_s2b_pool_table_id(std::string_view scan_generation) {
    return std::string(kPoolPrefix) + sha256_hex(scan_generation);
}

bool is_s2b_pool_table_id(std::string_view table_id, std::string_view scan_generation) {
    if (scan_generation.empty()) return false;
    // The length check (9 + 64 = 73 characters) settles other ids without computing a hash.
    if (table_id.size() != kPoolPrefix.size() + 64) return false;
    return table_id == make_s2b_pool_table_id(scan_generation);
}

std::string read_active_scan_generation(const WorkStore& store) {
    std::string generation = store.get_task_metadata("scan_active_generation");
    if (!generation.empty()) return generation;
    generation =
        extract_json_string_field(store.get_task_metadata("scan_report_json"), "generation");
    if (!generation.empty()) return generation;
    return extract_json_string_field(store.get_task_metadata("scan_s2b_report_json"), "generation");
}

}  // namespace zediz::internal

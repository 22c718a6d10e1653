#pragma once
// Table ids of the scan's rescue tables, and the task's active scan generation.
//
//  - "s2b:<relation set id>:<branch id>": one branch of one rescued relation set; both are
//    positive work-store row ids in signed decimal without padding.
//  - "s2b_pool:<64 lower-case hex>": the unattributed page pool of one scan generation; the
//    digits are the SHA-256 of the generation text.
//
// Pure functions except read_active_scan_generation, which reads task metadata.

#include <cstdint>
#include <string>
#include <string_view>

namespace zediz::internal {

class WorkStore;

std::string make_s2b_table_id(std::int64_t relation_set_id, std::int64_t branch_id);
// True for exactly the form make_s2b_table_id writes with two positive numbers.
bool parse_s2b_table_id(std::string_view table_id, std::int64_t& relation_set_id,
                        std::int64_t& branch_id);
std::string make_s2b_pool_table_id(std::string_view scan_generation);
// True when the pool id of that (non-empty) generation equals `table_id` byte for byte.
bool is_s2b_pool_table_id(std::string_view table_id, std::string_view scan_generation);

// The first non-empty of: metadata "scan_active_generation", the "generation" field of
// "scan_report_json", that of "scan_s2b_report_json"; empty when none.
std::string read_active_scan_generation(const WorkStore& store);

}  // namespace zediz::internal

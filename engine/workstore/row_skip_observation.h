#pragma once
// A tuple column left out of a recovered table because its external TOAST value could not be
// had, and the per-table summary of such omissions. Plain values.

#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal {

struct RowSkipObservation {
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    uint32_t database_oid = 0;
    uint32_t relation_oid = 0;
    uint32_t relation_number = 0;
    std::string schema_name;
    std::string relation_name;
    int64_t block_number = 0;
    uint16_t item_number = 0;
    uint16_t column_index = 0;  // 1-based
    std::string column_name;
    std::string category;  // "external_toast_relation_missing" or "external_toast_unavailable"
    std::string reason;
    bool has_external_pointer = false;
    uint32_t external_value_id = 0;
    int64_t external_expected_size = 0;
    uint32_t external_toast_relation_oid = 0;
};

struct RowSkipSummary {
    int64_t skipped_rows = 0;          // distinct (block, item) tuples
    std::vector<std::string> reasons;  // "category:reason", at most 16, sorted
};

}  // namespace zediz::internal

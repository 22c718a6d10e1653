#include "tasks/s2b_tables.h"

namespace zediz::internal {

// Not built yet: every call refuses, so a caller's failure path is exercised.

std::int64_t list_s2b_selectable_tables(TaskState&, const std::string&) { return 0; }

PairRowsResult recover_s2b_branch_rows(TaskState&, const TableDescriptor&, std::int32_t,
                                       const PairProgressFunction&) {
    PairRowsResult result;
    result.error = "rescue table recovery is not available yet";
    return result;
}

PairRowsResult recover_s2b_pool_rows(TaskState&, const TableDescriptor&, std::int32_t,
                                     const PairProgressFunction&) {
    PairRowsResult result;
    result.error = "rescue table recovery is not available yet";
    return result;
}

TableDescriptor apply_user_ddl_to_s2b_branch_descriptor(const ParsedDdlTable&,
                                                        const TableDescriptor& base) {
    return base;
}

TableDescriptor apply_user_ddl_to_s2b_pool_descriptor(const ParsedDdlTable&,
                                                      const TableDescriptor& base) {
    return base;
}

bool descriptor_from_user_ddl(TableDescriptor&,
                              const std::vector<std::pair<std::string, std::string>>&,
                              std::string_view, std::string* error) {
    if (error != nullptr) *error = "user table definitions are not available yet";
    return false;
}

}  // namespace zediz::internal

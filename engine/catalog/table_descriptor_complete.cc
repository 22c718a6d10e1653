// The completeness test that table recovery and export apply to a descriptor before they
// decode or write a row: every expected user column is present, numbered without gaps from 1,
// proven from the catalog, and carries a proven missing value wherever it has one.

#include <cstddef>

#include "catalog/table_descriptor.h"

namespace zediz::internal {

bool TableDescriptor::is_complete() const {
    if (!descriptor_complete || expected_natts < 0) return false;
    if (columns.size() != static_cast<std::size_t>(expected_natts)) return false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const ColumnDescriptor& column = columns[i];
        if (column.attnum != static_cast<std::int32_t>(i + 1)) return false;
        if (!column.metadata_verified) return false;
        if (column.atthasmissing && !column.missing_value_proven) return false;
    }
    return true;
}

}  // namespace zediz::internal

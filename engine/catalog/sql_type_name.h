#pragma once
// The SQL type of a column for the CREATE TABLE the engine writes, from its catalog facts
// (type OID, TypeLabel and type modifier), which must agree; otherwise the empty text, which
// callers treat as "unsupported" (no guess is ever written). Pure; the label table is built
// once on first use (thread-safe static initialisation).

#include <cstdint>
#include <string>

#include "catalog/column_descriptor.h"

namespace zediz::internal {

std::string sql_type_for_column(const ColumnDescriptor& column);
// For columns without a catalog type (type_oid 0).
std::string sql_type_for_label(const std::string& label);
// sql_name(N) when label is base_name ':' N with 1 <= N <= largest (digits only).
std::string sql_type_with_modifier(const std::string& label, const std::string& base_name,
                                   const std::string& sql_name, std::int64_t largest);

}  // namespace zediz::internal

#pragma once
// One database of the catalog tree with its tables. Plain value record (default construction,
// member-wise copy and move); the members and defaults are shared with the task layer.

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"

namespace zediz::internal {

struct CatalogDatabaseEntry {
    std::string datname;       // as stored in cat_database
    std::string display_name;  // datname when known, else "Database <oid>"; never empty once loaded
    std::uint32_t oid = 0;
    bool name_known = false;
    std::string name_source = "unknown";  // for example "pg_database"
    std::int32_t encoding = -1;           // -1 unknown
    bool encoding_proven = false;
    std::vector<TableDescriptor> tables;
};

}  // namespace zediz::internal

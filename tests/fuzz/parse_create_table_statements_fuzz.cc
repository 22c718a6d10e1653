// libFuzzer target: user CREATE TABLE texts of any bytes. A parse either fails with no tables
// or gives tables whose columns are numbered 1..n, carry a known type and distinct names.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "recovery/user_ddl.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const ParsedDdl ddl = parse_create_table_statements(text, &error);
    if (!ddl.ok) {
        if (!ddl.tables.empty()) std::abort();
        return 0;
    }
    if (ddl.tables.empty()) std::abort();
    for (const ParsedDdlTable& table : ddl.tables) {
        if (table.columns.empty() || table.table_name.empty()) std::abort();
        std::set<std::string> names;
        int attnum = 0;
        for (const ColumnDescriptor& column : table.columns) {
            if (column.attnum != ++attnum || column.type_oid == 0 || column.attlen == 0 ||
                column.name.empty() || !names.insert(column.name).second ||
                column.descriptor_source != "user_ddl") {
                std::abort();
            }
        }
    }
    return 0;
}

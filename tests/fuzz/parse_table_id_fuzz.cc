// libFuzzer target: table id parsing on arbitrary text; whatever parses formats back to the
// very same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "catalog/table_id.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::uint32_t database = 0, relation = 0;
    if (parse_table_id(text, database, relation)) {
        if (database == 0 || relation == 0 || format_table_id(database, relation) != text) {
            std::abort();
        }
    }
    return 0;
}

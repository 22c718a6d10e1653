// Any bytes as a jsonb body: prints a text within its limit or refuses it, bounded in time,
// never reading outside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pgformat/datum_printers_jsonb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> body(data, data + size);
    const auto text = zediz::internal::jsonb_text(body.data(), body.size());
    if (text && (text->empty() || text->size() > zediz::internal::jsonb_text_limit(size))) {
        __builtin_trap();
    }
    return 0;
}

// Any bytes as a numeric body: prints a number text or refuses it, never reading outside them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pgformat/datum_printers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> body(data, data + size);
    const auto text = zediz::internal::numeric_text(body.data(), body.size());
    if (text && text->empty()) __builtin_trap();
    return 0;
}

// Any bytes as a pglz stream, with a raw size taken from the input: decodes or refuses,
// never reads or writes out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pgformat/pglz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::uint32_t raw;
    std::memcpy(&raw, data, 4);
    raw %= 1 << 20;  // keep single runs fast; the size bound itself is unit-tested
    const auto out = zediz::internal::pglz_decompress_exact(
        data + 4, static_cast<std::int32_t>(size - 4), static_cast<std::int32_t>(raw));
    if (!out.empty() && out.size() != raw) __builtin_trap();
    return 0;
}

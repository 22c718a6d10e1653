// libFuzzer target: the relation-map parser on arbitrary bytes must never read outside them,
// and accepts only 524-byte maps whose entries it can name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pgformat/relmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy on the heap, so any read past the end is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    std::vector<zediz::internal::RelmapEntry> entries;
    std::string error;
    const bool ok = zediz::internal::parse_pg16_relmap(bytes, entries, &error);
    if (ok != error.empty() || (!ok && !entries.empty()) || (ok && size != 524) ||
        entries.size() > 64) {
        std::abort();
    }
    zediz::internal::parse_pg16_relmap(bytes.data(), bytes.size(), entries, nullptr);
    return 0;
}

// libFuzzer target: the export manifest reader on arbitrary text. It must never crash or read
// past the text, and since no file is expected, it may accept only a manifest without tables.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "export/export_manifest_reader.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ExportManifestReader reader;
    reader.text.assign(reinterpret_cast<const char*>(data), size);
    reader.expected_generation = "7_1";
    const bool accepted = parse_export_manifest(reader);
    if (accepted && reader.text.find("\"file\"") != std::string::npos) std::abort();
    if (reader.position > reader.text.size()) std::abort();
    return 0;
}

// libFuzzer target: the export manifest reader on arbitrary text. It must never crash or read
// past the text; a manifest accepted with no expected file lists no file, so the same text
// with one expected file must be refused.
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
    if (reader.position > reader.text.size()) std::abort();
    if (accepted) {
        reader.expected_files.push_back(
            ExpectedExportFile{"confirmed.sql", 0, std::string(64, '0')});
        if (parse_export_manifest(reader)) std::abort();
    }
    return 0;
}

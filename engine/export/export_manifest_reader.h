#pragma once
// Reader of `ZeDIZ_manifest.json`: accepts exactly the shape the generation publisher writes
// (fixed key order, no extra or missing member, nothing after the closing brace) and only
// when it names the expected generation and lists exactly the expected files with their
// sizes and digests. It says only yes or no.
//
// A reader borrows nothing: it holds copies. No shared state; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal {

struct ExpectedExportFile {
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
};

struct ExportManifestReader {
    std::string text;
    std::string expected_generation;
    std::vector<ExpectedExportFile> expected_files;
    std::size_t position = 0;
};

// True only when the whole text follows every rule. Leaves `position` where it stopped.
bool parse_export_manifest(ExportManifestReader& reader);

}  // namespace zediz::internal

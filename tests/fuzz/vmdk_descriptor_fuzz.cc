// Descriptor text from the fuzzer: the parser, the extent-line matcher (checked against
// std::regex on short lines) and, for texts that parse, a stream over a fixed folder of
// extent files, read at its start and end.

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "sources/vmdk_descriptor.h"
#include "sources/vmdk_descriptor_text.h"

namespace {

using namespace zediz::internal;

// A folder with one flat file "a.img" (8 sectors) and one sparse file "s.vmdk" (capacity 64,
// unallocated), made once per process and removed when it ends.
struct FixtureFolder {
    std::string path;
    ~FixtureFolder() { std::system(("rm -rf " + path).c_str()); }
};

const std::string& fixture_folder() {
    static const FixtureFolder folder{[] {
        std::string dir = "/tmp/varnholt_descriptor_fuzz_" + std::to_string(::getpid());
        std::string command = "mkdir -p " + dir;
        if (std::system(command.c_str()) != 0) std::abort();
        std::ofstream(dir + "/a.img", std::ios::binary) << std::string(8 * 512, 'a');
        std::string header(1024, '\0');
        header.replace(0, 4, "KDMV");
        header[4] = 1;
        header[12] = 64;  // capacity
        header[20] = 8;   // grain size
        header[44] = 0;   // entries per table: 512
        header[45] = 2;
        header[56] = 1;  // directory at sector 1 (all zero)
        std::ofstream(dir + "/s.vmdk", std::ios::binary) << header;
        return dir;
    }()};
    return folder.path;
}

const std::regex& reference() {
    static const std::regex pattern(
        "^RW[[:space:]]+([0-9]+)[[:space:]]+(SPARSE|FLAT|ZERO)(?:[[:space:]]+\"([^\"]+)\""
        "(?:[[:space:]]+([0-9]+))?)?[[:space:]]*$",
        std::regex::ECMAScript | std::regex::icase);
    return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (size <= 200) {
        ExtentLineMatch match;
        if (match_vmdk_extent_line(text, match) != std::regex_match(text, reference())) {
            std::abort();  // the matcher left the pattern's language
        }
    }
    std::string error;
    auto stream = parse_vmdk_descriptor(fixture_folder() + "/d.vmdk", text, &error);
    if (stream == nullptr) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::vector<uint8_t> bytes;
    const uint64_t total = stream->sector_count();
    const uint32_t n = static_cast<uint32_t>(total < 64 ? total : 64);
    if (!stream->read_sectors(0, n, bytes, &error)) return 0;
    if (bytes.size() != n * 512u) std::abort();
    if (stream->read_sectors(total - n, n, bytes, &error) && bytes.size() != n * 512u) {
        std::abort();
    }
    return 0;
}

// Hosted sparse files from the fuzzer: header checks, the embedded descriptor, the grain
// directory and tables, and reads at offsets the input chooses. Reads are at most 1 MiB, so
// any larger allocation is the reader's own.

#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sources/sparse_vmdk.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One scratch file per process, removed when the process ends.
    static const struct Scratch {
        std::string path = "/tmp/varnholt_sparse_fuzz_" + std::to_string(::getpid()) + ".vmdk";
        ~Scratch() { ::unlink(path.c_str()); }
    } scratch;
    const std::string& path = scratch.path;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SparseVmdkReader reader;
    reader.open(path);
    if (!reader.is_open()) {
        if (reader.error_text().empty()) std::abort();
        return 0;
    }
    const int64_t disk = reader.capacity() * 512;
    // Read positions from the input's tail; always the start and the end of the disk.
    int64_t offsets[4] = {0, disk > 65536 ? disk - 65536 : 0, 0, 0};
    if (size >= 16) {
        uint64_t a = 0;
        uint64_t b = 0;
        std::memcpy(&a, data + size - 16, 8);
        std::memcpy(&b, data + size - 8, 8);
        offsets[2] = static_cast<int64_t>(a % static_cast<uint64_t>(disk));
        offsets[3] = static_cast<int64_t>(b % static_cast<uint64_t>(disk));
    }
    std::vector<uint8_t> bytes;
    for (int64_t offset : offsets) {
        const int64_t length = std::min<int64_t>(disk - offset, 1 << 20);
        if (length <= 0) continue;
        if (reader.read_bytes(offset, static_cast<int32_t>(length), bytes) &&
            bytes.size() != static_cast<size_t>(length)) {
            std::abort();
        }
        if (reader.grain_table_cache_bytes() > kGrainTableCacheBudget) std::abort();
    }
    return 0;
}

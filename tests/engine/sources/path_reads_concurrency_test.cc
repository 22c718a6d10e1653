// Reads through one cached sparse reader from several threads at once: each gets its own
// bytes (the reader's table cache and file are shared and must be serialised).

#include <gtest/gtest.h>
#include <thread>

#include "sources/path_reads.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

TEST(PathReadsConcurrency, ThreadsShareOneCachedReader) {
    zediz::testing::TempDir dir;
    // 64 grains of 1 sector, 4 entries per table (16 tables), grain g holding the pattern g.
    zediz::testing::SparseHeaderFields f;
    f.capacity = 64;
    f.grain_size = 1;
    f.entries_per_table = 4;
    f.directory_offset = 1;
    zediz::testing::SparseImage image(f);
    std::string expected;
    for (uint32_t t = 0; t < 16; ++t) {
        image.put_u32(512 + 4 * t, 2 + t);
        for (uint32_t e = 0; e < 4; ++e) {
            const uint32_t grain = t * 4 + e;
            // Reverse order in the file so that no two grains are back to back.
            const uint32_t sector = 100 + (63 - grain) * 2;
            image.put_u32((2 + t) * 512 + 4 * e, sector);
            const std::string data = zediz::testing::pattern_bytes(512, grain);
            image.put_bytes(uint64_t{sector} * 512, data);
            expected += data;
        }
    }
    image.write(dir / "c.vmdk");
    const std::string path = (dir / "c.vmdk").string();

    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            std::vector<uint8_t> bytes;
            for (int round = 0; round < 400; ++round) {
                const uint64_t offset = static_cast<uint64_t>((i * 7 + round * 13) % 60) * 512;
                const int32_t length = 512 * (1 + (round % 4));
                if (!read_path_range(path, offset, length, bytes) ||
                    std::string(bytes.begin(), bytes.end()) != expected.substr(offset, length)) {
                    ++failures[i];
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace zediz::internal

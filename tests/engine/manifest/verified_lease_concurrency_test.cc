// Reads from many threads through one lease: positional reads share no file position, the
// lease checks run on the store's serialized connection, and the counters are atomic.

#include <gtest/gtest.h>

#include <thread>

#include "manifest/verified_file.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

TEST(LeaseConcurrency, EightThreadsReadTheRightBytesThroughOneLease) {
    TempDir src;
    fs::create_directories(src / "base/5");
    for (const char* name : {"1259", "1249"}) {
        fs::copy_file(pg16_cluster_data("fresh") / "base/5" / name, src / "base/5" / name);
    }
    TaskFolderStore task;
    const FragmentGeneration g = record_fragment_generation(task.store(), src.path(), 5, 0);
    ASSERT_TRUE(task.store().seal_manifest_generation(g.generation, g.source_identity));
    // Although 1259 was copied first, the entry at index 0 has to be 1249: the threads read
    // through manifest_ids[0] and compare with that file's bytes.
    ASSERT_EQ(g.entries[0].relative_path, "base/5/1249");
    const std::string source = read_file(src / "base/5/1249");
    const std::int64_t pages = static_cast<std::int64_t>(source.size()) / 8192;
    // More than eight pages leaves room for the longest read, three pages, so the unsigned
    // subtraction below cannot wrap.
    ASSERT_GT(pages, 8);

    // Every thread asks for the lease itself; all must get the one cached object.
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    // Both vectors get their full size before a thread starts, and thread t touches just element
    // t, so they need no lock.
    std::vector<std::shared_ptr<internal::VerifiedFile>> leases(kThreads);
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            leases[t] = task.store().open_relation_file_lease(g.manifest_ids[0], nullptr, {}, {});
            if (!leases[t]) {
                // Failures are counted here and checked after the join, because a fatal assertion
                // would return from the lambda and not from the test.
                ++mismatches[t];
                return;
            }
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < kRounds; ++i) {
                const std::int64_t page = (t * 7 + i * 13) % pages;
                const std::int32_t length = (i % 3 == 0) ? 3 * 8192 : 8192;
                // Pulls a read that would pass the end back to finish exactly there: with 10
                // pages, page 9 and a three-page read, offset 73728 becomes 81920 - 24576 = 57344.
                const std::int64_t offset =
                    std::min<std::int64_t>(page * 8192, source.size() - length);
                std::string error;
                if (!leases[t]->read_at(offset, length, bytes, &error) ||
                    std::string(bytes.begin(), bytes.end()) != source.substr(offset, length)) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
        EXPECT_EQ(leases[t].get(), leases[0].get());
    }
    const auto& counters = task.store().verified_lease_counters();
    // One request does the verification and the other seven count as cache hits, however the
    // threads' requests overlap.
    EXPECT_EQ(counters.verifications, 1u);
    EXPECT_EQ(counters.cache_hits, static_cast<std::uint64_t>(kThreads - 1));
}

}  // namespace
}  // namespace zediz::testing

// Status reads of one snapshot from eight threads at once give the single-thread answers:
// the lease cache is filled under its mutex and the reads share the cached lease, whose
// generation check is answered again whenever the store's database or caches moved.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "support/moved_checkpoint_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/store_cache_drops.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

const char* status_word(XactStatus status) {
    switch (status) {
        case XactStatus::committed:
            return "committed";
        case XactStatus::aborted:
            return "aborted";
        case XactStatus::in_progress:
            return "in progress";
        case XactStatus::sub_committed:
            break;
    }
    return "sub-committed";
}

TEST(XactStatusReads, EightThreadsOnOneSnapshotGiveTheSingleThreadAnswers) {
    const auto cluster = ingest_direct("tuple_visibility_direct");
    ASSERT_GT(cluster->ingest_result, 0);
    const auto snapshot = build_catalog_visibility_snapshot(*cluster->task.store, nullptr);
    ASSERT_TRUE(snapshot);
    std::vector<std::uint32_t> xids;
    std::vector<std::string> server;
    for (const auto& row :
         read_tsv(pg16_cluster("tuple_visibility_direct") / "oracle" / "xact_status.tsv")) {
        xids.push_back(static_cast<std::uint32_t>(std::stoul(*row.at(0))));
        server.push_back(*row.at(1));
    }
    ASSERT_GT(xids.size(), 20u);
    // Threads start before any lease is cached, so they race on the first open.
    std::vector<std::vector<std::string>> answers(8);
    std::vector<std::thread> threads;
    const CatalogVisibilitySnapshot& shared = *snapshot;
    for (auto& out : answers)
        threads.emplace_back([&shared, &xids, &out] {
            for (int round = 0; round < 20; ++round)
                for (std::size_t i = 0; i < xids.size(); ++i) {
                    XactStatus status = XactStatus::sub_committed;
                    const bool ok = shared.read_xact_status(xids[i], status, nullptr);
                    if (round == 0) out.push_back(ok ? status_word(status) : "failed");
                }
        });
    for (auto& t : threads) t.join();
    std::vector<std::string> single;
    for (const std::uint32_t xid : xids) {
        XactStatus status;
        std::string error;
        ASSERT_TRUE(snapshot->read_xact_status(xid, status, &error)) << xid << " " << error;
        single.push_back(status_word(status));
    }
    EXPECT_EQ(single, server);
    for (const auto& out : answers) EXPECT_EQ(out, single);
    EXPECT_EQ(snapshot->xact_lease_cache.size(), snapshot->xact_segments.size());
}

// Many pages read by eight threads each in its own order, while one more thread announces
// store cache drops and writes to the store: every answer is the segment's pattern.
TEST(XactStatusReads, EightThreadsOverManyPagesReadThePatternWhileTheStoreMoves) {
    const auto copy = ingest_with_moved_checkpoint("tuple_visibility_direct", 0x00400000u, 3,
                                                   {{"0001", patterned_xact_segment(1, 262144)},
                                                    {"0002", patterned_xact_segment(2, 262144)},
                                                    {"0003", patterned_xact_segment(3, 262144)}});
    ASSERT_GT(copy->ingest_result, 0);
    const auto snapshot = build_catalog_visibility_snapshot(*copy->task.store, nullptr);
    ASSERT_TRUE(snapshot);
    const CatalogVisibilitySnapshot& shared = *snapshot;
    std::vector<int> wrong(8, 0);
    std::atomic<bool> reading{true};
    std::thread mover([&reading, &copy] {
        for (unsigned n = 0; reading.load(); ++n) {
            if (n % 2 == 0)
                announce_store_cache_drop(copy->task.store->token());
            else
                copy->task.store->set_task_metadata("status_read_test", std::to_string(n));
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 8; ++t)
        threads.emplace_back([&shared, &wrong, t] {
            for (std::uint32_t round = 0; round < 3; ++round)
                for (std::uint32_t n = 0; n < 96; ++n) {
                    // Pages 32 to 127 (segments 1 to 3), a different order per thread.
                    const std::uint32_t page = 32 + (n * (2 * t + 1) + round * 7) % 96;
                    for (const std::uint32_t id : {t, 16000 + t * 5, 32767 - t}) {
                        const std::uint32_t xid = (page << 15) + id;
                        XactStatus status = XactStatus::in_progress;
                        if (!shared.read_xact_status(xid, status, nullptr) ||
                            static_cast<unsigned>(status) != patterned_xact_status(xid))
                            ++wrong[t];
                    }
                }
        });
    for (auto& t : threads) t.join();
    reading = false;
    mover.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace zediz::internal

// Status reads of one snapshot from eight threads at once give the single-thread answers:
// the lease cache is filled under its mutex and the reads share the cached lease.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog_visibility_snapshot.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"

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

}  // namespace
}  // namespace zediz::internal

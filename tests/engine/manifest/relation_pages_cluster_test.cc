// Proven pages of every user relation of a real cluster after the data-directory ingest:
// each page handed out is byte-identical to the block of the stopped cluster's file (read with
// dd), every user relation binds, and a touched copy makes its lookup fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manifest/relation_pages.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

// The tests check the store's page lookup against the original cluster files, using a plain
// external read as the reference. One walks the recorded relations, looks up each by filenode,
// reads each page through its lease and compares it with the source block before binding the
// relation. The other alters a copy after the lookup and expects the lease, a fresh lookup and the
// binding to refuse it. The lookup takes relfilenodes, not OIDs, so names and OIDs are translated
// from the recorded catalog first.
constexpr const char* kCluster = "page_identity";

// The expected bytes come from dd and not from the engine's own readers, so a shared reading
// mistake cannot hide. skip counts in units of bs: block 2 starts at byte 16384. A short or failed
// read gives a shorter string, which then compares unequal.
std::string dd_block(const fs::path& file, std::int64_t block) {
    return run_command("dd if=" + shell_quote(file.string()) +
                       " bs=8192 skip=" + std::to_string(block) + " count=1 status=none")
        .output;
}

TEST(RelationPagesOnCluster, EveryUserRelationLooksUpByteIdenticalAndBinds) {
    auto cluster = ingest_direct(kCluster);
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    const std::uint32_t db_oid = fixture_database_oid(kCluster);
    // Counted so that a filter that matches nothing cannot let the test pass with an empty loop.
    int relations = 0;
    for (const auto& row :
         read_tsv(pg16_cluster(kCluster) / "oracle" / std::to_string(db_oid) / "relations.tsv")) {
        const std::uint32_t oid = std::stoul(*row.at(0));
        const std::string relkind = *row.at(3);
        // PostgreSQL gives OIDs from 16384 upwards to objects created after initialization, so
        // this skips system relations. Indexes, views and sequences fall to the relkind check.
        if (oid < 16384 || (relkind != "r" && relkind != "t" && relkind != "m")) continue;
        ++relations;
        const std::uint32_t filenode = std::stoul(*row.at(5));
        const fs::path file = pg16_data(kCluster) / *row.at(6);
        // Whole blocks in the source file: 81920 bytes give 10. An empty table has a file of
        // length 0 and gives 0.
        const auto blocks = static_cast<std::int64_t>(fs::file_size(file) / 8192);

        bool ok = false;
        // The zero tablespace and the three empty strings leave the lookup unpinned, so it must
        // find the right source and generation by itself.
        const std::vector<FilenodePageRecord> pages =
            store.lookup_relation_pages(db_oid, filenode, 0, ok, 0, "", "", "");
        ASSERT_TRUE(ok) << *row.at(2);
        // Fatal, because the loop below indexes pages by block number. For an empty relation this
        // expects a successful lookup with no pages.
        ASSERT_EQ(static_cast<std::int64_t>(pages.size()), blocks) << *row.at(2);
        for (std::int64_t b = 0; b < blocks; ++b) {
            const FilenodePageRecord& page = pages[b];
            EXPECT_EQ(page.absolute_block_number, b);
            EXPECT_EQ(page.proof_kind, "direct_file");
            // Fatal, because the next read goes through the lease.
            ASSERT_TRUE(page.lease) << *row.at(2) << " block " << b;
            std::vector<std::uint8_t> bytes;
            // The read uses the offset stored in the record, not one worked out from b, so a wrong
            // offset shows up as different bytes.
            ASSERT_TRUE(page.lease->read_at(page.materialized_offset, 8192, bytes, nullptr));
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), dd_block(file, b))
                << *row.at(2) << " block " << b;
        }
        const RelationPageBinding binding = store.bind_relation_pages(db_oid, filenode, 0, 1663);
        EXPECT_TRUE(binding.decided && binding.bound) << *row.at(2) << ": " << binding.reason;
        EXPECT_EQ(binding.expected_pages, blocks);
        // A relation without blocks still binds; the flag tells it apart from a relation whose
        // pages are missing.
        EXPECT_EQ(binding.empty, blocks == 0);
    }
    EXPECT_GE(relations, 7);  // four tables, three TOAST relations, one materialized view

    // The listing with leases covers the same pages.
    bool listed = false;
    const auto all = store.list_verified_filenode_pages(listed);
    ASSERT_TRUE(listed);
    // A page taken directly from a file must carry a lease; records with another proof kind may
    // come without one.
    for (const auto& page : all) EXPECT_TRUE(page.lease || page.proof_kind != "direct_file");
}

TEST(RelationPagesOnCluster, TouchedCopyFailsTheLookup) {
    auto cluster = ingest_direct(kCluster);
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    const std::uint32_t db_oid = fixture_database_oid(kCluster);
    std::uint32_t wide = 0;
    for (const auto& c : oracle_classes(kCluster))
        if (c.relname == "wide") wide = c.relfilenode;
    bool ok = false;
    const auto pages = store.lookup_relation_pages(db_oid, wide, 0, ok, 0, "", "", "");
    ASSERT_TRUE(ok);
    // The first record is used after the copy is touched, so there must be one.
    ASSERT_FALSE(pages.empty());
    // Touch the copy after its lease was granted: same bytes, new modification time.
    const fs::path copy = sqlite_value(cluster->db(),
                                       "select img_path from cat_filenode_page where "
                                       "relation_number=" +
                                           std::to_string(wide) + " limit 1");
    // The && makes a failed chmod the command's exit code, so one check covers both steps.
    ASSERT_EQ(run_command("chmod u+w " + shell_quote(copy.string()) + " && touch -d '2001-01-01' " +
                          shell_quote(copy.string()))
                  .exit_code,
              0);
    // A single page has nothing to disagree with, so false here means that the read through the
    // already granted lease was refused.
    EXPECT_FALSE(pages_agree({pages.front()}));
    EXPECT_TRUE(store.lookup_relation_pages(db_oid, wide, 0, ok, 0, "", "", "").empty());
    // ok was true from the earlier lookup, so the call itself must have cleared it. An empty list
    // with ok true would mean that the relation has no rows.
    EXPECT_FALSE(ok);
    EXPECT_EQ(store.bind_relation_pages(db_oid, wide, 0, 1663).reason,
              "relation page lookup is ambiguous, discontinuous, or unreadable");
}

}  // namespace
}  // namespace zediz::internal

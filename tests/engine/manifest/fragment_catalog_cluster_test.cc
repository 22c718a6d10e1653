// The fragment catalog generation of a real cluster's base/ folder: loaded and re-proven
// from task.db, refused with two active generations, and the page test of its proof.
#include <gtest/gtest.h>

#include <string>

#include "catalog/fragment_generation_proof.h"
#include "manifest/base_fragment_ingest.h"
#include "manifest/filenode_page_record.h"
#include "manifest/fragment_catalog_generation.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

constexpr const char* kCluster = "page_identity";

TEST(FragmentCatalogOnCluster, OneRootLoadsAndItsProofCoversItsPages) {
    auto cluster = ingest_fragments(kCluster);
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    FragmentCatalogGeneration generation;
    // Starts non-empty to show that a successful load clears the message.
    std::string error = "stale";
    ASSERT_TRUE(store.load_fragment_catalog_generation(generation, &error)) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(generation.generation.starts_with("ZeDIZ.fragment."));
    // Counted independently with SQL on the same database. sqlite_value returns text, so the
    // number is converted rather than the text parsed.
    EXPECT_EQ(std::to_string(generation.manifest_count),
              sqlite_value(cluster->db(), "select count(*) from relation_file_manifest"));
    EXPECT_EQ(std::to_string(generation.page_count),
              sqlite_value(cluster->db(), "select count(*) from cat_filenode_page"));
    EXPECT_FALSE(generation.refused);

    const auto proof = load_fragment_generation_proof(store, &error);
    // The proof is tested before it is dereferenced below.
    ASSERT_TRUE(proof) << error;
    EXPECT_EQ(proof->generation, generation.generation);
    EXPECT_EQ(proof->proven_page_count, generation.page_count);
    bool ok = false;
    // ok tells a failed listing from an empty one, since both would give no rows.
    auto pages = store.list_filenode_pages(ok);
    ASSERT_TRUE(ok);
    // Without a row the loop below would pass without checking anything, and front() would be
    // undefined.
    ASSERT_FALSE(pages.empty());
    for (const FilenodePageRecord& page : pages) EXPECT_TRUE(proof->covers_page(page));
    // Differs from a covered page in its timeline alone. Pages of a fragment belong to no known
    // timeline, so one that names timeline 1 must fall outside the proof.
    FilenodePageRecord wal_timeline = pages.front();
    wal_timeline.timeline = 1;
    EXPECT_FALSE(proof->covers_page(wal_timeline));
    FilenodePageRecord other_generation = pages.front();
    // One extra character is enough: the generation name has to match in full.
    other_generation.materialization_generation += "x";
    EXPECT_FALSE(proof->covers_page(other_generation));
}

TEST(FragmentCatalogOnCluster, SecondActiveGenerationIsUnproven) {
    auto cluster = ingest_fragments(kCluster);
    ASSERT_GT(cluster->ingest_result, 0);
    // A second base/ root, ingested as a source of its own.
    copy_tree(cluster->pgdata / "base", cluster->tmp.path() / "second" / "base");
    // The files are the same, but they are read from another path, so this becomes a second
    // generation instead of replacing the first.
    ASSERT_GT(
        load_base_fragments_into_db(*cluster->task.store,
                                    {(cluster->tmp.path() / "second" / "base").string()}, {}, {}),
        0);
    // Confirms the precondition. If the second ingest had deactivated the first, the refusals
    // below would have another cause.
    ASSERT_EQ(sqlite_value(cluster->db(),
                           "select count(*) from relation_manifest_generation where active=1"),
              "2");
    // With two active generations the loader does not pick one. It fails and leaves the output
    // empty, so no half-filled generation can be taken for a result.
    FragmentCatalogGeneration generation;
    std::string error;
    EXPECT_FALSE(cluster->task.store->load_fragment_catalog_generation(generation, &error));
    EXPECT_EQ(error, "fragment_catalog_generation_unproven");
    EXPECT_TRUE(generation.generation.empty());
    // Cleared so that the next code is known to come from the second call.
    error.clear();
    EXPECT_FALSE(load_fragment_generation_proof(*cluster->task.store, &error));
    EXPECT_EQ(error, "fragment_catalog_generation_unproven");
}

// A page row whose block does not follow from its offset is refused; the row is edited with
// the generation reopened, as no writer of the engine would store it.
TEST(FragmentCatalogOnCluster, PageNamingAnotherBlockBreaksTheLineage) {
    auto cluster = ingest_fragments(kCluster);
    ASSERT_GT(cluster->ingest_result, 0);
    // Offset 8192 is the second page of a file, which is block 1 in segment 0. The number written
    // below, 131073, is what the same offset would mean in segment 1, so it looks plausible until
    // it is compared with the file's segment.
    const std::string id = sqlite_value(
        cluster->db(), "select id from cat_filenode_page where materialized_offset=8192 limit 1");
    // An empty id would leave the update below without a valid condition.
    ASSERT_FALSE(id.empty());
    // The statements run in this order: reopen the generation, edit the page, close it again. An
    // empty result means that SQLite reported no error.
    ASSERT_EQ(sqlite_exec(cluster->db(),
                          "update relation_manifest_generation set state='collecting',active=0;"
                          "update cat_filenode_page set absolute_block_number=131073 where id=" +
                              id +
                              ";update relation_manifest_generation set state='complete',"
                              "active=1;"),
              "");
    FragmentCatalogGeneration generation;
    std::string error;
    // The generation is complete and active again, so the loader gets as far as its pages, and the
    // error code names the page lineage instead of the generation.
    EXPECT_FALSE(cluster->task.store->load_fragment_catalog_generation(generation, &error));
    EXPECT_EQ(error, "fragment_catalog_page_lineage_unproven");
}

TEST(FragmentCatalogClosed, ClosedStore) {
    TempDir dir;
    // Constructed but not opened. Both entry points must notice this themselves and give the same
    // code.
    WorkStore store((dir / "task.db").string());
    FragmentCatalogGeneration generation;
    std::string error;
    EXPECT_FALSE(store.load_fragment_catalog_generation(generation, &error));
    EXPECT_EQ(error, "fragment_catalog_db_closed");
    EXPECT_FALSE(load_fragment_generation_proof(store, &error));
    EXPECT_EQ(error, "fragment_catalog_db_closed");
}

}  // namespace
}  // namespace zediz::internal

// Catalog snapshot proof and relation maps of a real cluster after the data-directory ingest:
// the proof lists the status files the cluster has, every map the cluster holds is the one
// recorded, and a change to a copied pg_xact file is caught by its auxiliary lease.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/catalog_snapshot_proof.h"
#include "manifest/verified_file.h"
#include "pgformat/relmap.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

constexpr const char* kCluster = "page_identity";

// Builds the names in the form the proof uses, such as "pg_xact/0000". Sorting is needed because a
// directory iterator returns entries in no fixed order, while the lists are compared element by
// element.
std::vector<std::string> listed(const fs::path& pgdata, const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(pgdata / folder))
        out.push_back(folder + "/" + e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The cluster is ingested once and shared by the tests of this suite, so what one test changes is
// seen by those that run after it.
class CatalogSnapshotOnCluster : public ::testing::Test {
  protected:
    // The static pointer takes over ownership from the smart pointer; TearDownTestSuite deletes
    // the object after the last test.
    static void SetUpTestSuite() { cluster = ingest_direct(kCluster).release(); }
    static void TearDownTestSuite() {
        delete cluster;
        cluster = nullptr;
    }
    static IngestedCluster* cluster;
};
IngestedCluster* CatalogSnapshotOnCluster::cluster = nullptr;

TEST_F(CatalogSnapshotOnCluster, ProofListsTheClusterStatusFiles) {
    // The ingest runs in the suite's setup, where its result is not checked. Each test therefore
    // asserts it first, so a failed ingest is not reported as a wrong proof.
    ASSERT_GT(cluster->ingest_result, 0);
    CatalogSnapshotProof proof;
    std::string error;
    ASSERT_TRUE(cluster->task.store->load_catalog_snapshot_proof(proof, &error)) << error;
    const fs::path source = pg16_data(kCluster);
    EXPECT_EQ(proof.pg_xact_files, listed(source, "pg_xact"));
    EXPECT_EQ(proof.pg_multixact_offsets_files, listed(source, "pg_multixact/offsets"));
    EXPECT_EQ(proof.pg_multixact_members_files, listed(source, "pg_multixact/members"));
    // The list is compared only when the proof claims it is complete; without that claim it says
    // nothing about the folder.
    if (proof.pg_subtrans_complete) {
        EXPECT_EQ(proof.pg_subtrans_files, listed(source, "pg_subtrans"));
    }
    // Two empty lists would have passed the comparison above, so this makes sure that there was
    // something to compare.
    EXPECT_FALSE(proof.pg_xact_files.empty());
    EXPECT_TRUE(proof.pg_twophase_empty);
    EXPECT_EQ(proof.catalog_version_no, 202307071u);
    // The control file's system identifier, as the server reported it.
    const std::string control = read_binary(pg16_cluster(kCluster) / "oracle" / "control.csv");
    const std::string header = control.substr(0, control.find('\n'));
    std::size_t column = 0;
    // The number of commas before the column's name is its position: two commas mean column 2,
    // counted from 0.
    for (std::size_t at = 0; at < header.find("system_identifier"); ++at)
        if (header[at] == ',') ++column;
    std::string values = control.substr(control.find('\n') + 1);
    // Each round drops one field and its comma, so after as many rounds as there are columns
    // before it, the text starts with the wanted value.
    for (std::size_t c = 0; c < column; ++c) values = values.substr(values.find(',') + 1);
    EXPECT_EQ(std::to_string(proof.system_identifier), values.substr(0, values.find(',')));
}

// Checks each map twice, as it is in the source and with one entry changed, so a check that
// accepts everything would fail as well.
TEST_F(CatalogSnapshotOnCluster, RecordedRelationMapsMatchTheSource) {
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    struct Map {
        fs::path file;
        std::uint32_t tablespace, database;
    };
    // The shared map is recorded under tablespace 1664 and database 0, the maps of the database
    // folders under tablespace 1663 and the database's OID.
    std::vector<Map> maps = {{pg16_data(kCluster) / "global" / "pg_filenode.map", 1664, 0}};
    for (const auto& row : read_tsv(pg16_cluster(kCluster) / "oracle" / "databases.tsv")) {
        const fs::path file = pg16_data(kCluster) / "base" / *row.at(0) / "pg_filenode.map";
        if (fs::exists(file))
            maps.push_back({file, 1663, static_cast<std::uint32_t>(std::stoul(*row.at(0)))});
    }
    ASSERT_GE(maps.size(), 4u);  // global and the three databases
    for (const Map& m : maps) {
        const std::string bytes = read_binary(m.file);
        const auto decoded = decode_relmap(m.file);
        std::vector<RelmapEntry> entries;
        for (const auto& [oid, filenode] : decoded) entries.push_back({oid, filenode});
        // The checksum follows the 4-byte magic, the 4-byte count and 64 entries of 8 bytes: 4 + 4
        // + 512 = 520. The bytes 78 56 34 12 (hex) give 0x12345678. The cast to an unsigned byte
        // keeps values above 127 from being sign-extended, and the top byte is widened before its
        // shift so that it does not reach the sign bit of an int.
        const std::uint32_t crc =
            static_cast<std::uint8_t>(bytes[520]) | (static_cast<std::uint8_t>(bytes[521]) << 8) |
            (static_cast<std::uint8_t>(bytes[522]) << 16) |
            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[523])) << 24);
        EXPECT_TRUE(store.check_relmap_against_manifest(m.tablespace, m.database, crc, entries))
            << m.file;
        std::vector<RelmapEntry> changed = entries;
        // The checksum passed below stays the recorded one, so the refusal must come from
        // comparing the entries.
        changed.back().filenode += 1;
        EXPECT_FALSE(store.check_relmap_against_manifest(m.tablespace, m.database, crc, changed))
            << m.file;
    }
}

// Runs last in the suite: it changes the copied pg_xact file.
TEST_F(CatalogSnapshotOnCluster, ZChangedPgXactCopyIsCaughtByItsLease) {
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;
    CatalogSnapshotProof proof;
    ASSERT_TRUE(store.load_catalog_snapshot_proof(proof, nullptr));
    const std::string path = proof.pg_xact_files.front();
    std::string error;
    // The lease is taken while the copy is still unchanged, and the first read must succeed. The
    // later failure is then due to the change and not to a bad start.
    auto lease = store.open_auxiliary_file_lease(path, &error, {}, {});
    ASSERT_TRUE(lease) << error;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(lease->read_at(0, 8192, bytes, &error)) << error;

    // The copy lies below the generation's folder under its relative path.
    fs::path target;
    // The leading slash makes the match start at a whole folder name. The search is needed because
    // the proof gives the path relative to the generation's folder.
    for (const auto& e : fs::recursive_directory_iterator(cluster->task.folder))
        if (e.path().generic_string().ends_with("/" + path)) target = e.path();
    ASSERT_FALSE(target.empty());
    // Write permission is added first in case the copy is read-only. With notrunc, dd replaces the
    // single byte at offset 100 and leaves the length alone, so the size does not give the change
    // away.
    ASSERT_EQ(run_command("chmod u+w " + shell_quote(target.string()) + " && printf 'Z' | dd of=" +
                          shell_quote(target.string()) + " bs=1 seek=100 conv=notrunc status=none")
                  .exit_code,
              0);
    // The same range through the same lease as before: the lease has to notice the change on a
    // later read, not just when it is opened.
    EXPECT_FALSE(lease->read_at(0, 8192, bytes, &error));
    EXPECT_EQ(error, "artifact_mutated");
}

}  // namespace
}  // namespace zediz::internal

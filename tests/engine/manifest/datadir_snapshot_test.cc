// Snapshot inventory of a data directory, on working copies of real PostgreSQL 16 clusters:
// what a clean cluster yields, and every kind of damage or surprise that must fail it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "manifest/datadir_snapshot.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::TempDir;
using zediz::testing::write_file;

// Every test here, and every damage case below, changes its own working copy of the "fresh"
// cluster, so the stored cluster stays as it was and one test's edits cannot reach another.
class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path() / "pgdata";
        zediz::testing::copy_tree(zediz::testing::pg16_data("fresh"), root);
    }
    // Returns the inventory's own verdict with both trailing arguments left empty. A refusal shows
    // up as false, so tests that go on to read the output assert on this result first.
    bool inventory(PgdataSnapshotInventory& out) {
        return inventory_pgdata_snapshot(root, out, {}, {});
    }
    TempDir tmp;
    fs::path root;
};

// Compares whole relative paths, so a caller must spell them as the inventory does: from the root,
// with forward slashes and no leading slash, as in "global/pg_control".
bool has_auxiliary(const PgdataSnapshotInventory& inv, const std::string& path) {
    return std::any_of(inv.auxiliary_files.begin(), inv.auxiliary_files.end(),
                       [&](const AuxiliaryFileRecord& r) { return r.relative_path == path; });
}

TEST_F(Snapshot, CleanClusterIsCompleteAndRepeatable) {
    PgdataSnapshotInventory a;
    ASSERT_TRUE(inventory(a));
    EXPECT_EQ(a.root, root);
    // Pins the identity up to the "#"; what follows it is left unchecked.
    EXPECT_TRUE(a.source_identity.starts_with("direct:" + root.string() + "#"));
    EXPECT_EQ(a.proof_scope, "cluster_complete");
    EXPECT_TRUE(a.pg_xact_complete);
    EXPECT_GE(a.pg_xact_file_count, 1);
    EXPECT_TRUE(a.pg_subtrans_complete);
    EXPECT_TRUE(a.pg_multixact_offsets_complete);
    EXPECT_TRUE(a.pg_multixact_members_complete);
    EXPECT_TRUE(a.pg_twophase_empty);
    // The fresh cluster has no page checksums, so the version taken from its control file is 0.
    EXPECT_EQ(a.control.data_checksum_version, 0u);
    // Equals the number of directory flags asserted above: pg_xact, pg_subtrans, the two
    // pg_multixact folders and pg_twophase.
    EXPECT_EQ(a.directory_proofs.size(), 5u);
    // These names do not fit the relation file pattern used below, so they must be found among the
    // auxiliary files. base/1 is template1, the database with OID 1.
    for (const char* path : {"PG_VERSION", "global/pg_control", "global/pg_filenode.map",
                             "base/1/PG_VERSION", "base/1/pg_filenode.map", "pg_xact/0000"}) {
        EXPECT_TRUE(has_auxiliary(a, path)) << path;
    }
    // Every relation file of base/ and global/ is listed, with its size from the file system.
    const zediz::testing::CommandResult count = zediz::testing::run_command(
        "cd " + zediz::testing::shell_quote(root.string()) +
        " && find base global -type f -regextype posix-extended "
        "-regex '.*/[1-9][0-9]*(_(fsm|vm|init))?(\\.[1-9][0-9]*)?' | wc -l");
    // wc ends its output with a newline, hence the appended one. The pattern takes 1259, 1259_fsm
    // and 16384.1, but leaves out PG_VERSION, pg_filenode.map and numbers with a leading zero.
    EXPECT_EQ(std::to_string(a.relation_files.size()) + "\n", count.output);
    // The list must come out in path order, whatever order the file system returns entries in.
    // is_sorted accepts equal neighbours, so a file listed twice would show in the count above,
    // not here.
    EXPECT_TRUE(std::is_sorted(a.relation_files.begin(), a.relation_files.end(),
                               [](const auto& x, const auto& y) {
                                   return x.relative_path < y.relative_path;
                               }));
    // Nothing changes between the two runs, so any field that varies from run to run and takes
    // part in the comparison would fail here.
    PgdataSnapshotInventory b;
    ASSERT_TRUE(inventory(b));
    EXPECT_TRUE(same_pgdata_snapshot(a, b));
    // Growing one relation file by a page changes the next inventory.
    write_file(root / "base" / "1" / "1259",
               zediz::testing::read_binary(root / "base/1/1259") + std::string(8192, '\0'));
    // The relation grew by one zero page and is still a multiple of 8192 bytes long, so the
    // inventory itself succeeds and the change is visible only in the comparison.
    PgdataSnapshotInventory c;
    ASSERT_TRUE(inventory(c));
    EXPECT_FALSE(same_pgdata_snapshot(a, c));
}

// Without the version file at the root the inventory still succeeds, but with a narrower scope.
// The flags then mean "not proven": pg_twophase is as empty as in the clean test, yet its flag is
// false, so a caller must read the scope before drawing conclusions from a flag.
TEST_F(Snapshot, MissingRootVersionIsAnExtractWithoutProofs) {
    fs::remove(root / "PG_VERSION");
    PgdataSnapshotInventory inv;
    ASSERT_TRUE(inventory(inv));
    EXPECT_EQ(inv.proof_scope, "cluster_extract");
    EXPECT_TRUE(inv.directory_proofs.empty());
    EXPECT_FALSE(inv.pg_xact_complete);
    EXPECT_FALSE(inv.pg_twophase_empty);
}

TEST_F(Snapshot, EmptyXactIsProvenWithNoFiles) {
    for (const auto& entry : fs::directory_iterator(root / "pg_xact")) fs::remove(entry.path());
    PgdataSnapshotInventory inv;
    ASSERT_TRUE(inventory(inv));
    // Complete says that the folder's contents are fully known, not that there are any, so it
    // holds together with a file count of 0.
    EXPECT_TRUE(inv.pg_xact_complete);
    EXPECT_EQ(inv.pg_xact_file_count, 0);
    const auto proof = std::find_if(inv.directory_proofs.begin(), inv.directory_proofs.end(),
                                    [](const auto& p) { return p.relative_path == "pg_xact"; });
    // Stops the test before the iterator is dereferenced, which would be undefined at end().
    ASSERT_NE(proof, inv.directory_proofs.end());
    EXPECT_TRUE(proof->empty);
    // The digest of no input.
    EXPECT_EQ(proof->child_set_sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Covers temporary names at both levels: folders directly under base/, and a folder, a cache file
// and a temporary relation inside a database. In t3_16400, 3 is the backend and 16400 the file
// number. The test asks only that these do not fail the inventory, not whether they are listed.
TEST_F(Snapshot, TemporaryFoldersAreAccepted) {
    fs::create_directories(root / "base" / "pgsql_tmp");
    write_file(root / "base" / "pgsql_tmp" / "pgsql_tmp1234.0", std::string(100, 'x'));
    fs::create_directories(root / "base" / "zediz_tmp_work");
    fs::create_directories(root / "base" / "1" / "pgsql_tmp_spill");
    write_file(root / "base" / "1" / "pg_internal.init", "x");
    write_file(root / "base" / "1" / "t3_16400", std::string(8192, '\0'));
    PgdataSnapshotInventory inv;
    EXPECT_TRUE(inventory(inv));
}

TEST_F(Snapshot, TwophaseWithAFileIsNotEmpty) {
    // PostgreSQL 16 names a prepared transaction's state file after its transaction id in eight
    // hex digits; 000002E5 is 741. Such a file is a legitimate state of a cluster, so it clears
    // the flag and the inventory still succeeds.
    write_file(root / "pg_twophase" / "000002E5", std::string(200, 'x'));
    PgdataSnapshotInventory inv;
    ASSERT_TRUE(inventory(inv));
    EXPECT_FALSE(inv.pg_twophase_empty);
}

struct Damage {
    // Becomes part of the generated test name, so it must be unique in the list and use only
    // letters, digits and underscores.
    const char* name;
    // Receives the root of the working copy, after SetUp has filled it.
    std::function<void(const fs::path&)> apply;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Damage. Without it a failing case would be printed as raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class SnapshotDamage : public Snapshot, public ::testing::WithParamInterface<Damage> {};

// The clean-cluster test shows that an untouched copy passes, so a false result here comes from
// the one damage applied. A new case should therefore keep everything else about the cluster
// intact.
TEST_P(SnapshotDamage, FailsTheInventory) {
    GetParam().apply(root);
    PgdataSnapshotInventory inv;
    EXPECT_FALSE(inventory(inv));
}

// Zero-filled content is enough for cases that turn on a file's name or size.
void put(const fs::path& path, std::size_t size) { write_file(path, std::string(size, '\0')); }

// Sizes are chosen around the 8192-byte page: 4096 is half a page, 8193 is one byte over, and
// 270336 is 33 pages where a pg_xact segment holds at most 32. The name 16384.0 is refused because
// the first segment of a relation has no suffix; numbering starts at .1.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotDamage,
    ::testing::Values(
        Damage{"tablespace_link",
               [](const fs::path& r) { fs::create_directory_symlink("/tmp", r / "pg_tblspc/16500"); }},
        Damage{"xact_lower_case", [](const fs::path& r) { put(r / "pg_xact/000a", 8192); }},
        Damage{"xact_five_digits", [](const fs::path& r) { put(r / "pg_xact/00000", 8192); }},
        Damage{"xact_tmp_name", [](const fs::path& r) { put(r / "pg_xact/0000.tmp", 8192); }},
        Damage{"xact_half_page", [](const fs::path& r) { put(r / "pg_xact/0001", 4096); }},
        Damage{"xact_oversized", [](const fs::path& r) { put(r / "pg_xact/0001", 270336); }},
        Damage{"xact_link",
               [](const fs::path& r) { fs::create_symlink(r / "pg_xact/0000", r / "pg_xact/0001"); }},
        Damage{"multixact_stray", [](const fs::path& r) { put(r / "pg_multixact/notes", 1); }},
        Damage{"database_digit_name", [](const fs::path& r) { put(r / "base/1/12345abc", 8192); }},
        Damage{"relation_unaligned", [](const fs::path& r) { put(r / "base/1/99999", 8193); }},
        Damage{"segment_zero_suffix", [](const fs::path& r) { put(r / "base/1/16384.0", 8192); }},
        Damage{"database_without_map",
               [](const fs::path& r) { fs::remove(r / "base/1/pg_filenode.map"); }},
        Damage{"version_crlf", [](const fs::path& r) { write_file(r / "PG_VERSION", "16\r\n"); }},
        Damage{"version_15", [](const fs::path& r) { write_file(r / "PG_VERSION", "15\n"); }},
        Damage{"database_version_15",
               [](const fs::path& r) { write_file(r / "base/1/PG_VERSION", "15\n"); }},
        Damage{"global_version", [](const fs::path& r) { write_file(r / "global/PG_VERSION", "16\n"); }},
        Damage{"base_other_folder", [](const fs::path& r) { fs::create_directories(r / "base/stuff"); }},
        Damage{"base_digit_file", [](const fs::path& r) { put(r / "base/1x", 1); }},
        Damage{"control_in_production",
               [](const fs::path& r) {
                   // The control file starts with an 8-byte system identifier and two 4-byte
                   // version numbers, which puts the state at offset 16. On a little-endian
                   // machine its low byte comes first, so changing one byte is enough.
                   std::string control = zediz::testing::read_binary(r / "global/pg_control");
                   control[16] = 6;  // state: in production (the CRC no longer matches either)
                   write_file(r / "global/pg_control", control);
               }},
        Damage{"global_link",
               [](const fs::path& r) {
                   // All of global/ stays reachable through the link and no content is lost; what
                   // changes is that the folder itself is now a link.
                   fs::rename(r / "global", r / "global_real");
                   fs::create_directory_symlink(r / "global_real", r / "global");
               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PgdataRoots, SelectionsOfOneAndTwoDirectories) {
    TempDir tmp;
    for (const char* name : {"a", "b"}) {
        fs::create_directories(tmp.path() / name / "base" / "1");
        fs::create_directories(tmp.path() / name / "global");
    }
    const fs::path a = tmp.path() / "a";
    // Three selections at different depths of the same cluster, the root, its base/ and one
    // database, climb to one root and are reported once.
    EXPECT_EQ(find_pgdata_roots({a.string(), (a / "base").string(), (a / "base" / "1").string()}),
              std::vector<fs::path>{a});
    // The extra parentheses keep the comma inside the braces from being read as a separator of
    // macro arguments.
    EXPECT_EQ(find_pgdata_roots({a.string(), (tmp.path() / "b" / "global").string()}),
              (std::vector<fs::path>{a, tmp.path() / "b"}));
    // A root needs both base/ and global/, and "c" has only the first. The empty selection adds
    // nothing and does no harm.
    fs::create_directories(tmp.path() / "c" / "base");
    EXPECT_TRUE(find_pgdata_roots({(tmp.path() / "c").string(), ""}).empty());
    // A path that does not exist gives no root, even though its parent folders belong to one.
    EXPECT_TRUE(find_pgdata_roots({(a / "base" / "1" / "missing").string()}).empty());
}

}  // namespace
}  // namespace zediz::internal

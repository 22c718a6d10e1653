// Catalog snapshot proof and relation-map check over a stored data-directory generation.
// The loaders read only task.db, so the generation is written as rows and every refusal is
// shown by editing them with the sqlite3 CLI; digests are computed by sha256sum.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "manifest/catalog_snapshot_proof.h"
#include "pgformat/relmap.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::run_command;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;

// These two values tie the seeded rows together: the generation and its child rows repeat the same
// pair. The path in the identity is plain text here and need not exist.
constexpr const char* kSource = "direct:/cases/pgdata#dev:9:ino:41";
constexpr const char* kGeneration = "ZeDIZ.direct.17345000000000000.0";

// sha256sum over child lines, each followed by one zero byte (lines given already sorted).
std::string child_digest(const std::vector<std::string>& sorted_lines) {
    // A zero byte cannot be passed in a command argument, so the text is built as a printf format
    // and the shell's printf produces the bytes. The lines must therefore be free of quotes,
    // percent signs and backslashes of their own.
    std::string script = "printf '";
    for (const std::string& line : sorted_lines) {
        // A line holds name, inode identity and size, separated by newlines. "0000",
        // "dev:9:ino:60" and "8192" are hashed as these three texts with a newline between them
        // and a zero byte at the end.
        for (char c : line) script += c == '\n' ? std::string("\\n") : std::string(1, c);
        script += "\\000";
    }
    // sha256sum prints a file name after the digest, and the cut keeps the 64 hex digits alone. An
    // empty list hashes zero bytes of input, which is the digest used for an empty directory.
    script += "' | sha256sum | cut -c1-64";
    std::string out = run_command(script).output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Error output is merged into the result. A statement that returns no rows thus gives an empty
// string when it succeeds and the error text when it fails, which is why the tests compare with
// "".
std::string cli(const std::string& db, const std::string& sql) {
    const auto result =
        run_command("sqlite3 " + shell_quote(db) + " " + shell_quote(sql) + " 2>&1");
    return result.output;
}

// Runs `edit` with the generation reopened for writes, then seals it again.
std::string edit_sealed(const std::string& db, const std::string& edit) {
    // The edit is placed between the two updates and gets its closing semicolon here, so it may
    // hold several statements but needs none at the end. Sealing again matters: a generation left
    // in 'collecting' would be refused for its state and hide the effect of the edit.
    return cli(db, "UPDATE relation_manifest_generation SET state='collecting',active=0;" + edit +
                       ";UPDATE relation_manifest_generation SET state='complete',active=1 WHERE "
                       "state='collecting';");
}

// Returns SQL for a generation and one relation file of one page, without running it. The
// generation is left in 'collecting' and inactive, so the caller can add the child rows and
// complete it last. The first insert names no columns, so its values must follow the table's
// column order.
std::string generation_row(const std::string& source, const std::string& generation) {
    return "INSERT INTO relation_manifest_generation VALUES('" + source + "','" + generation +
           "','disk','partition','fs',7312345678901234567,1,202307071,1,22000000,8192,16777216,"
           "'cluster_complete',8192,131072,'collecting',1,0);"
           "INSERT INTO relation_file_manifest(proof_kind,source_generation,source_identity,"
           "disk_identity,partition_identity,filesystem_identity,inode_identity,tablespace_oid,"
           "database_oid,relation_number,fork,segment_no,relative_path,file_size,expected_pages,"
           "extent_complete,checksum_ok,mapping_complete,source_snapshot_stable,"
           "full_read_complete,content_sha256,materialization_generation,"
           "materialization_status) VALUES('direct_file','" +
           generation + "','" + source +
           "','disk','partition','fs','dev:9:ino:50',1663,5,1259,0,0,'base/5/1259',8192,1,0,1,1,"
           "1,1,'" +
           std::string(64, 'a') + "','" + generation + "','materialized_complete');";
}

// Seeds a new database for each test with a generation that passes the checks. The tests then
// alter a single aspect of it, so a refusal can be traced to that change.
class CatalogSnapshotProofTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path = (dir / "task.db").string();
        {
            // Opening the store creates the tables. The inner block destroys it before the sqlite3
            // process writes to the same file.
            WorkStore store(path);
            ASSERT_TRUE(store.open());
        }
        const std::string g = kGeneration, s = kSource;
        const std::string empty_digest = child_digest({});
        // Each digest must agree with the auxiliary row seeded below for the same file:
        // pg_xact/0000 has identity dev:9:ino:60 and 8192 bytes in both places. Changing one
        // without the other gives the manifest mismatch that the refusal table provokes on
        // purpose.
        const std::string xact_digest = child_digest({"0000\ndev:9:ino:60\n8192"});
        const std::string offsets_digest = child_digest({"0000\ndev:9:ino:61\n8192"});
        const std::string members_digest = child_digest({"0000\ndev:9:ino:62\n8192"});
        // Builds the row for one status directory. Its inode number is a 7 followed by the length
        // of the path, so pg_xact gets dev:9:ino:77, and the last column is 1 when the directory
        // holds no files.
        auto dir_row = [&](const std::string& rel, const std::string& digest, int files,
                           int bytes) {
            return "INSERT INTO direct_catalog_snapshot_directory VALUES('" + s + "','" + g +
                   "','" + rel + "','dev:9:ino:7" + std::to_string(rel.size()) + "','" + digest +
                   "'," + std::to_string(files) + "," + std::to_string(bytes) + ",1," +
                   (files == 0 ? "1" : "0") + ");";
        };
        // The source and the copy get different identities, since a copied file has an inode of
        // its own. The directory digests are built from the source's identity.
        auto aux_row = [&](const std::string& rel, const std::string& identity) {
            return "INSERT INTO direct_auxiliary_manifest(source_identity,source_generation,"
                   "relative_path,source_inode_identity,materialized_inode_identity,file_size,"
                   "content_sha256,source_snapshot_stable,full_read_complete,"
                   "materialization_status) VALUES('" +
                   s + "','" + g + "','" + rel + "','" + identity + "','copy:" + identity +
                   "',8192,'" + std::string(64, 'b') + "',1,1,'materialized_complete');";
        };
        // The proof row reads: four completeness flags, then the file counts 1, 0, 1, 1 for
        // pg_xact, pg_subtrans, offsets and members, then the flag for an empty pg_twophase, then
        // the format values. The map row announces 2 entries, and the two locator rows supply them
        // under the indexes 0 and 1. The update to 'complete' comes last, after the child rows it
        // vouches for, and the transaction stores all of it or nothing.
        const std::string seed =
            "BEGIN;" + generation_row(s, g) + "INSERT INTO direct_catalog_snapshot_proof VALUES('" +
            s + "','" + g + "',1,1,1,1,1,0,1,1,1,'little',8,1234567.0,1,64,32,1996,2048,1);" +
            dir_row("pg_xact", xact_digest, 1, 8192) + dir_row("pg_subtrans", empty_digest, 0, 0) +
            dir_row("pg_multixact/offsets", offsets_digest, 1, 8192) +
            dir_row("pg_multixact/members", members_digest, 1, 8192) +
            dir_row("pg_twophase", empty_digest, 0, 0) + aux_row("pg_xact/0000", "dev:9:ino:60") +
            aux_row("pg_multixact/offsets/0000", "dev:9:ino:61") +
            aux_row("pg_multixact/members/0000", "dev:9:ino:62") +
            aux_row("global/pg_control", "dev:9:ino:63") +
            "INSERT INTO direct_relmap_file VALUES('" + s + "','" + g +
            "',1663,5,'base/5/pg_filenode.map',2,3735928559,1);"
            "INSERT INTO catalog_relation_locator VALUES('" +
            s + "','" + g + "',1663,5,0,1259,16390);INSERT INTO catalog_relation_locator VALUES('" +
            s + "','" + g +
            "',1663,5,1,1249,1249);"
            "UPDATE relation_manifest_generation SET state='complete',active=1;COMMIT;";
        ASSERT_EQ(cli(path, seed), "");
    }

    // Opens a new store for each call, so the loader sees the rows as the last edit left them. If
    // the store does not open, the result is false and error keeps its old text.
    bool load(CatalogSnapshotProof& proof, std::string& error) {
        WorkStore store(path);
        if (!store.open()) return false;
        return store.load_catalog_snapshot_proof(proof, &error);
    }

    TempDir dir;
    std::string path;
};

TEST_F(CatalogSnapshotProofTest, StoredGenerationIsProven) {
    CatalogSnapshotProof proof;
    std::string error = "untouched";
    ASSERT_TRUE(load(proof, error));
    // A successful load must leave the caller's error text alone; the preset word would reveal a
    // write.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(proof.source_identity, kSource);
    EXPECT_EQ(proof.generation, kGeneration);
    EXPECT_EQ(proof.system_identifier, 7312345678901234567);
    EXPECT_EQ(proof.pg_xact_files, std::vector<std::string>{"pg_xact/0000"});
    // pg_subtrans is complete with no files, so an empty list is a proven result here and not a
    // missing one.
    EXPECT_TRUE(proof.pg_subtrans_files.empty());
    EXPECT_EQ(proof.pg_multixact_offsets_files,
              std::vector<std::string>{"pg_multixact/offsets/0000"});
    EXPECT_EQ(proof.pg_multixact_members_files,
              std::vector<std::string>{"pg_multixact/members/0000"});
    EXPECT_TRUE(proof.pg_twophase_empty);
    // 1234567.0 is a whole number that a double holds exactly, so comparing without a tolerance is
    // right.
    EXPECT_EQ(proof.float_format, 1234567.0);
}

// One change to the sealed generation and the error token it must lead to. The name becomes part
// of the test's name and so may hold only letters, digits and underscores.
struct Refusal {
    const char* name;
    const char* edit;
    const char* token;
};

// Some edits change two things so that an earlier check still passes: no_pg_xact also clears the
// flag and count, and twophase_row_missing also clears the flag, or both would stop at a mismatch.
// A status segment has 32 pages of 8192 bytes, 262144 in all, so two files may hold 524288 bytes:
// 524289 fails the size check, while 524288 passes it and fails on the count of 2 against 1. The
// identity and size edits keep the counts right, which leaves the digest to catch them.
const Refusal kRefusals[] = {
    {"extract_scope", "UPDATE relation_manifest_generation SET proof_scope='cluster_extract'",
     "catalog_snapshot_generation_unproven"},
    {"float_format", "UPDATE direct_catalog_snapshot_proof SET float_format=1234567.5",
     "catalog_snapshot_generation_unproven"},
    {"big_endian", "UPDATE direct_catalog_snapshot_proof SET source_byte_order='big'",
     "catalog_snapshot_generation_unproven"},
    {"in_production", "UPDATE relation_manifest_generation SET database_state=6",
     "catalog_snapshot_generation_unproven"},
    {"no_system_identifier", "UPDATE relation_manifest_generation SET system_identifier=0",
     "catalog_snapshot_generation_unproven"},
    {"abi_unverified", "UPDATE direct_catalog_snapshot_proof SET source_abi_verified=0",
     "catalog_snapshot_generation_unproven"},
    {"unknown_directory",
     "UPDATE direct_catalog_snapshot_directory SET relative_path='pg_serial' WHERE "
     "relative_path='pg_subtrans'",
     "catalog_snapshot_directory_proof_invalid"},
    {"directory_bytes_above_segments",
     "UPDATE direct_catalog_snapshot_directory SET file_count=2,total_bytes=524289 WHERE "
     "relative_path='pg_xact'",
     "catalog_snapshot_directory_proof_invalid"},
    {"directory_not_enumerated",
     "UPDATE direct_catalog_snapshot_directory SET enumeration_complete=0 WHERE "
     "relative_path='pg_xact'",
     "catalog_snapshot_directory_proof_invalid"},
    {"directory_bytes_at_segment_limit",  // passes the size test, then disagrees with the proof
     "UPDATE direct_catalog_snapshot_directory SET file_count=2,total_bytes=524288 WHERE "
     "relative_path='pg_xact'",
     "catalog_snapshot_directory_count_mismatch"},
    {"subtrans_row_without_flag", "UPDATE direct_catalog_snapshot_proof SET pg_subtrans_complete=0",
     "catalog_snapshot_directory_count_mismatch"},
    {"no_pg_xact",
     "DELETE FROM direct_catalog_snapshot_directory WHERE relative_path='pg_xact'; UPDATE "
     "direct_catalog_snapshot_proof SET pg_xact_complete=0,pg_xact_file_count=0",
     "catalog_snapshot_pg_xact_missing"},
    {"twophase_flag_clear", "UPDATE direct_catalog_snapshot_proof SET pg_twophase_empty=0",
     "catalog_snapshot_twophase_proof_mismatch"},
    {"twophase_row_missing",
     "DELETE FROM direct_catalog_snapshot_directory WHERE relative_path='pg_twophase'; UPDATE "
     "direct_catalog_snapshot_proof SET pg_twophase_empty=0",
     "catalog_snapshot_twophase_not_empty"},
    {"twophase_digest",
     "UPDATE direct_catalog_snapshot_directory SET child_set_sha256=substr(child_set_sha256,1,63)"
     "||'0' WHERE relative_path='pg_twophase'",
     "catalog_snapshot_twophase_digest_mismatch"},
    {"aux_size_not_page_multiple",
     "UPDATE direct_auxiliary_manifest SET file_size=8193 WHERE relative_path='pg_xact/0000'",
     "catalog_snapshot_auxiliary_manifest_invalid"},
    {"aux_lower_case_name",
     "UPDATE direct_auxiliary_manifest SET relative_path='pg_xact/000a' WHERE "
     "relative_path='pg_xact/0000'",
     "catalog_snapshot_auxiliary_manifest_invalid"},
    {"aux_without_identity",
     "UPDATE direct_auxiliary_manifest SET source_inode_identity='' WHERE "
     "relative_path='pg_xact/0000'",
     "catalog_snapshot_auxiliary_manifest_invalid"},
    {"aux_extra_file",
     "INSERT INTO direct_auxiliary_manifest(source_identity,source_generation,relative_path,"
     "source_inode_identity,materialized_inode_identity,file_size,content_sha256,"
     "source_snapshot_stable,full_read_complete,materialization_status) SELECT "
     "source_identity,source_generation,'pg_xact/0001','dev:9:ino:64','c',8192,content_sha256,"
     "1,1,'materialized_complete' FROM direct_auxiliary_manifest WHERE "
     "relative_path='pg_xact/0000'",
     "catalog_snapshot_auxiliary_count_mismatch"},
    {"aux_identity_changed",
     "UPDATE direct_auxiliary_manifest SET source_inode_identity='dev:9:ino:99' WHERE "
     "relative_path='pg_xact/0000'",
     "catalog_snapshot_directory_manifest_mismatch"},
    {"aux_size_changed",
     "UPDATE direct_auxiliary_manifest SET file_size=16384 WHERE relative_path="
     "'pg_multixact/members/0000'",
     "catalog_snapshot_directory_manifest_mismatch"},
};

// Takes the seeded database from the base fixture, so each edit starts from a fresh generation and
// none builds on another.
class CatalogSnapshotRefusal : public CatalogSnapshotProofTest,
                               public ::testing::WithParamInterface<Refusal> {};

TEST_P(CatalogSnapshotRefusal, TokenAndResetProof) {
    // An edit with wrong SQL would leave the generation as it was or half changed, so its output
    // is checked before the load is judged.
    ASSERT_EQ(edit_sealed(path, GetParam().edit), "");
    CatalogSnapshotProof proof;
    std::string error;
    EXPECT_FALSE(load(proof, error));
    EXPECT_EQ(error, GetParam().token);
    // A refused load must not hand out the parts it had read before the failing check. The proof
    // is expected to hold its initial values, "unknown" being the one for the byte order.
    EXPECT_TRUE(proof.source_identity.empty());
    EXPECT_EQ(proof.source_byte_order, "unknown");
    EXPECT_TRUE(proof.pg_xact_files.empty());
}

// Uses the name field for the test instance, so a failure shows which edit it was instead of a
// number.
INSTANTIATE_TEST_SUITE_P(Edits, CatalogSnapshotRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The second generation has its own source identity and is just as complete and active as the
// first. With two candidates the loader must refuse rather than pick one.
TEST_F(CatalogSnapshotProofTest, TwoActiveDirectGenerationsAreUnproven) {
    const std::string second = "ZeDIZ.direct.17345000000000001.1";
    // The proof, auxiliary and map rows are copied from the first generation with the new identity
    // and name put in. The final update is limited to the new generation by name, so the first one
    // stays as it was sealed.
    ASSERT_EQ(cli(path, "BEGIN;" + generation_row("direct:/other#dev:9:ino:42", second) +
                            "INSERT INTO direct_catalog_snapshot_proof SELECT "
                            "'direct:/other#dev:9:ino:42','" +
                            second +
                            "',pg_xact_complete,pg_subtrans_complete,"
                            "pg_multixact_offsets_complete,pg_multixact_members_complete,"
                            "pg_xact_file_count,pg_subtrans_file_count,"
                            "pg_multixact_offsets_file_count,pg_multixact_members_file_count,"
                            "pg_twophase_empty,source_byte_order,max_align,float_format,"
                            "float8_byval,name_data_len,index_max_keys,toast_max_chunk_size,"
                            "loblksize,source_abi_verified FROM direct_catalog_snapshot_proof;"
                            "INSERT INTO direct_auxiliary_manifest(source_identity,"
                            "source_generation,relative_path,source_inode_identity,"
                            "materialized_inode_identity,file_size,content_sha256,"
                            "source_snapshot_stable,full_read_complete,materialization_status) "
                            "SELECT 'direct:/other#dev:9:ino:42','" +
                            second +
                            "',relative_path,source_inode_identity,materialized_inode_identity,"
                            "file_size,content_sha256,1,1,materialization_status FROM "
                            "direct_auxiliary_manifest;INSERT INTO direct_relmap_file SELECT "
                            "'direct:/other#dev:9:ino:42','" +
                            second +
                            "',tablespace_oid,database_oid,relative_path,entry_count,stored_crc,"
                            "parsed_complete FROM direct_relmap_file;"
                            "UPDATE relation_manifest_generation SET state='complete',active=1 "
                            "WHERE generation='" +
                            second + "';COMMIT;"),
              "");
    CatalogSnapshotProof proof;
    std::string error;
    EXPECT_FALSE(load(proof, error));
    EXPECT_EQ(error, "catalog_snapshot_generation_unproven");
}

// The store is constructed but not opened, so both calls must fail without a database behind them.
TEST(CatalogSnapshotClosed, ClosedStore) {
    TempDir dir;
    WorkStore store((dir / "task.db").string());
    CatalogSnapshotProof proof;
    // The old value shows that the proof is reset even when the load fails at its very first
    // check; otherwise a caller could go on with the data of an earlier load.
    proof.generation = "stale";
    std::string error;
    EXPECT_FALSE(store.load_catalog_snapshot_proof(proof, &error));
    EXPECT_EQ(error, "catalog_snapshot_db_closed");
    EXPECT_TRUE(proof.generation.empty());
    // This call has no error argument, so a closed store and a map that does not match both come
    // back as plain false.
    EXPECT_FALSE(store.check_relmap_against_manifest(1663, 5, 0, {}));
}

// One call matches in every argument. Each of the others differs from it, so a comparison that was
// left out would show as an unexpected true.
TEST_F(CatalogSnapshotProofTest, RelationMapMustMatchEntryByEntry) {
    WorkStore store(path);
    ASSERT_TRUE(store.open());
    // The same pairs in the same order as the seeded locator rows: index 0 maps 1259 to 16390 and
    // index 1 maps 1249 to itself.
    const std::vector<RelmapEntry> recorded = {{1259, 16390}, {1249, 1249}};
    EXPECT_TRUE(store.check_relmap_against_manifest(1663, 5, 3735928559u, recorded));

    std::vector<RelmapEntry> changed = recorded;
    // The second entry is the one changed, so a check that stopped after the first would be
    // noticed.
    changed[1].filenode = 16391;
    EXPECT_FALSE(store.check_relmap_against_manifest(1663, 5, 3735928559u, changed));
    // The entries are right but the checksum is one less than the recorded one, so matching
    // entries alone are not enough.
    EXPECT_FALSE(store.check_relmap_against_manifest(1663, 5, 3735928558u, recorded));
    // The one entry given is correct, yet the recorded map has two. A shorter list may not pass as
    // a match of its beginning.
    EXPECT_FALSE(store.check_relmap_against_manifest(1663, 5, 3735928559u, {recorded[0]}));
    // These calls ask for a database or tablespace that has no recorded map. The absence of a
    // record counts as a mismatch, not as nothing to check.
    EXPECT_FALSE(store.check_relmap_against_manifest(1663, 6, 3735928559u, recorded));
    EXPECT_FALSE(store.check_relmap_against_manifest(1664, 5, 3735928559u, recorded));
    EXPECT_FALSE(store.check_relmap_against_manifest(1663, 0, 3735928559u, recorded));
    // 65 entries are one more than the 64 that a PostgreSQL 16 relation map has room for.
    EXPECT_FALSE(
        store.check_relmap_against_manifest(1663, 5, 3735928559u, std::vector<RelmapEntry>(65)));
}

}  // namespace
}  // namespace zediz::internal

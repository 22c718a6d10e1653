// Refusals of the direct road's source checks, each made on a task's proven copies and rows
// the way a damaged or tampered task folder would hold them. A changed copy alone is refused
// by its lease; changed together with its manifest row (size, SHA-256), the check of its own
// kind refuses it. Every refusal names the first check that met the damage.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/catalog/catalog_loads_road.h"
#include "pgformat/crc32c.h"
#include "pgformat/relmap.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

// Common start of the refusals raised by the file checks. Expected texts in the tables below hold
// just the part that follows it.
constexpr const char* kBlocked = "build_catalog_from_scan blocked reason=";

// Runs `sql` with the active generation reopened, as no writer of the engine would change a
// sealed one, and seals it again.
void edit_sealed(const IngestedCluster& cluster, const std::string& sql) {
    // The given SQL runs while the generation is 'collecting' and inactive, so a statement that
    // edits the generation row itself must select it by that state. The last update seals whatever
    // is 'collecting' at that point. A failed ASSERT leaves this helper but not the test that
    // called it.
    ASSERT_EQ(sqlite_exec(cluster.db(),
                          "update relation_manifest_generation set state='collecting',active=0 "
                          "where active=1;" +
                              sql +
                              ";update relation_manifest_generation set state='complete',active=1 "
                              "where state='collecting';"),
              "");
}

fs::path copy_path(const IngestedCluster& cluster, const std::string& relative) {
    // The copies lie under the task folder in a directory named after the active generation, so
    // this must be called while the generation is sealed, not from within an edit.
    const std::string generation = sqlite_value(
        cluster.db(), "select generation from relation_manifest_generation where active=1");
    return cluster.task.folder / generation / relative;
}

// Replaces the proven copy's bytes in place (same file, time stamp kept).
void rewrite_copy(const IngestedCluster& cluster, const std::string& relative,
                  const std::function<void(std::string&)>& change) {
    const fs::path path = copy_path(cluster, relative);
    ASSERT_TRUE(fs::exists(path)) << path;
    // The bytes are read completely and the input closed before the same file is opened for
    // writing, since opening with trunc empties it.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    change(bytes);
    const std::string q = shell_quote(path.string());
    // The copy is read-only, and writing would renew its time. Its time stamp is therefore first
    // saved on a side file with cp -p, and write permission is given only then.
    const fs::path stamp = cluster.tmp / "stamp";
    ASSERT_EQ(run_command("cp -p " + q + " " + shell_quote(stamp.string()) + " && chmod u+w " + q)
                  .exit_code,
              0);
    {
        // Truncating and writing keeps the same file, where a rename would put a new one in its
        // place. The block closes the stream, so the last bytes are written before touch sets the
        // old time; a later flush would change it again.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(
        run_command("chmod a-w " + q + " && touch -r " + shell_quote(stamp.string()) + " " + q)
            .exit_code,
        0);
}

// Brings the copy's manifest row in line with its bytes.
void follow_copy(const IngestedCluster& cluster, const std::string& relative) {
    const fs::path path = copy_path(cluster, relative);
    // sha256sum prints 64 hex digits followed by the file name, so the first 64 characters are the
    // digest.
    const std::string sum =
        run_command("sha256sum " + shell_quote(path.string())).output.substr(0, 64);
    edit_sealed(cluster, "update direct_auxiliary_manifest set content_sha256='" + sum +
                             "',file_size=" + std::to_string(fs::file_size(path)) +
                             " where relative_path='" + relative + "'");
}

// A PostgreSQL 16 relation map is 524 bytes: an 8-byte header, 64 entries of 8 bytes, then the CRC
// at 8 + 64 * 8 = 520. An entry is an oid followed by a file number, so the first file number
// starts at byte 12; flipping its lowest bit turns 1259 into 1258, for example.
void change_relmap_entry(std::string& bytes) {
    // The first entry's file number, then the CRC over everything before it.
    bytes[12] = static_cast<char>(bytes[12] ^ 0x01);
    const std::uint32_t crc = crc32c(bytes.data(), 520);
    // The CRC is stored with its low byte first: 0x11223344 is written as 44 33 22 11.
    for (int i = 0; i < 4; ++i) bytes[520 + i] = static_cast<char>(crc >> (8 * i));
}

struct FileTamper {
    const char* what;
    const char* relative;
    std::function<void(std::string&)> change;
    const char* own_text;  // after "build_catalog_from_scan blocked reason="
};

class RequiredFileTampers : public ::testing::TestWithParam<FileTamper> {};

// One damage, two stages. With the manifest row unchanged the lease notices that the copy no
// longer fits it; once the row follows the copy, the lease has no objection and the check of the
// file's own content has to refuse it.
TEST_P(RequiredFileTampers, CopyAloneFailsItsLeaseAndWithItsRowFailsItsOwnCheck) {
    const FileTamper& c = GetParam();
    const auto cluster = ingest_direct("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    rewrite_copy(*cluster, c.relative, c.change);
    {
        DirectRoad road;
        EXPECT_FALSE(run_direct_road(*cluster->task.store, road)) << c.what;
        EXPECT_EQ(road.stopped_at, "files") << c.what;
        // Only the text up to "error=" is fixed. The lease's own message after it may vary, but it
        // must not be empty.
        const std::string prefix = std::string(kBlocked) +
                                   "required auxiliary lease failed path=" + c.relative + " error=";
        EXPECT_EQ(last_catalog_load_error_text().substr(0, prefix.size()), prefix) << c.what;
        EXPECT_GT(last_catalog_load_error_text().size(), prefix.size()) << c.what;
    }
    follow_copy(*cluster, c.relative);
    // The second run gets a store of its own, opened after the manifest row was changed, so it
    // does not depend on anything the first store has held since ingest.
    WorkStore reopened(cluster->db().string());
    ASSERT_TRUE(reopened.open());
    DirectRoad road;
    EXPECT_FALSE(run_direct_road(reopened, road)) << c.what;
    EXPECT_EQ(road.stopped_at, "files") << c.what;
    EXPECT_FALSE(road.snapshot) << c.what;
    EXPECT_EQ(last_catalog_load_error_text(), std::string(kBlocked) + c.own_text) << c.what;
}

// The sizes in the texts follow from the damage: "16\r\n" has 4 bytes, "16" has 2, and pg_control
// shrinks from 8192 to 8191. The two map cases differ in depth: a wrong CRC stops at parsing,
// while a recomputed one parses with its 17 entries and fails against the active proof.
INSTANTIATE_TEST_SUITE_P(
    Fresh, RequiredFileTampers,
    ::testing::Values(
        FileTamper{"PG_VERSION ending in CR LF", "PG_VERSION", [](std::string& b) { b = "16\r\n"; },
                   "required PG_VERSION bytes differ path=PG_VERSION size=4"},
        FileTamper{"PG_VERSION without its line feed", "PG_VERSION",
                   [](std::string& b) { b = "16"; },
                   "required PG_VERSION bytes differ path=PG_VERSION size=2"},
        FileTamper{"a database's PG_VERSION of another major", "base/5/PG_VERSION",
                   [](std::string& b) { b = "15\n"; },
                   "required PG_VERSION bytes differ path=base/5/PG_VERSION size=3"},
        FileTamper{"pg_control one byte short", "global/pg_control",
                   [](std::string& b) { b.pop_back(); },
                   "required pg_control size mismatch size=8191"},
        FileTamper{"relation map entry changed, CRC recomputed", "base/5/pg_filenode.map",
                   change_relmap_entry,
                   "required relmap active proof mismatch path=base/5/pg_filenode.map "
                   "entries=17"},
        FileTamper{"global relation map with a bad CRC", "global/pg_filenode.map",
                   [](std::string& b) { b[12] = static_cast<char>(b[12] ^ 0x01); },
                   "required relmap parse or scope failed path=global/pg_filenode.map "
                   "size=524"}));

// The SQL is a std::string because it is put together from kPgClassRows at run time; the other
// fields point to literals.
struct RowTamper {
    const char* what;
    std::string sql;  // run with the generation reopened
    const char* stopped_at;
    const char* text;
};

class PageRowTampers : public ::testing::TestWithParam<RowTamper> {};

// No file is touched here, only rows, so the stage and the text show how far the road gets before
// a contradiction between rows is noticed.
TEST_P(PageRowTampers, RefusedByTheFirstCheckTheyMeet) {
    const RowTamper& c = GetParam();
    const auto cluster = ingest_direct("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    edit_sealed(*cluster, c.sql);
    DirectRoad road;
    EXPECT_FALSE(run_direct_road(*cluster->task.store, road)) << c.what;
    EXPECT_EQ(road.stopped_at, c.stopped_at) << c.what;
    EXPECT_EQ(last_catalog_load_error_text(), c.text) << c.what;
}

// The pg_class page rows of database 5 (relation 1259 in fresh).
const std::string kPgClassRows =
    "from cat_filenode_page where tablespace_oid=1663 and database_oid=5 and "
    "relation_number=1259 and fork=0";

// The foreign timeline already breaks the mode decision. The other two get as far as the block
// list: one adds a second row for block 1, moved back by one page of 8192 bytes; the other
// renumbers the last row to the count n, so the count still fits but valid numbers end at n - 1
// and a gap remains.
INSTANTIATE_TEST_SUITE_P(
    Fresh, PageRowTampers,
    ::testing::Values(
        RowTamper{"a page row of another timeline",
                  "update cat_filenode_page set timeline=timeline+1 where id=(select min(id) " +
                      kPgClassRows + ")",
                  "mode",
                  "catalog generation proof rejected reason=fragment_catalog_generation_unproven"},
        RowTamper{"a catalog block row listed twice (at the bytes of block 0)",
                  "insert into cat_filenode_page(identity_kind,authority_kind,source_identity,"
                  "source_generation,materialization_generation,relation_manifest_id,"
                  "latest_record_end_lsn,content_state,locator_known,system_identifier,timeline,"
                  "tablespace_oid,database_oid,relation_number,fork,block_known,"
                  "absolute_block_number,img_path,materialized_offset,score) select "
                  "identity_kind,authority_kind,source_identity,source_generation,"
                  "materialization_generation,relation_manifest_id,latest_record_end_lsn,"
                  "content_state,locator_known,system_identifier,timeline,tablespace_oid,"
                  "database_oid,relation_number,fork,block_known,absolute_block_number,img_path,"
                  "materialized_offset-8192,score " +
                      kPgClassRows + " and absolute_block_number=1",
                  "relations", "pg_class bootstrap coverage is unproven"},
        RowTamper{"a catalog block numbered as the page count",
                  "update cat_filenode_page set absolute_block_number=(select count(*) " +
                      kPgClassRows + ") where id=(select max(id) " + kPgClassRows + ")",
                  "relations", "pg_class bootstrap coverage is unproven"}));

// A whole-cluster copy needs the data directory's PG_VERSION; an extract does not (but still
// every database's).
TEST(ProofScopeRows, ExtractNeedsNoDataDirectoryPgVersion) {
    const auto cluster = ingest_direct("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    // The manifest row is deliberately not brought in line, so the same damaged file decides both
    // calls below: it is refused under the whole-cluster scope and not needed under the extract
    // scope.
    rewrite_copy(*cluster, "PG_VERSION", [](std::string& b) { b = "16"; });
    CatalogSourceDecision decision;
    ASSERT_TRUE(decide_catalog_source_mode(*cluster->task.store, 16, decision, nullptr));
    RequiredFileLeases leases;
    EXPECT_FALSE(check_required_catalog_files(*cluster->task.store, decision, leases, nullptr));
    // Selects the generation by 'collecting' because edit_sealed has reopened it at this point;
    // active=1 would match nothing.
    edit_sealed(*cluster,
                "update relation_manifest_generation set proof_scope='cluster_extract' "
                "where state='collecting'");
    WorkStore reopened(cluster->db().string());
    ASSERT_TRUE(reopened.open());
    // Leases from the refused call are dropped first, so the count below covers the second call
    // alone.
    leases.clear();
    clear_last_catalog_load_texts();
    EXPECT_TRUE(check_required_catalog_files(reopened, decision, leases, nullptr))
        << last_catalog_load_error_text();
    // global/pg_control, global/pg_filenode.map and two files per database.
    EXPECT_EQ(leases.size(), 2 + 2 * decision.listing.database_oids.size());

    // Here the row does follow the copy, so the refusal comes from the content check and shows
    // that the extract scope still demands the PG_VERSION of a database.
    rewrite_copy(*cluster, "base/1/PG_VERSION", [](std::string& b) { b = "16"; });
    follow_copy(*cluster, "base/1/PG_VERSION");
    WorkStore again(cluster->db().string());
    ASSERT_TRUE(again.open());
    EXPECT_FALSE(check_required_catalog_files(again, decision, leases, nullptr));
    EXPECT_EQ(
        last_catalog_load_error_text(),
        std::string(kBlocked) + "required PG_VERSION bytes differ path=base/1/PG_VERSION size=2");
}

TEST(ProofScopeRows, TwoActiveCompleteGenerationsAreNotExactlyOne) {
    const auto cluster = ingest_direct("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    // A second active generation of another source, without a snapshot proof: the mode
    // decision still stands on the first.
    ASSERT_EQ(sqlite_exec(cluster->db(),
                          "insert into relation_manifest_generation select 'other_source',"
                          "generation,disk_identity,partition_identity,filesystem_identity,"
                          "system_identifier,timeline,catalog_version_no,database_state,"
                          "checkpoint_redo,xlog_block_size,xlog_segment_size,proof_scope,"
                          "block_size,relation_segment_blocks,state,enumeration_complete,active "
                          "from relation_manifest_generation where active=1;"),
              "");
    DirectRoad road;
    EXPECT_FALSE(run_direct_road(*cluster->task.store, road));
    // Stopping at "files" shows that the mode decision has passed. The result code 100 is
    // SQLITE_ROW: the first step gave a row and so did the second, where a single active
    // generation would have ended the query.
    EXPECT_EQ(road.stopped_at, "files");
    EXPECT_EQ(last_catalog_load_error_text(),
              std::string(kBlocked) +
                  "active proof_scope row count is not exactly one first_rc=100 second_rc=100");
}

}  // namespace
}  // namespace zediz::internal

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// The rejection names the first reason that applies: the version when direct mode holds, then
// the fragment reason, then the direct one, else the generation mismatch.
TEST(ModeDecisionRejections, NameTheFirstReasonThatApplies) {
    {
        TempDir dir;
        TaskStore task = open_task_store(dir.path());
        CatalogSourceDecision decision;
        EXPECT_FALSE(decide_catalog_source_mode(*task.store, 16, decision, nullptr));
        // The listing itself succeeded and found nothing. With no records neither road has a
        // reason of its own, so the general mismatch is named.
        EXPECT_TRUE(decision.listing.listed);
        EXPECT_EQ(decision.listing.record_count, 0);
        EXPECT_EQ(decision.rejection,
                  "catalog generation proof rejected reason=active_page_generation_mismatch");
        EXPECT_EQ(last_catalog_load_error_text(), decision.rejection);
    }
    const auto direct = ingest_direct("fresh");
    ASSERT_GT(direct->ingest_result, 0);
    CatalogSourceDecision decision;
    EXPECT_FALSE(decide_catalog_source_mode(*direct->task.store, 15, decision, nullptr));
    // The version is judged apart from the mode: the proof for the direct road holds, and yet the
    // decision is refused.
    EXPECT_TRUE(decision.direct_mode);
    EXPECT_EQ(decision.rejection, "catalog generation proof rejected reason=pg_version_not_16");

    const auto fragments = ingest_fragments("fresh");
    ASSERT_GT(fragments->ingest_result, 0);
    // The decision object still holds the refusal from the direct cluster, so the checks below
    // also show that a call replaces the mode and the rejection left by an earlier one.
    EXPECT_TRUE(decide_catalog_source_mode(*fragments->task.store, 16, decision, nullptr));
    EXPECT_TRUE(decision.fragment_mode);
    EXPECT_FALSE(decision.direct_mode);
    EXPECT_FALSE(decision.direct_reason.empty());
    EXPECT_EQ(decision.rejection, "");
    // The version reason is reserved for direct mode, which does not hold here, so the wrong
    // version surfaces as the reason why the direct road was not open.
    EXPECT_FALSE(decide_catalog_source_mode(*fragments->task.store, 15, decision, nullptr));
    EXPECT_EQ(decision.rejection,
              "catalog generation proof rejected reason=" + decision.direct_reason);
}

}  // namespace
}  // namespace zediz::internal

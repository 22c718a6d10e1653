// The rescue tables over real scans of the scan_source cluster's disk images: deleted.img
// (heap_rows' files removed, the rescued catalog still names it) and noise.img (random bytes
// around heap_rows' pages and the WAL, no catalog). Rows are checked against the server's own
// item versions (heap_rows_versions.tsv: every line-pointer-normal item, dead ones included,
// in block and item order) and the counters against the store recounted with the sqlite3 CLI.
// User definitions are the pg_dump texts of the cluster's PostgreSQL 15 twin.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "recovery/user_ddl.h"
#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "scan/s2b_stage.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_state.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Names the cluster whose dumps supply the user definitions. Row versions still come from
// scan_source, so the two must agree on columns, which TheTwinClusterHoldsTheSameAttributeRows
// checks.
constexpr char kTwin[] = "scan_source_pg15";

// A table's CREATE TABLE text as pg_dump writes it, from the PostgreSQL 15 twin of the
// cluster (same definitions; the attribute rows of both are compared below).
std::string dump_text(const std::string& relname) {
    return read_file(pg16_cluster(kTwin) / "oracle" / ("dump_" + relname + ".sql"));
}

// Returns the oid as text because callers use it as a folder name below oracle or compare it with
// a formatted oid. A cluster without a database called scan gives an empty string.
std::string scan_database_oid(const char* cluster) {
    for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv"))
        if (*r[1] == "scan") return *r[0];
    return {};
}

// One scanned image in a task state of its own (stages S1, S2a and S2b, then the active
// generation recorded as the scan task records it).
struct ScannedImage {
    // Declared first and therefore destroyed last: the task, with its open store, is let go before
    // the folder that holds task.db.
    TempDir dir;
    std::shared_ptr<TaskState> task;
    std::string generation;
};

// Runs the stages in their required order, each on the generation that S1 returned. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value, so a failed stage is
// reported and the image is still handed back.
std::unique_ptr<ScannedImage> scan_image(const fs::path& image) {
    auto out = std::make_unique<ScannedImage>();
    out->task = make_task_state();
    TaskState& t = *out->task;
    t.task_dir = out->dir.path().string();
    t.task_db_path = (out->dir.path() / "task.db").string();
    t.store = std::make_unique<WorkStore>(t.task_db_path);
    EXPECT_TRUE(t.store->open());
    std::string token;
    // The store is tied to PostgreSQL 16 before the first stage writes into it; on refusal the
    // token says why.
    EXPECT_TRUE(t.store->lock_task_pg_identity(16, "native_scan_v2", &token)) << token;
    const S1ScanResult s1 = run_scan_stage_s1_on_paths(*t.store, {image.string()}, {}, {});
    EXPECT_TRUE(s1.ok) << s1.error;
    EXPECT_TRUE(run_scan_stage_s2a(*t.store, s1.generation, {}, {}).ok);
    const S2bRescueResult s2b = run_scan_stage_s2b(*t.store, s1.generation, {}, {});
    EXPECT_TRUE(s2b.ok) << s2b.error;
    // The row recoveries are given no generation and depend on this entry. The listing, by
    // contrast, is passed the generation by its caller.
    EXPECT_TRUE(t.store->set_task_metadata("scan_active_generation", s1.generation));
    out->generation = s1.generation;
    return out;
}

// One row version as server and recovery can both describe it: its place plus the column texts. An
// absent value is NULL and differs from an empty string, so the defaulted comparison tells the two
// apart.
struct Version {
    std::uint64_t block = 0;
    std::uint16_t item = 0;
    std::vector<std::optional<std::string>> values;
    bool operator==(const Version&) const = default;
};

std::vector<Version> oracle_versions() {
    std::vector<Version> out;
    for (const TsvRow& r :
         read_tsv(pg16_cluster("scan_source") / "oracle" / "heap_rows_versions.tsv")) {
        Version v;
        v.block = std::stoull(*r[0]);
        v.item = static_cast<std::uint16_t>(std::stoul(*r[1]));
        // Columns 2 to 4 are copied without being dereferenced, so a NULL in the oracle stays
        // NULL.
        v.values = {r[2], r[3], r[4]};
        out.push_back(std::move(v));
    }
    return out;
}

// Joins each row with the identity at the same index. Order is kept, so comparing with the oracle
// also checks block and item order.
std::vector<Version> versions_of(const PairRowsResult& result) {
    std::vector<Version> out;
    for (std::size_t i = 0; i < result.rows.size(); ++i) {
        Version v;
        v.block = result.tuple_identities[i].block;
        v.item = result.tuple_identities[i].item;
        for (const RecoveredCell& cell : result.rows[i]) v.values.push_back(cell.value);
        out.push_back(std::move(v));
    }
    return out;
}

// The oracle versions of the given blocks, in block and item order.
std::vector<Version> oracle_of_blocks(const std::vector<Version>& oracle,
                                      const std::set<std::uint64_t>& blocks) {
    std::vector<Version> out;
    for (const Version& v : oracle)
        if (blocks.count(v.block) != 0) out.push_back(v);
    return out;
}

// Pages through the branch by key: each call asks for up to 256 references after the last block
// seen. A branch of 600 pages would come as 256, 256 and 88, and the empty fourth answer ends the
// loop.
std::set<std::uint64_t> branch_blocks(WorkStore& store, std::int64_t branch_id) {
    std::set<std::uint64_t> blocks;
    std::vector<S2bBranchPageRef> refs;
    // False for the first call only; otherwise starting after block 0 would skip block 0 itself.
    bool has_after = false;
    std::uint32_t after = 0;
    std::string error;
    for (;;) {
        // Cleared before the call so that an empty list afterwards means that the call delivered
        // nothing.
        refs.clear();
        EXPECT_TRUE(store.resolve_s2b_branch_pages(branch_id, after, has_after, 256, refs, &error))
            << error;
        if (refs.empty()) return blocks;
        for (const auto& ref : refs) blocks.insert(static_cast<std::uint64_t>(ref.absolute_block));
        after = static_cast<std::uint32_t>(refs.back().absolute_block);
        has_after = true;
    }
}

// Takes the definition from real pg_dump text rather than a handwritten statement, so the parser
// also has to cope with whatever else the dump contains.
ParsedDdlTable heap_rows_table() {
    std::string error;
    const ParsedDdl parsed = parse_create_table_statements(dump_text("heap_rows"), &error);
    EXPECT_TRUE(parsed.ok) << error;
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.tables.size(), 1u);
    return parsed.tables.front();
}

// Counts through the separate sqlite3 program, so the expected number does not pass through the
// store code under test. Output of several lines yields the leading number of the first; no output
// yields -1, which no count can be.
std::int64_t sql_count(const ScannedImage& scanned, const std::string& sql) {
    const CommandResult r =
        run_command("sqlite3 " + shell_quote(scanned.task->task_db_path) + " " + shell_quote(sql));
    EXPECT_EQ(r.exit_code, 0) << sql;
    return r.output.empty() ? -1 : std::stoll(r.output);
}

// Returns the first issue with the code, or null. The pointer leads into the report and is valid
// only as long as that report lives unchanged.
const PairIssue* find_issue(const PairReport& report, const std::string& code) {
    for (const PairIssue& issue : report.issues)
        if (issue.code == code) return &issue;
    return nullptr;
}

// The image is scanned once and its task state is shared by the tests of this suite. A test that
// changes the state, such as the cancel flag, must put it back.
class DeletedImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { scanned_ = scan_image(fixture_root() / "scan" / "deleted.img"); }
    // Frees the store and its temporary folder when the suite ends instead of leaving them to the
    // destruction of static objects.
    static void TearDownTestSuite() { scanned_.reset(); }
    static std::unique_ptr<ScannedImage> scanned_;
};
std::unique_ptr<ScannedImage> DeletedImage::scanned_;

// Lists the tables, checks how they are grouped, then follows heap_rows from its listed entry to
// its branch, its pages and its rows. The later recoveries reuse that descriptor with a row cap
// and with a user definition.
TEST_F(DeletedImage, TheRemovedTableIsOfferedBoundUnderItsDatabaseAndItsRowsAreTheServersVersions) {
    TaskState& task = *scanned_->task;
    // The return value counts tables bound to a catalog row. Unbound candidates and the pool are
    // listed too but are not part of it.
    const std::int64_t bound = list_s2b_selectable_tables(task, scanned_->generation);
    ASSERT_GT(bound, 0);

    // Every bound table lands in the entry of its database, the databases in oid order; the
    // branches no rescued structure names, and the pool, follow in the scan-results entry.
    std::int64_t listed = 0;
    std::size_t unbound = 0;
    const TableDescriptor* heap_rows = nullptr;
    // At least one real database and the scan-results entry, which is recognised by oid 0.
    ASSERT_GE(task.catalog_tree.size(), 2u);
    for (std::size_t i = 0; i < task.catalog_tree.size(); ++i) {
        const CatalogDatabaseEntry& entry = task.catalog_tree[i];
        if (entry.oid == 0) {
            EXPECT_EQ(i + 1, task.catalog_tree.size()) << "the scan results come last";
            EXPECT_EQ(entry.name_source, "scan_s2b_rescue_first");
            unbound = entry.tables.size();
            // The pool closes the list of the last entry, after the numbered branches.
            EXPECT_TRUE(is_s2b_pool_table_id(entry.tables.back().table_id, scanned_->generation));
            for (const TableDescriptor& d : entry.tables) {
                EXPECT_EQ(task.tables.count(d.table_id), 1u);
                EXPECT_FALSE(d.descriptor_complete);
                EXPECT_EQ(d.sql_identity_source, "user_ddl_required");
            }
            continue;
        }
        if (i > 0) {
            // Strictly ascending, so a database cannot appear in two entries.
            EXPECT_LT(task.catalog_tree[i - 1].oid, entry.oid);
        }
        EXPECT_EQ(entry.name_source, "scan_s2b_pg16_catalog");
        for (const TableDescriptor& d : entry.tables) {
            ++listed;
            EXPECT_EQ(d.database_oid, entry.oid);
            std::int64_t set = 0, branch = 0;
            EXPECT_TRUE(parse_s2b_table_id(d.table_id, set, branch)) << d.table_id;
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix. What follows the colon is the kind of branch.
            EXPECT_EQ(d.schema_proof_kind.rfind("scan_s2b_pg16_catalog:", 0), 0u);
            EXPECT_EQ(task.tables.count(d.table_id), 1u);
            if (d.relation_name == "heap_rows" &&
                d.schema_proof_kind == "scan_s2b_pg16_catalog:confirmed_candidate_base") {
                // Points into the task's table map, not into the tree being walked. It is used to
                // the end of the test, so the tables must not be listed again before then.
                heap_rows = &task.tables.at(d.table_id);
                EXPECT_EQ(entry.datname, "scan");
                EXPECT_TRUE(entry.name_known);
                EXPECT_EQ(d.recovery_reason,
                          "wal_relation_unique_catalog_and_transaction_unproven");
            }
        }
    }
    EXPECT_EQ(listed, bound);
    RecordProperty("bound_tables", static_cast<int>(bound));
    RecordProperty("unbound_tables", static_cast<int>(unbound));
    // The map is keyed by table id. A size equal to the sum shows that no two listed tables share
    // an id and that the map has no extra table.
    EXPECT_EQ(task.tables.size(), static_cast<std::size_t>(bound) + unbound);
    ASSERT_NE(heap_rows, nullptr);
    EXPECT_EQ(heap_rows->schema_name, "public");
    EXPECT_FALSE(task.store->get_task_metadata("scan_s2b_catalog_report_json").empty());

    std::int64_t set = 0, branch = 0;
    ASSERT_TRUE(parse_s2b_table_id(heap_rows->table_id, set, branch));
    const std::set<std::uint64_t> blocks = branch_blocks(*task.store, branch);
    // The expectation is limited to the blocks this branch holds. A block of heap_rows that went
    // to no page of the branch is therefore not counted as a lost row.
    const std::vector<Version> expected = oracle_of_blocks(oracle_versions(), blocks);
    ASSERT_FALSE(expected.empty());

    std::vector<std::pair<double, std::string>> progress;
    const PairRowsResult all = recover_s2b_branch_rows(
        task, *heap_rows, 0, [&](double p, const std::string& m) { progress.emplace_back(p, m); });
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(versions_of(all), expected);
    // A branch has one page for a block, so the number of valid pages equals the number of
    // different blocks.
    EXPECT_EQ(all.report.valid_pages, blocks.size());
    EXPECT_EQ(all.report.decoded_tuple_versions, expected.size());
    EXPECT_EQ(all.report.skipped_tuple_versions, 0u);
    const PairIssue* visibility = find_issue(all.report, "S2B_BRANCH_VISIBILITY_UNPROVEN");
    ASSERT_NE(visibility, nullptr);
    EXPECT_EQ(visibility->count, expected.size());
    // The field for a sample block carries the branch id in this issue, not a block number.
    EXPECT_EQ(visibility->sample_block, static_cast<std::uint64_t>(branch));
    // Comparing addresses shows that the issue is the last one. As find_issue returns the first
    // match, it also shows that the code occurs once.
    EXPECT_EQ(&all.report.issues.back(), visibility);
    // Checked before the next recovery, because the entry holds the report of the latest run and
    // would be replaced.
    EXPECT_EQ(task.store->get_task_metadata("scan_s2b_last_rescue_report_json"),
              "{\"mode\":\"scan_s2b_branch\",\"scan_generation\":\"" + scanned_->generation +
                  "\",\"report\":" + format_pair_report_json(all.report) + "}");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().second, "reading rescue pages");
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>(100.0, "recovering data")));

    // The preview's cap keeps the first 100 rows; the counters still cover every page.
    const PairRowsResult capped = recover_s2b_branch_rows(task, *heap_rows, 100, {});
    ASSERT_TRUE(capped.ok) << capped.error;
    // Needs at least 100 expected versions. The cap must cut the list at its end: same order, no
    // gaps.
    EXPECT_EQ(versions_of(capped), std::vector<Version>(expected.begin(), expected.begin() + 100));
    EXPECT_EQ(capped.report.decoded_tuple_versions, expected.size());

    // The same branch under the user's definition decodes the same versions.
    const TableDescriptor with_ddl =
        apply_user_ddl_to_s2b_branch_descriptor(heap_rows_table(), *heap_rows);
    // The definition replaces where the columns come from but leaves the table id alone, and the
    // id is what leads to the same pages.
    EXPECT_EQ(with_ddl.relation_mapping_source, "scan_s2b_branch_user_ddl");
    EXPECT_EQ(with_ddl.sql_identity_source, "user_ddl");
    EXPECT_EQ(with_ddl.table_id, heap_rows->table_id);
    const PairRowsResult by_ddl = recover_s2b_branch_rows(task, with_ddl, 0, {});
    ASSERT_TRUE(by_ddl.ok) << by_ddl.error;
    EXPECT_EQ(versions_of(by_ddl), expected);
}

// Every case uses a complete definition and varies the table id, so the refusal can come from
// nothing but the id or the road it is sent down.
TEST_F(DeletedImage, RecoveriesRefuseWhatTheyCannotRead) {
    TaskState& task = *scanned_->task;
    TableDescriptor d = apply_user_ddl_to_s2b_branch_descriptor(heap_rows_table(), {});
    const std::string pool_id = make_s2b_pool_table_id(scanned_->generation);
    // The pool flag selects the recovery function. Ids that are valid for one road are tried on
    // the other, which must refuse them rather than read the wrong pages.
    struct Case {
        const char* name;
        std::string table_id;
        bool pool;
        const char* error;
    } cases[] = {
        {"not an s2b id", "db_1__rel_2", false, "s2b_table_id_invalid"},
        {"pool id on the branch road", pool_id, false, "s2b_table_id_invalid"},
        {"branch id on the pool road", "s2b:1:1", true, "s2b_pool_table_id_invalid"},
        {"another generation's pool", make_s2b_pool_table_id("s1_0_0"), true,
         "s2b_pool_table_id_invalid"},
        {"an unknown branch", "s2b:1:999999999", false, "s2b_v2_branch_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.table_id = c.table_id;
        const PairRowsResult r = c.pool ? recover_s2b_pool_rows(task, d, 0, {})
                                        : recover_s2b_branch_rows(task, d, 0, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.rows.empty());
    }

    // No store, or no active generation.
    const std::shared_ptr<TaskState> empty = make_task_state();
    // A well-formed id, so that the missing store is what gets refused and not the id.
    d.table_id = "s2b:1:1";
    EXPECT_EQ(recover_s2b_branch_rows(*empty, d, 0, {}).error, "s2b_task_missing");
    EXPECT_EQ(recover_s2b_pool_rows(*empty, d, 0, {}).error, "s2b_task_missing");
    // The listing has no error text to return: without a store, or with an empty generation, it
    // reports zero bound tables.
    EXPECT_EQ(list_s2b_selectable_tables(*empty, scanned_->generation), 0);
    EXPECT_EQ(list_s2b_selectable_tables(task, ""), 0);

    // A cancel is seen before the first page.
    task.cancel_requested.store(true);
    std::int64_t set = 0, branch = 0;
    for (const auto& [id, table] : task.tables) {
        if (parse_s2b_table_id(id, set, branch)) {
            EXPECT_EQ(recover_s2b_branch_rows(task, table, 0, {}).error, "PAIR_CANCELLED");
            break;
        }
    }
    // The task is shared by the suite, and a flag left set would cancel the recoveries of other
    // tests.
    task.cancel_requested.store(false);
}

TEST_F(DeletedImage, ThePoolDecodesEachDistinctContentOnceAndCountsEverySource) {
    TaskState& task = *scanned_->task;
    const std::string g = scanned_->generation;
    // Three numbers are read from the database: the source count the generation recorded, the same
    // count taken from the source rows, and the number of distinct contents among them. The
    // recovery's counters are then held against these.
    const std::int64_t sources = sql_count(
        *scanned_,
        "SELECT unattributed_sources FROM scan_s2b_v2_generation WHERE scan_generation='" + g +
            "'");
    const std::int64_t handled = sql_count(
        *scanned_, "SELECT count(*) FROM scan_s2b_v2_page_source WHERE scan_generation='" + g +
                       "' AND assignment_state='none'");
    const std::int64_t distinct = sql_count(
        *scanned_,
        "SELECT count(DISTINCT content_id) FROM scan_s2b_v2_page_source WHERE scan_generation='" +
            g + "' AND assignment_state='none'");
    ASSERT_GT(sources, 0);
    EXPECT_EQ(handled, sources);
    RecordProperty("unattributed_sources", static_cast<int>(sources));
    RecordProperty("distinct_contents", static_cast<int>(distinct));

    // Offered beside the bound tables, under the id of the active generation.
    TableDescriptor pool;
    pool.table_id = make_s2b_pool_table_id(g);
    // Called here so that the pool is listed even when this test runs alone; the number of bound
    // tables does not matter.
    list_s2b_selectable_tables(task, g);
    ASSERT_EQ(task.tables.count(pool.table_id), 1u);
    EXPECT_EQ(task.tables.at(pool.table_id).expected_pages, sources);
    EXPECT_EQ(pool.table_id.size(), 73u);
    // The pool mixes pages of unknown tables, so any definition may be tried on it. The checks
    // below concern the counting and not whether the values make sense.
    const ParsedDdl scratch =
        parse_create_table_statements("create table scratch (id int4, v text);");
    ASSERT_TRUE(scratch.ok);
    const TableDescriptor pool_ddl =
        apply_user_ddl_to_s2b_pool_descriptor(scratch.tables.front(), pool);
    EXPECT_EQ(pool_ddl.relation_mapping_source, "scan_s2b_unattributed_pool_user_ddl");
    EXPECT_EQ(pool_ddl.recovery_reason, "unattributed_page_pool");
    EXPECT_EQ(pool_ddl.visibility_kind, "unproven");

    std::vector<double> percents;
    const PairRowsResult rows =
        recover_s2b_pool_rows(task, pool_ddl, 100, [&](double p, const std::string& m) {
            EXPECT_EQ(m, "recovering unattributed pages");
            percents.push_back(p);
        });
    ASSERT_TRUE(rows.ok) << rows.error;
    EXPECT_LE(rows.rows.size(), 100u);
    EXPECT_EQ(rows.rows.size(), rows.tuple_identities.size());
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100.0);
    // Gives -1 for an issue that is absent, which keeps it apart from one that is present with
    // count 0.
    const auto count_of = [&](const char* code) {
        const PairIssue* issue = find_issue(rows.report, code);
        return issue == nullptr ? -1 : static_cast<std::int64_t>(issue->count);
    };
    EXPECT_EQ(count_of("S2B_POOL_SOURCE_LINEAGE_TOTAL"), handled);
    EXPECT_EQ(count_of("S2B_POOL_CONTENT_ATTEMPTED"), distinct);
    EXPECT_EQ(count_of("S2B_POOL_BLOCK_UNKNOWN"), distinct);
    // Ten sources with seven distinct contents must report 3 duplicates. With no duplicate the
    // issue must be missing altogether, hence -1 and not 0.
    EXPECT_EQ(count_of("S2B_POOL_DUPLICATE_CONTENT_LINEAGE"),
              handled > distinct ? handled - distinct : -1);
    // Each distinct content is tried once and ends up as either valid or damaged, so the two
    // counters add up to the number of contents.
    EXPECT_EQ(rows.report.valid_pages + rows.report.damaged_pages,
              static_cast<std::uint64_t>(distinct));
    const std::string report = task.store->get_task_metadata("scan_s2b_pool_report_json");
    EXPECT_EQ(report, "{\"mode\":\"scan_s2b_unattributed_pool\",\"scan_generation\":\"" + g +
                          "\",\"attribution_proven\":false,\"report\":" +
                          format_pair_report_json(rows.report) + "}");
    // The pool's report is stored under its own key and also as the latest rescue report, with
    // identical text.
    EXPECT_EQ(task.store->get_task_metadata("scan_s2b_last_rescue_report_json"), report);

    // Without a row limit every decoded version is kept, and the counters do not change.
    const PairRowsResult unlimited = recover_s2b_pool_rows(task, pool_ddl, 0, {});
    ASSERT_TRUE(unlimited.ok);
    EXPECT_EQ(unlimited.rows.size(), unlimited.report.decoded_tuple_versions);
    EXPECT_GT(unlimited.rows.size(), 100u);
    // The cap limits the rows kept, not the pages decoded, so both runs count the same versions.
    EXPECT_EQ(rows.report.decoded_tuple_versions, unlimited.report.decoded_tuple_versions);
    EXPECT_EQ(rows.report.issues.size(), unlimited.report.issues.size());
}

// Scanned once for the suite like the deleted image, but here no catalog was rescued and names
// must come from numbering.
class NoiseImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { scanned_ = scan_image(fixture_root() / "scan" / "noise.img"); }
    static void TearDownTestSuite() { scanned_.reset(); }
    static std::unique_ptr<ScannedImage> scanned_;
};
std::unique_ptr<ScannedImage> NoiseImage::scanned_;

TEST_F(NoiseImage, WithoutCatalogTheBranchesAreNumberedAndTakeTheUsersDefinition) {
    TaskState& task = *scanned_->task;
    // Zero does not mean an empty listing: unbound branches are not counted, and the tree still
    // receives one entry.
    EXPECT_EQ(list_s2b_selectable_tables(task, scanned_->generation), 0);
    ASSERT_EQ(task.catalog_tree.size(), 1u);
    const CatalogDatabaseEntry& entry = task.catalog_tree.front();
    EXPECT_EQ(entry.oid, 0u);
    EXPECT_EQ(entry.display_name, "扫描恢复结果");
    EXPECT_EQ(entry.name_source, "scan_s2b_rescue_first");
    ASSERT_GE(entry.tables.size(), 1u);
    EXPECT_EQ(task.tables.size(), entry.tables.size());
    RecordProperty("unbound_tables", static_cast<int>(entry.tables.size()));

    std::uint64_t number = 0;
    const std::vector<Version> oracle = oracle_versions();
    const ParsedDdlTable ddl = heap_rows_table();
    bool some_branch_matched = false;
    for (std::size_t i = 0; i < entry.tables.size(); ++i) {
        const TableDescriptor& d = entry.tables[i];
        SCOPED_TRACE(d.table_id);
        char name[32];
        // Numbers start at 1 and are padded to three digits, so the first table is candidate_001.
        // Beyond 999 the name grows, and 32 bytes hold even a number of 20 digits.
        std::snprintf(name, sizeof name, "candidate_%03llu",
                      static_cast<unsigned long long>(++number));
        EXPECT_EQ(d.relation_name, name);
        // The kind of branch decides the schema the candidate is shown under: the confirmed base
        // goes to "confirmed", any other kind to "rescue".
        const bool confirmed = d.schema_proof_kind == "confirmed_candidate_base";
        EXPECT_EQ(d.schema_name, confirmed ? "confirmed" : "rescue");
        EXPECT_EQ(d.sql_identity_source, "user_ddl_required");
        EXPECT_FALSE(d.descriptor_complete);
        EXPECT_TRUE(d.columns.empty());
        // Without a definition the page road refuses; with one, rows come.
        EXPECT_EQ(recover_s2b_branch_rows(task, d, 0, {}).error, "PAIR_DDL_UNSUPPORTED");
        std::int64_t set = 0, branch = 0;
        ASSERT_TRUE(parse_s2b_table_id(d.table_id, set, branch));
        const PairRowsResult r =
            recover_s2b_branch_rows(task, apply_user_ddl_to_s2b_branch_descriptor(ddl, d), 0, {});
        if (!r.ok) continue;  // a relation set of the WAL's other relations
        if (d.relfilenode == 0) continue;
        const std::vector<Version> expected =
            oracle_of_blocks(oracle, branch_blocks(*task.store, branch));
        // Two empty lists would be equal, so a branch without any oracle version must not count as
        // a match.
        if (versions_of(r) == expected && !expected.empty()) some_branch_matched = true;
    }
    // One full match is enough, because the WAL also brings in branches of other relations, for
    // which the heap_rows definition is wrong.
    EXPECT_TRUE(some_branch_matched);

    // Every page of the noise lies in a relation set: there is no pool to offer, and its
    // recovery finds no page.
    const std::string g = scanned_->generation;
    EXPECT_EQ(sql_count(*scanned_,
                        "SELECT unattributed_sources FROM scan_s2b_v2_generation "
                        "WHERE scan_generation='" +
                            g + "'"),
              0);
    for (const auto& [id, table] : task.tables) EXPECT_FALSE(is_s2b_pool_table_id(id, g));
    TableDescriptor pool;
    pool.table_id = make_s2b_pool_table_id(g);
    const PairRowsResult none =
        recover_s2b_pool_rows(task, apply_user_ddl_to_s2b_pool_descriptor(ddl, pool), 0, {});
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.error, "S2B_POOL_NO_VALID_HEAP_PAGE");
    // The report is filled in even when the recovery fails: three issues are present, and the
    // source total is stated as 0 rather than left out.
    ASSERT_EQ(none.report.issues.size(), 3u);
    EXPECT_EQ(none.report.issues[0].code, "S2B_POOL_SOURCE_LINEAGE_TOTAL");
    EXPECT_EQ(none.report.issues[0].count, 0u);
}

// dropped.img: keepme stays, lost was dropped (its catalog row vacuumed away) and its heap
// survives only as a removed copy in free space. Its pages are offered as an unbound table
// beside keepme, and the user's CREATE TABLE gives every row back.
class DroppedImage : public ::testing::Test {
  protected:
    // The hash is taken before the scan opens the image, so that it describes the untouched input.
    static void SetUpTestSuite() {
        before_ = sha256sum_of(fixture_root() / "scan" / "dropped.img");
        scanned_ = scan_image(fixture_root() / "scan" / "dropped.img");
    }
    static void TearDownTestSuite() {
        // Compared once after the last test, which covers the scan itself and every recovery of
        // the suite.
        EXPECT_EQ(sha256sum_of(fixture_root() / "scan" / "dropped.img"), before_);
        scanned_.reset();
    }
    static std::unique_ptr<ScannedImage> scanned_;
    static std::string before_;
};
std::unique_ptr<ScannedImage> DroppedImage::scanned_;
std::string DroppedImage::before_;

// Leaves out block and item, as these tests know the rows by content and order and not by their
// place in the file.
std::vector<std::vector<std::optional<std::string>>> values_of(const PairRowsResult& result) {
    std::vector<std::vector<std::optional<std::string>>> out;
    for (const RecoveredRow& row : result.rows) {
        std::vector<std::optional<std::string>> values;
        for (const RecoveredCell& cell : row) values.push_back(cell.value);
        out.push_back(std::move(values));
    }
    return out;
}

// Builds the rows the fixture tables were filled with, both columns as text: a count of 2 with
// "keep " gives {"1", "keep 1"} and {"2", "keep 2"}.
std::vector<std::vector<std::optional<std::string>>> generated_rows(int count, const char* text) {
    std::vector<std::vector<std::optional<std::string>>> out;
    for (int g = 1; g <= count; ++g) out.push_back({std::to_string(g), text + std::to_string(g)});
    return out;
}

ParsedDdlTable id_and_text(const char* name) {
    const ParsedDdl parsed =
        parse_create_table_statements(std::string("create table ") + name + " (id int4, v text);");
    EXPECT_TRUE(parsed.ok);
    return parsed.tables.front();
}

TEST_F(DroppedImage, TheDroppedTablesPagesAreOfferedBesideTheBoundTable) {
    TaskState& task = *scanned_->task;
    const std::int64_t bound = list_s2b_selectable_tables(task, scanned_->generation);
    // One table in the database gives two bound entries, because each base branch of its relation
    // set is offered as a table of its own.
    EXPECT_EQ(bound, 2);  // keepme's two base branches
    ASSERT_EQ(task.catalog_tree.size(), 2u);
    const CatalogDatabaseEntry& database = task.catalog_tree[0];
    const CatalogDatabaseEntry& results = task.catalog_tree[1];
    EXPECT_EQ(database.datname, "scan");
    ASSERT_EQ(database.tables.size(), 2u);
    for (const TableDescriptor& d : database.tables) EXPECT_EQ(d.relation_name, "keepme");
    EXPECT_EQ(results.oid, 0u);
    EXPECT_EQ(results.display_name, "扫描恢复结果");

    // keepme, bound, gives its rows without a definition.
    const PairRowsResult keep = recover_s2b_branch_rows(task, database.tables[0], 0, {});
    ASSERT_TRUE(keep.ok) << keep.error;
    EXPECT_EQ(values_of(keep), generated_rows(500, "keep "));

    // The unbound tables of the scan database with six pages: exactly one gives lost's rows.
    const ParsedDdlTable lost = id_and_text("lost");
    std::vector<std::string> matches;
    for (const TableDescriptor& d : results.tables) {
        // Unbound candidates sit in the entry with oid 0 but still carry the oid of the database
        // their pages belong to. The page count then narrows the candidates before any is decoded.
        if (d.database_oid != database.oid || d.expected_pages != 6) continue;
        EXPECT_EQ(d.descriptor_degradation_reason, "user CREATE TABLE DDL required");
        EXPECT_EQ(d.relation_name.rfind("candidate_", 0), 0u);
        const PairRowsResult rows =
            recover_s2b_branch_rows(task, apply_user_ddl_to_s2b_branch_descriptor(lost, d), 0, {});
        // The whole list of 800 rows must match in order, so a branch with a missing, extra or
        // foreign row is no match.
        if (rows.ok && values_of(rows) == generated_rows(800, "lost row number ")) {
            // Schema and reason are recorded together, so the comparison after the loop checks
            // which kinds of branch matched and also their listing order.
            matches.push_back(d.schema_name + " " + d.recovery_reason);
            EXPECT_EQ(d.bound_pages, 6);
            EXPECT_EQ(d.page_count, 6);
        }
    }
    // Both base branches of its relation set hold all six pages.
    EXPECT_EQ(matches, (std::vector<std::string>{"confirmed relation_unique_transaction_unproven",
                                                 "rescue relation_or_version_ambiguous"}));

    // The pool is offered last, with the generation's unattributed sources.
    const TableDescriptor& pool = results.tables.back();
    EXPECT_TRUE(is_s2b_pool_table_id(pool.table_id, scanned_->generation));
    EXPECT_GT(pool.expected_pages, 0);
    EXPECT_EQ(pool.descriptor_degradation_reason, "one user CREATE TABLE DDL required");
    EXPECT_EQ(pool.recovery_reason, "unattributed_page_pool");
}

// crossupd.img: one UPDATE moved row 5 of the full first page to page 1, so its one WAL record
// names both blocks and both pages carry its LSN: each page may be either block, every block
// has two contents, the bases hold nothing and each overlay holds one page. Nothing is lost:
// the overlays together hold every row version the server wrote, and each listed branch says
// how many of its relation's pages it holds.
TEST(CrossUpdateImage, BasesHoldNoPageAndTheOverlaysHoldEveryVersion) {
    const fs::path image = fixture_root() / "scan" / "crossupd.img";
    const std::string before = sha256sum_of(image);
    const auto scanned = scan_image(image);
    TaskState& task = *scanned->task;
    list_s2b_selectable_tables(task, scanned->generation);
    const std::string db = scan_database_oid("crossupd");
    // Tables are recognised by file node, read from column 5 of the oracle. An unbound table has a
    // made-up relation name, so the name could not be relied on.
    std::string filenode;
    for (const TsvRow& r : read_tsv(pg16_cluster("crossupd") / "oracle" / db / "relations.tsv"))
        if (*r[2] == "items") filenode = *r[5];
    ASSERT_FALSE(filenode.empty());
    const TableDescriptor* bases[2] = {nullptr, nullptr};
    std::vector<const TableDescriptor*> overlays;
    for (const CatalogDatabaseEntry& entry : task.catalog_tree) {
        for (const TableDescriptor& d : entry.tables) {
            if (std::to_string(d.database_oid) != db || std::to_string(d.relfilenode) != filenode)
                continue;
            // Expected pages describe the relation as a whole and are 2 in every branch, even
            // where the branch itself holds one page or none.
            EXPECT_EQ(d.expected_pages, 2);
            // Takes the text after the last colon, so "scan_s2b_pg16_catalog:single_block_overlay"
            // gives "single_block_overlay". Without a colon the search returns npos, adding 1
            // wraps to 0, and the whole text is kept. Bound and unbound tables can thus be
            // compared alike.
            const std::string kind = d.schema_proof_kind.substr(d.schema_proof_kind.rfind(':') + 1);
            if (kind == "confirmed_candidate_base") bases[0] = &d;
            if (kind == "rescue_nonconflict_base") bases[1] = &d;
            if (kind == "single_block_overlay") overlays.push_back(&d);
        }
    }
    ASSERT_NE(bases[0], nullptr);
    ASSERT_NE(bases[1], nullptr);
    for (const TableDescriptor* base : bases) {
        EXPECT_EQ(base->bound_pages, 0);
        EXPECT_EQ(base->page_count, 0);
    }
    ASSERT_EQ(overlays.size(), 4u);  // two blocks, two contents each
    std::multiset<std::string> versions;
    const ParsedDdlTable items = [] {
        const ParsedDdl parsed =
            parse_create_table_statements("create table items (id int4, label text);");
        EXPECT_TRUE(parsed.ok);
        return parsed.tables.front();
    }();
    // A set, so that the four overlays fold into as many entries as there are different page
    // contents.
    std::set<std::string> contents;
    for (const TableDescriptor* overlay : overlays) {
        EXPECT_EQ(overlay->bound_pages, 1);
        EXPECT_EQ(overlay->page_count, 1);
        // An overlay bound to a catalog row already knows its columns; the others need the user's
        // definition.
        const TableDescriptor d = overlay->descriptor_complete
                                      ? *overlay
                                      : apply_user_ddl_to_s2b_branch_descriptor(items, *overlay);
        const PairRowsResult rows = recover_s2b_branch_rows(task, d, 0, {});
        ASSERT_TRUE(rows.ok) << rows.error;
        std::string content;
        // Turns a page's rows into one text such as "4|item 4" and "5|item 5", each ended by a
        // newline, which makes equal pages equal strings.
        for (const auto& values : values_of(rows)) content += *values[0] + "|" + *values[1] + "\n";
        contents.insert(content);
    }
    // Each page's versions appear under both block numbers: two distinct contents.
    ASSERT_EQ(contents.size(), 2u);
    for (const std::string& content : contents) {
        for (std::size_t at = 0; at < content.size();) {
            // Every line was written with a closing newline, so the search finds one each time and
            // the next start is just behind it.
            const std::size_t end = content.find('\n', at);
            versions.insert(content.substr(at, end - at));
            at = end + 1;
        }
    }
    // The server's versions: 300 rows as inserted (row 5's old one among them), and row 5's
    // new version on page 1.
    std::multiset<std::string> expected;
    // A multiset of 301 texts, in which both "5|item 5" and "5|moved 5" must occur. A version
    // recovered twice would make the comparison fail.
    for (int g = 1; g <= 300; ++g)
        expected.insert(std::to_string(g) + "|item " + std::to_string(g));
    expected.insert("5|moved 5");
    EXPECT_EQ(versions, expected);
    for (const TsvRow& r : read_tsv(pg16_cluster("crossupd") / "oracle" / "items_rows.tsv"))
        if (*r[1] == "5") {
            // The row's position must start with "(1,", that is, lie on page 1. This confirms that
            // the fixture really moved the row to another page, which the whole case depends on.
            EXPECT_EQ(r[0]->rfind("(1,", 0), 0u) << *r[0];
        }
    EXPECT_EQ(sha256sum_of(image), before);
}

// The premise of the twin: the attribute rows (attnum, attname, atttypid, atttypmod,
// attndims, attisdropped) of its tables equal those of the scan_source cluster.
TEST(S2bUserDefinitions, TheTwinClusterHoldsTheSameAttributeRows) {
    // Collects the attribute rows under the relation name, since the same table can have different
    // oids in the two clusters.
    const auto attributes = [](const char* cluster) {
        const fs::path dir = pg16_cluster(cluster) / "oracle" / scan_database_oid(cluster);
        std::map<std::string, std::string> names;  // oid -> relname
        for (const TsvRow& row : read_tsv(dir / "catalog_class.tsv")) names[*row[1]] = *row[2];
        std::map<std::string, std::vector<std::string>> out;
        for (const TsvRow& row : read_tsv(dir / "catalog_attribute.tsv")) {
            // An oid that is not in the class list gets an empty name here and is skipped by the
            // next condition.
            const std::string& rel = names[*row[1]];
            // Attribute numbers below 1 are PostgreSQL's system columns, which no CREATE TABLE
            // text mentions.
            if ((rel != "heap_rows" && rel != "refilled") || std::stoi(*row[5]) < 1) continue;
            out[rel].push_back(*row[5] + "|" + *row[2] + "|" + *row[3] + "|" + *row[7] + "|" +
                               *row[8] + "|" + *row[18]);
        }
        return out;
    };
    const auto on16 = attributes("scan_source");
    // Makes sure both tables were found; two empty maps would also be equal.
    EXPECT_EQ(on16.size(), 2u);
    EXPECT_EQ(attributes(kTwin), on16);
    for (const char* rel : {"heap_rows", "refilled"}) {
        const ParsedDdl parsed = parse_create_table_statements(dump_text(rel));
        ASSERT_TRUE(parsed.ok) << rel;
        ASSERT_EQ(parsed.tables.size(), 1u);
        // pg_dump leaves dropped columns out while the catalog keeps their rows. Equal counts
        // therefore also show that neither table has a dropped column.
        EXPECT_EQ(parsed.tables[0].columns.size(), on16.at(rel).size());
    }
}

TEST(S2bUserDefinitions, ACatalogTableTakesTheOneUnambiguousDefinitionOfItsFile) {
    TempDir dir;
    const fs::path one = dir / "one.sql";
    const fs::path two = dir / "two.sql";
    const fs::path broken = dir / "broken.sql";
    write_file(one, "create table heap_rows (id int4, v text);");
    write_file(two, "create table a.t (x int4); create table b.t (y text);");
    write_file(broken, "create table (");
    // Each case below starts from a fresh copy of this descriptor, so columns set by one call
    // cannot hide a failure of the next.
    TableDescriptor base;
    base.schema_name = "public";
    base.relation_name = "heap_rows";
    base.relation_mapping_source = "kept";

    TableDescriptor d = base;
    std::string error;
    ASSERT_TRUE(descriptor_from_user_ddl(d, {{"public", "heap_rows"}}, one.string(), &error))
        << error;
    EXPECT_EQ(d.columns.size(), 2u);
    EXPECT_EQ(d.expected_natts, 2);
    EXPECT_TRUE(d.descriptor_complete);
    EXPECT_EQ(d.descriptor_source, "user_ddl");
    // The definition fills in the columns, yet how the table was mapped to its file is left as the
    // catalog road had set it.
    EXPECT_EQ(d.relation_mapping_source, "kept");

    d = base;
    d.schema_name = "c";
    d.relation_name = "t";
    // The file defines a.t and b.t while the table is c.t: two definitions share its name, neither
    // its schema, and no choice is made between them.
    EXPECT_FALSE(descriptor_from_user_ddl(d, {{"a", "t"}, {"b", "t"}}, two.string(), &error));
    EXPECT_EQ(error, "DDL does not contain one unambiguous definition for c.t");
    // A refusal leaves the descriptor without columns, not half filled.
    EXPECT_TRUE(d.columns.empty());

    // Only definitions of the table's name are kept, but a fault in any statement still
    // fails the file.
    const fs::path others = dir / "others.sql";
    write_file(others,
               "create table a.x (x int4); create table heap_rows (id int4, v text);"
               "create table b.x (x money);");
    d = base;
    // The matching definition is fine and the unsupported type is in b.x, a table nobody asked
    // for. The message names both the wanted table and the one at fault.
    EXPECT_FALSE(descriptor_from_user_ddl(d, {{"public", "heap_rows"}}, others.string(), &error));
    EXPECT_EQ(error,
              "failed to parse DDL for public.heap_rows: unsupported PostgreSQL type: "
              "money (table b.x)");

    d = base;
    EXPECT_FALSE(descriptor_from_user_ddl(d, {}, broken.string(), &error));
    // Only the fixed beginning is compared; the rest is the parser's own wording.
    EXPECT_EQ(error.rfind("failed to parse DDL for public.heap_rows: ", 0), 0u) << error;
    EXPECT_FALSE(descriptor_from_user_ddl(d, {}, broken.string()));  // no error text asked
}

}  // namespace
}  // namespace zediz::internal

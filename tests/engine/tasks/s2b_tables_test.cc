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

constexpr char kTwin[] = "scan_source_pg15";

// A table's CREATE TABLE text as pg_dump writes it, from the PostgreSQL 15 twin of the
// cluster (same definitions; the attribute rows of both are compared below).
std::string dump_text(const std::string& relname) {
    return read_file(pg16_cluster(kTwin) / "oracle" / ("dump_" + relname + ".sql"));
}

std::string scan_database_oid(const char* cluster) {
    for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv"))
        if (*r[1] == "scan") return *r[0];
    return {};
}

// One scanned image in a task state of its own (stages S1, S2a and S2b, then the active
// generation recorded as the scan task records it).
struct ScannedImage {
    TempDir dir;
    std::shared_ptr<TaskState> task;
    std::string generation;
};

std::unique_ptr<ScannedImage> scan_image(const fs::path& image) {
    auto out = std::make_unique<ScannedImage>();
    out->task = make_task_state();
    TaskState& t = *out->task;
    t.task_dir = out->dir.path().string();
    t.task_db_path = (out->dir.path() / "task.db").string();
    t.store = std::make_unique<WorkStore>(t.task_db_path);
    EXPECT_TRUE(t.store->open());
    std::string token;
    EXPECT_TRUE(t.store->lock_task_pg_identity(16, "native_scan_v2", &token)) << token;
    const S1ScanResult s1 = run_scan_stage_s1_on_paths(*t.store, {image.string()}, {}, {});
    EXPECT_TRUE(s1.ok) << s1.error;
    EXPECT_TRUE(run_scan_stage_s2a(*t.store, s1.generation, {}, {}).ok);
    const S2bRescueResult s2b = run_scan_stage_s2b(*t.store, s1.generation, {}, {});
    EXPECT_TRUE(s2b.ok) << s2b.error;
    EXPECT_TRUE(t.store->set_task_metadata("scan_active_generation", s1.generation));
    out->generation = s1.generation;
    return out;
}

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
        v.values = {r[2], r[3], r[4]};
        out.push_back(std::move(v));
    }
    return out;
}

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

std::set<std::uint64_t> branch_blocks(WorkStore& store, std::int64_t branch_id) {
    std::set<std::uint64_t> blocks;
    std::vector<S2bBranchPageRef> refs;
    bool has_after = false;
    std::uint32_t after = 0;
    std::string error;
    for (;;) {
        refs.clear();
        EXPECT_TRUE(store.resolve_s2b_branch_pages(branch_id, after, has_after, 256, refs, &error))
            << error;
        if (refs.empty()) return blocks;
        for (const auto& ref : refs) blocks.insert(static_cast<std::uint64_t>(ref.absolute_block));
        after = static_cast<std::uint32_t>(refs.back().absolute_block);
        has_after = true;
    }
}

ParsedDdlTable heap_rows_table() {
    std::string error;
    const ParsedDdl parsed = parse_create_table_statements(dump_text("heap_rows"), &error);
    EXPECT_TRUE(parsed.ok) << error;
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.tables.size(), 1u);
    return parsed.tables.front();
}

std::int64_t sql_count(const ScannedImage& scanned, const std::string& sql) {
    const CommandResult r =
        run_command("sqlite3 " + shell_quote(scanned.task->task_db_path) + " " + shell_quote(sql));
    EXPECT_EQ(r.exit_code, 0) << sql;
    return r.output.empty() ? -1 : std::stoll(r.output);
}

const PairIssue* find_issue(const PairReport& report, const std::string& code) {
    for (const PairIssue& issue : report.issues)
        if (issue.code == code) return &issue;
    return nullptr;
}

class DeletedImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { scanned_ = scan_image(fixture_root() / "scan" / "deleted.img"); }
    static void TearDownTestSuite() { scanned_.reset(); }
    static std::unique_ptr<ScannedImage> scanned_;
};
std::unique_ptr<ScannedImage> DeletedImage::scanned_;

TEST_F(DeletedImage, TheRemovedTableIsOfferedBoundUnderItsDatabaseAndItsRowsAreTheServersVersions) {
    TaskState& task = *scanned_->task;
    const std::int64_t bound = list_s2b_selectable_tables(task, scanned_->generation);
    ASSERT_GT(bound, 0);

    // Every table lands in the entry of its database; with bindings nothing unbound and no
    // pool is offered.
    std::int64_t listed = 0;
    const TableDescriptor* heap_rows = nullptr;
    for (const CatalogDatabaseEntry& entry : task.catalog_tree) {
        EXPECT_EQ(entry.name_source, "scan_s2b_pg16_catalog");
        EXPECT_NE(entry.oid, 0u);
        for (const TableDescriptor& d : entry.tables) {
            ++listed;
            EXPECT_EQ(d.database_oid, entry.oid);
            std::int64_t set = 0, branch = 0;
            EXPECT_TRUE(parse_s2b_table_id(d.table_id, set, branch)) << d.table_id;
            EXPECT_EQ(d.schema_proof_kind.rfind("scan_s2b_pg16_catalog:", 0), 0u);
            EXPECT_EQ(task.tables.count(d.table_id), 1u);
            if (d.relation_name == "heap_rows" &&
                d.schema_proof_kind == "scan_s2b_pg16_catalog:confirmed_candidate_base") {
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
    EXPECT_EQ(static_cast<std::int64_t>(task.tables.size()), bound);
    ASSERT_NE(heap_rows, nullptr);
    EXPECT_EQ(heap_rows->schema_name, "public");
    EXPECT_FALSE(task.store->get_task_metadata("scan_s2b_catalog_report_json").empty());

    std::int64_t set = 0, branch = 0;
    ASSERT_TRUE(parse_s2b_table_id(heap_rows->table_id, set, branch));
    const std::set<std::uint64_t> blocks = branch_blocks(*task.store, branch);
    const std::vector<Version> expected = oracle_of_blocks(oracle_versions(), blocks);
    ASSERT_FALSE(expected.empty());

    std::vector<std::pair<double, std::string>> progress;
    const PairRowsResult all = recover_s2b_branch_rows(
        task, *heap_rows, 0, [&](double p, const std::string& m) { progress.emplace_back(p, m); });
    ASSERT_TRUE(all.ok) << all.error;
    EXPECT_EQ(versions_of(all), expected);
    EXPECT_EQ(all.report.valid_pages, blocks.size());
    EXPECT_EQ(all.report.decoded_tuple_versions, expected.size());
    EXPECT_EQ(all.report.skipped_tuple_versions, 0u);
    const PairIssue* visibility = find_issue(all.report, "S2B_BRANCH_VISIBILITY_UNPROVEN");
    ASSERT_NE(visibility, nullptr);
    EXPECT_EQ(visibility->count, expected.size());
    EXPECT_EQ(visibility->sample_block, static_cast<std::uint64_t>(branch));
    EXPECT_EQ(&all.report.issues.back(), visibility);
    EXPECT_EQ(task.store->get_task_metadata("scan_s2b_last_rescue_report_json"),
              "{\"mode\":\"scan_s2b_branch\",\"scan_generation\":\"" + scanned_->generation +
                  "\",\"report\":" + format_pair_report_json(all.report) + "}");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().second, "reading rescue pages");
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>(100.0, "recovering data")));

    // The preview's cap keeps the first 100 rows; the counters still cover every page.
    const PairRowsResult capped = recover_s2b_branch_rows(task, *heap_rows, 100, {});
    ASSERT_TRUE(capped.ok) << capped.error;
    EXPECT_EQ(versions_of(capped), std::vector<Version>(expected.begin(), expected.begin() + 100));
    EXPECT_EQ(capped.report.decoded_tuple_versions, expected.size());

    // The same branch under the user's definition decodes the same versions.
    const TableDescriptor with_ddl =
        apply_user_ddl_to_s2b_branch_descriptor(heap_rows_table(), *heap_rows);
    EXPECT_EQ(with_ddl.relation_mapping_source, "scan_s2b_branch_user_ddl");
    EXPECT_EQ(with_ddl.sql_identity_source, "user_ddl");
    EXPECT_EQ(with_ddl.table_id, heap_rows->table_id);
    const PairRowsResult by_ddl = recover_s2b_branch_rows(task, with_ddl, 0, {});
    ASSERT_TRUE(by_ddl.ok) << by_ddl.error;
    EXPECT_EQ(versions_of(by_ddl), expected);
}

TEST_F(DeletedImage, RecoveriesRefuseWhatTheyCannotRead) {
    TaskState& task = *scanned_->task;
    TableDescriptor d = apply_user_ddl_to_s2b_branch_descriptor(heap_rows_table(), {});
    const std::string pool_id = make_s2b_pool_table_id(scanned_->generation);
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
    d.table_id = "s2b:1:1";
    EXPECT_EQ(recover_s2b_branch_rows(*empty, d, 0, {}).error, "s2b_task_missing");
    EXPECT_EQ(recover_s2b_pool_rows(*empty, d, 0, {}).error, "s2b_task_missing");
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
    task.cancel_requested.store(false);
}

TEST_F(DeletedImage, ThePoolDecodesEachDistinctContentOnceAndCountsEverySource) {
    TaskState& task = *scanned_->task;
    const std::string g = scanned_->generation;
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

    // Offered only without bindings, but the id of the active generation is recovered.
    TableDescriptor pool;
    pool.table_id = make_s2b_pool_table_id(g);
    EXPECT_EQ(pool.table_id.size(), 73u);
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
    const auto count_of = [&](const char* code) {
        const PairIssue* issue = find_issue(rows.report, code);
        return issue == nullptr ? -1 : static_cast<std::int64_t>(issue->count);
    };
    EXPECT_EQ(count_of("S2B_POOL_SOURCE_LINEAGE_TOTAL"), handled);
    EXPECT_EQ(count_of("S2B_POOL_CONTENT_ATTEMPTED"), distinct);
    EXPECT_EQ(count_of("S2B_POOL_BLOCK_UNKNOWN"), distinct);
    EXPECT_EQ(count_of("S2B_POOL_DUPLICATE_CONTENT_LINEAGE"),
              handled > distinct ? handled - distinct : -1);
    EXPECT_EQ(rows.report.valid_pages + rows.report.damaged_pages,
              static_cast<std::uint64_t>(distinct));
    const std::string report = task.store->get_task_metadata("scan_s2b_pool_report_json");
    EXPECT_EQ(report, "{\"mode\":\"scan_s2b_unattributed_pool\",\"scan_generation\":\"" + g +
                          "\",\"attribution_proven\":false,\"report\":" +
                          format_pair_report_json(rows.report) + "}");
    EXPECT_EQ(task.store->get_task_metadata("scan_s2b_last_rescue_report_json"), report);

    // Without a row limit every decoded version is kept, and the counters do not change.
    const PairRowsResult unlimited = recover_s2b_pool_rows(task, pool_ddl, 0, {});
    ASSERT_TRUE(unlimited.ok);
    EXPECT_EQ(unlimited.rows.size(), unlimited.report.decoded_tuple_versions);
    EXPECT_GT(unlimited.rows.size(), 100u);
    EXPECT_EQ(rows.report.decoded_tuple_versions, unlimited.report.decoded_tuple_versions);
    EXPECT_EQ(rows.report.issues.size(), unlimited.report.issues.size());
}

class NoiseImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { scanned_ = scan_image(fixture_root() / "scan" / "noise.img"); }
    static void TearDownTestSuite() { scanned_.reset(); }
    static std::unique_ptr<ScannedImage> scanned_;
};
std::unique_ptr<ScannedImage> NoiseImage::scanned_;

TEST_F(NoiseImage, WithoutCatalogTheBranchesAreNumberedAndTakeTheUsersDefinition) {
    TaskState& task = *scanned_->task;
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
        std::snprintf(name, sizeof name, "candidate_%03llu",
                      static_cast<unsigned long long>(++number));
        EXPECT_EQ(d.relation_name, name);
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
        if (versions_of(r) == expected && !expected.empty()) some_branch_matched = true;
    }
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
    ASSERT_EQ(none.report.issues.size(), 3u);
    EXPECT_EQ(none.report.issues[0].code, "S2B_POOL_SOURCE_LINEAGE_TOTAL");
    EXPECT_EQ(none.report.issues[0].count, 0u);
}

// The premise of the twin: the attribute rows (attnum, attname, atttypid, atttypmod,
// attndims, attisdropped) of its tables equal those of the scan_source cluster.
TEST(S2bUserDefinitions, TheTwinClusterHoldsTheSameAttributeRows) {
    const auto attributes = [](const char* cluster) {
        const fs::path dir = pg16_cluster(cluster) / "oracle" / scan_database_oid(cluster);
        std::map<std::string, std::string> names;  // oid -> relname
        for (const TsvRow& row : read_tsv(dir / "catalog_class.tsv")) names[*row[1]] = *row[2];
        std::map<std::string, std::vector<std::string>> out;
        for (const TsvRow& row : read_tsv(dir / "catalog_attribute.tsv")) {
            const std::string& rel = names[*row[1]];
            if ((rel != "heap_rows" && rel != "refilled") || std::stoi(*row[5]) < 1) continue;
            out[rel].push_back(*row[5] + "|" + *row[2] + "|" + *row[3] + "|" + *row[7] + "|" +
                               *row[8] + "|" + *row[18]);
        }
        return out;
    };
    const auto on16 = attributes("scan_source");
    EXPECT_EQ(on16.size(), 2u);
    EXPECT_EQ(attributes(kTwin), on16);
    for (const char* rel : {"heap_rows", "refilled"}) {
        const ParsedDdl parsed = parse_create_table_statements(dump_text(rel));
        ASSERT_TRUE(parsed.ok) << rel;
        ASSERT_EQ(parsed.tables.size(), 1u);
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
    EXPECT_EQ(d.relation_mapping_source, "kept");

    d = base;
    d.schema_name = "c";
    d.relation_name = "t";
    EXPECT_FALSE(descriptor_from_user_ddl(d, {{"a", "t"}, {"b", "t"}}, two.string(), &error));
    EXPECT_EQ(error, "DDL does not contain one unambiguous definition for c.t");
    EXPECT_TRUE(d.columns.empty());

    // Only definitions of the table's name are kept, but a fault in any statement still
    // fails the file.
    const fs::path others = dir / "others.sql";
    write_file(others,
               "create table a.x (x int4); create table heap_rows (id int4, v text);"
               "create table b.x (x money);");
    d = base;
    EXPECT_FALSE(descriptor_from_user_ddl(d, {{"public", "heap_rows"}}, others.string(), &error));
    EXPECT_EQ(error,
              "failed to parse DDL for public.heap_rows: unsupported PostgreSQL type: "
              "money (table b.x)");

    d = base;
    EXPECT_FALSE(descriptor_from_user_ddl(d, {}, broken.string(), &error));
    EXPECT_EQ(error.rfind("failed to parse DDL for public.heap_rows: ", 0), 0u) << error;
    EXPECT_FALSE(descriptor_from_user_ddl(d, {}, broken.string()));  // no error text asked
}

}  // namespace
}  // namespace zediz::internal

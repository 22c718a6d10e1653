// What an export says it left out of a rescue table: the tuples left out because an external
// TOAST value could not be reached are counted ("external_toast_unavailable:
// S2B_TOAST_CATALOG_LINK_UNPROVEN"), in the manifest and in the single-table result alike,
// since no row-skip store records them for rescue tables (the catalog road's are the store's).
// End to end: the rescue table `toasted` of a scan of deleted.img
// (tools/pg16/build_scan_images.sh), whose every body is stored externally.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tasks/export_test_helpers.h"
#include "export/export_documents.h"
#include "recovery/table_rows.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "support/test_support.h"
#include "tasks/table_exports.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "workstore/row_skip_observation.h"
#include "workstore/work_store.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

constexpr const char* kRescueToastReason =
    "external_toast_unavailable:S2B_TOAST_CATALOG_LINK_UNPROVEN";

TEST(ExportSkipCounts, RescueTablesCountTheirToastSkipsAndTheCatalogRoadLeavesThemToTheStore) {
    // 25 tuples left out for TOAST and 3 that did not decode otherwise.
    TableRowsResult recovered;
    recovered.ok = true;
    recovered.skipped_rows = 28;
    recovered.toast_skipped_rows = 25;
    // The catalog road's TOAST skips, as the row-skip store summarises them.
    RowSkipSummary store;
    store.skipped_rows = 25;
    store.reasons = {"external_toast_unavailable:toast_value_missing"};
    struct Case {
        const char* name;
        ExportTableKind kind;
        RowSkipSummary summary;
        std::vector<std::string> reasons;
    };
    const Case cases[] = {
        {"branch",
         ExportTableKind::branch,
         {},
         {kRescueToastReason, "tuple_undecodable:malformed"}},
        {"pool", ExportTableKind::pool, {}, {kRescueToastReason, "tuple_undecodable:malformed"}},
        {"catalog",
         ExportTableKind::catalog,
         store,
         {"external_toast_unavailable:toast_value_missing", "tuple_undecodable:malformed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportTableEntry entry;
        fill_export_passed_over(entry, recovered, 0, c.kind);
        ManifestSkipMembers skips;
        ASSERT_TRUE(build_manifest_skip_members(c.summary, entry, skips));
        EXPECT_EQ(skips.skipped_rows, 28);
        EXPECT_EQ(skips.reasons, c.reasons);
    }
}

TEST(ExportSkipCounts, TheToastedRescueTableSaysWhatItLeftOut) {
    WorkRoot root;
    const std::string image = (fixture_root() / "scan" / "deleted.img").string();
    const std::string before = sha256sum_of(image);
    const ScanSourceV2 source{1, image.c_str(), 0, 0};
    ScanParamsV2 params{};
    params.abi_version = 2;
    params.struct_size = sizeof params;
    params.sources = &source;
    params.source_count = 1;
    params.pg_major = 16;
    const std::int64_t id = zediz_scan_task_create_v2(&params);
    ASSERT_GT(id, 0) << zediz_last_error_message();
    ASSERT_EQ(wait_terminal(id, std::chrono::seconds(600)), 2) << zediz_last_error_message();
    const std::string tables = take_text(zediz_task_get_tables_json(id));
    const std::string table = jq_text(
        tables, R"([.. | objects | select(.name? == "toasted" and (.schema_proof_kind? // "" |
                   endswith("confirmed_candidate_base")))] | .[0].table_id)");
    ASSERT_NE(table, "null") << tables;

    const fs::path single = root / "single";
    ASSERT_EQ(zediz_task_export_table(id, table.c_str(), single.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    const std::string single_result = last_result(id);
    const auto state = TaskManager::instance().find_task(id);
    ASSERT_NE(state, nullptr);
    const std::string salvage = state->store->get_task_metadata("scan_s2b_last_rescue_report_json");
    const std::string left_out = jq(salvage, ".report.external_toast_rows_skipped");
    ASSERT_NE(left_out, "0\n") << salvage;

    const char* ids[] = {table.c_str()};
    const fs::path list = root / "list";
    ASSERT_EQ(zediz_task_export_tables_v2(id, ids, 1, list.c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    const std::string list_result = last_result(id);

    // Both say the salvage report's count, with the reason.
    const std::string expected =
        "[" + left_out.substr(0, left_out.size() - 1) + ",[\"" + kRescueToastReason + "\"]]\n";
    EXPECT_EQ(jq(single_result, "[.skipped_rows, .skip_reasons]"), expected);
    EXPECT_EQ(jq(list_result, ".manifest.tables[0] | [.skipped_rows, .skip_reasons]"), expected);
    zediz_task_release(id);
    EXPECT_EQ(sha256sum_of(image), before) << "the image was written";
}

// A SQL_ASCII database stores text as the bytes it was sent. Bytes of code page 936 are read
// as such (C4 E3 BA C3 is exported as 你好); bytes that are neither UTF-8 nor code page 936
// (FF FE) are no text: that row is left out, and both calls say so. (The catalog road takes
// only UTF8 databases, so such a table comes as a heap file paired with its CREATE TABLE.)
TEST(ExportSkipCounts, ASqlAsciiTableKeepsItsCodePage936TextAndCountsUnreadableBytes) {
    WorkRoot root;
    const char* cluster = "sql_ascii_text";
    std::string database;
    for (const TsvRow& r : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv")) {
        if (*r[1] == "fixture") database = *r[0];
    }
    std::string heap;
    for (const TsvRow& r :
         read_tsv(pg16_cluster(cluster) / "oracle" / database / "relations.tsv")) {
        if (*r[2] == "texts") heap = (pg16_data(cluster) / *r[6]).string();
    }
    ASSERT_FALSE(heap.empty());
    const std::string heap_digest = sha256sum_of(heap);
    const std::string ddl = (root / "texts.sql").string();
    write_file(ddl, "CREATE TABLE public.texts (id integer, v text);\n");
    PairParams params{};
    params.ddl_path = ddl.c_str();
    params.heap_path = heap.c_str();
    params.pg_major = 16;
    params.source_encoding = "UTF-8";
    const std::int64_t id = zediz_pair_task_create(&params);
    ASSERT_GT(id, 0) << zediz_last_error_message();
    ASSERT_EQ(wait_terminal(id), 5) << zediz_last_error_message();
    const std::string table =
        jq_text(take_text(zediz_task_get_tables_json(id)),
                R"([.. | objects | select(.name? == "texts")] | .[0].table_id)");
    ASSERT_NE(table, "null");
    const std::string invalid = "[1,[\"invalid_text:row_has_invalid_text\"]]\n";

    ASSERT_EQ(
        zediz_task_export_table(id, table.c_str(), (root / "single").c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    EXPECT_EQ(jq(last_result(id), "[.skipped_rows, .skip_reasons]"), invalid);
    const char* ids[] = {table.c_str()};
    ASSERT_EQ(zediz_task_export_tables_v2(id, ids, 1, (root / "list").c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    const std::string result = last_result(id);
    EXPECT_EQ(jq(result, "[.skipped_rows, .skip_reasons]"), invalid);

    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    ASSERT_TRUE(create_fresh_database(fresh, "texts"));
    const CommandResult load = load_sql_script(fresh, "texts", jq_text(result, ".path"));
    ASSERT_EQ(load.exit_code, 0) << load.output;
    const CommandResult rows =
        fresh.query("texts", "copy (select id, v from texts order by id) to stdout;\n");
    EXPECT_EQ(rows.output, "1\tplain\n3\t\xE4\xBD\xA0\xE5\xA5\xBD\n");
    zediz_task_release(id);
    EXPECT_EQ(sha256sum_of(heap), heap_digest) << "the input was written";
}

}  // namespace
}  // namespace zediz::testing

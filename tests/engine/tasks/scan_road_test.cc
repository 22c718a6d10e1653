// The scan road through the exported interface on the images of clusters made the way a
// technician meets them (tools/pg16/build_scan_images.sh): a dropped table whose heap lies in
// free space, an older copy of the WAL segment beside the final one, and sparse disks whose
// grain directory, or one entry of it, lies past the end of the file. Rows are judged by a
// fresh server loading the exported SQL; images are never written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/tasks/scan_task_helpers.h"
#include "engine/tasks/task_test_helpers.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "support/test_support.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace zediz::testing {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

// jq over a tables document; one line per answer.
std::vector<std::string> jq(const WorkRoot& root, const std::string& document,
                            const std::string& filter) {
    const fs::path file = root / "tables.json";
    write_file(file, document);
    const CommandResult r =
        run_command("jq -r " + shell_quote(filter) + " " + shell_quote(file.string()));
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return lines_of(r.output);
}

// The rows of one exported table as a fresh server loads them back (COPY text, sorted).
std::vector<std::string> exported_rows(const WorkRoot& root, std::int64_t task,
                                       const std::string& table_id, const std::string& select) {
    const fs::path out = root / ("export_" + std::to_string(task));
    fs::remove_all(out);
    fs::create_directories(out);
    const char* ids[] = {table_id.c_str()};
    EXPECT_EQ(zediz_task_export_tables_v2(task, ids, 1, out.string().c_str(), nullptr, nullptr), 0)
        << zediz_last_error_message();
    std::vector<fs::path> scripts;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.path().extension() == ".sql") scripts.push_back(e.path());
    EXPECT_EQ(scripts.size(), 1u);
    if (scripts.size() != 1) return {};
    Pg16Server server("fresh");
    EXPECT_TRUE(server.running()) << server.start_error();
    EXPECT_TRUE(create_fresh_database(server, "rescued"));
    const CommandResult load = load_sql_script(server, "rescued", scripts.front());
    EXPECT_EQ(load.exit_code, 0) << load.output;
    const CommandResult copy = server.query("rescued", "copy (" + select + ") to stdout;");
    EXPECT_EQ(copy.exit_code, 0) << copy.output;
    std::vector<std::string> rows = lines_of(copy.output);
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::string> generated(int first, int last, const std::string& text, bool numbered) {
    std::vector<std::string> out;
    for (int g = first; g <= last; ++g)
        out.push_back(std::to_string(g) + "\t" + text + (numbered ? std::to_string(g) : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// Releases the task and waits until its state is gone (its task.db closed).
void forget(std::int64_t id) {
    std::weak_ptr<internal::TaskState> state = internal::TaskManager::instance().find_task(id);
    zediz_task_release(id);
    ASSERT_TRUE(wait_until([&] { return state.expired(); }));
}

// The dropped table's pages are offered beside the bound table, in the scan-results entry
// after the database; with the user's CREATE TABLE they give every row; the pool is offered
// and taken with a definition too; an attach of the task lists the same tree.
TEST(ScanRoad, ADroppedTablesPagesAreOfferedBesideTheBoundTable) {
    WorkRoot root;
    const std::string before = sha256sum_of(image("dropped.img"));
    const FinishedScan scan = run_scan(root, image("dropped.img"), 1);
    ASSERT_EQ(scan.state, 2) << zediz_last_error_message();  // AWAITING_SELECTION: keepme
    EXPECT_EQ(jq(root, scan.tables, ".databases[] | .name"),
              (std::vector<std::string>{"scan", "扫描恢复结果"}));
    EXPECT_EQ(jq(root, scan.tables, ".databases[0].schemas[].tables[].name"),
              (std::vector<std::string>{"keepme", "keepme"}));
    const std::vector<std::string> pool =
        jq(root, scan.tables,
           ".databases[1].schemas[].tables[] | select(.table_id | "
           "startswith(\"s2b_pool:\")) | .table_id");
    ASSERT_EQ(pool.size(), 1u);
    // The unbound six-page tables of the scan database, confirmed base first.
    const std::string db = jq(root, scan.tables, ".databases[0].oid").front();
    const std::vector<std::string> six =
        jq(root, scan.tables,
           ".databases[1].schemas[] | select(.name == \"confirmed\") | .tables[] | select("
           ".database_oid == " +
               db + " and .expected_pages == 6 and .bound_pages == 6) | .table_id");
    ASSERT_FALSE(six.empty()) << scan.tables;

    const fs::path lost = root / "lost.sql";
    write_file(lost, "CREATE TABLE public.lost (id integer, v text);\n");
    const fs::path any = root / "pool.sql";
    write_file(any, "CREATE TABLE public.pooled (id integer, v text);\n");
    std::vector<TableSelection> picks;
    for (const std::string& id : six) picks.push_back({id.c_str(), lost.c_str()});
    picks.push_back({pool.front().c_str(), any.c_str()});
    ASSERT_EQ(zediz_task_select_tables(scan.id, picks.data(),
                                       static_cast<std::uint32_t>(picks.size()), nullptr, nullptr),
              0)
        << zediz_last_error_message();
    EXPECT_EQ(wait_selection(scan.id), 5) << zediz_last_error_message();
    const std::string report = selection_report(scan.db);
    EXPECT_EQ(report.find("s2b_user_ddl_required"), std::string::npos) << report;
    EXPECT_NE(report.find(pool.front()), std::string::npos) << report;

    // Of them only lost's heap decodes under its definition (the others are catalog indexes
    // of the database); its export loads as the 800 rows the server wrote.
    const fs::path report_file = root / "report.json";
    write_file(report_file, report);
    const std::vector<std::string> succeeded = lines_of(
        run_command("jq -r '.succeeded_table_ids[]' " + shell_quote(report_file.string())).output);
    std::vector<std::string> heaps;
    for (const std::string& id : six)
        if (std::find(succeeded.begin(), succeeded.end(), id) != succeeded.end())
            heaps.push_back(id);
    ASSERT_EQ(heaps.size(), 1u) << report;
    EXPECT_EQ(exported_rows(root, scan.id, heaps.front(), "select id, v from public.lost"),
              generated(1, 800, "lost row number ", true));

    // The tree now holds the database and, beside it, the scan results with the table the
    // definition completed, under the definition's schema and name.
    const std::string tables = take(zediz_task_get_tables_json(scan.id));
    EXPECT_EQ(jq(root, tables,
                 ".databases[] | .name as $d | .oid as $o | .schemas[] | .name as $s | .tables[] | "
                 "select(.descriptor_complete and (.schema_proof_kind | endswith("
                 "\"confirmed_candidate_base\"))) | [$o, $d, $s, .name, .table_id] | @tsv"),
              (std::vector<std::string>{
                  db + "\tscan\tpublic\tkeepme\t" +
                      jq(root, scan.tables, ".databases[0].schemas[].tables[0].table_id").front(),
                  "0\t扫描恢复结果\tpublic\tlost\t" + heaps.front()}));

    // Attached again, the task lists the same tree.
    forget(scan.id);
    ASSERT_EQ(zediz_task_attach(scan.db.parent_path().c_str(), 16), scan.id)
        << zediz_last_error_message();
    wait_terminal(scan.id, std::chrono::seconds(600));
    EXPECT_EQ(take(zediz_task_get_tables_json(scan.id)), tables);
    forget(scan.id);
    EXPECT_EQ(sha256sum_of(image("dropped.img")), before);
}

// An older copy of the WAL segment beside the final one takes no record away: t1 exports
// every row the server wrote, the 20 inserted after the copy was made among them.
TEST(ScanRoad, AnOlderCopyOfTheWalSegmentLosesNoRow) {
    WorkRoot root;
    const std::string before = sha256sum_of(image("walcopy.img"));
    const FinishedScan scan = run_scan(root, image("walcopy.img"), 1);
    ASSERT_EQ(scan.state, 2) << zediz_last_error_message();
    const std::vector<std::string> t1 =
        jq(root, scan.tables,
           ".databases[].schemas[].tables[] | select(.name == \"t1\" and .schema_proof_kind == "
           "\"scan_s2b_pg16_catalog:confirmed_candidate_base\") | .table_id");
    ASSERT_EQ(t1.size(), 1u) << scan.tables;
    std::vector<std::string> expected = generated(1, 1000, "first", false);
    const std::vector<std::string> second = generated(1001, 1020, "second", false);
    expected.insert(expected.end(), second.begin(), second.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported_rows(root, scan.id, t1.front(), "select id, v from public.t1"), expected);
    forget(scan.id);
    EXPECT_EQ(sha256sum_of(image("walcopy.img")), before);
}

// A sparse disk whose grain directory lies past the end of the file is refused with the
// reader's sentence and nothing carved; one whose directory entry does is scanned, degraded,
// with one gap per sector of that table.
TEST(ScanRoad, SparseDisksWithAGrainDirectoryPastTheEnd) {
    WorkRoot root;
    const fs::path far = image("vmdk/gd_far/disk.vmdk");
    const fs::path entry = image("vmdk/gde_far/disk.vmdk");
    const std::string far_before = sha256sum_of(far);
    const std::string entry_before = sha256sum_of(entry);

    const FinishedScan refused = run_scan(root, far, 3);
    EXPECT_EQ(refused.state, 6);  // FAILED
    EXPECT_EQ(refused.error_code, 2);
    EXPECT_EQ(refused.error, "sparse VMDK grain directory lies outside the file");
    EXPECT_EQ(json_number(refused.report, "artifacts"), "0");
    EXPECT_EQ(json_number(refused.report, "sectors_scanned"), "0");
    const CommandResult files = run_command(
        "find " + shell_quote(refused.db.parent_path().string()) + " -name 'ZeDIZ_*.page*'");
    EXPECT_EQ(files.output, "");
    zediz_task_release(refused.id);

    const FinishedScan degraded = run_scan(root, entry, 3);
    EXPECT_EQ(degraded.state, 8) << zediz_last_error_message();  // SCAN_READY: no catalog
    EXPECT_EQ(json_number(degraded.report, "gap_sectors"), "2048");
    EXPECT_EQ(json_number(degraded.report, "degraded_sources"), "1");
    EXPECT_NE(json_number(degraded.report, "relation_candidates"), "0");
    zediz_task_release(degraded.id);
    EXPECT_EQ(sha256sum_of(far), far_before);
    EXPECT_EQ(sha256sum_of(entry), entry_before);
}

}  // namespace
}  // namespace zediz::testing

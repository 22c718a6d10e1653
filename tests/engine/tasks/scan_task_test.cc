// The scan task through the exported interface, on the disk images of the scan_source
// cluster: deleted.img (raw and as a monolithicSparse VMDK written by qemu-img) ends
// AWAITING_SELECTION offering the removed table bound to its rescued catalog name, and the
// branches without a rescued structure after it;
// noise.img ends SCAN_READY; the scan report is the three stored reports spliced byte for
// byte; cancels in each stage; admission refusals; images are never written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/scan_task_helpers.h"
#include "engine/tasks/task_test_helpers.h"
#include "foundation/platform/raw_device.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "support/test_support.h"
#include "varnholt_core.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

// Follows one deleted-table image from scan to export. The steps share the raw task, and their
// order matters: the report is compared with its stored parts before one of them is edited in
// task.db, and that edit stays in place while the export runs.
TEST(ScanTask, TheDeletedImageOffersTheRemovedTableBoundAndSplicesTheStoredReports) {
    WorkRoot root;
    const std::string before = sha256sum_of(image("deleted.img"));
    const FinishedScan raw = run_scan(root, image("deleted.img"), 1);
    ASSERT_EQ(raw.state, 2) << zediz_last_error_message();  // AWAITING_SELECTION
    // A scan that ends with a bound table reports its last progress in stage 1; the noise image,
    // which ends without one, finishes in stage 0.
    EXPECT_EQ(raw.last.stage, 1);
    EXPECT_EQ(raw.last.percent, 100.0);
    EXPECT_EQ(raw.last.message, "WAL pages matched; tables ready");
    EXPECT_NE(raw.tables.find("\"name\":\"heap_rows\""), std::string::npos);
    EXPECT_NE(raw.tables.find("\"table_id\":\"s2b:"), std::string::npos);
    // The branches no rescued structure names follow, in the scan results after the database.
    const std::size_t unbound = raw.tables.find("candidate_001");
    ASSERT_NE(unbound, std::string::npos);
    // find gives npos, the largest value, for a missing text, so these two checks also fail when
    // the entry is absent and not just when it comes too late.
    EXPECT_LT(raw.tables.find("\"name\":\"heap_rows\""), unbound);
    EXPECT_LT(raw.tables.find("\"name\":\"扫描恢复结果\""), unbound);

    // The report is the S1 report without its closing brace, then the S2a and S2b reports.
    const std::string s1 = metadata(raw.db, "scan_report_json");
    const std::string s2a = metadata(raw.db, "scan_s2_report_json");
    const std::string s2b = metadata(raw.db, "scan_s2b_report_json");
    ASSERT_FALSE(s1.empty());
    // Compared as text, so a report that was parsed and written again with other spacing or key
    // order would fail even if it meant the same.
    EXPECT_EQ(raw.report,
              s1.substr(0, s1.size() - 1) + ",\"s2_evidence\":" + s2a + ",\"s2b\":" + s2b + "}");
    const fs::path report_file = root / "report.json";
    write_file(report_file, raw.report);
    // Parsing with jq proves the spliced text is one valid document with the S2b report as a
    // member at its top level.
    EXPECT_EQ(run_command("jq -e .s2b.schema_version " + shell_quote(report_file.string())).output,
              "2\n");
    std::string generation =
        run_command("jq -r .generation " + shell_quote(report_file.string())).output;
    // jq ends its answer with a newline, while metadata has already removed its own, so one must
    // go here before the two are compared.
    if (!generation.empty()) generation.pop_back();
    EXPECT_EQ(metadata(raw.db, "scan_active_generation"), generation);

    // The same disk as a monolithicSparse VMDK gives the same S1 candidates and tables.
    const fs::path vmdk = root / "deleted.vmdk";
    ASSERT_EQ(
        run_command("qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse " +
                    shell_quote(image("deleted.img").string()) + " " + shell_quote(vmdk.string()))
            .exit_code,
        0);
    const FinishedScan sparse = run_scan(root, vmdk, 3);
    ASSERT_EQ(sparse.state, 2) << zediz_last_error_message();
    // Just these counts are compared with the raw scan, not the whole reports, since the two runs
    // are separate tasks on different files.
    for (const char* key : {"relation_candidates", "wal_candidates", "artifacts"})
        EXPECT_EQ(json_number(sparse.report, key), json_number(raw.report, key)) << key;
    EXPECT_NE(sparse.tables.find("\"name\":\"heap_rows\""), std::string::npos);

    // A stored S2b report whose version only starts like 2 is refused.
    std::string edited = s2b;
    const std::size_t at = edited.find("\"schema_version\":2");
    ASSERT_NE(at, std::string::npos);
    // The marker is 18 characters long, so the zero lands right behind the 2 and the version reads
    // 20. A check that looked for the prefix alone would still accept it.
    edited.insert(at + 18, "0");
    const fs::path sql = root / "edit.sql";
    // The statement goes through a file because the report is full of double quotes that the shell
    // would otherwise interpret. The value sits in an SQL literal, so the report must hold no
    // single quote.
    write_file(sql,
               "UPDATE task_metadata SET value='" + edited + "' WHERE key='scan_s2b_report_json';");
    ASSERT_EQ(
        run_command("sqlite3 " + shell_quote(raw.db.string()) + " < " + shell_quote(sql.string()))
            .exit_code,
        0);
    // The pointer is tested directly rather than through take, which would turn the null of a
    // refusal into an empty string.
    EXPECT_EQ(zediz_scan_task_get_report_json(raw.id), nullptr);
    EXPECT_EQ(zediz_last_error_code(), 99);
    EXPECT_STREQ(zediz_last_error_message(), "scan_s2b_report_json_invalid");

    // Exported, the table loads into a fresh server with every version of its branch once.
    const std::string table_id = table_id_named(raw.tables, "heap_rows");
    // rfind with position 0 can match only at the start, so this is a prefix test: the table must
    // be one that the scan bound.
    ASSERT_EQ(table_id.rfind("s2b:", 0), 0u) << raw.tables;
    const fs::path out = root / "export";
    fs::create_directories(out);
    const char* ids[] = {table_id.c_str()};
    ASSERT_EQ(zediz_task_export_tables_v2(raw.id, ids, 1, out.string().c_str(), nullptr, nullptr),
              0)
        << zediz_last_error_message();
    std::vector<fs::path> scripts;
    for (const auto& e : fs::recursive_directory_iterator(out))
        if (e.path().extension() == ".sql") scripts.push_back(e.path());
    ASSERT_EQ(scripts.size(), 1u);
    // The part of the table id after its last colon is the branch id in task.db; an id ending in
    // ":7" selects the pages with branch_id=7.
    const std::string branch = table_id.substr(table_id.rfind(':') + 1);
    const CommandResult blocks = run_command(
        "sqlite3 " + shell_quote(raw.db.string()) +
        " \"SELECT absolute_block FROM scan_s2b_v2_branch_page WHERE branch_id=" + branch + "\"");
    // Holds block numbers as text, exactly as sqlite3 prints them, so they can be looked up with
    // the text of the oracle's first column without conversion.
    std::set<std::string> block_set;
    for (std::size_t at = 0; at < blocks.output.size();) {
        const std::size_t end = blocks.output.find('\n', at);
        block_set.insert(blocks.output.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> expected;
    for (const TsvRow& r :
         read_tsv(pg16_cluster("scan_source") / "oracle" / "heap_rows_versions.tsv")) {
        // Keeps the oracle's row versions that lie on blocks of this branch. A version on any
        // other block is not expected in the export.
        if (block_set.count(*r[0]) == 0) continue;
        // A null is written as \N here because the rows are compared with COPY text output; the
        // preview comparison further down uses NULL instead.
        expected.push_back(r[2].value_or("\\N") + "\t" + r[3].value_or("\\N") + "\t" +
                           r[4].value_or("\\N"));
    }
    // COPY from a plain select promises no row order, so both sides are sorted. Duplicates stay in
    // the vectors, so a version loaded twice fails as surely as one that is lost.
    std::sort(expected.begin(), expected.end());
    // Without this, an empty branch would match an empty table and the comparison would prove
    // nothing.
    ASSERT_FALSE(expected.empty());
    Pg16Server server("fresh");
    ASSERT_TRUE(server.running()) << server.start_error();
    ASSERT_TRUE(create_fresh_database(server, "rescued"));
    const CommandResult load = load_sql_script(server, "rescued", scripts.front());
    ASSERT_EQ(load.exit_code, 0) << load.output;
    const CommandResult copy =
        server.query("rescued", "copy (select id, v, w from public.heap_rows) to stdout;");
    ASSERT_EQ(copy.exit_code, 0) << copy.output;
    std::vector<std::string> loaded;
    for (std::size_t at = 0; at < copy.output.size();) {
        const std::size_t end = copy.output.find('\n', at);
        loaded.push_back(copy.output.substr(at, end - at));
        at = end + 1;
    }
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, expected);

    // The single-table export writes the same rows.
    const fs::path single = root / "single";
    fs::create_directories(single);
    ASSERT_EQ(zediz_task_export_table(raw.id, table_id.c_str(), single.string().c_str(), nullptr,
                                      nullptr),
              0)
        << zediz_last_error_message();
    std::vector<fs::path> single_scripts;
    for (const auto& e : fs::directory_iterator(single))
        if (e.path().extension() == ".sql") single_scripts.push_back(e.path());
    ASSERT_EQ(single_scripts.size(), 1u);
    // A second database on the same server keeps both loads of public.heap_rows apart, so they can
    // be queried side by side.
    ASSERT_TRUE(create_fresh_database(server, "single"));
    ASSERT_EQ(load_sql_script(server, "single", single_scripts.front()).exit_code, 0);
    // These outputs are compared unsorted, so the two export calls must give the rows in the same
    // order as well as with the same content.
    EXPECT_EQ(
        server.query("single", "copy (select id, v, w from public.heap_rows) to stdout;").output,
        server.query("rescued", "copy (select id, v, w from public.heap_rows) to stdout;").output);

    zediz_task_release(raw.id);
    zediz_task_release(sparse.id);
    EXPECT_EQ(sha256sum_of(image("deleted.img")), before);
}

// Scans the same bytes as a whole disk instead of a file and expects the same bound table and
// candidate counts. It skips itself where a loop device cannot be attached.
TEST(ScanTask, TheDeletedImageThroughALoopDeviceFindsWhatTheImageGives) {
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    const std::string before = sha256sum_of(image("deleted.img"));
    // Attached read-only: the scan must not be able to write, and the image stays as it is.
    const CommandResult attach = run_command(
        "losetup -r -f --show " + shell_quote(image("deleted.img").string()) + " 2>/dev/null");
    if (attach.exit_code != 0 || attach.output.empty())
        GTEST_SKIP() << "this machine does not allow attaching a loop device (losetup failed)";
    const std::string device = attach.output.substr(0, attach.output.find('\n'));
    // Cuts the directory off, so "/dev/loop3" becomes "loop3", the form in which the name is
    // looked up among the disks.
    const std::string name = device.substr(device.rfind('/') + 1);
    const std::vector<std::string> disks = internal::list_whole_disks();
    const auto at = std::find(disks.begin(), disks.end(), name);
    // The drive number is the position of the device in the list of whole disks: second in the
    // list means 1 and the path \\.\physicaldrive1. A device that is not listed gives -1, and no
    // scan is started.
    const std::int64_t number = at == disks.end() ? -1 : at - disks.begin();
    WorkRoot root;
    FinishedScan drive;
    if (number >= 0) drive = run_scan(root, "\\\\.\\physicaldrive" + std::to_string(number), 2);
    // Detached before the assertions: a failing ASSERT returns from the test at once and would
    // leave the device attached to the machine.
    run_command("losetup -d " + shell_quote(device));
    ASSERT_GE(number, 0) << device << " is not among the disks";
    ASSERT_EQ(drive.state, 2) << zediz_last_error_message();
    EXPECT_NE(drive.tables.find("\"name\":\"heap_rows\""), std::string::npos);
    // The reference scan of the plain image runs in the same work root; each task keeps its files
    // in a folder named by its id.
    const FinishedScan raw = run_scan(root, image("deleted.img"), 1);
    ASSERT_EQ(raw.state, 2);
    for (const char* key : {"relation_candidates", "wal_candidates", "artifacts"})
        EXPECT_EQ(json_number(drive.report, key), json_number(raw.report, key)) << key;
    zediz_task_release(drive.id);
    zediz_task_release(raw.id);
    EXPECT_EQ(sha256sum_of(image("deleted.img")), before);
}

// The image yields branches but no table the scan can bind, so the task ends in state 8, waiting
// for a definition, and its tables document still lists the unbound candidates.
TEST(ScanTask, TheNoiseImageNeedsATableStructure) {
    WorkRoot root;
    const std::string before = sha256sum_of(image("noise.img"));
    const FinishedScan noise = run_scan(root, image("noise.img"), 0);
    ASSERT_EQ(noise.state, 8) << zediz_last_error_message();  // SCAN_READY
    EXPECT_EQ(noise.last.stage, 0);
    EXPECT_EQ(noise.last.percent, 100.0);
    EXPECT_EQ(noise.last.message, "scan ready; table structure required");
    EXPECT_NE(noise.tables.find("candidate_001"), std::string::npos);
    EXPECT_FALSE(noise.report.empty());
    zediz_task_release(noise.id);
    EXPECT_EQ(sha256sum_of(image("noise.img")), before);
}

// Picks the stage to interrupt by progress percent, since the recorder asks for the cancel from
// inside the progress callback. This makes the moment depend on the scan's own reports and not on
// timing.
TEST(ScanTask, ACancelInEachStageEndsCancelled) {
    WorkRoot root;
    const struct {
        const char* stage;
        // The ranges exclude their lower end and include their upper one, so 55 belongs to S1 and
        // 55.1 to S2a. The opening 0 is outside the first, and the final 100 is outside the last,
        // where a cancel would come too late.
        double above, upto;
    } cases[] = {{"S1", 0.0, 55.0}, {"S2a", 55.0, 75.0}, {"S2b", 75.0, 99.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        Recorder recorder;
        recorder.cancel_above = c.above;
        recorder.cancel_upto = c.upto;
        const std::int64_t id = create_scan(image("noise.img"), 1, &recorder);
        ASSERT_GT(id, 0);
        // State 7 is the cancelled end; the last error then holds code 3 and the text checked
        // below.
        EXPECT_EQ(wait_terminal(id, std::chrono::seconds(600)), 7);
        EXPECT_EQ(zediz_last_error_code(), 3);
        EXPECT_STREQ(zediz_last_error_message(), "scan cancelled");
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Fails if the scan reported no progress inside the range, in which case no cancel was
        // ever asked for.
        EXPECT_TRUE(recorder.cancelled);
        ASSERT_FALSE(recorder.events.empty());
        // No progress after the cancel's stage.
        EXPECT_LE(recorder.events.back().percent, c.upto);
        zediz_task_release(id);
    }
}

// The server's versions of the items on a branch's blocks, in block and item order.
std::vector<std::string> oracle_lines_of_branch(const fs::path& db, const std::string& table_id) {
    // As in the export test, the digits after the last colon are the branch id used by the page
    // table.
    const std::string branch = table_id.substr(table_id.rfind(':') + 1);
    const CommandResult blocks = run_command(
        "sqlite3 " + shell_quote(db.string()) +
        " \"SELECT absolute_block FROM scan_s2b_v2_branch_page WHERE branch_id=" + branch + "\"");
    std::set<std::string> block_set;
    for (std::size_t at = 0; at < blocks.output.size();) {
        const std::size_t end = blocks.output.find('\n', at);
        block_set.insert(blocks.output.substr(at, end - at));
        at = end + 1;
    }
    // Block and item number are stored as integers in front of the text, so the sort puts block 10
    // after block 9; sorted as text it would come first.
    std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::string>> items;
    for (const TsvRow& r :
         read_tsv(pg16_cluster("scan_source") / "oracle" / "heap_rows_versions.tsv")) {
        if (block_set.count(*r[0]) == 0) continue;
        items.push_back({{std::stoull(*r[0]), std::stoull(*r[1])},
                         r[2].value_or("NULL") + "\t" + r[3].value_or("NULL") + "\t" +
                             r[4].value_or("NULL")});
    }
    std::sort(items.begin(), items.end());
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.second);
    return out;
}

// Through the exported calls: a scan's bound table is selected without a definition and
// previews the server's versions of its items; the noise image's unbound branches take the
// user's CREATE TABLE text, and a definition of two tables is refused for its table alone.
TEST(ScanTask, ScannedTablesAreSelectedAndPreviewTheServersVersions) {
    WorkRoot root;
    const FinishedScan deleted = run_scan(root, image("deleted.img"), 1);
    ASSERT_EQ(deleted.state, 2) << zediz_last_error_message();
    const std::string bound = table_id_named(deleted.tables, "heap_rows");
    ASSERT_EQ(bound.rfind("s2b:", 0), 0u) << deleted.tables;
    // The second member, the path of a definition, is null because the scan has already bound this
    // table to a structure.
    const TableSelection bound_pick[] = {{bound.c_str(), nullptr}};
    ASSERT_EQ(zediz_task_select_tables(deleted.id, bound_pick, 1, nullptr, nullptr), 0)
        << zediz_last_error_message();
    EXPECT_EQ(wait_selection(deleted.id), 5);
    std::vector<std::string> expected = oracle_lines_of_branch(deleted.db, bound);
    ASSERT_FALSE(expected.empty());
    // preview_lines asks for a page of 100 rows, so a longer expected list is cut to its first
    // 100. Order matters here, as neither side is sorted.
    if (expected.size() > 100) expected.resize(100);
    EXPECT_EQ(preview_lines(root, deleted.id, bound), expected);
    // The closing bracket is part of the searched text, so the list must hold this id and nothing
    // else.
    EXPECT_NE(selection_report(deleted.db).find("\"succeeded_table_ids\":[\"" + bound + "\"]"),
              std::string::npos);
    zediz_task_release(deleted.id);

    const FinishedScan noise = run_scan(root, image("noise.img"), 0);
    ASSERT_EQ(noise.state, 8) << zediz_last_error_message();
    const fs::path one = root / "heap_rows.sql";
    write_file(one, read_file(pg16_cluster("scan_source_pg15") / "oracle" / "dump_heap_rows.sql"));
    const fs::path two = root / "two.sql";
    write_file(two, "create table a (x int4);\ncreate table b (y int4);\n");
    std::vector<std::string> ids;
    // Collects the ids in document order. Starting again one character after each hit moves the
    // search on; the loop ends when no further marker is found.
    for (std::size_t at = noise.tables.find("\"table_id\":\"s2b:"); at != std::string::npos;
         at = noise.tables.find("\"table_id\":\"s2b:", at + 1)) {
        // The text "table_id":" is 12 characters long, so begin points at the s of s2b: and the id
        // runs to the next quote.
        const std::size_t begin = at + 12;
        ids.push_back(noise.tables.substr(begin, noise.tables.find('"', begin) - begin));
    }
    // Two are the minimum: the first branch gets the definition that must be refused, and at least
    // one more must take the valid one.
    ASSERT_GE(ids.size(), 2u) << noise.tables;
    // The selections hold raw pointers, so the paths need named strings that outlive the call;
    // c_str() on a temporary would dangle. For the same reason ids is filled completely before
    // pointers into it are taken.
    const std::string one_path = one.string();
    const std::string two_path = two.string();
    std::vector<TableSelection> picks;
    // Index 0 gets the file with two CREATE TABLE statements, all others the single-table one, so
    // a single batch covers both the refusal and the success.
    for (std::size_t i = 0; i < ids.size(); ++i)
        picks.push_back({ids[i].c_str(), i == 0 ? two_path.c_str() : one_path.c_str()});
    ASSERT_EQ(zediz_task_select_tables(noise.id, picks.data(),
                                       static_cast<std::uint32_t>(picks.size()), nullptr, nullptr),
              0)
        << zediz_last_error_message();
    // The batch still ends in state 5 although one of its tables is refused, which shows that the
    // refusal does not fail the others.
    EXPECT_EQ(wait_selection(noise.id), 5);
    const std::string report = selection_report(noise.db);
    EXPECT_NE(report.find("{\"id\":\"" + ids[0] +
                          "\",\"database_oid\":0,\"relation_oid\":0,\"availability_state\":\"\","
                          "\"reason\":\"s2b_ddl_count_invalid\"}"),
              std::string::npos)
        << report;
    // A branch of the table's own relation set previews the server's versions of its items.
    bool matched = false;
    // Starts at 1 because the branch at index 0 was refused above and has no preview to compare.
    for (std::size_t i = 1; i < ids.size(); ++i) {
        // The quotes belong to the search, so an id ending in ":1" is not found inside one ending
        // in ":12".
        if (report.find("\"" + ids[i] + "\"") == std::string::npos) continue;
        std::vector<std::string> want = oracle_lines_of_branch(noise.db, ids[i]);
        if (want.size() > 100) want.resize(100);
        // An empty expectation is left out, since it would equal an empty preview and count as a
        // match without any row having been decoded.
        if (!want.empty() && preview_lines(root, noise.id, ids[i]) == want) matched = true;
    }
    EXPECT_TRUE(matched) << report;
    zediz_task_release(noise.id);
}

// Feeds the create call one bad parameter set after another and checks the id 0, the error code
// and the exact text. The valid calls at the end show that the limits are not drawn too tightly.
TEST(ScanTask, AdmissionRefusesBadParametersAndMakesNoFolder) {
    WorkRoot root;
    const std::string path = image("noise.img").string();
    const ScanSourceV2 good{1, path.c_str(), 0, 0};
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Each of the 4097 entries is valid by itself, so the refusal can come from their number
    // alone.
    const std::vector<ScanSourceV2> many(4097, good);
    // The size is what the caller claims, not the real size of the structure, which lets 39 stand
    // for one that is too short. In the overflow case a good source comes first, so sources after
    // the first must be checked too; 1 plus the largest 64-bit value wraps to 0.
    struct Case {
        const char* name;
        std::uint32_t abi, size;
        std::int32_t major;
        std::vector<ScanSourceV2> sources;
        bool null_sources;
        std::int32_t code;
        const char* text;
    } cases[] = {
        {"abi 1", 1, 40, 16, {good}, false, 13, "scan v2 ABI mismatch"},
        {"size 39", 2, 39, 16, {good}, false, 13, "scan v2 ABI mismatch"},
        {"major 15", 2, 40, 15, {good}, false, 14, "unsupported_pg_major"},
        {"no array", 2, 40, 16, {good}, true, 1, "scan v2 sources required"},
        {"no source", 2, 40, 16, {}, false, 1, "scan v2 sources required"},
        {"4097 sources", 2, 40, 16, many, false, 1, "scan v2 sources required"},
        {"kind 4", 2, 40, 16, {{4, path.c_str(), 0, 0}}, false, 1, "invalid scan v2 source"},
        {"null path", 2, 40, 16, {{1, nullptr, 0, 0}}, false, 1, "invalid scan v2 source"},
        {"empty path", 2, 40, 16, {{1, "", 0, 0}}, false, 1, "invalid scan v2 source"},
        {"start plus count overflows",
         2,
         40,
         16,
         {good, {1, path.c_str(), 1, max}},
         false,
         1,
         "invalid scan v2 source"},
    };
    EXPECT_EQ(zediz_scan_task_create_v2(nullptr), 0);
    EXPECT_EQ(zediz_last_error_code(), 1);
    EXPECT_STREQ(zediz_last_error_message(), "scan v2 params required");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanParamsV2 params{};
        params.abi_version = c.abi;
        params.struct_size = c.size;
        // The "no array" case passes null together with a count of 1. For "no source" the count is
        // 0, and data() of an empty vector may itself be null.
        params.sources = c.null_sources ? nullptr : c.sources.data();
        params.source_count = static_cast<std::uint32_t>(c.sources.size());
        params.pg_major = c.major;
        EXPECT_EQ(zediz_scan_task_create_v2(&params), 0);
        EXPECT_EQ(zediz_last_error_code(), c.code);
        EXPECT_STREQ(zediz_last_error_message(), c.text);
    }
    // Checked before the accepted call below, because that one creates a real task.
    EXPECT_TRUE(root.task_folders().empty());

    // A count of 0 passes with any start; a larger structure is accepted.
    ScanParamsV2 params{};
    // Start plus count is the largest 64-bit value plus 0, which does not wrap, so the overflow
    // rule lets it through.
    const ScanSourceV2 any_start{1, path.c_str(), max, 0};
    params.abi_version = 2;
    // 64 is above the 40 used by the cases, the way a caller built with a longer structure would
    // announce itself.
    params.struct_size = 64;
    params.sources = &any_start;
    params.source_count = 1;
    params.pg_major = 16;
    const std::int64_t id = zediz_scan_task_create_v2(&params);
    EXPECT_GT(id, 0) << zediz_last_error_message();
    // Just the admission is under test, so the end state is not checked; the wait lets the task
    // finish before it is released.
    wait_terminal(id, std::chrono::seconds(600));
    zediz_task_release(id);
}

// Uses fresh random data to see that the scan ends in a known state, then edits the stored reports
// in its task.db to check which combinations the report call accepts.
TEST(ScanTask, AnImageOfRandomBytesEndsCleanlyAndTheReportFollowsTheStages) {
    WorkRoot root;
    const fs::path random = root / "random.img";
    ASSERT_EQ(
        run_command("head -c 4194304 /dev/urandom > " + shell_quote(random.string())).exit_code, 0);
    const std::string before = sha256sum_of(random);
    const FinishedScan scan = run_scan(root, random, 1);
    // The 4 MiB differ from run to run, so two ends are accepted: ready without tables, or failed.
    // The steps after it need a stored S1 report in both cases.
    EXPECT_TRUE(scan.state == 8 || scan.state == 6) << scan.state;
    if (scan.state == 8) {
        EXPECT_EQ(scan.last.message, "scan ready; table structure required");
        EXPECT_EQ(scan.tables.find("\"table_id\""), std::string::npos);
    }
    EXPECT_EQ(sha256sum_of(random), before);

    // Only the S1 report stored: it alone is the answer; a complete S2a report without an S2b
    // one is refused.
    const auto run_sql = [&](const std::string& statement) {
        // Statements go through a file because they contain both single and double quotes. The
        // lambda returns the exit code of sqlite3, so a statement that fails stops the test.
        const fs::path sql = root / "edit.sql";
        write_file(sql, statement);
        return run_command("sqlite3 " + shell_quote(scan.db.string()) + " < " +
                           shell_quote(sql.string()))
            .exit_code;
    };
    const std::string s1 = metadata(scan.db, "scan_report_json");
    ASSERT_FALSE(s1.empty());
    // Deleting keys that are not there is no error in SQL, so this works whichever later reports
    // the scan stored.
    ASSERT_EQ(run_sql("DELETE FROM task_metadata WHERE key IN "
                      "('scan_s2_report_json','scan_s2b_report_json');"),
              0);
    EXPECT_EQ(take(zediz_scan_task_get_report_json(scan.id)), s1);
    // An insert is needed because the key was deleted just before; an update would match no row
    // and still exit with 0. The stored state "complete" is what makes the absent S2b report an
    // error.
    ASSERT_EQ(run_sql("INSERT INTO task_metadata(key,value) VALUES('scan_s2_report_json',"
                      "'{\"mode\":\"scan_v2_s2a\",\"state\":\"complete\"}');"),
              0);
    EXPECT_EQ(zediz_scan_task_get_report_json(scan.id), nullptr);
    EXPECT_STREQ(zediz_last_error_message(), "scan_s2b_report_json_invalid");
    zediz_task_release(scan.id);

    // A recovery task is no scan task.
    const std::int64_t recovery = create_task({root.path().string()}, 1);
    // The id belongs to an existing task of the other kind, so the "not found" answer below comes
    // from the kind of task and not from an unknown id.
    ASSERT_GT(recovery, 0);
    wait_terminal(recovery);
    EXPECT_EQ(zediz_scan_task_get_report_json(recovery), nullptr);
    EXPECT_EQ(zediz_last_error_code(), 1);
    EXPECT_STREQ(zediz_last_error_message(), "scan task not found");
    zediz_task_release(recovery);
}

}  // namespace
}  // namespace zediz::testing

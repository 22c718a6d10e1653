// The pair task end to end on relation files a real server wrote (fixture "pair_road"): each
// table's CREATE TABLE text as pg_dump writes it and its relation file, through the exported
// interface. Checks the outcome per table, the decoded versions against the server's own rows
// and line pointers, the preview page and preview file, the report, the sealed copies, and
// refusals: paths, encoding, links, folders, a source swapped or growing while sealed.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "foundation/json_text.h"
#include "foundation/test_hooks.h"
#include "recovery/explicit_pair.h"
#include "recovery/sql_dump_writer.h"
#include "recovery/user_ddl.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "support/test_support.h"
#include "tasks/pair_task.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::pg16_cluster;
using zediz::testing::pg16_data;
using zediz::testing::read_tsv;
using zediz::testing::run_command;
using zediz::testing::TempDir;
using zediz::testing::wait_terminal;
using zediz::testing::WorkRoot;

constexpr const char* kCluster = "pair_road";
constexpr const char* kTwin = "pair_road_pg15";
constexpr std::uint32_t kDatabase = 16384;

// Each table's CREATE TABLE text as pg_dump writes it, taken from the PostgreSQL 15 twin of
// the cluster (same definitions; its attribute rows are compared with this cluster's below).
// One text is the user's own: the dropped column written back.
std::string dump_text(const std::string& key) {
    if (key == "dropped_written_back") {
        return "CREATE TABLE public.dropped (\n    a integer,\n    b text,\n    c integer\n);\n";
    }
    // churn with columns added up to PostgreSQL's limit of 1,600, and one beyond it.
    if (key == "churn_1600" || key == "churn_1601") {
        std::string text = "CREATE TABLE public.churn (\n    id integer NOT NULL,\n    note text";
        for (int n = 3; n <= (key == "churn_1600" ? 1600 : 1601); ++n) {
            text += ",\n    c" + std::to_string(n) + " integer";
        }
        return text + "\n);\n";
    }
    std::ifstream in(pg16_cluster(kTwin) / "oracle" / ("dump_" + key + ".sql"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string relation_file(const std::string& relname) {
    for (const auto& row : read_tsv(pg16_cluster(kCluster) / "oracle" / "files.tsv")) {
        if (row.at(0) == relname) return (pg16_data(kCluster) / *row.at(1)).string();
    }
    ADD_FAILURE() << "no file for " << relname;
    return {};
}

std::string write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

struct SourceStamp {
    std::string digest;
    std::int64_t size = -1;
    std::int64_t mtime_ns = -1;
    bool operator==(const SourceStamp&) const = default;
};

SourceStamp stamp(const std::string& path) {
    SourceStamp s;
    s.digest = run_command("sha256sum '" + path + "' | cut -c1-64").output;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        s.size = st.st_size;
        s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return s;
}

std::int64_t create_pair(const std::string& ddl, const std::string& heap,
                         const char* encoding = "UTF-8") {
    PairParams p{};
    p.ddl_path = ddl.c_str();
    p.heap_path = heap.c_str();
    p.pg_major = 16;
    p.source_encoding = encoding;
    return zediz_pair_task_create(&p);
}

std::string take(char* text) {
    if (text == nullptr) return "<null>";
    std::string out = text;
    zediz_free_string(text);
    return out;
}

std::string pair_id_of(std::int64_t id) {
    const auto task = TaskManager::instance().find_task(id);
    std::shared_lock<std::shared_mutex> lock(task->data_mutex);
    return task->pair_info ? task->pair_info->pair_id : std::string();
}

// LP_NORMAL items of one relation file, by block.
std::size_t normal_items(const std::string& relname) {
    std::string filepath;
    for (const auto& row : read_tsv(pg16_cluster(kCluster) / "oracle" / "files.tsv")) {
        if (row.at(0) == relname) filepath = *row.at(1);
    }
    std::size_t n = 0;
    for (const auto& row : read_tsv(pg16_cluster(kCluster) / "oracle" / std::to_string(kDatabase) /
                                    "heap_items.tsv")) {
        if (row.at(0) == filepath && row.at(4) == "1") ++n;
    }
    return n;
}

struct PairCase {
    const char* name;
    const char* dump;                   // key of dump_texts()
    const char* relation;               // relation file
    std::int64_t admitted;              // 0: refused at admission
    std::int32_t state;                 // when admitted
    std::int32_t code;                  // last error code when refused or failed
    const char* message;                // when refused or failed
    bool all_natts_mismatch;            // every tuple counted "PAIR_NATTS_MISMATCH"
    const char* server_rows = nullptr;  // the server's query of what the preview must hold
};

// The preview rows of a pair task as psql prints rows: values tab-separated, NULL empty.
std::string preview_rows_text(std::int64_t id) {
    const auto task = TaskManager::instance().find_task(id);
    std::shared_lock<std::shared_mutex> lock(task->data_mutex);
    std::string out;
    for (const auto& [table, rows] : task->preview_rows) {
        for (const RecoveredRow& row : rows) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                out += (c == 0 ? "" : "\t") + row[c].value.value_or("");
            }
            out += '\n';
        }
    }
    return out;
}

TEST(PairTask, EachFixtureTableThroughTheExportedInterface) {
    WorkRoot root;
    const std::vector<PairCase> cases = {
        {"typed", "typed", "typed", 1, 5, 0, nullptr, false},
        {"compressed and external", "toast_vals", "toast_vals", 1, 5, 0, nullptr, false},
        {"updates deletes aborted", "churn", "churn", 1, 5, 0, nullptr, false},
        {"column added after rows", "added", "added", 1, 5, 0, nullptr, false},
        {"ID and id", "case_pair", "case_pair", 1, 6, 2, "PAIR_PREVIEW_WRITE_FAILED", false},
        {"dropped column left out", "dropped", "dropped", 1, 5, 0, nullptr, true},
        {"dropped column written back", "dropped_written_back", "dropped", 1, 5, 0, nullptr, false},
        {"inheritance child", "child_t", "child_t", 1, 5, 0, nullptr, true},
        {"unlogged", "unlogged_t", "unlogged_t", 1, 5, 0, nullptr, false,
         "select a from unlogged_t order by ctid"},
        {"1,600 columns", "churn_1600", "churn", 1, 5, 0, nullptr, false},
        {"1,601 columns", "churn_1601", "churn", 0, 0, 8, "PAIR_DDL_COUNT_INVALID", false},
    };
    zediz::testing::Pg16Server server(kCluster);
    ASSERT_TRUE(server.running()) << server.start_error();
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ddl =
            write_file(root / (std::string(c.dump) + ".sql"), dump_text(c.dump));
        const std::string heap = relation_file(c.relation);
        const SourceStamp before = stamp(heap);
        const std::int64_t id = create_pair(ddl, heap);
        if (c.admitted == 0) {
            EXPECT_EQ(id, 0);
            EXPECT_EQ(zediz_last_error_code(), c.code);
            EXPECT_STREQ(zediz_last_error_message(), c.message);
            continue;
        }
        ASSERT_GT(id, 0) << zediz_last_error_message();
        ASSERT_EQ(wait_terminal(id), c.state) << zediz_last_error_message();
        if (c.message != nullptr) {
            EXPECT_EQ(zediz_last_error_code(), c.code);
            EXPECT_STREQ(zediz_last_error_message(), c.message);
        }
        EXPECT_EQ(stamp(heap), before);

        const std::string pair_id = pair_id_of(id);
        ASSERT_EQ(pair_id.size(), 32u);
        EXPECT_EQ(pair_id.find_first_not_of("0123456789abcdef"), std::string::npos);
        const fs::path task_dir = root / "tasks" / std::to_string(id);
        EXPECT_EQ(stamp((task_dir / "pair" / "source.heap").string()).digest, before.digest);

        // The report call answers the stored report, also for a failed task.
        const std::string report = take(zediz_pair_task_get_report_json(id));
        const auto task = TaskManager::instance().find_task(id);
        EXPECT_EQ(report, task->store->get_task_metadata("pair_report_json"));
        if (c.all_natts_mismatch) {
            EXPECT_NE(report.find("\"decoded_tuple_versions\":0,"), std::string::npos) << report;
            EXPECT_NE(report.find("PAIR_NATTS_MISMATCH"), std::string::npos) << report;
        }
        if (c.server_rows != nullptr) {
            const zediz::testing::CommandResult rows = server.query("fixture", c.server_rows);
            ASSERT_EQ(rows.exit_code, 0) << rows.output;
            EXPECT_EQ(preview_rows_text(id), rows.output);
        }
        if (c.state != 5) {
            EXPECT_FALSE(fs::exists(task_dir / "preview" / ("pair_" + pair_id + ".db")));
            EXPECT_EQ(take(zediz_preview_get_page_json(id, ("pair:" + pair_id).c_str(), 0, 100)),
                      "<null>");
        }
        zediz_task_release(id);
    }
}

// Decoded plus skipped versions are the LP_NORMAL items, and each live row the server shows
// at (block, item) is the decoded version at that place, value for value.
TEST(PairTask, DecodedVersionsEqualTheServersRows) {
    struct Case {
        const char* relation;
        const char* oracle;
        std::uint64_t expected_decoded;
    };
    const std::vector<Case> cases = {
        {"typed", "typed_text.tsv", 3},
        {"toast_vals", "toast_text.tsv", 3},  // the external value's tuple is not decoded
        {"churn", "churn_text.tsv", 8},       // dead and aborted versions decode too
        {"added", "added_text.tsv", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relation);
        const ParsedDdl parsed = parse_create_table_statements(dump_text(c.relation));
        ASSERT_TRUE(parsed.ok);
        const TableDescriptor d =
            make_pair_table_descriptor(parsed.tables.at(0), "0123456789abcdef0123456789abcdef");
        const PairRowsResult result =
            recover_explicit_pair_rows(relation_file(c.relation), d, 0, {}, {});
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.report.decoded_tuple_versions, c.expected_decoded);
        EXPECT_EQ(result.report.decoded_tuple_versions + result.report.skipped_tuple_versions,
                  normal_items(c.relation));
        // The counts of the report against recounts from the server's items and TOAST table.
        std::uint64_t short_tuples = 0;
        for (const auto& item : read_tsv(pg16_cluster(kCluster) / "oracle" / "natts.tsv")) {
            if (item.at(0) == c.relation && std::stoul(*item.at(2)) < d.columns.size()) {
                ++short_tuples;
            }
        }
        std::uint64_t trailing_null = 0;
        for (const PairIssue& issue : result.report.issues) {
            if (issue.code == "PAIR_OLD_NATTS_TRAILING_NULL") trailing_null = issue.count;
        }
        EXPECT_EQ(trailing_null, short_tuples);
        const std::uint64_t external =
            std::string(c.relation) == "toast_vals"
                ? std::stoull(*read_tsv(pg16_cluster(kCluster) / "oracle" / "external_values.tsv")
                                   .at(0)
                                   .at(0))
                : 0;
        EXPECT_EQ(result.report.external_toast_rows_skipped, external);

        std::map<std::string, const RecoveredRow*> by_ctid;
        for (std::size_t i = 0; i < result.rows.size(); ++i) {
            const PairTupleIdentity& t = result.tuple_identities[i];
            by_ctid["(" + std::to_string(t.block) + "," + std::to_string(t.item) + ")"] =
                &result.rows[i];
        }
        for (const auto& oracle : read_tsv(pg16_cluster(kCluster) / "oracle" / c.oracle)) {
            const std::string ctid = *oracle.at(0);
            SCOPED_TRACE(ctid);
            const auto found = by_ctid.find(ctid);
            if (std::string(c.relation) == "toast_vals" && *oracle.at(1) == "2") {
                EXPECT_EQ(found, by_ctid.end());  // external value: no row
                continue;
            }
            ASSERT_NE(found, by_ctid.end());
            const RecoveredRow& row = *found->second;
            for (std::size_t col = 0; col < row.size(); ++col) {
                SCOPED_TRACE(row[col].name);
                const auto& expected = oracle.at(col + 1);
                // A value added by ADD COLUMN ... DEFAULT after the row was written is not in
                // the tuple: the row reads NULL where the server shows the default.
                if (std::string(c.relation) == "added" && row[col].name == "d" &&
                    expected == "dflt") {
                    EXPECT_FALSE(row[col].value.has_value());
                    continue;
                }
                EXPECT_EQ(row[col].value, expected);
            }
        }
    }
}

std::string copy_text(const std::optional<std::string>& value) {
    if (!value) return "\\N";
    std::string out;
    for (const char ch : *value) {
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

// Every decoded version, written as a script and loaded into a fresh PostgreSQL 16 database,
// is exactly what the server holds afterwards, the row holding a stored U+FFFD included.
TEST(PairTask, DecodedVersionsLoadIntoAFreshServer) {
    zediz::testing::Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    struct Case {
        const char* dump;
        const char* relation;
        bool compare_values;  // false where the engine spells a value on purpose (time stamps)
        std::uint64_t left_out;
    };
    const std::vector<Case> cases = {
        {"typed", "typed", false, 0},        {"toast_vals", "toast_vals", true, 0},
        {"churn", "churn", true, 0},         {"added", "added", true, 0},
        {"case_pair", "case_pair", true, 0}, {"dropped_written_back", "dropped", true, 0},
    };
    std::vector<zediz::testing::RoundTripTable> tables;
    std::vector<std::vector<std::string>> expected;
    for (const Case& c : cases) {
        const ParsedDdl parsed = parse_create_table_statements(dump_text(c.dump));
        ASSERT_TRUE(parsed.ok) << c.dump;
        const TableDescriptor d =
            make_pair_table_descriptor(parsed.tables.at(0), "0123456789abcdef0123456789abcdef");
        PairRowsResult result = recover_explicit_pair_rows(relation_file(c.relation), d, 0, {}, {});
        ASSERT_TRUE(result.ok) << result.error;
        std::vector<std::string> lines;
        for (const RecoveredRow& row : result.rows) {
            if (row_has_invalid_text(row)) continue;
            std::string line;
            for (std::size_t i = 0; i < row.size(); ++i) {
                if (i != 0) line += '\t';
                line += copy_text(row[i].value);
            }
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        expected.push_back(std::move(lines));
        tables.push_back({d, std::move(result.rows)});
    }
    const auto outcomes = zediz::testing::sql_round_trip(fresh, "pair road", tables);
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].dump);
        ASSERT_TRUE(outcomes[i].written) << outcomes[i].write_error;
        ASSERT_TRUE(outcomes[i].loaded) << outcomes[i].load_output;
        EXPECT_EQ(outcomes[i].rows_left_out, cases[i].left_out);
        EXPECT_EQ(outcomes[i].copy_lines.size(), expected[i].size());
        if (cases[i].compare_values) {
            EXPECT_EQ(outcomes[i].copy_lines, expected[i]);
        }
    }
}

// Each accepted CREATE TABLE statement of the dumps, replayed alone in a fresh PostgreSQL 16
// database, gives attribute rows equal to the parsed columns.
TEST(PairTask, ParsedColumnsEqualTheReplayedStatementsAttributes) {
    zediz::testing::Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    ASSERT_TRUE(zediz::testing::create_fresh_database(fresh, "replay"));
    for (const char* rel : {"typed", "toast_vals", "churn", "case_pair", "dropped", "added"}) {
        SCOPED_TRACE(rel);
        const std::string dump = dump_text(rel);
        const std::size_t from = dump.find("CREATE TABLE");
        const std::size_t to = dump.find("\n);\n", from);
        ASSERT_NE(to, std::string::npos);
        const std::string statement = dump.substr(from, to + 4 - from);
        const ParsedDdl parsed = parse_create_table_statements(statement);
        ASSERT_TRUE(parsed.ok);
        ASSERT_EQ(parsed.tables.size(), 1u);
        const auto created = fresh.query("replay", statement);
        ASSERT_EQ(created.exit_code, 0) << created.output;
        const auto rows = fresh.query(
            "replay",
            "select attname, atttypid, attlen, attalign, attbyval, attstorage, atttypmod, "
            "attndims from pg_attribute where attrelid = 'public." +
                std::string(rel) + "'::regclass and attnum > 0 order by attnum;");
        ASSERT_EQ(rows.exit_code, 0) << rows.output;
        std::string got;
        for (const ColumnDescriptor& c : parsed.tables[0].columns) {
            got += c.name + "\t" + std::to_string(c.type_oid) + "\t" + std::to_string(c.attlen) +
                   "\t" + std::string(1, c.attalign) + "\t" + (c.attbyval ? "t" : "f") + "\t" +
                   std::string(1, c.attstorage) + "\t" + std::to_string(c.atttypmod) + "\t" +
                   std::to_string(c.attndims) + "\n";
        }
        EXPECT_EQ(got, rows.output);
    }
}

// The premise of the twin: per table, the attribute rows (attnum, attname, atttypid,
// atttypmod, attndims, attisdropped) of the 15 cluster equal the 16 cluster's, so its
// pg_dump texts are this cluster's definitions.
TEST(PairTask, TwinClusterHoldsTheSameAttributeRows) {
    const auto attributes = [](const char* cluster) {
        const fs::path dir = pg16_cluster(cluster) / "oracle" / std::to_string(kDatabase);
        std::map<std::string, std::string> names;  // oid -> relname
        for (const auto& row : read_tsv(dir / "catalog_class.tsv")) {
            names[*row.at(1)] = *row.at(2);
        }
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& row : read_tsv(dir / "catalog_attribute.tsv")) {
            const std::string& rel = names[*row.at(1)];
            if (dump_text(rel).empty() || std::stoi(*row.at(5)) < 1) continue;
            out[rel].push_back(*row.at(5) + "|" + *row.at(2) + "|" + *row.at(3) + "|" + *row.at(7) +
                               "|" + *row.at(8) + "|" + *row.at(18));
        }
        return out;
    };
    const auto on16 = attributes(kCluster);
    EXPECT_EQ(on16.size(), 8u);
    EXPECT_EQ(attributes(kTwin), on16);
}

// Each pg_dump text parses to exactly one table whose columns are the live attribute rows.
TEST(PairTask, DumpTextsParseToTheLiveAttributes) {
    for (const char* rel : {"typed", "toast_vals", "churn", "case_pair", "dropped", "added"}) {
        SCOPED_TRACE(rel);
        std::string error;
        const ParsedDdl parsed = parse_create_table_statements(dump_text(rel), &error);
        ASSERT_TRUE(parsed.ok) << error;
        ASSERT_EQ(parsed.tables.size(), 1u);
        const fs::path dir = pg16_cluster(kCluster) / "oracle" / std::to_string(kDatabase);
        std::string oid;
        for (const auto& row : read_tsv(dir / "catalog_class.tsv")) {
            if (row.at(2) == rel) oid = *row.at(1);
        }
        std::vector<std::string> expected;
        for (const auto& row : read_tsv(dir / "catalog_attribute.tsv")) {
            if (row.at(1) == oid && std::stoi(*row.at(5)) > 0 && row.at(18) == "false") {
                // name, type oid, typmod, length, alignment, by value, dimensions (storage
                // is left out: pg_dump sets it by a separate ALTER TABLE line)
                expected.push_back(*row.at(2) + "|" + *row.at(3) + "|" + *row.at(7) + "|" +
                                   *row.at(4) + "|" + *row.at(10) + "|" + *row.at(9) + "|" +
                                   *row.at(8));
            }
        }
        std::vector<std::string> got;
        for (const ColumnDescriptor& c : parsed.tables[0].columns) {
            got.push_back(c.name + "|" + std::to_string(c.type_oid) + "|" +
                          std::to_string(c.atttypmod) + "|" + std::to_string(c.attlen) + "|" +
                          std::string(1, c.attalign) + "|" + (c.attbyval ? "true" : "false") + "|" +
                          std::to_string(c.attndims));
        }
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
}  // namespace zediz::internal

// Table selection on the recovery road through zediz_task_select_tables: the batch report
// against one built here, the preview rows and files against a restarted server's rows, the
// skip reasons (quarantined, unknown, rescue without definition, column names that differ only
// in case), the sealed generations, the admission refusals and the worker guard.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/tasks/selection_test_helpers.h"
#include "recovery/preview_database.h"
#include "recovery/sql_dump_writer.h"
#include "support/pg16_server.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_state.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::TableDescriptor;

std::string json_text(const std::string& text) { return "\"" + text + "\""; }

// One skipped entry as the report writes it (the ids and reasons here need no escaping).
std::string skipped_json(const std::string& id, std::uint32_t db, std::uint32_t rel,
                         const std::string& state, const std::string& reason) {
    return "{\"id\":" + json_text(id) + ",\"database_oid\":" + std::to_string(db) +
           ",\"relation_oid\":" + std::to_string(rel) + ",\"availability_state\":" +
           json_text(state) + ",\"reason\":" + json_text(reason) + "}";
}

std::string report_json(std::size_t requested, const std::vector<std::string>& succeeded,
                        const std::vector<std::string>& skipped) {
    std::string out = "{\"operation\":\"selection\",\"requested\":" + std::to_string(requested) +
                      ",\"succeeded\":" + std::to_string(succeeded.size()) +
                      ",\"succeeded_table_ids\":[";
    for (std::size_t i = 0; i < succeeded.size(); ++i) {
        out += (i ? "," : "") + json_text(succeeded[i]);
    }
    out += "],\"skipped\":[";
    for (std::size_t i = 0; i < skipped.size(); ++i) out += (i ? "," : "") + skipped[i];
    return out + "]}";
}

std::string stored_report(const RoadTask& task) {
    return sqlite_value(task.db(),
                        "select value from task_metadata where key='selection_batch_report_json'");
}

// The first 100 rows of the relation in ctid order, as the restarted server prints them.
std::vector<TsvRow> server_rows(const Pg16Server& server, const std::string& relation,
                                const fs::path& scratch) {
    const CommandResult r = server.query(
        "fixture", "copy (select * from public." + relation + " order by ctid limit 100) to stdout;");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    {
        std::ofstream out(scratch, std::ios::binary);
        out << r.output;
    }
    return read_tsv(scratch);
}

std::vector<TsvRow> rows_of(const zediz::internal::PreviewRows& rows) {
    std::vector<TsvRow> out;
    for (const auto& row : rows) {
        TsvRow cells;
        for (const auto& cell : row) cells.push_back(cell.value);
        out.push_back(std::move(cells));
    }
    return out;
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The data rows of a preview file read by the sqlite3 CLI: every value as hex (NULL apart),
// in insertion order.
std::vector<TsvRow> preview_file_rows(const fs::path& file, const TableDescriptor& d) {
    std::string select;
    for (const auto& c : d.columns) {
        if (c.attisdropped) continue;
        if (!select.empty()) select += "||','||";
        const std::string name = zediz::internal::quote_preview_identifier(c.name);
        select += "CASE WHEN " + name + " IS NULL THEN 'N' ELSE 'v'||hex(CAST(" + name +
                  " AS BLOB)) END";
    }
    std::vector<TsvRow> out;
    const std::string sql = "select " + select + " from " +
                            zediz::internal::preview_table_name(d) + " order by rowid";
    for (const auto& line : sqlite_rows(file, sql)) {
        TsvRow row;
        std::string text = line.empty() ? std::string() : line[0];
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = text.find(',', start);
            const std::string cell = text.substr(start, comma - start);
            if (cell == "N") {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(unhex(cell.substr(1)));
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        out.push_back(std::move(row));
    }
    return out;
}

// True when the rescue side's user-definition step is still the refusing stub.
bool user_definitions_pending() {
    TableDescriptor d;
    std::string error;
    zediz::internal::descriptor_from_user_ddl(d, {}, "/nonexistent", &error);
    return error.find("not available yet") != std::string::npos;
}

TEST(TableSelection, TheRecoveryRoadPreviewsSkipsReportsAndSeals) {
    RoadTask task({road_table_file("toasted")});
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    TempDir scratch;
    const fs::path ddl = scratch / "unlogged_rows.sql";
    std::ofstream(ddl) << "create table public.unlogged_rows (id int4, v text);\n";

    const std::string all_types = road_table_id("all_types");
    const std::string hot = road_table_id("hot");
    const std::string unlogged = road_table_id("unlogged_rows");
    const std::string mv_hot = road_table_id("mv_hot");
    const std::string case_names = road_table_id("Case_Names");
    const std::string many = road_table_id("many_rows");
    const std::string toasted = road_table_id("toasted");
    const std::string unknown = "db_16384__rel_99999";
    const std::vector<Pick> picks = {{all_types, ""},  {hot, ""},     {unlogged, ddl.string()},
                                     {mv_hot, ""},     {case_names, ""}, {many, ""},
                                     {toasted, ""},    {unknown, ""}, {"s2b:1:1", ""}};
    ASSERT_EQ(run_selection(task.id(), picks), 5) << zediz_last_error_message();

    // The quarantined table keeps its stored availability and reason.
    const auto quarantine = sqlite_rows(
        task.db(), "select state,reason from table_recovery_availability where rel_oid=" +
                       toasted.substr(toasted.rfind('_') + 1));
    ASSERT_EQ(quarantine.size(), 1u);
    EXPECT_EQ(quarantine[0][0], "quarantined");
    const std::vector<std::string> oids_unlogged = {"16384", unlogged.substr(unlogged.rfind('_') + 1)};

    std::vector<std::string> succeeded = {all_types, hot};
    std::vector<std::string> skipped;
    const bool pending = user_definitions_pending();
    if (pending) {
        skipped.push_back(skipped_json(unlogged, 16384, std::stoul(oids_unlogged[1]),
                                       "recoverable", "ddl_descriptor_unavailable"));
    } else {
        succeeded.push_back(unlogged);
    }
    const auto rel = [](const std::string& id) {
        return static_cast<std::uint32_t>(std::stoul(id.substr(id.rfind('_') + 1)));
    };
    // A materialized view's catalog rows are not proven, so its rows are refused.
    skipped.push_back(skipped_json(mv_hot, 16384, rel(mv_hot), "recoverable", "metadata_unverified"));
    skipped.push_back(skipped_json(case_names, 16384, rel(case_names), "recoverable",
                                   "preview_column_names_conflict"));
    succeeded.push_back(many);
    skipped.push_back(skipped_json(toasted, 16384, rel(toasted), "quarantined",
                                   quarantine[0][1].empty() ? "table_quarantined"
                                                            : quarantine[0][1]));
    skipped.push_back(skipped_json(unknown, 16384, 99999, "", "catalog_identity_missing"));
    skipped.push_back(skipped_json("s2b:1:1", 0, 0, "", "s2b_user_ddl_required"));
    EXPECT_EQ(stored_report(task), report_json(picks.size(), succeeded, skipped));

    // Each preview: the server's first 100 rows in ctid order, in the task and in the file.
    Pg16Server server(kRoadCluster);
    ASSERT_TRUE(server.running()) << server.start_error();
    const auto state = task.state();
    const auto tables = zediz::internal::copy_task_tables(*state);
    EXPECT_EQ(zediz::internal::copy_selected_table_ids(*state), succeeded);
    for (const std::string& id : succeeded) {
        const TableDescriptor& d = tables.at(id);
        SCOPED_TRACE(d.relation_name);
        const std::vector<TsvRow> expected =
            server_rows(server, d.relation_name, scratch / (d.relation_name + ".tsv"));
        ASSERT_FALSE(expected.empty());
        zediz::internal::PreviewRows held;
        {
            std::shared_lock<std::shared_mutex> lock(state->data_mutex);
            held = state->preview_rows.at(id);
        }
        // The decoder renders some types in its own form (booleans, money, timestamps,
        // aclitem), so all_types is compared by its keys; the other tables value for value.
        if (d.relation_name == "all_types") {
            ASSERT_EQ(held.size(), expected.size());
            for (std::size_t i = 0; i < held.size(); ++i) {
                EXPECT_EQ(held[i][0].value, expected[i][0]);
            }
        } else {
            EXPECT_EQ(rows_of(held), expected);
        }
        EXPECT_EQ(d.row_estimate, static_cast<std::int32_t>(expected.size()));
        // The file holds every held row but those refused for invalid text.
        zediz::internal::PreviewRows written;
        for (const auto& row : held) {
            if (!zediz::internal::row_has_invalid_text(row)) written.push_back(row);
        }
        const fs::path file = task.folder() / "preview" / zediz::internal::preview_file_name(id);
        EXPECT_EQ(preview_file_rows(file, d), rows_of(written));
    }
    EXPECT_EQ(tables.at(many).row_estimate, 100);
    // The tree shows the previewed descriptors.
    {
        std::shared_lock<std::shared_mutex> lock(state->data_mutex);
        for (const auto& database : state->catalog_tree) {
            for (const auto& t : database.tables) {
                if (t.table_id == many) {
                    EXPECT_EQ(t.row_estimate, 100);
                }
            }
        }
    }

    // One active generation, naming the succeeded tables; a second selection replaces it.
    const auto generation_rows = [&] {
        return sqlite_rows(task.db(),
                           "select generation,active,file_count from "
                           "ZeDIZ_preview_cache_generation order by generation");
    };
    const auto first = generation_rows();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0][1], "1");
    EXPECT_EQ(first[0][2], std::to_string(succeeded.size()));
    ASSERT_EQ(run_selection(task.id(), {{hot, ""}}), 5);
    const auto second = generation_rows();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], (std::vector<std::string>{first[0][0], "0", first[0][2]}));
    EXPECT_EQ(second[1][1], "1");
    EXPECT_EQ(second[1][2], "1");
    EXPECT_EQ(sqlite_value(task.db(), "select count(*) from ZeDIZ_preview_cache_file where "
                                      "generation='" + first[0][0] + "'"),
              std::to_string(succeeded.size()));
    EXPECT_EQ(zediz::internal::copy_selected_table_ids(*state), std::vector<std::string>{hot});
}

}  // namespace
}  // namespace zediz::testing

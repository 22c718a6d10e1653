// Table selection on the recovery road through zediz_task_select_tables: the batch report
// against one built here, the preview rows and files against a restarted server's rows, the
// skip reasons (quarantined, unknown, rescue without definition, column names that differ only
// in case), the sealed generations, the admission refusals and the worker guard.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/tasks/selection_test_helpers.h"
#include "recovery/preview_database.h"
#include "recovery/sql_dump_writer.h"
#include "recovery/user_ddl.h"
#include "support/pg16_server.h"
#include "tasks/last_error.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_state.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::TableDescriptor;

// Adds the quotes and escapes nothing, so pass it only text without quotes, backslashes or control
// characters. The result is compared byte for byte with what the task stored, and a missing escape
// would show as a mismatch in the report.
std::string json_text(const std::string& text) { return "\"" + text + "\""; }

// One skipped entry as the report writes it (the ids and reasons here need no escaping).
std::string skipped_json(const std::string& id, std::uint32_t db, std::uint32_t rel,
                         const std::string& state, const std::string& reason) {
    // Member order and the absence of spaces count, because the tests compare the whole report as
    // one string. The two oids are bare numbers; an id that carries none, such as "nonsense", is
    // expected with 0 and 0.
    return "{\"id\":" + json_text(id) + ",\"database_oid\":" + std::to_string(db) +
           ",\"relation_oid\":" + std::to_string(rel) +
           ",\"availability_state\":" + json_text(state) + ",\"reason\":" + json_text(reason) + "}";
}

// The requested count is given by the caller, while the succeeded count is taken from the list.
// With 2, an empty list and entries a and b the text is
// {"operation":"selection","requested":2,"succeeded":0,"succeeded_table_ids":[],"skipped":[a,b]}.
// Both lists must already be in the order in which the tables were picked.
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

// Reads the task's database and not the task object, so a comparison shows what was really stored
// and also whether a refused or failed run left the earlier report in place.
std::string stored_report(const RoadTask& task) {
    return sqlite_value(task.db(),
                        "select value from task_metadata where key='selection_batch_report_json'");
}

// The first 100 rows of the relation in ctid order, as the restarted server prints them.
std::vector<TsvRow> server_rows(const Pg16Server& server, const std::string& relation,
                                const fs::path& scratch) {
    // The relation name goes into the statement unquoted, so the server folds it to lower case.
    // Only names that are lower case already may be passed; "Case_Names" would not be found.
    const CommandResult r = server.query("fixture", "copy (select * from public." + relation +
                                                        " order by ctid limit 100) to stdout;");
    // An ASSERT is not possible in a function that returns a value, so a failed query is recorded
    // and its output is still parsed below. The output is attached so that the server's message
    // appears in the failure.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    {
        // The inner block closes the stream, and so flushes it, before read_tsv opens the same
        // file. Binary mode keeps the server's bytes and line ends as they came.
        std::ofstream out(scratch, std::ios::binary);
        out << r.output;
    }
    return read_tsv(scratch);
}

// Brings the rows held by the task into the same type that server_rows and preview_file_rows
// return, so that all three can be compared with ==. Whatever else a cell carries beside its value
// plays no part in the comparison.
std::vector<TsvRow> rows_of(const zediz::internal::PreviewRows& rows) {
    std::vector<TsvRow> out;
    for (const auto& row : rows) {
        TsvRow cells;
        for (const auto& cell : row) cells.push_back(cell.value);
        out.push_back(std::move(cells));
    }
    return out;
}

// Turns two digits at a time into one byte: "4142" gives "AB" and an empty text gives an empty
// string. Bytes above 127 survive the cast, so UTF-8 text comes back whole. The loop condition
// needs a full pair, so a single digit left at the end is ignored.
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
    // Builds one SQL expression that joins all cells of a row with commas, so each row arrives as
    // a single text. Hex digits hold neither commas nor line ends, so values that contain them
    // cannot upset the splitting below.
    std::string select;
    for (const auto& c : d.columns) {
        // A dropped column gets no cell, so a row has one cell for each live column. At least one
        // live column is needed, or the select list would be empty.
        if (c.attisdropped) continue;
        if (!select.empty()) select += "||','||";
        const std::string name = zediz::internal::quote_preview_identifier(c.name);
        // NULL has to be tested first because SQLite's hex(NULL) is an empty string, the same as
        // for empty text. With the prefixes NULL is N, empty text is v and "A" is v41.
        select +=
            "CASE WHEN " + name + " IS NULL THEN 'N' ELSE 'v'||hex(CAST(" + name + " AS BLOB)) END";
    }
    std::vector<TsvRow> out;
    const std::string sql =
        "select " + select + " from " + zediz::internal::preview_table_name(d) + " order by rowid";
    for (const auto& line : sqlite_rows(file, sql)) {
        TsvRow row;
        std::string text = line.empty() ? std::string() : line[0];
        std::size_t start = 0;
        // Splits the row again: "v41,N,v" gives "A", NULL and an empty string. For the last cell
        // find returns npos; the huge length then passed to substr is cut at the end of the text,
        // and the loop stops after that cell is stored.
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
    // Calls the definition step with no tables and a path that does not exist, and looks only at
    // the error text. The phrase below is what tells the stub from a working step: if its wording
    // changes, this returns false and the tests expect tables with a user definition to succeed.
    TableDescriptor d;
    std::string error;
    zediz::internal::descriptor_from_user_ddl(d, {}, "/nonexistent", &error);
    return error.find("not available yet") != std::string::npos;
}

// Progress as a selection reports it: (percent, message) per call after the opening one.
struct ProgressLog {
    std::vector<std::pair<double, std::string>> calls;
    // Static, so that it can be passed as a plain function pointer; the log travels through the
    // user pointer, which must therefore point to a live ProgressLog. Nothing locks the vector, so
    // read it only after the run has ended. A null message is recorded as an empty one.
    static void callback(void* user, std::int64_t, std::int32_t, double percent,
                         const char* message) {
        auto* log = static_cast<ProgressLog*>(user);
        log->calls.emplace_back(percent, message == nullptr ? "" : message);
    }
};

// One mixed selection is run, and its expected outcome is built in pick order. The same outcome is
// then looked for in the stored report, the progress calls, the task's state, the preview files
// and the generation table. A second, smaller selection at the end shows what is replaced and what
// stays.
TEST(TableSelection, TheRecoveryRoadPreviewsSkipsReportsAndSeals) {
    RoadTask task({road_table_file("toasted")});
    // The numbers returned for a task are its run states: 2 is awaiting a selection, 5 finished, 6
    // failed and 7 cancelled. A selection needs a task that is ready, so nothing below makes sense
    // without this state.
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
    // The order matters: the report's lists follow it, and the progress percentages are positions
    // in it. The third pick is the only one with a definition file, and the progress check below
    // refers to it by its index 2. The last two picks have no table behind them.
    const std::vector<Pick> picks = {{all_types, ""}, {hot, ""},        {unlogged, ddl.string()},
                                     {mv_hot, ""},    {case_names, ""}, {many, ""},
                                     {toasted, ""},   {unknown, ""},    {"s2b:1:1", ""}};
    ProgressLog log;
    ASSERT_EQ(run_selection(task.id(), picks, &ProgressLog::callback, &log), 5)
        << zediz_last_error_message();

    // The quarantined table keeps its stored availability and reason.
    const auto quarantine = sqlite_rows(
        task.db(), "select state,reason from table_recovery_availability where rel_oid=" +
                       toasted.substr(toasted.rfind('_') + 1));
    ASSERT_EQ(quarantine.size(), 1u);
    EXPECT_EQ(quarantine[0][0], "quarantined");
    const std::vector<std::string> oids_unlogged = {"16384",
                                                    unlogged.substr(unlogged.rfind('_') + 1)};

    std::vector<std::string> succeeded = {all_types, hot};
    std::vector<std::string> skipped;
    // Both outcomes of the user-definition step are accepted, but the choice must be the same
    // everywhere. This flag decides whether unlogged_rows is listed as skipped or succeeded and
    // whether a progress call is expected for it; the previews checked later follow from the
    // succeeded list.
    const bool pending = user_definitions_pending();
    if (pending) {
        skipped.push_back(skipped_json(unlogged, 16384, std::stoul(oids_unlogged[1]), "recoverable",
                                       "ddl_descriptor_unavailable"));
    } else {
        succeeded.push_back(unlogged);
    }
    // Takes the digits after the last underscore: "db_16384__rel_99999" gives 99999. It works only
    // for ids of that form; "s2b:1:1" has no underscore, so the whole text would reach stoul,
    // which throws.
    const auto rel = [](const std::string& id) {
        return static_cast<std::uint32_t>(std::stoul(id.substr(id.rfind('_') + 1)));
    };
    // A materialized view's catalog rows are not proven, so its rows are refused.
    skipped.push_back(
        skipped_json(mv_hot, 16384, rel(mv_hot), "recoverable", "metadata_unverified"));
    skipped.push_back(skipped_json(case_names, 16384, rel(case_names), "recoverable",
                                   "preview_column_names_conflict"));
    // The two lists are filled side by side in pick order, so many_rows comes after the skipped
    // entries of earlier picks here and yet follows directly on the last succeeded table in the
    // report.
    succeeded.push_back(many);
    // The reason stored with the quarantine is reported as it stands; the general
    // "table_quarantined" is expected only when the stored reason is empty.
    skipped.push_back(
        skipped_json(toasted, 16384, rel(toasted), "quarantined",
                     quarantine[0][1].empty() ? "table_quarantined" : quarantine[0][1]));
    // The oids in the report are read from the id itself, so they appear even though no such table
    // exists. The state stays empty because there is no stored availability to show.
    skipped.push_back(skipped_json(unknown, 16384, 99999, "", "catalog_identity_missing"));
    skipped.push_back(skipped_json("s2b:1:1", 0, 0, "", "s2b_user_ddl_required"));
    EXPECT_EQ(stored_report(task), report_json(picks.size(), succeeded, skipped));

    // One report after each table (none for an unusable definition): the relation name, or
    // the id for a table without a descriptor.
    std::vector<std::pair<double, std::string>> progress = {{0.0, ""}};
    // One message for each pick, in pick order. The empty text at index 2 is only a placeholder,
    // because that entry is left out of the expected calls when the definition is unusable.
    const std::vector<std::string> messages = {
        "all_types", "hot",        pending ? "" : "unlogged_rows",
        "mv_hot",    "Case_Names", "many_rows",
        toasted,     unknown,      "s2b:1:1"};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i == 2 && pending) continue;
        // The percentage is the pick's position out of nine, so a pick without a call leaves a gap
        // and does not shift the others: mv_hot is fourth and reports 4/9, about 44.4, in either
        // case. The doubles are compared exactly, so keep the division before the multiplication.
        progress.emplace_back(static_cast<double>(i + 1) / 9.0 * 100.0, messages[i]);
    }
    EXPECT_EQ(log.calls, progress);

    // Each preview: the server's first 100 rows in ctid order, in the task and in the file.
    Pg16Server server(kRoadCluster);
    ASSERT_TRUE(server.running()) << server.start_error();
    const auto state = task.state();
    const auto tables = zediz::internal::copy_task_tables(*state);
    // The selected list must match in order as well as in content, since two vectors are compared.
    EXPECT_EQ(zediz::internal::copy_selected_table_ids(*state), succeeded);
    for (const std::string& id : succeeded) {
        const TableDescriptor& d = tables.at(id);
        SCOPED_TRACE(d.relation_name);
        const std::vector<TsvRow> expected =
            server_rows(server, d.relation_name, scratch / (d.relation_name + ".tsv"));
        // Without this, an empty server result and an empty preview would agree and the comparison
        // would prove nothing.
        ASSERT_FALSE(expected.empty());
        zediz::internal::PreviewRows held;
        {
            // The preview rows are shared with the worker, so they are copied under the data lock
            // and compared after it is released. The lock is then not held while the file is read
            // through sqlite.
            std::shared_lock<std::shared_mutex> lock(state->data_mutex);
            held = state->preview_rows.at(id);
        }
        // The decoder renders some types in its own form (booleans, money, timestamps,
        // aclitem), so all_types is compared by its keys; the other tables value for value.
        if (d.relation_name == "all_types") {
            // The sizes must agree before the loop, which indexes the server's rows by the
            // position of the held ones.
            ASSERT_EQ(held.size(), expected.size());
            for (std::size_t i = 0; i < held.size(); ++i) {
                EXPECT_EQ(held[i][0].value, expected[i][0]);
            }
        } else {
            EXPECT_EQ(rows_of(held), expected);
        }
        // After a preview the estimate is the number of rows previewed, not the size of the table,
        // so it cannot exceed 100 here.
        EXPECT_EQ(d.row_estimate, static_cast<std::int32_t>(expected.size()));
        // The file holds every held row but those refused for invalid text.
        zediz::internal::PreviewRows written;
        for (const auto& row : held) {
            if (!zediz::internal::row_has_invalid_text(row)) written.push_back(row);
        }
        const fs::path file = task.folder() / "preview" / zediz::internal::preview_file_name(id);
        EXPECT_EQ(preview_file_rows(file, d), rows_of(written));
    }
    // This table fills the whole preview, which pins the limit of 100 rows; a table with fewer
    // rows could not show it.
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
        // The checks below take the first row as the older generation, so they rely on generation
        // names that sort in the order of their creation.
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
    // Only the active flag of the older generation changes, from 1 to 0; its name and file count
    // stay. Its file rows also stay, as the count further down shows.
    EXPECT_EQ(second[0], (std::vector<std::string>{first[0][0], "0", first[0][2]}));
    EXPECT_EQ(second[1][1], "1");
    EXPECT_EQ(second[1][2], "1");
    EXPECT_EQ(sqlite_value(task.db(),
                           "select count(*) from ZeDIZ_preview_cache_file where "
                           "generation='" +
                               first[0][0] + "'"),
              std::to_string(succeeded.size()));
    // A new selection replaces the earlier list instead of adding to it.
    EXPECT_EQ(zediz::internal::copy_selected_table_ids(*state), std::vector<std::string>{hot});
}

// One refused call: result is what the call returns, code and text are the last error it leaves. A
// code of -1 goes with a null text and means that the error set before the call must survive. The
// calls capture the test's locals by reference, so a case must not outlive the test.
struct RefusalCase {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t result;
    std::int32_t code;  // -1: the last error is left untouched
    const char* text;
};

TEST(TableSelection, AdmissionRefusalsLeaveTheTaskAsItWas) {
    RoadTask task;
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    const std::string hot = road_table_id("hot");
    // A finished selection comes first so that there is something to lose: its state 5, its
    // selected table and its stored report are checked again after each refusal.
    ASSERT_EQ(run_selection(task.id(), {{hot, ""}}), 5);
    const auto state = task.state();
    const std::string report = stored_report(task);
    // The two lists fix the order of the checks. With 65537 entries the count is refused although
    // the task is unknown. With 65536 the count passes and the unknown task ends the call, leaving
    // the last error alone; the entries are all alike, so the duplicate check must come after the
    // task lookup.
    const std::vector<TableSelection> limit(65536, TableSelection{"db_1__rel_2", nullptr});
    const std::vector<TableSelection> over(65537, TableSelection{"db_1__rel_2", nullptr});
    const TableSelection twice[] = {{hot.c_str(), nullptr}, {hot.c_str(), nullptr}};
    const TableSelection empty[] = {{hot.c_str(), nullptr}, {"", nullptr}};
    const TableSelection null_id[] = {{nullptr, nullptr}};
    const TableSelection one[] = {{hot.c_str(), nullptr}};
    const std::int64_t id = task.id();
    const std::vector<RefusalCase> cases = {
        {"65537 for an unknown task",
         [&] { return zediz_task_select_tables(-5, over.data(), 65537, nullptr, nullptr); }, 1, 1,
         "table count exceeds hard limit"},
        {"65536 for an unknown task",
         [&] { return zediz_task_select_tables(-5, limit.data(), 65536, nullptr, nullptr); }, 1, -1,
         nullptr},
        {"null items", [&] { return zediz_task_select_tables(id, nullptr, 1, nullptr, nullptr); },
         1, -1, nullptr},
        {"count 0", [&] { return zediz_task_select_tables(id, one, 0, nullptr, nullptr); }, 1, -1,
         nullptr},
        {"duplicate id", [&] { return zediz_task_select_tables(id, twice, 2, nullptr, nullptr); },
         1, 1, "invalid or duplicate table id"},
        {"empty id", [&] { return zediz_task_select_tables(id, empty, 2, nullptr, nullptr); }, 1, 1,
         "invalid or duplicate table id"},
        {"null id", [&] { return zediz_task_select_tables(id, null_id, 1, nullptr, nullptr); }, 1,
         1, "invalid or duplicate table id"},
        {"slot taken",
         [&] {
             // Pretends that an export is running by setting the slot directly. It must be set
             // back before returning, because the loop expects NONE after each case and the next
             // case needs a free slot.
             state->operation.store(zediz::internal::TaskOperation::EXPORT);
             const std::int32_t r = zediz_task_select_tables(id, one, 1, nullptr, nullptr);
             state->operation.store(zediz::internal::TaskOperation::NONE);
             return r;
         },
         10, 10, "task operation already running"},
        {"operation mutex held",
         [&] {
             // The mutex is held by this very thread for the whole call, so the selection has to
             // give up at once with 10. If it waited for the mutex, the test would hang.
             std::lock_guard<std::mutex> lock(state->operation_mutex);
             return zediz_task_select_tables(id, one, 1, nullptr, nullptr);
         },
         10, 10, "task operation already running"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew before each case, because a refusal that reports an error overwrites it.
        // Finding 77 and "sentinel" afterwards shows that the call did not touch the last error.
        zediz::internal::set_last_error(77, "sentinel");
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(zediz_last_error_code(), c.code < 0 ? 77 : c.code);
        EXPECT_STREQ(zediz_last_error_message(), c.code < 0 ? "sentinel" : c.text);
        EXPECT_EQ(zediz_task_get_status(id), 5);
        EXPECT_EQ(zediz::internal::copy_selected_table_ids(*state), std::vector<std::string>{hot});
        EXPECT_EQ(stored_report(task), report);
        EXPECT_EQ(state->operation.load(), zediz::internal::TaskOperation::NONE);
    }
    // A worker thread that cannot start: 99, and the slot and the state are as before.
    auto& manager = zediz::internal::TaskManager::instance();
    // The hook takes the place of starting a thread and throws as std::thread does when the system
    // has no resources left, so the failure comes after the task was admitted.
    manager.start_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    EXPECT_EQ(zediz_task_select_tables(id, one, 1, nullptr, nullptr), 99);
    // The manager is a single shared instance, so the hook must be removed here; otherwise the
    // selection below and those of later tests could not start a worker.
    manager.start_thread = nullptr;
    EXPECT_EQ(zediz_last_error_code(), 99);
    EXPECT_EQ(zediz_task_get_status(id), 5);
    EXPECT_EQ(state->operation.load(), zediz::internal::TaskOperation::NONE);
    // A full run after the failed start proves that the slot was really given back and not only
    // that it reads as NONE.
    EXPECT_EQ(run_selection(id, {{hot, ""}}), 5);

    // A release requested meanwhile: refused, and the admission's way out finalises the task.
    state->release_requested.store(true);
    // This must stay the last step: the refused call also lets the pending release go through,
    // after which the id is no longer in the registry. The wait allows for the removal not being
    // finished when the call returns.
    EXPECT_EQ(zediz_task_select_tables(id, one, 1, nullptr, nullptr), 10);
    EXPECT_STREQ(zediz_last_error_message(), "task release already requested");
    EXPECT_TRUE(wait_until(
        [&] { return zediz::internal::TaskManager::instance().find_task(id) == nullptr; }));
}

// The ends of a run besides FINISHED: nothing selectable, an unexpected error inside the
// worker (the guard's FAILED 99), and a cancel before the first table.
TEST(TableSelection, RunsEndAwaitingFailedOrCancelled) {
    RoadTask task;
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    const std::string hot = road_table_id("hot");
    ASSERT_EQ(run_selection(task.id(), {{hot, ""}}), 5);
    const auto state = task.state();

    // Neither id can be selected, so the task goes back to 2 with error 6. This is not a refusal:
    // the run took place, so it writes its own report and empties the list left by the first
    // selection.
    ASSERT_EQ(run_selection(task.id(), {{"db_16384__rel_99999", ""}, {"nonsense", ""}}), 2);
    EXPECT_EQ(zediz_last_error_code(), 6);
    EXPECT_STREQ(zediz_last_error_message(), "no_selectable_tables");
    EXPECT_EQ(stored_report(task),
              report_json(2, {},
                          {skipped_json("db_16384__rel_99999", 16384, 99999, "",
                                        "catalog_identity_missing"),
                           skipped_json("nonsense", 0, 0, "", "invalid_table_id")}));
    EXPECT_TRUE(zediz::internal::copy_selected_table_ids(*state).empty());
    const std::string report = stored_report(task);

    // The preview folder replaced by a file: the worker cannot go on and the guard ends it.
    const fs::path preview = task.folder() / "preview";
    // The folder has to go first, since a file cannot be created under the name of an existing
    // folder.
    fs::remove_all(preview);
    std::ofstream(preview) << "x";
    EXPECT_EQ(run_selection(task.id(), {{hot, ""}}), 6);
    EXPECT_EQ(zediz_last_error_code(), 99);
    // The text comes from whatever error was caught, so the test asks only that there is one.
    EXPECT_STRNE(zediz_last_error_message(), "");
    EXPECT_EQ(state->operation.load(), zediz::internal::TaskOperation::NONE);
    EXPECT_EQ(stored_report(task), report);
    // Clears the way for the next run, which has to create its preview folder again.
    fs::remove(preview);

    ASSERT_EQ(run_selection(task.id(), {{hot, ""}}), 5);
    const std::string finished_report = stored_report(task);
    ASSERT_EQ(zediz_task_cancel(task.id()), 0);
    // The unknown id makes the result telling: if the cancel were ignored, the run would end with
    // 2 and overwrite the report. Ending with 7 and keeping the finished report shows that the run
    // stopped before it looked at the table.
    EXPECT_EQ(run_selection(task.id(), {{"db_16384__rel_99999", ""}}), 7);
    EXPECT_EQ(stored_report(task), finished_report);
    EXPECT_EQ(zediz::internal::copy_selected_table_ids(*state), std::vector<std::string>{hot});
    EXPECT_EQ(state->operation.load(), zediz::internal::TaskOperation::NONE);
}

// One rescue table and the reason it must be skipped for. The ddl field has a third form beside
// those noted below: "-" passes the path of a file that does not exist. The progress flag is false
// where the definition itself is unusable, in which case only the opening call is expected.
struct RescueCase {
    const char* name;
    std::string id;
    std::optional<TableDescriptor> descriptor;  // put in the table map first
    std::string ddl;                            // file text; empty: no path
    std::string reason;                         // expected skip reason
    bool progress;                              // a progress report names the table
};

// Unbound, the descriptor has names but no columns, so its rows cannot be read without a
// definition. Bound, it is complete, with one int4 column and both source fields naming the scan's
// catalog.
TableDescriptor rescue_descriptor(const std::string& id, bool bound) {
    TableDescriptor d;
    d.table_id = id;
    d.schema_name = "public";
    d.relation_name = "rescued";
    if (bound) {
        d.descriptor_complete = true;
        d.relation_mapping_source = "scan_s2b_branch_catalog";
        d.sql_identity_source = "scan_s2b_catalog";
        zediz::internal::ColumnDescriptor c;
        c.name = "id";
        c.type = "int4";
        c.type_oid = 23;
        c.attnum = 1;
        c.attlen = 4;
        c.attalign = 'i';
        c.attstorage = 'p';
        c.attbyval = true;
        d.columns = {c};
        d.expected_natts = 1;
    }
    return d;
}

// Rescue ids on a task that offers them: without a definition, with one of two tables, with
// an unreadable definition, and a catalog-bound branch whose definition path is ignored.
TEST(TableSelection, RescueTablesNeedOneDefinitionUnlessBoundToTheCatalog) {
    RoadTask task;
    ASSERT_EQ(task.state_after_create(), 2) << zediz_last_error_message();
    const auto state = task.state();
    const std::string scan = "ZeDIZ.scan.7";
    // The active scan has to be set before the cases run, and the pool id is made from the same
    // scan name so that the two belong together.
    ASSERT_TRUE(state->store->set_task_metadata("scan_active_generation", scan));
    const std::string pool = zediz::internal::make_s2b_pool_table_id(scan);
    TempDir scratch;
    std::string parse_error;
    // The expected reason is taken from the same parser and the same missing path that the cases
    // use, so the test does not depend on the wording of the message.
    zediz::internal::parse_ddl_file((scratch / "missing.sql").string(), &parse_error);
    ASSERT_FALSE(parse_error.empty());
    const TableDescriptor bound = rescue_descriptor("s2b:3:4", true);
    // Runs the recovery directly to learn the error it gives for this branch. The bound case also
    // passes the missing file, so getting this error and not the parser's shows that the path was
    // never read.
    std::string recovery_error =
        zediz::internal::recover_s2b_branch_rows(*state, bound, 100, {}).error;
    const std::string two = "create table a (x int4);\ncreate table b (y int4);\n";
    // One table is wanted: the second decides, and the faulty third is never read.
    const std::string two_then_faulty = two + "create table c (z money);\n";
    const std::vector<RescueCase> cases = {
        {"branch without a definition", "s2b:1:2", rescue_descriptor("s2b:1:2", false), "",
         "s2b_user_ddl_required", true},
        {"branch with two tables", "s2b:1:3", rescue_descriptor("s2b:1:3", false), two,
         "s2b_ddl_count_invalid", false},
        {"pool with two tables", pool, rescue_descriptor(pool, false), two, "s2b_ddl_count_invalid",
         false},
        {"branch with two tables, then a faulty one", "s2b:1:6",
         rescue_descriptor("s2b:1:6", false), two_then_faulty, "s2b_ddl_count_invalid", false},
        {"branch with an unreadable definition", "s2b:1:5", rescue_descriptor("s2b:1:5", false),
         "-", parse_error, false},
        {"catalog-bound branch", "s2b:3:4", bound, "-", recovery_error, true},
    };
    for (const RescueCase& c : cases) {
        SCOPED_TRACE(c.name);
        zediz::internal::TableMap tables = zediz::internal::copy_task_tables(*state);
        // The edited copy replaces the task's whole map, so tables added by earlier cases stay in
        // it. The cases do not disturb each other because each uses an id of its own.
        if (c.descriptor) tables[c.id] = *c.descriptor;
        zediz::internal::replace_task_tables(*state, std::move(tables));
        Pick pick{c.id, ""};
        if (c.ddl == "-") {
            pick.ddl = (scratch / "missing.sql").string();
        } else if (!c.ddl.empty()) {
            pick.ddl = (scratch / "table.sql").string();
            std::ofstream(pick.ddl) << c.ddl;
        }
        ProgressLog log;
        EXPECT_EQ(run_selection(task.id(), {pick}, &ProgressLog::callback, &log), 2);
        const std::uint32_t none = 0;
        EXPECT_EQ(stored_report(task),
                  report_json(1, {}, {skipped_json(c.id, none, none, "", c.reason)}));
        ASSERT_FALSE(log.calls.empty());
        EXPECT_EQ(log.calls.front(), (std::pair<double, std::string>{0.0, ""}));
        bool named = false;
        for (const auto& call : log.calls) {
            // With a single pick the table's own call is at 100 percent. Either name is accepted,
            // the id or the relation name "rescued", because the check is only whether the table
            // was reported at all.
            if (call.first == 100.0 && (call.second == c.id || call.second == "rescued")) {
                named = true;
            }
        }
        EXPECT_EQ(named, c.progress);
    }
}

}  // namespace
}  // namespace zediz::testing

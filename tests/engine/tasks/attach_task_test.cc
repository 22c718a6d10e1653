// Attaching a stored task: a recovery task of the selection_road cluster selected, released
// and attached again, untouched or with its preview files and task.db edited by the sqlite3
// CLI; and the admission's answers for folders copied and changed on disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tasks/selection_test_helpers.h"
#include "recovery/preview_database.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kAwaitingSelection = 2;
constexpr std::int32_t kFinished = 5;
constexpr std::int32_t kFailed = 6;
// The log keeps a fixed text per entry; the attach warns once when it rebuilds.
constexpr const char* kWarning = "[WARN] operation_warning";

void sqlite_exec(const fs::path& db, const std::string& sql) {
    const CommandResult r =
        run_command("sqlite3 -cmd '.timeout 10000' " + shell_quote(db.string()) + " " +
                    shell_quote(sql) + " 2>&1");
    ASSERT_EQ(r.exit_code, 0) << sql << ": " << r.output;
}

std::string take(char* text) {
    if (text == nullptr) return {};
    std::string out(text);
    zediz_free_string(text);
    return out;
}

// Releases the task and waits until its state is gone (its task.db closed), as after a
// restart of the process.
void forget(std::int64_t id) {
    std::weak_ptr<zediz::internal::TaskState> state =
        zediz::internal::TaskManager::instance().find_task(id);
    zediz_task_release(id);
    ASSERT_TRUE(wait_until([&] { return state.expired(); }));
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

struct Shown {
    std::string tables;
    std::map<std::string, std::string> pages;
};

Shown shown(std::int64_t id, const std::vector<std::string>& ids) {
    Shown s;
    s.tables = take(zediz_task_get_tables_json(id));
    for (const std::string& t : ids) s.pages[t] = take(zediz_preview_get_page_json(id, t.c_str(), 0, 200));
    return s;
}

// The folder of the direct copy of a relation's main file inside the task folder.
fs::path proven_copy_of(const fs::path& folder, const std::string& relative) {
    const std::string filenode = fs::path(relative).filename().string();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && entry.path().filename() == filenode) return entry.path();
    }
    return {};
}

struct RecoveryCase {
    const char* name;
    std::function<void(const fs::path& folder, const std::string& hot)> change;
    std::int32_t state;
    std::int32_t code;            // last error after a failure
    std::string text;             // its text (a prefix), after a failure
    bool previews_as_before;      // the pages and the tables document equal the first run's
    bool rebuilt;                 // the attach warned and rebuilt; a third attach verifies
};

TEST(AttachTask, RecoveryRoadRestoresOrRebuildsThePreviews) {
    const std::string hot_id = road_table_id("hot");
    const std::string many_id = road_table_id("many_rows");
    const auto tamper_cell = [](const fs::path& folder, const std::string& hot) {
        const fs::path file = folder / "preview" / zediz::internal::preview_file_name(hot);
        const CommandResult name = run_command(
            "sqlite3 " + shell_quote(file.string()) +
            " \"SELECT name FROM sqlite_master WHERE type='table' AND name LIKE "
            "'ZeDIZ_preview_db_%'\"");
        ASSERT_EQ(name.exit_code, 0);
        std::string table = name.output;
        while (!table.empty() && (table.back() == '\n' || table.back() == '\r')) table.pop_back();
        sqlite_exec(file, "UPDATE \"" + table +
                              "\" SET \"note\"='tampered' WHERE rowid=(SELECT min(rowid) FROM \"" +
                              table + "\")");
    };
    const std::vector<RecoveryCase> cases = {
        {"untouched", [](const fs::path&, const std::string&) {}, kFinished, 0, "", true, false},
        {"a preview cell changed", tamper_cell, kFinished, 0, "", true, true},
        {"a fingerprinted row edited",
         [](const fs::path& folder, const std::string&) {
             sqlite_exec(folder / "task.db",
                         "UPDATE table_recovery_availability SET reason=reason||'x' WHERE "
                         "rowid=(SELECT min(rowid) FROM table_recovery_availability)");
         },
         kFinished, 0, "", true, true},
        {"preview folder removed",
         [](const fs::path& folder, const std::string&) { fs::remove_all(folder / "preview"); },
         kAwaitingSelection, 0, "", false, false},
        {"a preview cell changed and the proven copy removed",
         [&](const fs::path& folder, const std::string& hot) {
             tamper_cell(folder, hot);
             const fs::path copy = proven_copy_of(folder, road_table_file("hot"));
             ASSERT_FALSE(copy.empty());
             fs::permissions(copy.parent_path(), fs::perms::owner_all, fs::perm_options::add);
             fs::remove(copy);
         },
         kFailed, 6, "exact recovery blocked for table hot: ", false, false},
        {"preview replaced by a regular file",
         [](const fs::path& folder, const std::string&) {
             fs::remove_all(folder / "preview");
             std::ofstream(folder / "preview") << "x";
         },
         kFailed, 99, "preview folder could not be created", false, false},
    };

    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        RoadTask task;
        ASSERT_EQ(task.state_after_create(), kAwaitingSelection) << zediz_last_error_message();
        ASSERT_EQ(run_selection(task.id(), {{hot_id, ""}, {many_id, ""}}), kFinished)
            << zediz_last_error_message();
        const Shown before = shown(task.id(), {hot_id, many_id});
        ASSERT_NE(before.pages.at(hot_id).find("row 1"), std::string::npos);
        forget(task.id());

        const std::string log_file = (task.folder() / "logs" / "backend.log").string();
        const std::size_t warnings = count_of(read_text(log_file), kWarning);
        c.change(task.folder(), hot_id);
        ASSERT_EQ(zediz_task_attach(task.folder().c_str(), 16), task.id())
            << zediz_last_error_message();
        const std::int32_t state = wait_terminal(task.id());
        ASSERT_EQ(state, c.state) << zediz_last_error_message();
        TaskProgress progress{};
        ASSERT_EQ(zediz_task_get_progress(task.id(), &progress), 0);
        if (c.state == kFailed) {
            EXPECT_EQ(zediz_last_error_code(), c.code);
            EXPECT_EQ(std::string(zediz_last_error_message()).rfind(c.text, 0), 0u)
                << zediz_last_error_message();
            EXPECT_STREQ(progress.message, "attaching task");
            continue;
        }
        EXPECT_EQ(progress.stage, 1);
        EXPECT_EQ(progress.percent, 100.0);
        EXPECT_STREQ(progress.message, "task attached");
        if (!c.previews_as_before) {
            EXPECT_EQ(take(zediz_preview_get_page_json(task.id(), hot_id.c_str(), 0, 200)), "");
            continue;
        }
        const Shown after = shown(task.id(), {hot_id, many_id});
        EXPECT_TRUE(after.pages == before.pages);
        // The edited availability row is shown in the tables document as it now reads.
        if (std::string(c.name) != "a fingerprinted row edited") {
            EXPECT_TRUE(after.tables == before.tables);
        }
        EXPECT_EQ(count_of(read_text(log_file), kWarning), warnings + (c.rebuilt ? 1u : 0u));
        if (!c.rebuilt) continue;

        // The rebuilt previews were written again and sealed: a third attach verifies them
        // and shows the first run's rows, never the tampered ones.
        forget(task.id());
        ASSERT_EQ(zediz_task_attach(task.folder().c_str(), 16), task.id());
        ASSERT_EQ(wait_terminal(task.id()), kFinished) << zediz_last_error_message();
        EXPECT_TRUE(shown(task.id(), {hot_id, many_id}).pages == before.pages);
        EXPECT_EQ(count_of(read_text(log_file), kWarning), warnings + 1u);
    }
}

}  // namespace
}  // namespace zediz::testing

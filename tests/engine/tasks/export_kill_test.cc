// An export killed (SIGKILL) in the middle, through the exported interface: a fresh process
// attaches a task and is killed while its export writes, the single-table call just before its
// file gets its name, the list call while its stage is being written. Nothing it leaves may
// pass for an export: the single file was never visible (or, where unnamed files are refused,
// only as a ".partial" that the next file into that folder removes), and once the task is
// opened again the generation is 'failed' with "export_interrupted" and neither its stage nor
// its spool is left.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/export_test_helpers.h"
#include "foundation/test_hooks.h"
#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"

extern char** environ;

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using namespace zediz::internal;

constexpr const char* kChildVariable = "VARNHOLT_EXPORT_KILL";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Not a test on its own: the child process of the test below. It attaches the task, holds the
// kill point, and a second thread kills the process as soon as the export reaches it. The
// variable's lines: work root, task folder, "single" or "list", table id, output folder,
// "fallback" or "unnamed".
TEST(ExportKillChild, ExportsUntilKilled) {
    const char* spec = std::getenv(kChildVariable);
    if (spec == nullptr) GTEST_SKIP() << "runs only as the child of ExportKill";
    const std::vector<std::string> f = lines(spec);
    ASSERT_EQ(f.size(), 6u);
    ASSERT_EQ(zediz_init(f[0].c_str()), 0) << zediz_last_error_message();
    const std::int64_t id = zediz_task_attach(f[1].c_str(), 16);
    ASSERT_GT(id, 0) << zediz_last_error_message();
    ASSERT_EQ(wait_terminal(id), 2) << zediz_last_error_message();
    const bool single = f[2] == "single";
    if (f[5] == "fallback") arm_test_hook_failure("export_file.unnamed_refused", 0, -1);
    const char* point = single ? "export_file.before_rename" : "export_stage.file_filled";
    hold_test_hook(point);
    std::thread killer([point] {
        if (wait_for_test_hook(point, 1, std::chrono::seconds(120))) ::kill(::getpid(), SIGKILL);
        release_test_hook(point);
    });
    const char* ids[] = {f[3].c_str()};
    const std::int32_t code =
        single ? zediz_task_export_table(id, ids[0], f[4].c_str(), nullptr, nullptr)
               : zediz_task_export_tables_v2(id, ids, 1, f[4].c_str(), nullptr, nullptr);
    killer.join();
    FAIL() << "the export ended (" << code << ") before it was killed";
}

// Runs this program's child test with `spec`; true when SIGKILL ended it.
bool killed_child(const std::string& spec, const fs::path& log) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ExportKillChild.ExportsUntilKilled";
    std::vector<std::string> env_text = {std::string(kChildVariable) + "=" + spec};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string self_arg = self;
    std::string filter_arg = filter;
    char* argv[] = {self_arg.data(), filter_arg.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    const int rc = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Releases the task and waits until its state (and so its store) is gone.
void forget(std::int64_t id) {
    std::weak_ptr<TaskState> state = TaskManager::instance().find_task(id);
    zediz_task_release(id);
    ASSERT_TRUE(wait_until([&] { return state.expired(); }));
}

TEST(ExportKill, AKilledExportLeavesNothingOnceTheTaskIsOpenedAgain) {
    struct Case {
        const char* name;
        const char* call;
        const char* temporary;
    };
    const Case cases[] = {
        {"single file", "single", "unnamed"},
        {"single file where unnamed files are refused", "single", "fallback"},
        {"list", "list", "unnamed"},
    };
    WorkRoot root;
    ReadyTask task("direct_rows");
    ASSERT_EQ(task.state, 2) << zediz_last_error_message();
    const std::string table = jq_text(take_text(zediz_task_get_tables_json(task.id)),
                                      "[.. | objects | .table_id? // empty] | .[0]");
    const fs::path folder = root / "tasks" / std::to_string(task.id);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = root / ("out_" + std::to_string(++round));
        forget(task.id);

        const fs::path log = root / "child.log";
        ASSERT_TRUE(killed_child(root.path().string() + "\n" + folder.string() + "\n" + c.call +
                                     "\n" + table + "\n" + out.string() + "\n" + c.temporary,
                                 log))
            << read_file(log);
        const bool single = std::string(c.call) == "single";
        const std::vector<std::string> left = names_in(out);
        if (single && std::string(c.temporary) == "unnamed") {
            EXPECT_TRUE(left.empty()) << left[0];
        } else {
            ASSERT_EQ(left.size(), 1u);
            const std::string prefix = single ? "ZeDIZ_temp_" : "ZeDIZ_stage_";
            EXPECT_EQ(left[0].rfind(prefix, 0), 0u) << left[0];
            if (single) {
                EXPECT_EQ(left[0].substr(left[0].size() - 12), ".sql.partial");
            }
        }
        const auto spools = [&] {
            std::size_t n = 0;
            for (const std::string& name : names_in(folder)) {
                n += name.rfind("ZeDIZ_export_spool_", 0) == 0 ? 1 : 0;
            }
            return n;
        };
        EXPECT_EQ(spools(), single ? 0u : 1u);

        ASSERT_EQ(zediz_task_attach(folder.c_str(), 16), task.id) << zediz_last_error_message();
        ASSERT_EQ(wait_terminal(task.id), 2) << zediz_last_error_message();
        if (single) {
            // The next file into that folder removes an abandoned ".partial".
            ASSERT_EQ(
                zediz_task_export_table(task.id, table.c_str(), out.c_str(), nullptr, nullptr), 0)
                << zediz_last_error_message();
            const std::vector<std::string> now = names_in(out);
            ASSERT_EQ(now.size(), 1u);
            EXPECT_EQ(now[0].rfind("ZeDIZ_task_", 0), 0u) << now[0];
        } else {
            EXPECT_EQ(sqlite_cli((folder / "task.db").string(),
                                 "SELECT state||'|'||error_token FROM export_generation;"),
                      "failed|export_interrupted\n");  // the one list export of the task
            EXPECT_TRUE(names_in(out).empty());
            EXPECT_EQ(spools(), 0u);
        }
    }
}

}  // namespace
}  // namespace zediz::testing

// Attaches of one stored folder from many threads at once. A stored recovery task: every
// caller gets the id, and only once it is registered; one task state is registered and kept,
// and no admission is left in flight. The same folder without its identity row: every caller
// runs the admission and gets its refusal, none an id that is never registered.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::TaskManager;
using zediz::internal::TaskState;

// Releases the task and waits until its state, and with it its store, is gone.
void release_and_wait(std::int64_t id) {
    std::weak_ptr<TaskState> state = TaskManager::instance().find_task(id);
    zediz_task_release(id);
    ASSERT_TRUE(wait_until([&] { return state.expired(); })) << id;
}

// A recovery task of a copy of `fresh` (whatever its end), released and copied to `folder`.
void store_recovery_task(const fs::path& input, const fs::path& folder) {
    const std::int64_t made = create_task({input.string()});
    ASSERT_GT(made, 0) << zediz_last_error_message();
    ASSERT_TRUE(is_terminal(wait_terminal(made)));
    const fs::path stored = TaskManager::instance().find_task(made)->task_dir;
    release_and_wait(made);
    // The released store closes just after its state is gone: its WAL may still go.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::copy(stored, folder, fs::copy_options::recursive, ec);
        return !ec;
    }));
}

TEST(AttachTaskConcurrency, CallersOfOneFolderAnswerOnlyRegisteredIdsOrTheirOwnRefusal) {
    WorkRoot root;
    TempDir input;
    copy_tree(pg16_data("fresh"), input / "data");
    TempDir scratch;
    const fs::path stored = scratch / "4242";
    store_recovery_task(input / "data", stored);
    const fs::path legacy = scratch / "4343";
    fs::copy(stored, legacy, fs::copy_options::recursive);
    const CommandResult dropped =
        run_command("sqlite3 '" + (legacy / "task.db").string() +
                    "' 'drop trigger task_pg_identity_no_delete; delete from task_pg_identity;'");
    ASSERT_EQ(dropped.exit_code, 0) << dropped.output;

    struct Case {
        const char* name;
        fs::path folder;
        std::int64_t id;  // 0: every caller is refused
        std::int32_t code;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"stored recovery task", stored, 4242, 0, ""},
        {"no identity row", legacy, 0, 16, "legacy_task_version_missing"},
    };
    // Every round of the old admission answered some caller too early: two rounds of four
    // callers show it, and keep the test cheap under the sanitizers.
    constexpr int kThreads = 4;
    constexpr int kRounds = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < kRounds; ++round) {
            std::atomic<int> wrong{0};
            std::mutex mutex;
            std::condition_variable go;
            bool started = false;
            std::set<const TaskState*> seen;
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        go.wait(lock, [&] { return started; });
                    }
                    const std::int64_t id = zediz_task_attach(c.folder.c_str(), 16);
                    // Looked up right away: nothing releases the task meanwhile, so an id
                    // answered before its registration is never found.
                    const std::shared_ptr<TaskState> state =
                        id > 0 ? TaskManager::instance().find_task(id) : nullptr;
                    const bool right =
                        c.id > 0 ? id == c.id && state != nullptr
                                 : id == 0 && zediz_last_error_code() == c.code &&
                                       std::string(zediz_last_error_message()) == c.message;
                    if (!right) ++wrong;
                    std::lock_guard<std::mutex> lock(mutex);
                    if (state) seen.insert(state.get());
                });
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                started = true;
            }
            go.notify_all();
            for (std::thread& t : threads) t.join();

            EXPECT_EQ(wrong.load(), 0) << "round " << round;
            {
                std::lock_guard<std::mutex> lock(TaskManager::instance().registry_mutex);
                EXPECT_TRUE(TaskManager::instance().attaching_ids.empty());
            }
            if (c.id == 0) {
                EXPECT_EQ(TaskManager::instance().find_task(4343), nullptr);
                continue;
            }
            {
                const std::shared_ptr<TaskState> kept = TaskManager::instance().find_task(c.id);
                ASSERT_NE(kept, nullptr);
                EXPECT_EQ(seen, std::set<const TaskState*>{kept.get()});
            }
            EXPECT_TRUE(is_terminal(wait_terminal(c.id)));
            release_and_wait(c.id);
        }
    }
}

}  // namespace
}  // namespace zediz::testing

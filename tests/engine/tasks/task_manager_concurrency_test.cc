// The task manager under concurrent callers (also run under ThreadSanitizer): creators,
// pollers, releasers and re-rooting at once; shutdown from inside a progress callback; the
// last error a poller reads once it sees FAILED; the task data lock; and no worker thread
// left once the manager is shut down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;

TEST(TaskManagerConcurrency, CreatorsPollersReleasersAndReRootingTogether) {
    TempDir input_dir;
    const fs::path input = input_dir / "data";
    copy_tree(pg16_data("fresh"), input);
    const std::string before = tree_snapshot(input);

    TempDir roots;
    const std::vector<fs::path> root_paths = {roots / "a", roots / "b", roots / "c"};
    ASSERT_EQ(zediz_init(root_paths[0].c_str()), 0);

    std::mutex ids_mutex;
    std::vector<std::int64_t> ids;
    std::atomic<bool> creating{true};
    std::atomic<int> failures{0};
    const auto snapshot_ids = [&] {
        std::lock_guard<std::mutex> lock(ids_mutex);
        return ids;
    };

    std::vector<std::thread> threads;
    for (int c = 0; c < 8; ++c) {
        threads.emplace_back([&] {
            for (int k = 0; k < 1; ++k) {
                const std::int64_t id = create_task({input.string()});
                if (id <= 0) {
                    ++failures;
                    continue;
                }
                std::lock_guard<std::mutex> lock(ids_mutex);
                ids.push_back(id);
            }
        });
    }
    std::atomic<bool> polling{true};
    for (int p = 0; p < 4; ++p) {
        threads.emplace_back([&] {
            TaskProgress progress;
            while (polling) {
                for (const std::int64_t id : snapshot_ids()) {
                    const std::int32_t state = zediz_task_get_status(id);
                    if (state < 0 || state > 8) ++failures;
                    const std::int32_t rc = zediz_task_get_progress(id, &progress);
                    if (rc != 0 && rc != 1) ++failures;
                }
                std::this_thread::yield();
            }
        });
    }
    std::thread releaser([&] {
        std::mt19937 random(7);
        while (creating) {
            const std::vector<std::int64_t> now = snapshot_ids();
            if (!now.empty()) zediz_task_release(now[random() % now.size()]);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread rerooter([&] {
        for (int r = 1; r <= 4; ++r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (zediz_init(root_paths[r % root_paths.size()].c_str()) != 0) ++failures;
        }
    });

    for (int c = 0; c < 8; ++c) threads[c].join();
    creating = false;
    releaser.join();
    rerooter.join();

    const std::vector<std::int64_t> all = snapshot_ids();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(all.size(), 8u);
    EXPECT_EQ(std::set<std::int64_t>(all.begin(), all.end()).size(), all.size()) << "ids repeat";
    for (const std::int64_t id : all) {
        const std::int32_t state = wait_terminal(id, std::chrono::seconds(600));
        EXPECT_TRUE(is_terminal(state)) << id;
    }
    polling = false;
    for (std::size_t t = 8; t < threads.size(); ++t) threads[t].join();
    for (const std::int64_t id : all) zediz_task_release(id);
    for (const std::int64_t id : all) {
        EXPECT_TRUE(wait_until([id] { return zediz_task_get_status(id) == 6; })) << id;
    }
    EXPECT_EQ(tree_snapshot(input), before) << "the input was written";
}

struct ShutdownFromCallback {
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    static void callback(void* user_data, std::int64_t, std::int32_t, double, const char*) {
        auto* self = static_cast<ShutdownFromCallback*>(user_data);
        if (++self->calls == 1) {
            zediz_shutdown();
            self->returned = true;
        }
    }
};

TEST(TaskManagerConcurrency, ShutdownFromAProgressCallbackReturns) {
    WorkRoot root;
    TempDir input;
    ShutdownFromCallback probe;
    const std::int64_t id =
        create_task({input.path().string()}, 1, &ShutdownFromCallback::callback, &probe);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_until([&] { return probe.returned.load(); }));
    // The task was only queued for release; it is finalised once its worker ends.
    EXPECT_TRUE(wait_until([&] { return zediz_task_get_status(id) == 6; }));
    EXPECT_EQ(probe.calls.load(), 1);  // no callback after the release request
    TaskProgress progress{};
    EXPECT_EQ(zediz_task_get_progress(id, &progress), 1);
    // A new task can be created afterwards.
    const std::int64_t next = create_task({input.path().string()});
    ASSERT_GT(next, id);
    EXPECT_EQ(wait_terminal(next), 6);
    zediz_shutdown();
    EXPECT_EQ(zediz_task_get_status(next), 6);
    const std::int64_t after = create_task({input.path().string()});
    EXPECT_GT(after, next);
    wait_terminal(after);
    zediz_task_release(after);
}

TEST(TaskManagerConcurrency, APollerThatSeesFailedReadsTheWorkersError) {
    WorkRoot root;
    TempDir input;
    for (int round = 0; round < 500; ++round) {
        const std::int64_t id = create_task({input.path().string()});
        ASSERT_GT(id, 0);
        std::int32_t code = -1;
        std::string message;
        std::thread poller([&] {
            while (zediz_task_get_status(id) != 6) std::this_thread::yield();
            code = zediz_last_error_code();
            message = zediz_last_error_message();
        });
        poller.join();
        ASSERT_EQ(code, 4) << "round " << round;
        ASSERT_EQ(message, kNoHeapPagesText) << "round " << round;
        zediz_task_release(id);
    }
}

TEST(TaskManagerConcurrency, ReadersOfTheTableDataNeverSeeAHalfSwappedMap) {
    using zediz::internal::TableMap;
    auto task = zediz::internal::make_task_state();
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            while (writing) {
                const TableMap copy = zediz::internal::copy_task_tables(*task);
                // Every map written holds n tables whose descriptors all say n.
                for (const auto& entry : copy) {
                    if (entry.second.expected_natts != static_cast<std::int32_t>(copy.size()))
                        ++torn;
                }
                const std::vector<std::string> selected =
                    zediz::internal::copy_selected_table_ids(*task);
                if (!selected.empty() && selected.size() != std::stoul(selected.front())) ++torn;
            }
        });
    }
    for (int n = 1; n <= 300; ++n) {
        TableMap next;
        for (int k = 0; k < n % 17 + 1; ++k) {
            zediz::internal::TableDescriptor d;
            d.table_id = "db_1__rel_" + std::to_string(k + 1);
            d.expected_natts = n % 17 + 1;
            next.emplace(d.table_id, d);
        }
        zediz::internal::replace_task_tables(*task, std::move(next));
        std::vector<std::string> selected(static_cast<std::size_t>(n % 5 + 1),
                                          std::to_string(n % 5 + 1));
        zediz::internal::replace_selected_table_ids(*task, std::move(selected));
    }
    writing = false;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
}

struct ReleaseAtFirstReport {
    static void callback(void*, std::int64_t task_id, std::int32_t, double, const char*) {
        zediz_task_release(task_id);
    }
};

TEST(TaskManagerConcurrency, NoWorkerThreadOutlivesShutdown) {
    WorkRoot root;
    TempDir input;
    zediz_shutdown();  // whatever earlier tests left is joined
    const int baseline = thread_count();
    std::vector<std::int64_t> ids;
    // Released from their own callbacks: each worker finalises its own task and hands its
    // thread over instead of detaching it.
    for (int k = 0; k < 6; ++k) {
        ids.push_back(
            create_task({input.path().string()}, 1, &ReleaseAtFirstReport::callback, nullptr));
    }
    // Released while running, and never released.
    ids.push_back(create_task({input.path().string()}));
    zediz_task_release(ids.back());
    ids.push_back(create_task({input.path().string()}));
    for (const std::int64_t id : ids) ASSERT_GT(id, 0);
    for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
        EXPECT_TRUE(wait_until([&] { return zediz_task_get_status(ids[k]) == 6; }));
    }
    // The never-released one stays registered with its final state.
    EXPECT_EQ(wait_terminal(ids.back()), 6);
    TaskProgress progress{};
    EXPECT_EQ(zediz_task_get_progress(ids.back(), &progress), 0);
    zediz_shutdown();
    EXPECT_EQ(thread_count(), baseline);
    for (const std::int64_t id : ids) EXPECT_EQ(zediz_task_get_status(id), 6);
}

}  // namespace
}  // namespace zediz::testing

// The task manager under concurrent callers (also run under ThreadSanitizer): creators,
// pollers, releasers and re-rooting at once; shutdown from inside a progress callback; the
// last error a poller reads once it sees FAILED; the task data lock; and no worker thread
// left once the manager is shut down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A folder holding a stored task (an inventory of an empty folder, released and copied), for
// the attach rows below.
fs::path stored_task_copy(const fs::path& scratch, const fs::path& empty_input) {
    const std::int64_t made = create_task({empty_input.string()}, 0);
    EXPECT_GT(made, 0) << zediz_last_error_message();
    EXPECT_TRUE(is_terminal(wait_terminal(made)));
    fs::path stored;
    std::weak_ptr<zediz::internal::TaskState> gone;
    if (const auto state = zediz::internal::TaskManager::instance().find_task(made)) {
        stored = state->task_dir;
        gone = state;
    }
    zediz_task_release(made);
    EXPECT_TRUE(wait_until([&] { return gone.expired(); }));
    const fs::path folder = scratch / "777";
    // The released store closes just after its state is gone: its WAL may still go.
    EXPECT_TRUE(wait_until([&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::copy(stored, folder, fs::copy_options::recursive, ec);
        return !ec;
    }));
    return folder;
}

// Every creating call on one thread while another shuts the engine down and sets the root
// again, round after round: the header allows any call from any thread at any time, so no
// task may be dropped while its worker's handle is still being stored (that ends the process).
// Once the last shutdown returns, no worker is left and every id answered is gone.
TEST(TaskManagerConcurrency, ShutdownRacingEachCreatingCall) {
    WorkRoot root;
    TempDir inputs;
    const fs::path empty = inputs / "empty";
    fs::create_directories(empty);
    const fs::path image = inputs / "zeros.img";
    std::ofstream(image, std::ios::binary) << std::string(64 * 1024, '\0');
    const fs::path ddl = inputs / "churn.sql";
    std::ofstream(ddl, std::ios::binary) << "CREATE TABLE public.churn (id integer, note text);";
    std::string heap;
    for (const auto& row : read_tsv(pg16_cluster("pair_road") / "oracle" / "files.tsv")) {
        if (row.at(0) == "churn") heap = (pg16_data("pair_road") / *row.at(1)).string();
    }
    ASSERT_FALSE(heap.empty());
    const fs::path attach_folder = stored_task_copy(inputs.path(), empty);
    const std::string image_text = image.string();
    const std::string ddl_text = ddl.string();

    struct Case {
        const char* name;
        std::function<std::int64_t()> create;
    };
    const std::vector<Case> cases = {
        {"task", [&] { return create_task({empty.string()}); }},
        {"scan",
         [&] {
             const ScanSourceV2 source{1, image_text.c_str(), 0, 0};
             ScanParamsV2 params{};
             params.abi_version = 2;
             params.struct_size = sizeof params;
             params.sources = &source;
             params.source_count = 1;
             params.pg_major = 16;
             return zediz_scan_task_create_v2(&params);
         }},
        {"pair",
         [&] {
             PairParams params{};
             params.ddl_path = ddl_text.c_str();
             params.heap_path = heap.c_str();
             params.pg_major = 16;
             params.source_encoding = "UTF-8";
             return zediz_pair_task_create(&params);
         }},
        {"attach", [&] { return zediz_task_attach(attach_folder.c_str(), 16); }},
    };
    // A hundred creations a case meet a shutdown at the wrong moment on every run of the old
    // order in the optimized tree; the sanitizer trees, each creation ten times slower, run a
    // third of them to look at the same paths.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kRounds = 30;
#else
    constexpr int kRounds = 100;
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zediz_shutdown();
        ASSERT_EQ(zediz_init(root.path().c_str()), 0);
        const int baseline = thread_count();
        std::vector<std::int64_t> ids;
        std::atomic<bool> creating{true};
        std::thread creator([&] {
            for (int round = 0; round < kRounds; ++round) {
                const std::int64_t id = c.create();
                if (id > 0) ids.push_back(id);
            }
            creating = false;
        });
        // As long as the creations go on, so that every one of them may meet a shutdown.
        std::thread stopper([&] {
            while (creating) {
                zediz_shutdown();
                zediz_init(root.path().c_str());
            }
        });
        creator.join();
        stopper.join();
        zediz_shutdown();
        EXPECT_EQ(thread_count(), baseline);
        EXPECT_FALSE(ids.empty());
        for (const std::int64_t id : ids) EXPECT_EQ(zediz_task_get_status(id), 6) << id;
        ASSERT_EQ(zediz_init(root.path().c_str()), 0);
    }
}

}  // namespace
}  // namespace zediz::testing

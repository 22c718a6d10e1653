// The recovery task end to end through zediz_task_create: working copies of real PostgreSQL
// 16 clusters (never written: sha256sum and mtimes of the input compared before and after),
// folders without pages, cancels, the kinds, and what the worker guard and the admission
// leave behind when a pipeline throws or a worker thread cannot start.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "catalog/catalog_databases.h"
#include "engine/tasks/task_test_helpers.h"
#include "foundation/current_logger.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "tasks/task_manager.h"
#include "tasks/task_operation.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using zediz::internal::TaskManager;
using zediz::internal::TaskOperation;
using zediz::internal::TaskRunState;

struct Outcome {
    std::int32_t state = -1;
    std::int32_t code = -1;
    std::string message;
    TaskProgress progress{};
};

// Polls the task to its end, then reads the last error the way the UI does.
Outcome run_to_end(std::int64_t id) {
    Outcome o;
    o.state = wait_terminal(id);
    o.code = zediz_last_error_code();
    o.message = zediz_last_error_message();
    zediz_task_get_progress(id, &o.progress);
    return o;
}

fs::path task_db(const WorkRoot& root, std::int64_t id) {
    return root / "tasks" / std::to_string(id) / "task.db";
}

// A working copy of a fixture cluster with its snapshot, checked unchanged at the end.
class ClusterCopy {
  public:
    explicit ClusterCopy(const char* name, const std::function<void(const fs::path&)>& prepare = {})
        : path_(dir_ / "data") {
        copy_tree(pg16_data(name), path_);
        if (prepare) prepare(path_);
        before_ = tree_snapshot(path_);
    }
    ~ClusterCopy() { EXPECT_EQ(tree_snapshot(path_), before_) << "the input was written"; }
    std::string path() const { return path_.string(); }

  private:
    TempDir dir_;
    fs::path path_;
    std::string before_;
};

TEST(RecoveryTask, FoldersWithoutPagesEndFailedWithCodeFour) {
    WorkRoot root;
    TempDir input;
    fs::create_directories(input / "empty");
    fs::create_directories(input / "no_base" / "global");
    write_file(input / "no_base" / "PG_VERSION", "16\n");
    write_file(input / "no_base" / "notes.txt", "no relation files here");
    for (const char* name : {"empty", "no_base"}) {
        SCOPED_TRACE(name);
        const std::int64_t id = create_task({(input / name).string()});
        ASSERT_GT(id, 0);
        const Outcome o = run_to_end(id);
        EXPECT_EQ(o.state, 6);
        EXPECT_EQ(o.code, 4);
        EXPECT_EQ(o.message, kNoHeapPagesText);
        // No progress on a failure: the last one is the worker's first.
        EXPECT_EQ(o.progress.valid, 1);
        EXPECT_EQ(o.progress.stage, 0);
        zediz_task_release(id);
    }
}

TEST(RecoveryTask, NullAndEmptyPathsAreSkipped) {
    WorkRoot root;
    TempDir input;
    const std::string kept = input.path().string();
    const char* paths[] = {nullptr, "", kept.c_str()};
    TaskParams params{};
    params.paths = paths;
    params.path_count = 3;
    params.pg_version = 16;
    params.kind = 1;
    const std::int64_t id = zediz_task_create(&params);
    ASSERT_GT(id, 0);
    EXPECT_EQ(run_to_end(id).code, 4);
    zediz_task_release(id);

    const char* only_empty[] = {"", nullptr, ""};
    params.paths = only_empty;
    EXPECT_EQ(zediz_task_create(&params), 0);
    EXPECT_EQ(zediz_last_error_code(), 1);
    EXPECT_STREQ(zediz_last_error_message(), "paths required");
    EXPECT_EQ(root.task_folders(), std::vector<std::string>{std::to_string(id)});
}

TEST(RecoveryTask, EveryKindButZeroIsARecoveryAndKindZeroIsTheInventory) {
    WorkRoot root;
    TempDir input;
    for (const std::int32_t kind : {1, 2, -7}) {
        SCOPED_TRACE(kind);
        const std::int64_t id = create_task({input.path().string()}, kind);
        const Outcome o = run_to_end(id);
        EXPECT_EQ(o.state, 6);
        EXPECT_EQ(o.code, 4);
        zediz_task_release(id);
    }
    // Kind 0 runs the sector-scan inventory, never the ingest: a folder is no sector source,
    // refused with the stage's token.
    const std::int64_t id = create_task({input.path().string()}, 0);
    const Outcome o = run_to_end(id);
    EXPECT_EQ(o.state, 6);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.message, "scan_source_directory_rejected");
    EXPECT_EQ(sqlite_value(task_db(root, id), "select count(*) from relation_manifest_generation"),
              "0");
    zediz_task_release(id);
}

// Cancels the task at the n-th progress report (1 = the worker's own first report, 2 = the
// first report of the ingest).
struct CancelAt {
    int at = 0;
    std::atomic<int> seen{0};
    std::atomic<std::int32_t> stage_at_cancel{-1};
    static void callback(void* user_data, std::int64_t task_id, std::int32_t stage, double,
                         const char*) {
        auto* self = static_cast<CancelAt*>(user_data);
        if (++self->seen == self->at) {
            self->stage_at_cancel = stage;
            EXPECT_EQ(zediz_task_cancel(task_id), 0);
        }
    }
};

TEST(RecoveryTask, ACancelFromTheProgressCallbackEndsCancelled) {
    // The ingest reports every 256 valid pages of a relation file; the fixture's table
    // all_types is made 300 pages long by repeating its own pages, so a report comes from
    // inside the ingest.
    WorkRoot root;
    ClusterCopy cluster("heap_types", [](const fs::path& data) {
        const fs::path table = data / "base" / "16384" / "16385";
        const std::string pages = read_file(table);
        ASSERT_EQ(pages.size() % 8192, 0u);
        std::string grown = pages;
        while (grown.size() < 300u * 8192u) grown += pages;
        write_file(table, grown);
    });
    CancelAt cancel;
    cancel.at = 2;
    const std::int64_t id = create_task({cluster.path()}, 1, &CancelAt::callback, &cancel);
    ASSERT_GT(id, 0);
    const Outcome o = run_to_end(id);
    ASSERT_GE(cancel.seen.load(), 2);
    EXPECT_EQ(cancel.stage_at_cancel.load(), 0);  // an ingest report, not the catalog's
    EXPECT_EQ(o.state, 7);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.message, "scan cancelled");
    EXPECT_EQ(o.progress.stage, 0);  // no catalog step was reached
    zediz_task_release(id);
}

TEST(RecoveryTask, TheCancelIsTestedBeforeThePageCount) {
    // Nothing to ingest: without a cancel this ends FAILED 4; cancelled, it ends CANCELLED.
    WorkRoot root;
    TempDir input;
    CancelAt cancel;
    cancel.at = 1;
    const std::int64_t id = create_task({input.path().string()}, 1, &CancelAt::callback, &cancel);
    const Outcome o = run_to_end(id);
    EXPECT_EQ(o.state, 7);
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.message, "scan cancelled");
    zediz_task_release(id);
}

// The tables of the oracle that a rebuilt catalog shows: ordinary user tables.
std::set<std::string> oracle_user_tables(const char* cluster) {
    std::set<std::string> ids;
    const fs::path oracle = pg16_cluster(cluster) / "oracle";
    for (const auto& db : read_tsv(oracle / "databases.tsv")) {
        if (*db[1] == "template0" || *db[1] == "template1") continue;
        for (const auto& rel : read_tsv(oracle / *db[0] / "relations.tsv")) {
            if (*rel[1] == "pg_catalog" || *rel[1] == "information_schema") continue;
            // Tables, and the materialized views whose names look like a user's.
            const bool view = *rel[3] == "m" &&
                              zediz::internal::is_plausible_relation_name(*rel[2]) &&
                              !zediz::internal::is_default_database_name(*rel[2]);
            if (*rel[3] != "r" && !view) continue;
            ids.insert("db_" + *db[0] + "__rel_" + *rel[0]);
        }
    }
    return ids;
}

struct ClusterCase {
    const char* cluster;
    std::int32_t kind;
};

TEST(RecoveryTask, RealClustersReachTheCatalogAndAwaitSelection) {
    for (const ClusterCase& c :
         {ClusterCase{"heap_types", 1}, ClusterCase{"vacuum_full_pg_class", 1},
          ClusterCase{"heap_types", 2}}) {
        SCOPED_TRACE(std::string(c.cluster) + " kind " + std::to_string(c.kind));
        WorkRoot root;
        ClusterCopy cluster(c.cluster);
        const std::int64_t id = create_task({cluster.path()}, c.kind);
        ASSERT_GT(id, 0);
        const Outcome o = run_to_end(id);
        EXPECT_EQ(sqlite_value(task_db(root, id),
                               "select count(*) from relation_manifest_generation where active=1 "
                               "and state='complete' and generation like 'ZeDIZ.direct.%'"),
                  "1");
        EXPECT_EQ(o.progress.stage, 1);  // the catalog step was reached
        EXPECT_EQ(o.state, 2);
        EXPECT_EQ(o.progress.percent, 100.0);
        EXPECT_STREQ(o.progress.message, "catalog ready");
        const auto task = TaskManager::instance().find_task(id);
        ASSERT_NE(task, nullptr);
        std::set<std::string> held;
        for (const auto& entry : zediz::internal::copy_task_tables(*task)) held.insert(entry.first);
        EXPECT_EQ(held, oracle_user_tables(c.cluster));
        zediz_task_release(id);
    }
}

// After an immediate stop the files of database "fixture" hold only zero pages (its catalog
// and table were never written back; only the WAL has them), so the fragment road finds no
// catalog to rebuild and the task fails.
TEST(RecoveryTask, AnImmediateStopTakesTheFragmentRoad) {
    WorkRoot root;
    ClusterCopy cluster("immediate_stop");
    const std::int64_t id = create_task({cluster.path()});
    ASSERT_GT(id, 0);
    const Outcome o = run_to_end(id);
    EXPECT_EQ(sqlite_value(task_db(root, id),
                           "select count(*) from relation_manifest_generation where active=1 and "
                           "state='complete' and generation like 'ZeDIZ.fragment.%'"),
              "1");
    EXPECT_EQ(o.state, 6);
    EXPECT_EQ(o.code, 99);
    EXPECT_EQ(o.message, "catalog build failed");
    EXPECT_EQ(sqlite_value(task_db(root, id), "select count(*) from cat_class"), "0");
    const auto task = TaskManager::instance().find_task(id);
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(zediz::internal::copy_task_tables(*task).empty());
    zediz_task_release(id);
}

// A cluster without a user table has no table that could be offered: nothing is published
// and the catalog build fails.
TEST(RecoveryTask, AFreshClusterHoldsNoUserTable) {
    WorkRoot root;
    ClusterCopy cluster("fresh");
    const std::int64_t id = create_task({cluster.path()});
    ASSERT_GT(id, 0);
    const Outcome o = run_to_end(id);
    EXPECT_EQ(o.state, 6);
    EXPECT_EQ(o.code, 99);
    EXPECT_EQ(o.message, "catalog build failed");
    EXPECT_EQ(sqlite_value(task_db(root, id), "select count(*) from cat_database"), "0");
    zediz_task_release(id);
}

// ---- Worker guard and admission failures ------------------------------------------------

struct GuardCase {
    const char* name;
    TaskRunState state_before_throw;
    std::function<void()> thrower;
    TaskRunState expected_state;
    std::int32_t expected_code;  // -1: last error untouched
    const char* expected_text;
};

TEST(WorkerGuard, AThrowNeverLeavesTheWorkerAndRestoresSlotDepthAndLogger) {
    WorkRoot root;
    const std::vector<GuardCase> cases = {
        {"non-standard throw", TaskRunState::RUNNING, [] { throw 42; }, TaskRunState::FAILED, 99,
         "unknown C ABI exception"},
        {"standard exception", TaskRunState::PREVIEWING,
         [] { throw std::runtime_error("pipeline broke"); }, TaskRunState::FAILED, 99,
         "pipeline broke"},
        {"throw after the end state", TaskRunState::AWAITING_SELECTION,
         [] { throw std::runtime_error("late"); }, TaskRunState::AWAITING_SELECTION, -1, nullptr},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = zediz::internal::make_task_state();
        task->id = 4300000000000001;
        task->operation.store(TaskOperation::CREATE);
        task->state.store(c.state_before_throw);
        zediz::internal::set_last_error(77, "sentinel");
        std::int32_t depth_inside = -1;
        std::int32_t depth_after = -1;
        zediz::internal::Logger* logger_after = nullptr;
        auto* const outer_logger = reinterpret_cast<zediz::internal::Logger*>(0x10);
        std::thread worker([&] {
            zediz::internal::install_current_logger(outer_logger);
            zediz::internal::run_task_worker(TaskManager::instance(), task, [&] {
                depth_inside = zediz::internal::operation_depth();
                c.thrower();
            });
            depth_after = zediz::internal::operation_depth();
            logger_after = zediz::internal::current_logger();
            zediz::internal::install_current_logger(nullptr);
        });
        worker.join();
        EXPECT_EQ(depth_inside, 1);
        EXPECT_EQ(depth_after, 0);
        EXPECT_EQ(logger_after, outer_logger);
        EXPECT_EQ(task->operation.load(), TaskOperation::NONE);
        EXPECT_EQ(task->state.load(), c.expected_state);
        if (c.expected_code < 0) {
            EXPECT_EQ(zediz_last_error_code(), 77);
        } else {
            EXPECT_EQ(zediz_last_error_code(), c.expected_code);
            EXPECT_STREQ(zediz_last_error_message(), c.expected_text);
        }
    }
}

TEST(Admission, AWorkerThatCannotStartLeavesNoRegisteredTask) {
    WorkRoot root;
    TempDir input;
    TaskManager& manager = TaskManager::instance();
    manager.start_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
    };
    const std::int64_t id = create_task({input.path().string()});
    manager.start_thread = nullptr;
    EXPECT_EQ(id, 0);
    EXPECT_EQ(zediz_last_error_code(), 99);
    EXPECT_EQ(std::string(zediz_last_error_message()).rfind("thread start refused", 0), 0u);
    // The folder stays; the id is not registered.
    const std::vector<std::string> folders = root.task_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(manager.find_task(std::stoll(folders[0])), nullptr);
    {
        std::lock_guard<std::mutex> lock(manager.registry_mutex);
        EXPECT_EQ(manager.registry.count(std::stoll(folders[0])), 0u);
    }
    // The next creation works and gets a new id.
    const std::int64_t next = create_task({input.path().string()});
    EXPECT_GT(next, std::stoll(folders[0]));
    wait_terminal(next);
    zediz_task_release(next);
}

}  // namespace
}  // namespace zediz::testing

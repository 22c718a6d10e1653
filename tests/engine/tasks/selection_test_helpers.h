#pragma once
// Helpers of the table-selection tests: a recovery task on a working copy of the
// selection_road cluster (optionally with relation files removed before the ingest), a
// selection through the exported call, and the task's table data read back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

namespace zediz::testing {

inline constexpr const char* kRoadCluster = "selection_road";
inline constexpr std::int32_t kPreviewing = 3;

// One entry of a selection: a table id and an optional CREATE TABLE path.
struct Pick {
    std::string id;
    std::string ddl;
};

// A recovery task awaiting selection on a copy of the selection_road cluster.
class RoadTask {
  public:
    explicit RoadTask(const std::vector<std::string>& removed_files = {}) {
        const std::filesystem::path data = input_ / "data";
        copy_tree(pg16_data(kRoadCluster), data);
        for (const std::string& file : removed_files) std::filesystem::remove(data / file);
        id_ = create_task({data.string()});
        EXPECT_GT(id_, 0) << zediz_last_error_message();
        state_ = wait_terminal(id_);
    }
    ~RoadTask() { zediz_task_release(id_); }
    RoadTask(const RoadTask&) = delete;
    RoadTask& operator=(const RoadTask&) = delete;

    std::int64_t id() const { return id_; }
    std::int32_t state_after_create() const { return state_; }
    std::filesystem::path folder() const { return root_ / "tasks" / std::to_string(id_); }
    std::filesystem::path db() const { return folder() / "task.db"; }
    std::shared_ptr<zediz::internal::TaskState> state() const {
        return zediz::internal::TaskManager::instance().find_task(id_);
    }

  private:
    WorkRoot root_;
    TempDir input_;
    std::int64_t id_ = 0;
    std::int32_t state_ = -1;
};

// Admits a selection; answers the admission result.
inline std::int32_t start_selection(std::int64_t id, const std::vector<Pick>& picks,
                                    ProgressCallback callback = nullptr,
                                    void* user_data = nullptr) {
    std::vector<TableSelection> items;
    for (const Pick& p : picks) {
        items.push_back({p.id.c_str(), p.ddl.empty() ? nullptr : p.ddl.c_str()});
    }
    return zediz_task_select_tables(id, items.data(), static_cast<std::uint32_t>(items.size()),
                                    callback, user_data);
}

// Polls until the task leaves PREVIEWING; answers the state.
inline std::int32_t wait_selection_end(std::int64_t id) {
    std::int32_t state = zediz_task_get_status(id);
    wait_until(
        [&] {
            state = zediz_task_get_status(id);
            return state != kPreviewing;
        },
        std::chrono::seconds(180));
    return state;
}

// Runs a selection to its end; answers the end state (-1 when it was not admitted).
inline std::int32_t run_selection(std::int64_t id, const std::vector<Pick>& picks,
                                  ProgressCallback callback = nullptr, void* user_data = nullptr) {
    const std::int32_t admitted = start_selection(id, picks, callback, user_data);
    EXPECT_EQ(admitted, 0) << zediz_last_error_message();
    if (admitted != 0) return -1;
    return wait_selection_end(id);
}

// The catalog table ids of relations named in the cluster's oracle ("public.<name>").
inline std::string road_table_id(const std::string& relation) {
    const std::filesystem::path oracle = pg16_cluster(kRoadCluster) / "oracle";
    for (const auto& db : read_tsv(oracle / "databases.tsv")) {
        if (*db[1] != "fixture") continue;
        for (const auto& rel : read_tsv(oracle / *db[0] / "relations.tsv")) {
            if (*rel[1] == "public" && *rel[2] == relation) {
                return "db_" + *db[0] + "__rel_" + *rel[0];
            }
        }
    }
    ADD_FAILURE() << "no relation " << relation;
    return {};
}

// The relation's main file as the oracle names it ("base/<db>/<filenode>").
inline std::string road_table_file(const std::string& relation) {
    const std::filesystem::path oracle = pg16_cluster(kRoadCluster) / "oracle";
    for (const auto& db : read_tsv(oracle / "databases.tsv")) {
        if (*db[1] != "fixture") continue;
        for (const auto& rel : read_tsv(oracle / *db[0] / "relations.tsv")) {
            if (*rel[1] == "public" && *rel[2] == relation) return *rel[6];
        }
    }
    ADD_FAILURE() << "no relation " << relation;
    return {};
}

}  // namespace zediz::testing

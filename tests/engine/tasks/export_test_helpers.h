#pragma once
// Helpers of the export tests through the exported interface: a working copy of a fixture
// cluster (checked unchanged at the end), a recovery task of it that reached
// AWAITING_SELECTION, the last export result, the tables document's ids, and jq over a text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "support/ingest_fixtures.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

namespace zediz::testing {

class ClusterCopy {
  public:
    explicit ClusterCopy(const char* name) : path_(dir_ / "data") {
        copy_tree(pg16_data(name), path_);
        before_ = tree_snapshot(path_);
    }
    ~ClusterCopy() { EXPECT_EQ(tree_snapshot(path_), before_) << "the input was written"; }
    std::string path() const { return path_.string(); }

  private:
    TempDir dir_;
    std::filesystem::path path_;
    std::string before_;
};

struct ReadyTask {
    explicit ReadyTask(const char* cluster) : copy(cluster) {
        id = create_task({copy.path()});
        state = wait_terminal(id);
        // The worker shows its state a moment before it frees the task's operation slot; the
        // tests start from a task that takes operations (on a loaded machine that moment is
        // long enough for an admission to answer busy).
        if (const auto task = zediz::internal::TaskManager::instance().find_task(id)) {
            wait_until([&task] {
                return task->operation.load() == zediz::internal::TaskOperation::NONE;
            });
        }
    }
    ~ReadyTask() { zediz_task_release(id); }
    ClusterCopy copy;
    std::int64_t id = 0;
    std::int32_t state = -1;
};

// The engine's text, freed; empty for null.
inline std::string take_text(char* text) {
    if (text == nullptr) return {};
    std::string out(text);
    zediz_free_string(text);
    return out;
}

// The last export result through the size query and the copy; empty when either fails.
inline std::string last_result(std::int64_t id) {
    std::uint32_t needed = 0;
    if (zediz_task_get_last_export_result_json_v2(id, nullptr, 0, &needed) != 11) return {};
    std::string buffer(needed, '\0');
    std::uint32_t again = 0;
    if (zediz_task_get_last_export_result_json_v2(id, buffer.data(), needed, &again) != 0 ||
        again != needed || buffer.back() != '\0') {
        return {};
    }
    buffer.pop_back();
    return buffer;
}

// jq -c `filter` of `json` (its output, with the line end).
inline std::string jq(const std::string& json, const std::string& filter,
                      const char* options = "-c") {
    TempDir dir;
    write_file(dir / "doc.json", json);
    const CommandResult r = run_command("jq " + std::string(options) + " " + shell_quote(filter) +
                                        " " + shell_quote((dir / "doc.json").string()));
    EXPECT_EQ(r.exit_code, 0) << filter << "\n" << json;
    return r.output;
}

// The one string `filter` selects, raw (jq -r), without its line end.
inline std::string jq_text(const std::string& json, const std::string& filter) {
    std::string out = jq(json, filter, "-r");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace zediz::testing

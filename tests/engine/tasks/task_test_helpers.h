#pragma once
// Helpers of the task tests: a fresh work root per test, task creation through the exported
// interface, polling until a task is terminal, and the process's thread count.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "varnholt_core.h"

namespace zediz::testing {

inline constexpr const char* kNoHeapPagesText =
    "no heap pages found under base/; select a PostgreSQL data directory or base/{db_oid} path";
inline constexpr const char* kNoUserTablesText =
    "no user tables recovered from selected files; re-select sources or add catalog/heap "
    "fragments";
// What a recovery ends with while the catalog rebuild is not built yet.
inline constexpr const char* kCatalogPendingText = "catalog rebuild is not available yet";

// A temporary folder made the manager's work root for the test's lifetime.
class WorkRoot {
  public:
    WorkRoot() { EXPECT_EQ(zediz_init(dir_.path().c_str()), 0) << zediz_last_error_message(); }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(std::string_view name) const { return dir_ / name; }
    // The task folders made under <root>/tasks.
    std::vector<std::string> task_folders() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir_ / "tasks", ec)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

  private:
    TempDir dir_;
};

inline std::int64_t create_task(const std::vector<std::string>& paths, std::int32_t kind = 1,
                                ProgressCallback callback = nullptr, void* user_data = nullptr) {
    std::vector<const char*> pointers;
    for (const std::string& path : paths) pointers.push_back(path.c_str());
    TaskParams params{};
    params.paths = pointers.data();
    params.path_count = static_cast<std::uint32_t>(pointers.size());
    params.pg_version = 16;
    params.kind = kind;
    params.callback = callback;
    params.user_data = user_data;
    return zediz_task_create(&params);
}

inline bool is_terminal(std::int32_t state) { return state != 0 && state != 1; }

// Polls until the task leaves PENDING and RUNNING (or the time is up); answers the state.
inline std::int32_t wait_terminal(std::int64_t id,
                                  std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::int32_t state = zediz_task_get_status(id);
    while (!is_terminal(state) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state = zediz_task_get_status(id);
    }
    return state;
}

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads of this process now (entries of /proc/self/task).
inline int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

}  // namespace zediz::testing

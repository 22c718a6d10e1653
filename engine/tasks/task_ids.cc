// Task ids and folders under the work root. Ids are plain signed decimals in folder names:
// <root>/tasks/<id> (created here) and <root>/zediz_tasks/<id> (an older layout, only read).

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace fs = std::filesystem;

namespace {

// Hands out task ids and claims each one by creating its folder. find_highest_task_id sets the
// floor from the folders on disk, reserve_task_directory picks a free id above it and moves it up,
// and open_task_in_new_directory builds the logger and store inside the new folder. The floor
// should be set before the first reservation so that new ids rise above the old ones. No lock is
// taken here around last_task_id or the registry.
constexpr const char* kTaskFolders[] = {"tasks", "zediz_tasks"};

// The name read as the standard string-to-number conversion does (leading white space and a
// sign allowed, trailing characters ignored); false without a leading number or out of range.
bool leading_task_id(const std::string& name, std::int64_t& id) {
    const char* begin = name.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
    // otherwise reject a good name. "12abc" gives 12 and "abc" gives false.
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    id = static_cast<std::int64_t>(value);
    return true;
}

// True when something (a link included, dangling or not) has this name; an error while
// asking counts as absent.
bool entry_exists(const NativePath& path) {
    platform::FileStatus status;
    return platform::status_at(platform::kNoHandle, path, false, status);
}

// The next id, or 0 when the signed 64-bit range is exhausted.
std::int64_t next_id(std::int64_t id) {
    // Adding as unsigned avoids signed overflow: 9223372036854775807 wraps to the smallest
    // negative value, which the next line turns into 0.
    const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(id) + 1u);
    return next < 1 ? 0 : next;
}

}  // namespace

void TaskManager::find_highest_task_id() {
    last_task_id = 0;
    const NativePath root = utf8_to_path(work_root);
    for (const char* folder : kTaskFolders) {
        const NativePath dir = root / folder;
        platform::FileStatus status;
        // A link in place of the folder does not count.
        if (!platform::status_at(platform::kNoHandle, dir, false, status) ||
            status.kind != platform::FileKind::kDirectory) {
            continue;
        }
        int error = 0;
        const platform::UniqueFd handle = platform::open_at(
            platform::kNoHandle, dir,
            platform::kOpenRead | platform::kOpenDirectory | platform::kOpenNoFollow, &error);
        std::vector<fs::path> names;
        if (!handle || !platform::list_directory_at(handle.get(), names, &error)) {
            throw fs::filesystem_error("directory_iterator::operator++", dir,
                                       std::error_code(error, std::generic_category()));
        }
        for (const fs::path& name : names) {
            platform::FileStatus entry;
            // Links are followed here, unlike for the parent folder, so a link to a directory
            // still reserves its number.
            if (!platform::status_at(handle.get(), name, true, entry) ||
                entry.kind != platform::FileKind::kDirectory) {
                continue;
            }
            std::int64_t id = 0;
            // The floor starts at 0, so negative names never raise it.
            if (leading_task_id(name.native(), id) && id > last_task_id) last_task_id = id;
        }
    }
}

std::int64_t TaskManager::reserve_task_directory(std::string& task_dir) {
    const NativePath root = utf8_to_path(work_root);
    const NativePath tasks = root / "tasks";
    const NativePath legacy = root / "zediz_tasks";
    if (!platform::make_directories(tasks)) {
        set_last_error(LastErrorCode::STORAGE, "failed to create ZeDIZ task root");
        return 0;
    }
    const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const std::uint64_t n = task_id_sequence.fetch_add(1);
    // Milliseconds times 1000 plus a counter modulo 1000: at 1700000000000 ms with n = 1234 the id
    // is 1700000000000234.
    std::int64_t candidate =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(ms) * 1000u + n % 1000u);
    // The counter wraps within a millisecond and the clock can go back, so the raw value may fall.
    // After ...0999, n = 1000 in the same millisecond gives ...0000, and the floor raises it to
    // ...1000.
    if (candidate <= last_task_id) candidate = next_id(last_task_id);
    if (candidate < 1) {
        set_last_error(LastErrorCode::INTERNAL, "task ID space exhausted");
        return 0;
    }
    for (;;) {
        const std::string name = std::to_string(candidate);
        const NativePath folder = tasks / name;
        // The older layout is checked too, so that one id never names a task in both folders; the
        // registry covers ids whose folder is gone.
        const bool taken =
            registry.count(candidate) != 0 || entry_exists(folder) || entry_exists(legacy / name);
        if (!taken) {
            int error = 0;
            // Creating the directory is the actual claim: it fails with EEXIST if another process
            // got there after the check, so two callers cannot both own the id.
            if (platform::make_directory_at(platform::kNoHandle, folder, &error)) {
                last_task_id = candidate;
                task_dir = path_to_utf8(folder);
                return candidate;
            }
            if (error != EEXIST) {
                set_last_error(LastErrorCode::STORAGE,
                               "failed to reserve a unique ZeDIZ task directory");
                return 0;
            }
            // The folder appeared meanwhile: ask again.
            platform::FileStatus status;
            if (!platform::status_at(platform::kNoHandle, folder, false, status, &error)) {
                // The name was reported as taken yet nothing is there now, so the call gives up
                // instead of retrying the same id.
                if (error == ENOENT || error == ENOTDIR) {
                    set_last_error(LastErrorCode::STORAGE,
                                   "failed to reserve a unique ZeDIZ task directory");
                    return 0;
                }
                throw fs::filesystem_error("exists", folder,
                                           std::error_code(error, std::generic_category()));
            }
        }
        candidate = next_id(candidate);
        if (candidate < 1) {
            set_last_error(LastErrorCode::INTERNAL, "task ID space exhausted");
            return 0;
        }
    }
}

bool TaskManager::open_task_in_new_directory(TaskState& state, std::int32_t kind,
                                             const char* origin) {
    std::string task_dir;
    const std::int64_t id = reserve_task_directory(task_dir);
    // The reservation has already set the last error. From here on, a false return leaves the new
    // folder on disk and its id used.
    if (id <= 0) return false;
    TaskState* task = &state;
    task->id = id;
    task->pg_version = 16;
    task->kind = kind;
    task->operation.store(TaskOperation::CREATE);
    task->task_dir = task_dir;
    // Created before the store, so that a failure to open the database can be logged in the task's
    // own folder.
    task->logger = create_backend_logger(task->task_dir);
    task->task_db_path = path_to_utf8(utf8_to_path(task->task_dir) / "task.db");
    task->store = std::make_unique<WorkStore>(task->task_db_path);
    if (!task->store->open()) {
        log_error(task->logger.get(), "failed to open task db");
        set_last_error(LastErrorCode::STORAGE, "failed to open task db");
        return false;
    }
    std::string token;
    // The version must match the pg_version set above. When the store supplies a token it becomes
    // the error text; otherwise a fixed one is used.
    if (!task->store->lock_task_pg_identity(16, origin, &token)) {
        set_last_error(LastErrorCode::TASK_VERSION_MISMATCH,
                       token.empty() ? "task_version_mismatch" : token);
        return false;
    }
    return true;
}

}  // namespace zediz::internal

#pragma once
// TaskManager: the engine's one process-wide object behind the exported interface. It holds
// the work root and the engine logger, issues task ids and folders, keeps the registry of live
// tasks, starts one worker thread per running operation, and ends tasks (cancel, release,
// finalisation by the release worker or the last operation, shutdown).
//
// Locks and their order: per task operation_mutex, then worker_mutex, then registry_mutex;
// worker_mutex is never taken under registry_mutex, and registry_mutex is never held while a
// thread is joined. release_queue_mutex and finished_workers_mutex are held only to change
// their lists. registry_mutex is held over a whole creation (reservation, logger, task.db,
// identity lock, registration), so creations are serialised; lookups hold it for the hash
// lookup only.
//
// A creating call (task, scan, pair, attach) makes its TaskState first and holds its
// worker_mutex from before the registration until the worker's handle is stored. shutdown_all
// takes that mutex before it looks at the handle, so a task it takes out of the registry
// always has its handle to join: no TaskState is ever destroyed with a joinable handle.
//
// Worker threads are never detached: a worker that finalises its own task hands its thread
// handle to `finished_workers`, which shutdown_all, each new creation and the destructor
// join. So after zediz_shutdown no thread of the library is left running.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/logger.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace zediz::internal {

class TaskManager {
  public:
    // The one manager, created on first use (which starts the release worker; a failure to
    // start it throws std::system_error and the next call tries again) and destroyed at unload.
    static TaskManager& instance();

    ~TaskManager();
    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

    // --- Work root and ids
    // Makes the root absolute and lexically normal (empty: the user's temporary folder joined
    // with "Varnholt"), creates it, rescans it for the highest task id and replaces the engine
    // logger. Throws std::filesystem::filesystem_error when the root's text is not UTF-8 or
    // the folder cannot be created or listed. Registered tasks are not touched.
    void set_work_root(const std::string& root);
    // The current work root (empty until set).
    std::string work_root_text();
    // Sets last_task_id from the folders under the root. Caller holds registry_mutex.
    void find_highest_task_id();
    // Reserves a new id and creates <root>/tasks/<id>; 0 with the last error set on failure.
    // Caller holds registry_mutex.
    std::int64_t reserve_task_directory(std::string& task_dir);
    // Fills the new `task` (kind, slot CREATE) with a freshly reserved folder, its logger and
    // its open task.db locked to PostgreSQL 16 with `origin`; false with the last error set on
    // failure. Caller holds registry_mutex (and the task's worker_mutex) and registers the
    // task itself.
    bool open_task_in_new_directory(TaskState& task, std::int32_t kind, const char* origin);

    // --- Registry
    std::shared_ptr<TaskState> find_task(std::int64_t id);
    // 0 when registered (the cancel flag is now set), 1 when not.
    std::int32_t cancel_task(std::int64_t id);
    void release_task(std::int64_t id);
    void enqueue_release(const std::shared_ptr<TaskState>& task);
    void run_release_worker();
    // Ends a released task when no operation runs; never throws.
    void finalize_task(const std::shared_ptr<TaskState>& task) noexcept;
    // Depth 0: cancels every task, empties the registry and waits for every worker. Inside a
    // task operation (depth 1 or more): only asks for every task's release.
    void shutdown_all();

    // Starts `body` on a new worker thread of a just registered task and stores the handle;
    // `worker_lock` holds the task's worker_mutex (taken before the registration) and is
    // released once the handle is stored. When the thread cannot be started, the task is
    // taken out of the registry again (its folder stays) and the std::system_error goes on.
    void start_worker(const std::shared_ptr<TaskState>& task,
                      std::unique_lock<std::mutex>& worker_lock, std::function<void()> body);
    // Called by a worker finalising its own task: keeps the handle until someone joins it.
    void keep_finished_worker(std::thread&& handle);
    // Joins every kept handle except the calling thread's.
    void reap_finished_workers();

    // --- Status and progress
    std::int32_t get_status(std::int64_t id);
    std::int32_t get_progress(std::int64_t id, TaskProgress* out);
    // Stores the progress; true when the task's callback may still be called.
    bool store_progress(std::int64_t id, std::int32_t stage, double percent, const char* message);

    // --- Recovery task
    std::int64_t create_task(const TaskParams* params);

    // --- Attach of a stored task (attach_task.cc): the task id, or 0 with the last error set.
    std::int64_t attach_task(const char* task_dir, std::int32_t pg_version);

    // --- Tables document (tables_document.cc)
    // The task's tables document; empty with last error 1 "task not found" or 10 "task not
    // ready" (any state but AWAITING_SELECTION, FINISHED and SCAN_READY). The last error is
    // not touched on success.
    std::string get_tables_json(std::int64_t id);

    // --- Other operations (scan, pair, selection, preview, exports, reports).
    std::int64_t create_scan_task_v2(const ScanParamsV2* params);
    std::int64_t create_pair_task(const PairParams* params);
    std::int32_t select_tables(std::int64_t id, const TableSelection* items, std::uint32_t count,
                               ::ProgressCallback callback, void* user_data);
    std::string preview_page_json(std::int64_t id, const char* table_id, std::uint32_t offset,
                                  std::uint32_t limit);
    std::string preview_query_json(std::int64_t id, const char* table_id, const char* sql);
    std::int32_t export_selected_tables(std::int64_t id, const char* output_dir,
                                        ::ProgressCallback callback, void* user_data);
    std::int32_t export_table(std::int64_t id, const char* table_id, const char* output_dir,
                              ::ProgressCallback callback, void* user_data);
    std::int32_t export_tables_v2(std::int64_t id, const char* const* table_ids,
                                  std::uint32_t count, const char* output_dir,
                                  ::ProgressCallback callback, void* user_data);
    // A new string holding the version-3 result document (caller frees with delete[]).
    char* export_v3(const ExportRequestV3* request);
    std::int32_t get_last_export_result_json(std::int64_t id, char* buffer,
                                             std::uint32_t buffer_len, std::uint32_t* out_len);
    std::string get_scan_report_json(std::int64_t id);
    std::string get_pair_report_json(std::int64_t id);

    // Members (guards as noted).
    std::mutex registry_mutex;  // registry, work_root, last_task_id, engine_logger
    std::atomic<std::uint64_t> task_id_sequence{0};
    std::atomic<std::uint64_t> export_operation_sequence{0};
    std::int64_t last_task_id = 0;
    std::string work_root;
    LoggerOwner engine_logger;
    std::unordered_map<std::int64_t, std::shared_ptr<TaskState>> registry;
    // Ids whose attach is between its registry check and its registration (under
    // registry_mutex). A second attach of one of them waits on attach_signal until the first
    // has registered the id (it then answers it) or given up (it then admits it itself), so
    // concurrent attaches of one folder open one store and no caller answers an id that is
    // not registered.
    std::set<std::int64_t> attaching_ids;
    std::condition_variable attach_signal;
    std::mutex release_queue_mutex;  // release_queue, stop
    std::condition_variable release_signal;
    std::deque<std::shared_ptr<TaskState>> release_queue;
    bool stop = false;
    std::mutex finished_workers_mutex;  // finished_workers
    std::vector<std::thread> finished_workers;
    // Starts a worker thread; empty means std::thread itself. Tests put a starter here that
    // fails the way the platform does (std::system_error) to check what a creation leaves.
    std::function<std::thread(std::function<void()>)> start_thread;
    std::thread release_worker;

  private:
    TaskManager();
    // Erases the registry entry when it still maps the id to this state.
    void unregister_task(const std::shared_ptr<TaskState>& task);
};

}  // namespace zediz::internal

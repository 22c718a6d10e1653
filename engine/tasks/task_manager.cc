/*
 * Carries tasks from registration to their end: the registry maps ids to shared states, and a
 * state leaves it through release, shutdown or a failed thread start. release_task sets flags and
 * queues the task; the release worker pops it and calls finalize_task, which joins the task's
 * thread, closes its logger and unregisters it. If an operation is still running, finalize_task
 * returns and the call made at that operation's end finishes the job. shutdown_all instead empties
 * the registry in one step and waits for each operation and worker itself.
 */
#include "tasks/task_manager.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "export/export_reverification.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "tasks/last_error.h"
#include "tasks/task_operation.h"

namespace zediz::internal {

namespace fs = std::filesystem;

TaskManager& TaskManager::instance() {
    // The last-error store is made first so that it is destroyed after the manager, whose
    // destructor still waits for workers that write it.
    last_error_store();
    static TaskManager manager;
    return manager;
}

TaskManager::TaskManager() {
    // Every store the tasks open settles its unfinished export generations through the export
    // layer's examiner, which must be in place before the first open.
    install_export_reverification();
    release_worker = std::thread([this] { run_release_worker(); });
}

TaskManager::~TaskManager() {
    try {
        shutdown_all();
    } catch (...) {
        // Unload goes on; what could not be joined here is joined below.
    }
    {
        std::lock_guard<std::mutex> lock(release_queue_mutex);
        stop = true;
    }
    release_signal.notify_all();
    if (release_worker.joinable()) release_worker.join();
    // No joinable std::thread may be destroyed (that ends the process).
    for (;;) {
        std::vector<std::thread> handles;
        {
            std::lock_guard<std::mutex> lock(finished_workers_mutex);
            handles.swap(finished_workers);
        }
        if (handles.empty()) break;
        for (std::thread& handle : handles) {
            if (handle.get_id() == std::this_thread::get_id()) {
                handle.detach();  // only reachable when a worker itself unloads the library
            } else {
                handle.join();
            }
        }
    }
}

void TaskManager::set_work_root(const std::string& root) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    NativePath path = root.empty() ? platform::temp_directory() / "Varnholt" : utf8_to_path(root);
    path = to_extended_path(path);
    // "/a/b/" and "/a/b" are one root; keep the form without the trailing separator.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    std::string text = path_to_utf8(path);
    if (text.empty()) {
        // Bytes that are not UTF-8 can never be handed back through the interface; an empty
        // text here must not turn into the default root either.
        throw fs::filesystem_error("work root is not UTF-8",
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    }
    if (!path.is_absolute()) {
        throw fs::filesystem_error("absolute",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    int error = 0;
    if (!platform::make_directories(path, &error)) {
        throw fs::filesystem_error("create_directories", path,
                                   std::error_code(error, std::generic_category()));
    }
    // Each check above throws before this point, so a rejected root leaves the previous root, id
    // counter and logger in place.
    work_root = std::move(text);
    find_highest_task_id();
    engine_logger = create_backend_logger(work_root);
    log_info(engine_logger.get(), "work_root set: " + work_root);
}

std::string TaskManager::work_root_text() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    return work_root;
}

std::shared_ptr<TaskState> TaskManager::find_task(std::int64_t id) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    const auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
}

void TaskManager::unregister_task(const std::shared_ptr<TaskState>& task) {
    // Declared outside the locked block, so this reference is given up only after registry_mutex
    // is free and a TaskState is not destroyed under it.
    std::shared_ptr<TaskState> dropped;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        const auto it = registry.find(task->id);
        // The id alone is not enough: if it has since been registered with another state, erasing
        // by id would drop that newer task.
        if (it != registry.end() && it->second == task) {
            dropped = std::move(it->second);
            registry.erase(it);
        }
    }
}

std::int32_t TaskManager::cancel_task(std::int64_t id) {
    const std::shared_ptr<TaskState> task = find_task(id);
    if (!task) return 1;
    log_info(task->logger.get(), "cancel_task requested");
    task->cancel_requested.exchange(true);
    return 0;
}

void TaskManager::release_task(std::int64_t id) {
    const std::shared_ptr<TaskState> task = find_task(id);
    if (!task) return;
    task->cancel_requested.store(true);
    {
        std::lock_guard<std::mutex> lock(task->release_mutex);
        // Stored under release_mutex, which store_progress takes to read it: a progress report
        // that reads the flag after this block no longer calls the callback.
        task->release_requested.store(true);
        task->finalize_retry.store(0);
    }
    enqueue_release(task);
}

void TaskManager::enqueue_release(const std::shared_ptr<TaskState>& task) {
    // The exchange allows one queue entry per task: two releases before the worker pops the first
    // push once, because the second sees true.
    if (!task || task->release_queued.exchange(true)) return;
    try {
        std::lock_guard<std::mutex> lock(release_queue_mutex);
        release_queue.push_back(task);
    } catch (...) {
        // Without this reset, a failed push would make later releases believe the task is queued
        // and skip it.
        task->release_queued.store(false);
        throw;
    }
    release_signal.notify_one();
}

void TaskManager::run_release_worker() {
    for (;;) {
        std::shared_ptr<TaskState> task;
        {
            std::unique_lock<std::mutex> lock(release_queue_mutex);
            while (release_queue.empty()) {
                // Tested only when the queue is empty, so releases already queued are still
                // handled after stop is set.
                if (stop) return;
                release_signal.wait(lock);
            }
            task = std::move(release_queue.front());
            release_queue.pop_front();
        }
        // Cleared before finalize_task, so a retry from there or a new release can queue the task
        // again.
        task->release_queued.store(false);
        try {
            log_info(task->logger.get(), "release_task requested");
        } catch (...) {
        }
        finalize_task(task);
    }
}

void TaskManager::finalize_task(const std::shared_ptr<TaskState>& task) noexcept {
    if (!task) return;
    try {
        if (!task->release_requested.load() || task->operation.load() != TaskOperation::NONE) {
            return;
        }
        // Must not block: shutdown_all holds operation_mutex while it joins the worker, and that
        // worker may be the thread calling here.
        std::unique_lock<std::mutex> operation(task->operation_mutex, std::try_to_lock);
        if (!operation.owns_lock()) return;
        // An operation may have started between the first test and the lock, so the slot is read
        // again.
        if (task->operation.load() != TaskOperation::NONE) return;
        {
            std::lock_guard<std::mutex> lock(task->worker_mutex);
            if (task->worker.joinable()) {
                // A thread cannot join itself, so a worker ending its own task passes its handle
                // on for another thread to join.
                if (task->worker.get_id() == std::this_thread::get_id()) {
                    keep_finished_worker(std::move(task->worker));
                } else {
                    task->worker.join();
                }
            }
        }
        if (task->logger) task->logger->close();
        unregister_task(task);
        task->finalize_retry.store(0);
    } catch (...) {
        try {
            // The first failure gets 0 from fetch_add and queues one more attempt; a second gets 1
            // and stops, until release_task sets the counter to 0 again.
            if (task->release_requested.load() && task->finalize_retry.fetch_add(1) == 0) {
                enqueue_release(task);
            }
        } catch (...) {
        }
    }
}

void TaskManager::shutdown_all() {
    if (operation_depth() >= 1) {
        // Inside a task operation (a progress callback, an export): joining here could wait
        // for this very thread or its own operation mutex. Only ask for the releases.
        std::vector<std::int64_t> ids;
        {
            // Ids are copied because release_task locks registry_mutex itself through find_task,
            // and the mutex is not recursive.
            std::lock_guard<std::mutex> lock(registry_mutex);
            ids.reserve(registry.size());
            for (const auto& entry : registry) ids.push_back(entry.first);
        }
        for (const std::int64_t id : ids) release_task(id);
        return;
    }
    std::unordered_map<std::int64_t, std::shared_ptr<TaskState>> taken;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        log_info(engine_logger.get(), "shutdown_all tasks=" + std::to_string(registry.size()));
        for (const auto& entry : registry) {
            // Flags are set for the whole registry before the first join, so the workers can wind
            // down side by side.
            entry.second->cancel_requested.store(true);
            log_info(entry.second->logger.get(), "shutdown cancel task");
        }
        // Joining must happen outside registry_mutex, since a worker takes it in find_task
        // whenever it reports progress.
        taken.swap(registry);
    }
    for (const auto& entry : taken) {
        TaskState& task = *entry.second;
        // Waits, unlike finalize_task, until the holder of operation_mutex is done; worker_mutex
        // then waits for a start_worker still storing its handle.
        std::lock_guard<std::mutex> operation(task.operation_mutex);
        std::lock_guard<std::mutex> lock(task.worker_mutex);
        if (task.worker.joinable()) {
            if (task.worker.get_id() == std::this_thread::get_id()) {
                keep_finished_worker(std::move(task.worker));
            } else {
                task.worker.join();
            }
        }
        if (task.logger) task.logger->close();
    }
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        log_info(engine_logger.get(), "shutdown_all complete");
        if (engine_logger) engine_logger->close();
        engine_logger.reset();
    }
    taken.clear();
    reap_finished_workers();
}

void TaskManager::start_worker(const std::shared_ptr<TaskState>& task,
                               std::unique_lock<std::mutex>& worker_lock,
                               std::function<void()> body) {
    std::exception_ptr failure;
    try {
        task->worker = start_thread ? start_thread(std::move(body)) : std::thread(std::move(body));
    } catch (...) {
        // Held back so that worker_lock is released on both paths before the task is unregistered
        // or the error goes on.
        failure = std::current_exception();
    }
    worker_lock.unlock();
    if (failure) {
        // Nothing will ever end this task's operation: take it out again (its folder stays).
        unregister_task(task);
        std::rethrow_exception(failure);
    }
}

void TaskManager::keep_finished_worker(std::thread&& handle) {
    std::lock_guard<std::mutex> lock(finished_workers_mutex);
    finished_workers.push_back(std::move(handle));
}

void TaskManager::reap_finished_workers() {
    std::vector<std::thread> handles;
    {
        std::lock_guard<std::mutex> lock(finished_workers_mutex);
        handles.swap(finished_workers);
    }
    std::vector<std::thread> own;
    for (std::thread& handle : handles) {
        if (handle.get_id() == std::this_thread::get_id()) {
            // The caller's own handle goes back to the list, to be joined later by another thread
            // or handled by the destructor.
            own.push_back(std::move(handle));
        } else {
            handle.join();
        }
    }
    if (!own.empty()) {
        std::lock_guard<std::mutex> lock(finished_workers_mutex);
        for (std::thread& handle : own) finished_workers.push_back(std::move(handle));
    }
}

}  // namespace zediz::internal

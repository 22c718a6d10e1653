// Exports of the set-up and error family: init, shutdown, version, the last error, string
// release and the disk list.

#include <mutex>
#include <string>

#include "tasks/capi_frame.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "varnholt_core.h"

namespace {

// The root as zediz_init last received it; nothing reads it (the manager keeps its own).
std::mutex stored_work_root_mutex;
std::string stored_work_root;

}  // namespace

using namespace zediz::internal;

extern "C" {

int32_t zediz_init(const char* work_root) {
    return run_in_frame<std::int32_t>(99, [&] {
        clear_last_error();
        std::string root = work_root == nullptr ? std::string() : std::string(work_root);
        {
            std::lock_guard<std::mutex> lock(stored_work_root_mutex);
            stored_work_root = root;
        }
        TaskManager::instance().set_work_root(root);
        return 0;
    });
}

void zediz_shutdown(void) {
    run_in_frame_void([] {
        TaskManager::instance().shutdown_all();
        std::lock_guard<std::mutex> lock(stored_work_root_mutex);
        stored_work_root.clear();
    });
}

const char* zediz_version(void) { return "1.7.5"; }

int32_t zediz_last_error_code(void) {
    try {
        return read_last_error_code();
    } catch (...) {
        return 99;
    }
}

const char* zediz_last_error_message(void) {
    try {
        return snapshot_last_error_message();
    } catch (...) {
        return "C ABI error snapshot unavailable";
    }
}

void zediz_free_string(char* text) { delete[] text; }

char* zediz_list_disks_json(void) {
    return run_in_frame<char*>(nullptr, [] { return new_c_string("[]"); });
}

}  // extern "C"

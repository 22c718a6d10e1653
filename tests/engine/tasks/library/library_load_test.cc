// The shared library as its users load it: opened by file name, every export bound by name
// (dlsym), driven only through the public header's types. Also the unload loop: loading,
// using and unloading the library many times leaves no thread of it running.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "varnholt_core.h"

namespace {

namespace fs = std::filesystem;

// Every export, bound by name.
struct Core {
    // Null until open() succeeds and again after close(). The function pointers below keep their
    // old values after close(), so none may be called once the library is unloaded.
    void* handle = nullptr;
    // decltype only reads the type from the header, so these fields need no link to the library
    // and follow a changed signature on the next build.
    decltype(&zediz_init) init = nullptr;
    decltype(&zediz_shutdown) shutdown = nullptr;
    decltype(&zediz_version) version = nullptr;
    decltype(&zediz_last_error_code) last_error_code = nullptr;
    decltype(&zediz_last_error_message) last_error_message = nullptr;
    decltype(&zediz_free_string) free_string = nullptr;
    decltype(&zediz_list_disks_json) list_disks_json = nullptr;
    decltype(&zediz_task_create) task_create = nullptr;
    decltype(&zediz_scan_task_create_v2) scan_task_create_v2 = nullptr;
    decltype(&zediz_pair_task_create) pair_task_create = nullptr;
    decltype(&zediz_task_attach) task_attach = nullptr;
    decltype(&zediz_task_get_status) task_get_status = nullptr;
    decltype(&zediz_task_get_progress) task_get_progress = nullptr;
    decltype(&zediz_task_cancel) task_cancel = nullptr;
    decltype(&zediz_task_release) task_release = nullptr;
    decltype(&zediz_task_get_tables_json) task_get_tables_json = nullptr;
    decltype(&zediz_task_select_tables) task_select_tables = nullptr;
    decltype(&zediz_preview_get_page_json) preview_get_page_json = nullptr;
    decltype(&zediz_preview_query_json) preview_query_json = nullptr;
    decltype(&zediz_task_export_all) task_export_all = nullptr;
    decltype(&zediz_task_export_table) task_export_table = nullptr;
    decltype(&zediz_task_export_tables_v2) task_export_tables_v2 = nullptr;
    decltype(&zediz_task_export_v3) task_export_v3 = nullptr;
    decltype(&zediz_task_get_last_export_result_json_v2) task_get_last_export_result_json_v2 =
        nullptr;
    decltype(&zediz_scan_task_get_report_json) scan_task_get_report_json = nullptr;
    decltype(&zediz_pair_task_get_report_json) pair_task_get_report_json = nullptr;
    // Names resolved so far, never reset: a second open() on the same object would reach 52 and
    // return false.
    int bound = 0;

    // F is deduced from the slot, which gives the void* from dlsym the header's type. A missing
    // name is a non-fatal failure, so the remaining names are still tried and one run lists each
    // absent one.
    template <typename F>
    void bind(F& slot, const char* name) {
        slot = reinterpret_cast<F>(dlsym(handle, name));
        EXPECT_NE(slot, nullptr) << name;
        if (slot != nullptr) ++bound;
    }

    bool open() {
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the
        // open and not some later call. RTLD_LOCAL keeps its symbols out of the global scope.
        handle = dlopen(VARNHOLT_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return false;
        }
        bind(init, "zediz_init");
        bind(shutdown, "zediz_shutdown");
        bind(version, "zediz_version");
        bind(last_error_code, "zediz_last_error_code");
        bind(last_error_message, "zediz_last_error_message");
        bind(free_string, "zediz_free_string");
        bind(list_disks_json, "zediz_list_disks_json");
        bind(task_create, "zediz_task_create");
        bind(scan_task_create_v2, "zediz_scan_task_create_v2");
        bind(pair_task_create, "zediz_pair_task_create");
        bind(task_attach, "zediz_task_attach");
        bind(task_get_status, "zediz_task_get_status");
        bind(task_get_progress, "zediz_task_get_progress");
        bind(task_cancel, "zediz_task_cancel");
        bind(task_release, "zediz_task_release");
        bind(task_get_tables_json, "zediz_task_get_tables_json");
        bind(task_select_tables, "zediz_task_select_tables");
        bind(preview_get_page_json, "zediz_preview_get_page_json");
        bind(preview_query_json, "zediz_preview_query_json");
        bind(task_export_all, "zediz_task_export_all");
        bind(task_export_table, "zediz_task_export_table");
        bind(task_export_tables_v2, "zediz_task_export_tables_v2");
        bind(task_export_v3, "zediz_task_export_v3");
        bind(task_get_last_export_result_json_v2, "zediz_task_get_last_export_result_json_v2");
        bind(scan_task_get_report_json, "zediz_scan_task_get_report_json");
        bind(pair_task_get_report_json, "zediz_pair_task_get_report_json");
        // Must equal the number of bind() calls above: a new export needs a field, a bind() line
        // and one more here.
        return bound == 26;
    }

    void close() {
        if (handle != nullptr) {
            EXPECT_EQ(dlclose(handle), 0) << dlerror();
        }
        handle = nullptr;
    }

    // The paths array lives only for this call. The result is passed on unchanged, and the tests
    // take a value above 0 as a task id.
    std::int64_t create(const std::string& path) const {
        const char* paths[] = {path.c_str()};
        TaskParams params{};
        params.paths = paths;
        params.path_count = 1;
        params.pg_version = 16;
        params.kind = 1;
        return task_create(&params);
    }

    // Polls while the state is 0 or 1 and returns the first other value. After 60 seconds it
    // returns the last state read, so a stuck task fails the caller's comparison instead of
    // hanging the run.
    std::int32_t wait_terminal(std::int64_t id) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::int32_t state = task_get_status(id);
        while ((state == 0 || state == 1) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state = task_get_status(id);
        }
        return state;
    }
};

class Scratch {
  public:
    Scratch() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/varnholt_library_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~Scratch() {
        // With an error_code, remove_all does not throw a file system error out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Linux keeps one entry here per thread of the process, the calling thread included, so a
// single-threaded run counts 1.
int thread_count() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
    return count;
}

TEST(LibraryLoad, EveryExportResolvesByNameAndDrivesATask) {
    Scratch scratch;
    fs::create_directories(scratch.path() / "tmp");
    fs::create_directories(scratch.path() / "input");
    // The first creation without zediz_init puts its task under the default root.
    ASSERT_EQ(setenv("TMPDIR", (scratch.path() / "tmp").c_str(), 1), 0);

    Core core;
    ASSERT_TRUE(core.open());
    EXPECT_STREQ(core.version(), "1.7.5");
    const std::int64_t first = core.create((scratch.path() / "input").string());
    ASSERT_GT(first, 0);
    EXPECT_TRUE(
        fs::is_directory(scratch.path() / "tmp" / "Varnholt" / "tasks" / std::to_string(first)));
    // The input folder is empty, and the task is expected to end in state 6.
    EXPECT_EQ(core.wait_terminal(first), 6);

    const fs::path root = scratch.path() / "root";
    ASSERT_EQ(core.init(root.c_str()), 0);
    const std::int64_t id = core.create((scratch.path() / "input").string());
    // Ids go on rising when init() moves the root, so the two tasks stay distinct within one load
    // of the library.
    ASSERT_GT(id, first);
    EXPECT_TRUE(fs::is_directory(root / "tasks" / std::to_string(id)));
    EXPECT_EQ(core.wait_terminal(id), 6);
    EXPECT_EQ(core.last_error_code(), 4);
    TaskProgress progress{};
    EXPECT_EQ(core.task_get_progress(id, &progress), 0);
    EXPECT_EQ(progress.valid, 1);
    core.task_release(id);
    core.shutdown();
    // Both states must still be readable after shutdown(), for the released task and for the one
    // that was never released. close() comes last because these calls run code inside the library.
    EXPECT_EQ(core.task_get_status(id), 6);
    EXPECT_EQ(core.task_get_status(first), 6);
    core.close();
}

TEST(LibraryLoad, UnloadLoopLeavesNoThreadRunning) {
    Scratch scratch;
    fs::create_directories(scratch.path() / "input");
    // Taken before the first load, so a thread left over from any round shows as a difference.
    const int threads_at_start = thread_count();
    for (int round = 0; round < 50; ++round) {
        Core core;
        ASSERT_TRUE(core.open());
        ASSERT_EQ(core.init((scratch.path() / "root").c_str()), 0);
        const std::int64_t id = core.create((scratch.path() / "input").string());
        ASSERT_GT(id, 0) << core.last_error_code();
        // Nothing waits for the task to end, so release and shutdown may meet a worker that is
        // still running.
        core.task_release(id);
        // Has to come before close(): a thread still running library code when that code is
        // unmapped would crash.
        core.shutdown();
        core.close();
        ASSERT_EQ(thread_count(), threads_at_start) << "round " << round;
    }
}

}  // namespace

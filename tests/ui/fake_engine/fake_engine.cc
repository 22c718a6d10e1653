// A stand-in for the engine library with the real header's exports and no task logic: it
// answers what the test scripted in its control block (fake_engine_control.h). Built twice:
// whole in <tree>/bin-fake/, and without zediz_task_get_tables_json and zediz_shutdown (macro
// VARNHOLT_FAKE_PARTIAL) in <tree>/bin-fake-partial/, so that a missing export can be tested.
//
// zediz_free_string aborts the process for a pointer the fake never handed out or already
// took back: a bridge that frees foreign or twice must not pass any test.
#include "fake_engine_control.h"

#include "varnholt_core.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using varnholt::fake::FakeEngineControl;
using varnholt::fake::FakeProgress;
using varnholt::fake::FakeState;
using varnholt::fake::FakeTask;

namespace {

// The block is built on first use and lives until the process ends. Each export and the test's
// fake_engine_control() reach this same object, so what a test scripts is what the next export
// answers.
FakeEngineControl& control() {
    static FakeEngineControl block;
    return block;
}

// Not covered by the control block's mutex, so starting and joining belong on one thread. A thread
// still joinable when this vector is destroyed terminates the process: join before exit.
std::vector<std::thread>& logWriters() {
    static std::vector<std::thread> writers;
    return writers;
}

// Counts the call and gives the state, locked for the caller's scope.
struct Call {
    // Declared before state, so it is taken first and the bookkeeping below already runs locked.
    // The mutex is recursive: a thread that already holds it can still call an export.
    std::lock_guard<std::recursive_mutex> lock;
    FakeState& state;
    explicit Call(const char* name) : lock(control().mutex), state(control().state) {
        ++state.calls[name];
        state.sequence.emplace_back(name);
    }
};

// Plays a scripted list and then stays on its last entry: {1, 2, 3} gives 1, 2, 3, 3 and so on.
// The list must hold at least one entry, since front() of an empty deque is undefined.
template <typename T>
T next(std::deque<T>& sequence) {
    T value = sequence.front();
    if (sequence.size() > 1) sequence.pop_front();
    return value;
}

// Hands out a malloc'd copy and notes its address in liveStrings, which zediz_free_string checks.
// No value gives null, while an empty string gives a real one-byte allocation that must be freed.
// Call with the lock held.
[[maybe_unused]] char* ownedCopy(FakeState& state, const std::optional<std::string>& bytes) {
    if (!bytes) return nullptr;
    char* text = static_cast<char*>(std::malloc(bytes->size() + 1));
    if (!text) std::abort();
    std::memcpy(text, bytes->data(), bytes->size());
    text[bytes->size()] = '\0';
    state.liveStrings.insert(text);
    return text;
}

// Null for an unknown id, which each caller turns into its own failure answer. The pointer leads
// into the shared state, so use it only while the Call is alive.
FakeTask* task(FakeState& state, int64_t id) {
    auto found = state.tasks.find(id);
    return found == state.tasks.end() ? nullptr : &found->second;
}

}  // namespace

extern "C" {

FakeEngineControl* fake_engine_control() { return &control(); }

// Returns while the threads may still be writing; the file is complete only after
// fake_engine_join_log_writers(). line_bytes includes the newline and must be at least 1.
void fake_engine_start_log_writers(const char* path, int threads, int lines, int line_bytes) {
    const std::string file(path);
    for (int t = 0; t < threads; ++t) {
        // The path is captured as a std::string copy, since the caller's buffer may be gone before
        // the thread runs.
        logWriters().emplace_back([file, t, lines, line_bytes] {
            // Every thread opens its own descriptor. O_APPEND places each write at the current end
            // of the file, so the writers add to it instead of overwriting each other.
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) return;
            for (int i = 0; i < lines; ++i) {
                std::string line =
                    " [backend] thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
                // Pads or cuts to the exact length. With line_bytes 40, thread 0's first line has
                // 27 characters of text, gets 12 times 'a' and then the newline. Thread 27 pads
                // with 'b'.
                line.resize(size_t(line_bytes) - 1, char('a' + t % 26));
                line += '\n';
                // One write per whole line keeps its bytes together; an error or a short write
                // ends this writer quietly.
                if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) break;
            }
            ::close(fd);
        });
    }
}

void fake_engine_join_log_writers() {
    for (std::thread& writer : logWriters()) writer.join();
    // Joined threads cannot be joined again, so the list is emptied; a second call then does
    // nothing.
    logWriters().clear();
}

int32_t zediz_init(const char* work_root) {
    Call call("zediz_init");
    // A std::string must not be built from null, so null is recorded as a visible marker, distinct
    // from an empty string. The other exports do the same.
    call.state.initRoots.emplace_back(work_root ? work_root : "<null>");
    return call.state.initAnswer;
}

#ifndef VARNHOLT_FAKE_PARTIAL
void zediz_shutdown(void) { Call call("zediz_shutdown"); }
#endif

const char* zediz_version(void) {
    Call call("zediz_version");
    // Borrowed from the state, not an ownedCopy: the caller must not free it, and it holds only
    // until the test changes version.
    return call.state.version ? call.state.version->c_str() : nullptr;
}

int32_t zediz_last_error_code(void) {
    Call call("zediz_last_error_code");
    // Purely scripted: an export that answers with a failure does not set it.
    return call.state.lastErrorCode;
}

const char* zediz_last_error_message(void) {
    Call call("zediz_last_error_message");
    return call.state.lastErrorMessage ? call.state.lastErrorMessage->c_str() : nullptr;
}

void zediz_free_string(char* text) {
    Call call("zediz_free_string");
    // ownedCopy never registers null, so freeing null aborts as well.
    if (call.state.liveStrings.erase(text) != 1) {
        std::fprintf(stderr, "fake engine: zediz_free_string of a foreign or freed pointer %p\n",
                     static_cast<void*>(text));
        std::abort();
    }
    ++call.state.freedStrings;
    std::free(text);
}

int64_t zediz_task_create(const TaskParams* params) {
    Call call("zediz_task_create");
    std::vector<std::string> paths;
    if (params && params->paths) {
        for (uint32_t i = 0; i < params->path_count; ++i) {
            paths.emplace_back(params->paths[i] ? params->paths[i] : "<null>");
        }
    }
    // Recorded even for null params, while createParams is not, so the two lists can differ in
    // length.
    call.state.createPaths.push_back(paths);
    if (params) {
        call.state.createParams.push_back({params->path_count, params->pg_version, params->kind,
                                           params->callback == nullptr,
                                           params->user_data == nullptr});
    }
    // Shared by the three create exports. No entry is added to tasks; the test must put one there
    // under the same id if later calls are to find it.
    return call.state.createAnswer;
}

int64_t zediz_scan_task_create_v2(const ScanParamsV2* params) {
    Call call("zediz_scan_task_create_v2");
    if (params) {
        varnholt::fake::FakeScanParams copy{params->abi_version,
                                            params->struct_size,
                                            params->pg_major,
                                            params->callback == nullptr,
                                            {}};
        for (uint32_t i = 0; params->sources && i < params->source_count; ++i) {
            const ScanSourceV2& source = params->sources[i];
            copy.sources.push_back({source.kind, source.path ? source.path : "<null>",
                                    source.start_sector, source.sector_count});
        }
        call.state.scanParams.push_back(copy);
    }
    return call.state.createAnswer;
}

int64_t zediz_pair_task_create(const PairParams* params) {
    Call call("zediz_pair_task_create");
    if (params) {
        auto text = [](const char* value) { return std::string(value ? value : "<null>"); };
        call.state.pairParams.push_back({text(params->ddl_path), text(params->heap_path),
                                         text(params->source_encoding), params->pg_major,
                                         params->callback == nullptr});
    }
    return call.state.createAnswer;
}

int64_t zediz_task_attach(const char* task_dir, int32_t pg_version) {
    Call call("zediz_task_attach");
    const std::string folder = task_dir ? task_dir : "<null>";
    call.state.attachFolders.push_back(folder);
    call.state.attachMajors.push_back(pg_version);
    auto found = call.state.attachAnswers.find(folder);
    return found == call.state.attachAnswers.end() ? 0 : found->second;
}

int32_t zediz_task_get_status(int64_t task_id) {
    Call call("zediz_task_get_status");
    call.state.statusIds.push_back(task_id);
    FakeTask* held = task(call.state, task_id);
    // Each poll uses up one scripted status, so the number of polls decides how far the task has
    // got.
    return held ? next(held->statuses) : 6;
}

int32_t zediz_task_get_progress(int64_t task_id, TaskProgress* out) {
    Call call("zediz_task_get_progress");
    call.state.progressIds.push_back(task_id);
    FakeTask* held = task(call.state, task_id);
    // Checked before next(), so a call with a null out uses up no scripted progress.
    if (!held || !out) return 1;
    const FakeProgress progress = next(held->progress);
    // A scripted failure does use up its entry, but leaves out untouched.
    if (progress.answer != 0) return progress.answer;
    out->stage = progress.stage;
    out->percent = progress.percent;
    std::snprintf(out->message, sizeof out->message, "fake stage %d", progress.stage);
    out->valid = progress.valid;
    return 0;
}

int32_t zediz_task_cancel(int64_t task_id) {
    Call call("zediz_task_cancel");
    call.state.cancelIds.push_back(task_id);
    FakeTask* held = task(call.state, task_id);
    // Statuses do not change by themselves after a cancel; the test scripts what follows.
    return held ? held->cancelAnswer : 1;
}

void zediz_task_release(int64_t task_id) {
    Call call("zediz_task_release");
    // Only recorded: the task stays in the map and later calls with its id still get answers.
    call.state.releaseIds.push_back(task_id);
}

#ifndef VARNHOLT_FAKE_PARTIAL
char* zediz_task_get_tables_json(int64_t task_id) {
    Call call("zediz_task_get_tables_json");
    call.state.tablesIds.push_back(task_id);
    FakeTask* held = task(call.state, task_id);
    return held ? ownedCopy(call.state, held->tablesJson) : nullptr;
}
#endif

int32_t zediz_task_select_tables(int64_t task_id, const TableSelection* items, uint32_t count,
                                 ProgressCallback, void*) {
    Call call("zediz_task_select_tables");
    call.state.selectIds.push_back(task_id);
    varnholt::fake::FakeSelection selection;
    for (uint32_t i = 0; items && i < count; ++i) {
        selection.emplace_back(
            items[i].table_id ? items[i].table_id : "<null>",
            items[i].ddl_path ? std::optional<std::string>(items[i].ddl_path) : std::nullopt);
    }
    call.state.selections.push_back(selection);
    return call.state.selectAnswer;
}

char* zediz_pair_task_get_report_json(int64_t) {
    Call call("zediz_pair_task_get_report_json");
    return ownedCopy(call.state, call.state.pairReport);
}

char* zediz_preview_get_page_json(int64_t task_id, const char* table_id, uint32_t offset,
                                  uint32_t limit) {
    Call call("zediz_preview_get_page_json");
    call.state.previewCalls.push_back({task_id, table_id ? table_id : "<null>", offset, limit});
    // The same page comes back whatever task, table, offset or limit is asked for; the arguments
    // are only recorded.
    return ownedCopy(call.state, call.state.previewPage);
}

int32_t zediz_task_export_tables_v2(int64_t task_id, const char* const* table_ids, uint32_t count,
                                    const char* output_dir, ProgressCallback, void*) {
    std::function<void(const std::string&)> hook;
    const std::string folder = output_dir ? output_dir : "<null>";
    {
        Call call("zediz_task_export_tables_v2");
        std::vector<std::string> ids;
        for (uint32_t i = 0; table_ids && i < count; ++i) {
            ids.emplace_back(table_ids[i] ? table_ids[i] : "<null>");
        }
        call.state.exportIds.push_back(ids);
        call.state.exportFolders.push_back(folder);
        call.state.exportTasks.push_back(task_id);
        // Copied under the lock, so the call below does not depend on onExport staying unchanged.
        hook = call.state.onExport;
    }
    if (hook) hook(folder);  // unlocked: the UI thread polls meanwhile
    // A plain lock rather than a second Call, which would count the export twice. The answer is
    // read after the hook, so the hook can still set it.
    std::lock_guard<std::recursive_mutex> lock(control().mutex);
    return control().state.exportAnswer;
}

// Meant for two calls: a null buffer asks for the size, then a real one receives the text. For the
// result "{}" the size is 3, counting the terminator; a 2-byte buffer gets 11 and nothing is
// written.
int32_t zediz_task_get_last_export_result_json_v2(int64_t, char* buffer, uint32_t buffer_size,
                                                  uint32_t* needed) {
    Call call("zediz_task_get_last_export_result_json_v2");
    FakeState& state = call.state;
    state.resultBufferSizes.push_back(buffer ? buffer_size : 0);
    const uint32_t size = uint32_t(state.exportResult.size() + 1);
    if (!buffer) {
        // sizeNeeded lets a test announce a size other than the real one; sizeAnswer is returned
        // either way.
        if (needed) *needed = state.sizeNeeded.value_or(size);
        return state.sizeAnswer;
    }
    if (state.readAnswer != 0) return state.readAnswer;
    if (buffer_size < size) return 11;
    std::memcpy(buffer, state.exportResult.c_str(), size);
    if (needed) *needed = size;
    return 0;
}

}  // extern "C"

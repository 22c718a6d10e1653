// The control block of the fake engine library (libvarnholt_core.so in <tree>/bin-fake/ and
// <tree>/bin-fake-partial/). The fake has no task logic: every answer is what the test put
// here, and every call is counted and its arguments copied.
//
// Tests reach the block of the library their bridge loaded with fakeEngine() (dlopen with
// RTLD_NOLOAD, so the test never loads a second copy). Fields are read and written under
// `mutex`; the engine-side functions take it too, so a test may script from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnholt::fake {

// One answer of zediz_task_get_progress.
struct FakeProgress {
    int32_t answer = 0;  // 0: known task; anything else: unknown
    int32_t stage = 0;
    double percent = 0;
    int32_t valid = 1;
};

// What the creation and selection calls received, field by field.
struct FakeTaskParams {
    uint32_t pathCount = 0;
    int32_t major = 0;
    int32_t kind = 0;
    bool nullCallback = false;
    bool nullUserData = false;
};
struct FakeScanSource {
    uint32_t kind = 0;
    std::string path;
    uint64_t start = 0;
    uint64_t count = 0;
    friend bool operator==(const FakeScanSource&, const FakeScanSource&) = default;
};
struct FakeScanParams {
    uint32_t abi = 0;
    uint32_t size = 0;
    int32_t major = 0;
    bool nullCallback = false;
    std::vector<FakeScanSource> sources;
};
struct FakePairParams {
    std::string ddl, heap, encoding;
    int32_t major = 0;
    bool nullCallback = false;
};
// One entry of a selection: the table id and the DDL path, nothing for NULL.
using FakeSelection = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A task the fake "holds". Sequences give one element per call; the last one stays.
struct FakeTask {
    std::deque<int32_t> statuses{1};
    std::deque<FakeProgress> progress{FakeProgress{0, 0, 0, 0}};
    std::optional<std::string> tablesJson;  // raw bytes; nothing answers null
    int32_t cancelAnswer = 0;
};

struct FakeState {
    // Scripted answers.
    int32_t initAnswer = 0;
    std::optional<std::string> version = std::string("fake-engine 1.0");
    int32_t lastErrorCode = 0;
    std::optional<std::string> lastErrorMessage = std::string();
    std::map<std::string, int64_t> attachAnswers;  // task folder -> id; others answer 0
    int64_t createAnswer = 0;
    std::map<int64_t, FakeTask> tasks;  // unknown ids: status 6, progress 1, cancel 1
    // Owned strings handed out and not yet freed, and how many were freed.
    std::set<const void*> liveStrings;
    int freedStrings = 0;
    // Calls and copies of their arguments.
    std::map<std::string, int> calls;
    std::vector<std::string> sequence;  // every call's name, in call order
    std::vector<std::string> initRoots;
    std::vector<std::string> attachFolders;
    std::vector<int32_t> attachMajors;
    std::vector<std::vector<std::string>> createPaths;
    std::vector<FakeTaskParams> createParams;
    std::vector<FakeScanParams> scanParams;
    std::vector<FakePairParams> pairParams;
    std::vector<int64_t> selectIds;
    std::vector<FakeSelection> selections;
    int32_t selectAnswer = 1;
    std::optional<std::string> pairReport;  // raw bytes; nothing answers null
    std::vector<int64_t> statusIds, progressIds, cancelIds, releaseIds, tablesIds;
    // Preview: the page's raw bytes (nothing answers null) and each call's (task, table,
    // offset, limit).
    std::optional<std::string> previewPage;
    struct PreviewCall {
        int64_t task = 0;
        std::string table;
        uint32_t offset = 0, limit = 0;
    };
    std::vector<PreviewCall> previewCalls;
    // Export: the answer of zediz_task_export_tables_v2 after onExport (called with the output
    // folder, outside the lock, on the exporting thread) ran; then the size query answers
    // sizeAnswer with `needed` = sizeNeeded, or the result's length + 1 when not set; the
    // read answers readAnswer and copies the result and a NUL when the buffer holds them.
    int32_t exportAnswer = 0;
    std::function<void(const std::string& folder)> onExport;
    std::vector<std::vector<std::string>> exportIds;
    std::vector<std::string> exportFolders;
    std::vector<int64_t> exportTasks;
    std::string exportResult;
    int32_t sizeAnswer = 11;
    std::optional<uint32_t> sizeNeeded;
    int32_t readAnswer = 0;
    std::vector<uint32_t> resultBufferSizes;  // 0 for the size query

    int count(const std::string& name) const {
        auto found = calls.find(name);
        return found == calls.end() ? 0 : found->second;
    }
    // Every engine call except the error readers.
    int taskCalls() const {
        int total = 0;
        for (const auto& [name, n] : calls) {
            if (name != "zediz_last_error_code" && name != "zediz_last_error_message") total += n;
        }
        return total;
    }
};

struct FakeEngineControl {
    std::recursive_mutex mutex;
    FakeState state;
};

}  // namespace varnholt::fake

extern "C" {
// Exported by the fake only.
__attribute__((visibility("default"))) varnholt::fake::FakeEngineControl* fake_engine_control();
// Starts `threads` threads that each append `lines` lines of `line_bytes` bytes (the line feed
// included) to `path`, one write(2) per line on an O_APPEND descriptor, as the engine's log
// does; fake_engine_join_log_writers waits for them.
__attribute__((visibility("default"))) void fake_engine_start_log_writers(const char* path,
                                                                          int threads, int lines,
                                                                          int line_bytes);
__attribute__((visibility("default"))) void fake_engine_join_log_writers();
}

// Task progress: the adapters' arithmetic for every pipeline stage, the stored progress as
// zediz_task_get_progress copies it (cut at 511 bytes), and the callback stopping at a
// release while the progress is still stored.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tasks/task_test_helpers.h"
#include "tasks/progress_adapters.h"
#include "tasks/task_manager.h"
#include "tasks/task_progress.h"

namespace zediz::internal {
namespace {

using zediz::testing::WorkRoot;

// `i` and `n` matter only to the per-table factories, which receive pointers to them; the rows
// built through `plain` leave both at 0. `p` is the percentage within the stage and
// `expected_percent` its place in the whole task.
struct AdapterCase {
    const char* name;
    std::function<ProgressAdapter(const std::uint64_t*, const std::uint64_t*)> make;
    std::uint64_t i;
    std::uint64_t n;
    double p;
    double expected_percent;
    const char* message_in;
    const char* expected_message;  // null: the message passes as it came
};

TEST(ProgressAdapters, RescaleEachStageIntoTheTaskPercent) {
    namespace pa = progress_adapters;
    // Gives a three-argument factory the signature of `make` by dropping the two pointers. The
    // null callback and task id 1 are placeholders, since the table test only calls `percent_for`
    // and `message_for` and reports nothing. `f` is captured by value because the returned lambda
    // outlives this call.
    const auto plain = [](ProgressAdapter (*f)(::ProgressCallback, void*, std::int64_t)) {
        return [f](const std::uint64_t*, const std::uint64_t*) { return f(nullptr, nullptr, 1); };
    };
    using TableFactory = ProgressAdapter (*)(::ProgressCallback, void*, std::int64_t,
                                             const std::uint64_t*, const std::uint64_t*);
    // Passes the index and count on as pointers, not values, so the adapter reads the same
    // variables that the caller holds.
    const auto table = [](TableFactory f) {
        return [f](const std::uint64_t* i, const std::uint64_t* n) {
            return f(nullptr, nullptr, 1, i, n);
        };
    };
    // Neighbouring stages must meet without a gap: S1 ends at 55, where S2a starts, and S2a ends
    // at 75, from which S2b climbs to 100, so its half is 75 + 50 * 0.25 = 87.5. Per-table rows
    // add the finished tables to the current one: (2 + 0.5) / 4 gives 62.5. The export list rows
    // fit the same fraction scaled to 80: (1 + 0.5) / 2 * 80 = 60, and (0 + 1) / 5 * 80 = 16.
    const std::vector<AdapterCase> cases = {
        {"scan S1 end", plain(pa::scan_s1), 0, 0, 100.0, 55.0, "carving", "carving"},
        {"scan S2a start", plain(pa::scan_s2a), 0, 0, 0.0, 55.0, nullptr, nullptr},
        {"scan S2a end", plain(pa::scan_s2a), 0, 0, 100.0, 75.0, "wal", "wal"},
        {"scan S2b half", plain(pa::scan_s2b), 0, 0, 50.0, 87.5, "pool", "pool"},
        {"scan S2b end", plain(pa::scan_s2b), 0, 0, 100.0, 100.0, "pool", "pool"},
        {"recovery ingest", plain(pa::recovery_ingest), 0, 0, 37.5, 37.5, "copying", "copying"},
        {"recovery catalog", plain(pa::recovery_catalog), 0, 0, 12.25, 12.25, nullptr, nullptr},
        {"attach rebuild",
         [](const std::uint64_t*, const std::uint64_t*) { return pa::attach_rebuild(1); }, 0, 0,
         50.0, 87.5, "x", "x"},
        {"pair recovery", plain(pa::pair_recovery), 0, 0, 50.0, 65.0, "anything",
         "recovering data"},
        {"third of four tables, half done", table(pa::select_rescue_table), 2, 4, 50.0, 62.5,
         nullptr, "recovering rescue pages"},
        {"pool table keeps a given message", table(pa::select_pool_table), 0, 1, 10.0, 10.0,
         "given", "given"},
        {"pool table default", table(pa::select_pool_table), 3, 4, 100.0, 100.0, nullptr,
         "recovering unattributed pages"},
        {"export list, second of two", table(pa::export_all_rescue_table), 1, 2, 50.0, 60.0,
         nullptr, "recovering rescue pages"},
        {"export list pool", table(pa::export_all_pool_table), 0, 5, 100.0, 16.0, nullptr,
         "recovering unattributed pages"},
        {"export table", plain(pa::export_table_rescue), 0, 0, 50.0, 45.0, nullptr,
         "recovering rescue pages"},
        {"export table pool", plain(pa::export_table_pool), 0, 0, 100.0, 90.0, nullptr,
         "recovering unattributed pages"},
    };
    for (const AdapterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointers refer to the row inside `cases`, which outlives the adapter, so they stay
        // valid for the calls below.
        const ProgressAdapter adapter = c.make(&c.i, &c.n);
        EXPECT_DOUBLE_EQ(adapter.percent_for(c.p), c.expected_percent);
        const char* out = adapter.message_for(c.message_in);
        if (c.expected_message == nullptr) {
            // Compares pointers, not text: a null message has to come out as null, without a
            // default put in its place.
            EXPECT_EQ(out, c.message_in);
        } else {
            EXPECT_STREQ(out, c.expected_message);
        }
    }
}

// A caller can build one adapter before its loop and just advance the index. With four tables, 100
// percent of table 0 is 25 and 100 percent of table 3 is 100; an adapter that copied `i` when it
// was made would answer 25 both times.
TEST(ProgressAdapters, PerTableAdaptersReadTheIndexWhenCalled) {
    std::uint64_t i = 0;
    std::uint64_t n = 4;
    const ProgressAdapter adapter =
        progress_adapters::select_rescue_table(nullptr, nullptr, 1, &i, &n);
    EXPECT_DOUBLE_EQ(adapter.percent_for(100.0), 25.0);
    i = 3;
    EXPECT_DOUBLE_EQ(adapter.percent_for(100.0), 100.0);
}

// A task registered by hand with an operation running, so that a release cannot finalise it
// while the test stores progress.
class RegisteredTask {
  public:
    // The id and the running operation are set before the task enters the registry, so a thread
    // that finds it there never sees it half prepared. An entry already under this id would be
    // replaced, which is why each test uses its own id.
    explicit RegisteredTask(std::int64_t id) : task(make_task_state()) {
        task->id = id;
        task->operation.store(TaskOperation::CREATE);
        TaskManager& manager = TaskManager::instance();
        std::lock_guard<std::mutex> lock(manager.registry_mutex);
        manager.registry[id] = task;
    }
    // Erasing by key does nothing when the id is already gone, so this also works after a test has
    // finalised the task itself. The shared pointer keeps the state alive until the member is
    // destroyed.
    ~RegisteredTask() {
        task->operation.store(TaskOperation::NONE);
        TaskManager& manager = TaskManager::instance();
        std::lock_guard<std::mutex> lock(manager.registry_mutex);
        manager.registry.erase(task->id);
    }
    std::shared_ptr<TaskState> task;
};

// Collects callback messages in order. `record` is static so that it converts to a plain function
// pointer, and the object itself travels through `user_data`. Null becomes "(null)" because a
// `std::string` must not be built from a null pointer.
struct Calls {
    std::vector<std::string> messages;
    static void record(void* user_data, std::int64_t, std::int32_t, double, const char* message) {
        static_cast<Calls*>(user_data)->messages.push_back(message == nullptr ? "(null)" : message);
    }
};

TEST(TaskProgress, StoredProgressAsThePollerSeesIt) {
    WorkRoot root;
    RegisteredTask registered(4200000000000001);
    const std::int64_t id = registered.task->id;
    TaskProgress out;
    // The non-zero fill proves that the call writes these fields itself. A task with nothing
    // stored yet still returns 0; `valid` is what tells it apart from real progress at 0 percent.
    std::memset(&out, 0x5a, sizeof out);
    EXPECT_EQ(zediz_task_get_progress(id, &out), 0);
    EXPECT_EQ(out.valid, 0);
    EXPECT_EQ(out.stage, 0);
    EXPECT_EQ(out.percent, 0.0);
    EXPECT_EQ(out.message[0], '\0');

    // No callback: stored all the same.
    report_task_progress(nullptr, nullptr, id, 1, 42.5, "building catalog");
    EXPECT_EQ(zediz_task_get_progress(id, &out), 0);
    EXPECT_EQ(out.valid, 1);
    EXPECT_EQ(out.stage, 1);
    EXPECT_EQ(out.percent, 42.5);
    EXPECT_STREQ(out.message, "building catalog");

    // A 600-byte message comes back as its first 511 bytes, the rest of the field zero.
    std::string long_message(600, 'm');
    // A repeating alphabet shows a shifted or misplaced copy that a run of equal letters would
    // hide. The last byte kept, index 510, is 'q' (510 % 26 = 16).
    for (std::size_t k = 0; k < long_message.size(); ++k)
        long_message[k] = static_cast<char>('a' + k % 26);
    std::memset(&out, 0x5a, sizeof out);
    report_task_progress(nullptr, nullptr, id, 2, 1.0, long_message.c_str());
    EXPECT_EQ(zediz_task_get_progress(id, &out), 0);
    EXPECT_EQ(std::string(out.message), long_message.substr(0, 511));
    EXPECT_EQ(out.message[511], '\0');

    // A null message is stored as empty text and handed to the callback as null.
    Calls calls;
    report_task_progress(&Calls::record, &calls, id, 0, 3.0, nullptr);
    EXPECT_EQ(calls.messages, std::vector<std::string>{"(null)"});
    EXPECT_EQ(zediz_task_get_progress(id, &out), 0);
    // `out` still holds the 511 letters of the previous message, so this passes only if the whole
    // field is overwritten, not just its first byte.
    for (std::size_t k = 0; k < sizeof out.message; ++k) ASSERT_EQ(out.message[k], '\0') << k;
}

// The running operation set by `RegisteredTask` keeps the entry in the registry across the
// release. That lets the test see both effects of the second report: the callback is skipped, yet
// the poller reads the new values.
TEST(TaskProgress, AfterAReleaseProgressIsStoredButNoLongerDelivered) {
    WorkRoot root;
    RegisteredTask registered(4200000000000002);
    const std::int64_t id = registered.task->id;
    Calls calls;
    report_task_progress(&Calls::record, &calls, id, 0, 10.0, "before");
    zediz_task_release(id);
    report_task_progress(&Calls::record, &calls, id, 0, 20.0, "after");
    EXPECT_EQ(calls.messages, std::vector<std::string>{"before"});
    TaskProgress out{};
    ASSERT_EQ(zediz_task_get_progress(id, &out), 0);  // still registered: an operation runs
    EXPECT_STREQ(out.message, "after");
    EXPECT_EQ(out.percent, 20.0);
    // The operation ends; finalisation takes the task out.
    registered.task->operation.store(TaskOperation::NONE);
    TaskManager::instance().finalize_task(registered.task);
    EXPECT_EQ(zediz_task_get_status(id), 6);
    // With the entry gone, the return value changes from 0 to 1, so a poller can tell an unknown
    // task from one without progress.
    EXPECT_EQ(zediz_task_get_progress(id, &out), 1);
}

TEST(TaskProgress, AdaptersReportThroughTheTask) {
    WorkRoot root;
    RegisteredTask registered(4200000000000003);
    const std::int64_t id = registered.task->id;
    Calls calls;
    // Calling the adapter rescales, picks the message and reports in one step. At 100 the pair
    // stage reaches 85, in line with 65 at 50, and its fixed text replaces the one passed in.
    progress_adapters::pair_recovery(&Calls::record, &calls, id)(100.0, std::string("ignored"));
    TaskProgress out{};
    ASSERT_EQ(zediz_task_get_progress(id, &out), 0);
    EXPECT_EQ(out.percent, 85.0);
    EXPECT_STREQ(out.message, "recovering data");
    // The attach adapter stores without calling anyone.
    progress_adapters::attach_rebuild(id)(0.0, std::string("rebuilding"));
    ASSERT_EQ(zediz_task_get_progress(id, &out), 0);
    EXPECT_EQ(out.percent, 75.0);
    EXPECT_STREQ(out.message, "rebuilding");
    // Still one entry: `attach_rebuild` takes only the id, so its report had no callback to reach.
    EXPECT_EQ(calls.messages, std::vector<std::string>{"recovering data"});
}

TEST(TaskProgress, StatusLineNeverReachesTheLogFiles) {
    // No logger: nothing happens; with one, INFO lines are never written.
    log_task_status(nullptr, TaskRunState::FAILED, "detail");
    // Declared before the logger so that the logger is destroyed first, while its directory object
    // still exists.
    zediz::testing::TempDir dir;
    LoggerOwner logger = create_backend_logger(dir.path().string());
    // Covers a null detail as well as a text one in the next call.
    log_task_status(logger.get(), TaskRunState::SCAN_READY, nullptr);
    log_task_status(logger.get(), TaskRunState::FINISHED, "export done");
    EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "backend.log"));  // INFO leaves no line
}

}  // namespace
}  // namespace zediz::internal

// The scan task: admission of zediz_scan_task_create_v2, its worker (stages S1, S2a and S2b,
// then the rescue tables) and the scan report that splices the three stored stage reports.

#include "tasks/scan_task.h"

#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "foundation/test_hooks.h"
#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "scan/s2b_stage.h"
#include "tasks/last_error.h"
#include "tasks/progress_adapters.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_manager.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"
#include "workstore/json_member.h"

namespace zediz::internal {

namespace {

// The limit is inclusive: 4096 sources are accepted and 4097 are refused, before any memory is
// reserved for them.
constexpr std::uint32_t kMaxScanSources = 4096;

// The leading :: picks the global callback type that callers hand in, which is distinct from the
// namespace's own ProgressCallback that relay returns for the stages.
void report(const TaskState& task, ::ProgressCallback callback, void* user_data,
            ProgressStage stage, double percent, const char* message) {
    report_task_progress(callback, user_data, task.id, static_cast<std::int32_t>(stage), percent,
                         message);
}

// The engine's stages take a plain function; the scan's adapters rescale into the task percent.
ProgressCallback relay(const ProgressAdapter& adapter) {
    // The adapter is captured by copy, because callers pass a temporary and a reference could
    // outlive it.
    return [adapter](double p, const char* text) { adapter(p, text); };
}

void end_cancelled(TaskState& task) {
    end_task_with_error(task, TaskRunState::CANCELLED, LastErrorCode::CANCELLED, "scan cancelled");
}

// The fallback keeps the task from ending with an empty error text when a stage fails without
// giving one.
void end_storage_failure(TaskState& task, const std::string& error, const char* fallback) {
    end_task_with_error(task, TaskRunState::FAILED, LastErrorCode::STORAGE,
                        error.empty() ? std::string(fallback) : error);
}

// The task's identity must be present and of major 16, and the S1 generation's version stamp
// recorded under it; false with the text the task ends with.
bool check_scan_version(WorkStore& store, const std::string& generation, std::string& text) {
    // The conditions run left to right, so the version is recorded only after an identity was
    // read, is present and has major 16. A store error text takes precedence over the general one:
    // an identity of major 15 read without an error ends as task_version_mismatch.
    TaskPgIdentity identity;
    std::string error;
    if (store.read_task_pg_identity(identity, &error) && identity.present &&
        identity.pg_major_version == 16 &&
        store.record_scan_generation_version(generation, identity.identity_fingerprint, &error)) {
        return true;
    }
    text = error.empty() ? std::string("task_version_mismatch") : error;
    return false;
}

// Runs S1, the version check, S2a, S2b and the listing in this order, since each later step works
// on the generation S1 produced. The first step that is cancelled or fails ends the task and
// returns, so later steps do not run and no ready state is set after an error.
void run_scan_stages(const std::shared_ptr<TaskState>& task,
                     const std::vector<ScanSourceSpec>& specs, ::ProgressCallback callback,
                     void* user_data) {
    TaskState& t = *task;
    WorkStore& store = *t.store;
    const CancelCallback cancel = make_cancel_check(task);
    report(t, callback, user_data, ProgressStage::SCAN, 0.0, "sector scan");

    const S1ScanResult s1 = run_scan_stage_s1(
        store, specs, relay(progress_adapters::scan_s1(callback, user_data, t.id)), cancel);
    // Cancellation is tested before ok, so an interrupted stage is reported as cancelled and not
    // as a storage failure. The task's flag is read as well, to catch a request that came after
    // the stage last polled it.
    if (s1.cancelled || t.cancel_requested.load()) return end_cancelled(t);
    if (!s1.ok) return end_storage_failure(t, s1.error, "scan inventory failed");

    std::string version_text;
    // This has to wait for S1, which supplies the generation, and must precede S2a, so that no
    // evidence is gathered for a task of another version.
    if (!check_scan_version(store, s1.generation, version_text)) {
        // The text selects the code: legacy_task_version_missing has a code of its own, and every
        // other text, including a store error, is reported as a version mismatch.
        end_task_with_error(t, TaskRunState::FAILED,
                            version_text == "legacy_task_version_missing"
                                ? LastErrorCode::LEGACY_TASK_VERSION
                                : LastErrorCode::TASK_VERSION_MISMATCH,
                            version_text);
        return;
    }

    const S2aEvidenceResult s2a =
        run_scan_stage_s2a(store, s1.generation,
                           relay(progress_adapters::scan_s2a(callback, user_data, t.id)), cancel);
    if (s2a.cancelled || t.cancel_requested.load()) return end_cancelled(t);
    if (!s2a.ok) return end_storage_failure(t, s2a.error, "scan evidence failed");

    const S2bRescueResult s2b =
        run_scan_stage_s2b(store, s1.generation,
                           relay(progress_adapters::scan_s2b(callback, user_data, t.id)), cancel);
    if (s2b.cancelled || t.cancel_requested.load()) return end_cancelled(t);
    if (!s2b.ok) return end_storage_failure(t, s2b.error, "recovery page organization failed");

    // Written only after all three stages succeeded, so a cancelled or failed scan does not name
    // its generation as active here.
    store.set_task_metadata("scan_active_generation", s1.generation);
    // Only catalog-bound tables lead to AWAITING_SELECTION. A listing that failed, or that found
    // only tables in need of a user definition, answers 0 and leads to SCAN_READY. The state
    // changes before the report, so a callback that queries the task already finds the new state.
    if (list_s2b_selectable_tables(t, s1.generation) > 0) {
        t.state.exchange(TaskRunState::AWAITING_SELECTION);
        report(t, callback, user_data, ProgressStage::CATALOG, 100.0,
               "WAL pages matched; tables ready");
    } else {
        t.state.exchange(TaskRunState::SCAN_READY);
        report(t, callback, user_data, ProgressStage::SCAN, 100.0,
               "scan ready; table structure required");
    }
}

// One metadata value read through a connection of its own, opened read-only: with the
// store's write-ahead log it sees the last committed state, never a publication that is
// still open on the worker's connection. Empty when the file cannot be opened or read.
class MetadataReader {
  public:
    explicit MetadataReader(const std::string& path) {
        // SQLite takes an empty file name as a request for a temporary database, so an empty path
        // must stop here.
        if (path.empty()) return;
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        // Resetting the pointer keeps the destructor from closing it twice and makes get answer an
        // empty string.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return;
        }
        // A read that meets a lock retries for up to 5 seconds before it fails.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~MetadataReader() {
        if (db_ != nullptr) sqlite3_close(db_);
    }
    // The object owns the connection; a copy would close the same handle a second time.
    MetadataReader(const MetadataReader&) = delete;
    MetadataReader& operator=(const MetadataReader&) = delete;

    // A missing key, a NULL value and a failed query all give an empty string, so callers cannot
    // tell them apart and treat each as absent.
    std::string get(const char* key) const {
        if (db_ == nullptr) return {};
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT value FROM task_metadata WHERE key=?", -1, &statement,
                               nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            return {};
        }
        std::string value;
        // SQLITE_STATIC makes no copy of the key. That holds because the statement is finalized
        // before this method returns, while the caller's key is still alive.
        sqlite3_bind_text(statement, 1, key, -1, SQLITE_STATIC);
        if (sqlite3_step(statement) == SQLITE_ROW) {
            // The text is fetched before its byte count, the order SQLite asks for, since fetching
            // can convert the value and change its length.
            const unsigned char* text = sqlite3_column_text(statement, 0);
            if (text != nullptr)
                value.assign(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        sqlite3_finalize(statement);
        return value;
    }

  private:
    sqlite3* db_ = nullptr;
};

// Checks only the outer braces, not the JSON between them. The size test comes first because front
// and back are undefined on an empty string.
bool looks_like_object(const std::string& text, std::size_t min_length) {
    return text.size() >= min_length && text.front() == '{' && text.back() == '}';
}

}  // namespace

// The expected values are compared as raw JSON, so strings carry their quotes. The length test
// also keeps front and back away from an empty view.
bool scan_s2a_report_is_complete(std::string_view report) {
    return report.size() >= 20 && report.front() == '{' && report.back() == '}' &&
           json_member_is(report, "mode", "\"scan_v2_s2a\"") &&
           json_member_is(report, "state", "\"complete\"");
}

// Numbers and booleans are given without quotes here, unlike the mode. A bare {} passes the brace
// test but fails on the first member.
bool scan_s2b_report_is_valid(std::string_view report) {
    return report.size() > 1 && report.front() == '{' && report.back() == '}' &&
           json_member_is(report, "schema_version", "2") &&
           json_member_is(report, "pg_major", "16") &&
           json_member_is(report, "mode", "\"rescue_first\"") &&
           json_member_is(report, "catalog_built", "false") &&
           json_member_is(report, "recovery_run", "false");
}

// Catches whatever the stages throw and turns it into a FAILED task with an INTERNAL error, so the
// exception does not reach the worker around it.
void run_scan_v2(TaskManager&, const std::shared_ptr<TaskState>& task,
                 std::vector<ScanSourceSpec> specs, ::ProgressCallback callback, void* user_data) {
    TaskState& t = *task;
    try {
        t.state.exchange(TaskRunState::RUNNING);
        run_scan_stages(task, specs, callback, user_data);
    } catch (const std::exception& e) {
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::INTERNAL, e.what());
    } catch (...) {
        end_task_with_error(t, TaskRunState::FAILED, LastErrorCode::INTERNAL, "scan v2 failed");
    }
    specs.clear();
}

// Validates everything before a task exists, so a refused request leaves no directory and no
// registry entry. Each refusal by these checks sets the last error and answers 0; success answers
// the task's id, while the scan itself goes on in the worker.
std::int64_t TaskManager::create_scan_task_v2(const ScanParamsV2* params) {
    clear_last_error();
    if (params == nullptr) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "scan v2 params required");
        return 0;
    }
    // The version and size are checked before the other fields are read, because the layout of the
    // rest depends on them. A larger struct is accepted, a smaller one is not.
    if (params->abi_version != 2 || params->struct_size < 40) {
        set_last_error(LastErrorCode::ABI_MISMATCH, "scan v2 ABI mismatch");
        return 0;
    }
    if (params->pg_major != 16) {
        set_last_error(LastErrorCode::UNSUPPORTED_PG_MAJOR, "unsupported_pg_major");
        return 0;
    }
    if (params->sources == nullptr || params->source_count < 1 ||
        params->source_count > kMaxScanSources) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "scan v2 sources required");
        return 0;
    }
    std::vector<ScanSourceSpec> specs;
    specs.reserve(params->source_count);
    for (std::uint32_t i = 0; i < params->source_count; ++i) {
        const ScanSourceV2& source = params->sources[i];
        // The end is tested by subtraction, because start + count itself could wrap. With a count
        // of 1, a start of 2^64 - 1 exceeds 2^64 - 2 and is refused, while a start of 2^64 - 2
        // just fits.
        const bool overflows =
            source.sector_count != 0 &&
            source.start_sector > std::numeric_limits<std::uint64_t>::max() - source.sector_count;
        // Kinds 0 to 3 are accepted. One bad source refuses the whole request; the valid ones are
        // not scanned on their own.
        if (source.kind > 3 || source.path == nullptr || source.path[0] == '\0' || overflows) {
            set_last_error(LastErrorCode::INVALID_ARGUMENT, "invalid scan v2 source");
            return 0;
        }
        specs.push_back(
            ScanSourceSpec{source.kind, source.path, source.start_sector, source.sector_count});
    }
    if (work_root_text().empty()) set_work_root("");
    reap_finished_workers();

    std::shared_ptr<TaskState> task = make_task_state();
    // Held until the worker's handle is stored: a shutdown that finds the task registered
    // waits here before it joins.
    std::unique_lock<std::mutex> worker_lock(task->worker_mutex);
    {
        // Opening and registering share one hold of the registry lock, and the entry is added only
        // after the opening succeeded. Taking the worker lock first cannot block, since no other
        // thread knows this task yet.
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!open_task_in_new_directory(*task, 0, "native_scan_v2")) return 0;
        registry[task->id] = task;
    }

    // The worker owns what it needs: a share of the task, the moved source list, and copies of the
    // callback and user_data. The params struct may therefore go away once this call returns, but
    // whatever user_data points to must stay valid as long as progress is reported.
    start_worker(task, worker_lock,
                 [this, task, specs = std::move(specs), callback = params->callback,
                  user_data = params->user_data]() mutable {
                     run_task_worker(*this, task, [&] {
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         run_scan_v2(*this, task, std::move(specs), callback, user_data);
                     });
                 });
    return task->id;
}

std::string TaskManager::get_scan_report_json(std::int64_t id) {
    clear_last_error();
    // Lets a test make the call throw as a failing allocation or library would.
    if (test_hook_fails("scan_report.read")) throw std::runtime_error("scan report read failed");
    // The shared pointer keeps the task alive for the whole read, even if it leaves the registry
    // meanwhile.
    const std::shared_ptr<TaskState> task = find_task(id);
    if (!task || !task->store) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "scan task not found");
        return {};
    }
    const MetadataReader metadata(task->task_db_path);
    // A task of another mode and a database that cannot be read, which gives an empty mode, get
    // the same answer as an unknown id.
    if (metadata.get("task_mode") != "scan_v2") {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "scan task not found");
        return {};
    }
    const std::string s1 = metadata.get("scan_report_json");
    // BUSY is set without returning. If no S2a report exists either, the empty S1 text is the
    // answer; if one does exist, the object check below replaces BUSY with INTERNAL.
    if (s1.empty()) set_last_error(LastErrorCode::BUSY, "scan report not ready");
    const std::string s2a = metadata.get("scan_s2_report_json");
    // Before S2a has stored its report, the S1 report is handed out as it is, with no shape check.
    if (s2a.empty()) return s1;
    if (!looks_like_object(s1, 2) || !scan_s2a_report_is_complete(s2a)) {
        set_last_error(LastErrorCode::INTERNAL, "scan_report_json_invalid");
        return {};
    }
    const std::string s2b = metadata.get("scan_s2b_report_json");
    // Once an S2a report is stored, a valid S2b report is required too; an empty one fails this
    // test.
    if (!scan_s2b_report_is_valid(s2b)) {
        set_last_error(LastErrorCode::INTERNAL, "scan_s2b_report_json_invalid");
        return {};
    }
    std::string out;
    // The added keys and the final brace take 15 + 7 + 1 = 23 characters and one brace of S1 is
    // dropped, so 24 is enough to avoid a reallocation.
    out.reserve(s1.size() + s2a.size() + s2b.size() + 24);
    // Drops the closing brace of S1 so that the other reports become its last members: {"a":1}
    // turns into {"a":1,"s2_evidence":{...},"s2b":{...}}. This is why S1 had to end in a brace
    // above.
    out.append(s1, 0, s1.size() - 1);
    out += ",\"s2_evidence\":";
    out += s2a;
    out += ",\"s2b\":";
    out += s2b;
    out += '}';
    return out;
}

}  // namespace zediz::internal

// The export entry points of the task manager: admission of a table-list export, the
// single-table export and the last export result. All run on the caller's thread.

#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "export/export_documents.h"
#include "export/export_file.h"
#include "foundation/current_logger.h"
#include "foundation/json_text.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/sha256.h"
#include "recovery/explicit_pair.h"
#include "recovery/sql_dump_writer.h"
#include "recovery/table_rows_recovery.h"
#include "tasks/last_error.h"
#include "tasks/progress_adapters.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/table_exports.h"
#include "tasks/table_exports_stream.h"
#include "tasks/task_manager.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"

namespace zediz::internal {

namespace {

// Checked before the id list is reserved, so a caller's count cannot ask for an unbounded
// allocation.
constexpr std::uint32_t kMaxExportTables = 65536;
constexpr std::int32_t kStageExport = static_cast<std::int32_t>(ProgressStage::EXPORT);

// Holds the EXPORT slot and the thread's operation depth for one export.
// An export that ends by an exception (answered 99 by the exported frame with its text)
// leaves the task FAILED, never EXPORTING.
class ExportSlot {
  public:
    // The slot must already be claimed by take_slot; this object only adopts it and gives it back.
    // The count of uncaught exceptions is kept so that the destructor can tell an exception thrown
    // during this export from one already in flight when it began: 0 at the start and 1 at the end
    // means this export threw.
    explicit ExportSlot(TaskState& task) : task_(task), exceptions_(std::uncaught_exceptions()) {
        raise_operation_depth();
    }
    // Only EXPORTING is turned into FAILED, so an end state set earlier stays as it is. The slot
    // is released last; by then the state is settled for whoever claims it next.
    ~ExportSlot() {
        if (std::uncaught_exceptions() > exceptions_) {
            TaskRunState expected = TaskRunState::EXPORTING;
            task_.state.compare_exchange_strong(expected, TaskRunState::FAILED);
        }
        end_task_operation(&task_.operation);
    }
    ExportSlot(const ExportSlot&) = delete;
    ExportSlot& operator=(const ExportSlot&) = delete;

  private:
    TaskState& task_;
    int exceptions_;
};

// Steps shared by the admissions after the lookup: 0 when the slot may be taken, else 10
// with the last error set. `lock` holds the operation mutex on success.
std::int32_t check_busy(TaskState& task, std::unique_lock<std::mutex>& lock) {
    // A quick look that spares the lock attempt. It claims nothing; the deciding exchange is in
    // take_slot.
    if (task.operation.load() != TaskOperation::NONE) {
        set_last_error(LastErrorCode::BUSY, "task export already running");
        return 10;
    }
    // The lock is tried, not waited for, so a second caller gets 10 at once instead of blocking
    // behind a long export. Ownership passes to the caller's lock object, which holds the mutex
    // until the whole call returns.
    lock = std::unique_lock<std::mutex>(task.operation_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        set_last_error(LastErrorCode::BUSY, "task export already running");
        return 10;
    }
    // Read with the mutex held. On this refusal the lock stays with the caller and is released as
    // it returns.
    if (task.release_requested.load()) {
        set_last_error(LastErrorCode::BUSY, "task release already requested");
        return 10;
    }
    return 0;
}

// The exchange succeeds only from NONE, so an operation that claimed the slot after check_busy
// read it still wins and this caller answers 10. After true, an ExportSlot must be made straight
// away, because nothing else here gives the slot back.
bool take_slot(TaskState& task) {
    TaskOperation expected = TaskOperation::NONE;
    if (!task.operation.compare_exchange_strong(expected, TaskOperation::EXPORT)) {
        set_last_error(LastErrorCode::BUSY, "task operation already running");
        return false;
    }
    return true;
}

// Runs with the slot already claimed. A null list means the stored selection, which is read only
// now and not at entry. The last argument of the export is where the version-3 call passes its
// outcome; these callers need just the code.
std::int32_t run_list_export(TaskManager& manager, const std::shared_ptr<TaskState>& task,
                             const std::vector<std::string>* given, const char* output_dir,
                             ::ProgressCallback callback, void* user_data) {
    ExportSlot slot(*task);
    report_task_progress(callback, user_data, task->id, kStageExport, 0.0, "");
    if (given != nullptr) {
        return export_task_tables(manager, task, *given, output_dir, callback, user_data, nullptr);
    }
    return export_task_tables(manager, task, copy_selected_table_ids(*task), output_dir, callback,
                              user_data, nullptr);
}

// Normalising works on the text alone and resolves no links: x/../out/a.sql under /w becomes
// /w/out/a.sql. When no absolute form can be made, the path is used as given.
std::string absolute_utf8(const NativePath& path) {
    std::error_code ec;
    NativePath absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return path_to_utf8(absolute.lexically_normal());
}

// Ends the task FAILED and gives the code 9 for the caller to return. The text becomes the last
// error and the detail goes to the log, so the two may differ.
std::int32_t fail_table_export(TaskState& task, const std::string& text, const char* detail) {
    end_task_with_error(task, TaskRunState::FAILED, LastErrorCode::EXPORT_FAILED, text);
    log_task_status(task.logger.get(), TaskRunState::FAILED, detail);
    return 9;
}

}  // namespace

std::int32_t TaskManager::export_selected_tables(std::int64_t id, const char* output_dir,
                                                 ::ProgressCallback callback, void* user_data) {
    std::shared_ptr<TaskState> task = find_task(id);
    if (!task || output_dir == nullptr) return 1;
    // Declared before the lock and the slot, so it is destroyed after both: its work at the end of
    // the call starts with the slot free and the mutex released.
    FinalizeGuard guard(*this, task);
    std::unique_lock<std::mutex> lock;
    if (const std::int32_t busy = check_busy(*task, lock); busy != 0) return busy;
    if (!take_slot(*task)) return 10;
    return run_list_export(*this, task, nullptr, output_dir, callback, user_data);
}

std::int32_t TaskManager::export_tables_v2(std::int64_t id, const char* const* table_ids,
                                           std::uint32_t count, const char* output_dir,
                                           ::ProgressCallback callback, void* user_data) {
    // Tested before the task lookup, so an oversized count gets its own error text even for an
    // unknown task.
    if (count > kMaxExportTables) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "table count exceeds hard limit");
        return 1;
    }
    std::shared_ptr<TaskState> task = find_task(id);
    if (!task || output_dir == nullptr || table_ids == nullptr || count == 0) return 1;
    FinalizeGuard guard(*this, task);
    std::unique_lock<std::mutex> lock;
    if (const std::int32_t busy = check_busy(*task, lock); busy != 0) return busy;
    // The ids are checked before the slot is claimed, so a bad list answers 1 and leaves the
    // task's state and operation untouched.
    std::vector<std::string> ids;
    ids.reserve(count);
    // The views point into the caller's strings, which must stay unchanged during the call. For a,
    // b, a the third insert fails at i = 2 and the whole list is refused.
    std::set<std::string_view> seen;
    for (std::uint32_t i = 0; i < count; ++i) {
        const char* text = table_ids[i];
        // Null and empty are tested first because building the view reads the string up to its
        // end.
        if (text == nullptr || *text == '\0' || !seen.insert(std::string_view(text)).second) {
            set_last_error(LastErrorCode::INVALID_ARGUMENT, "invalid or duplicate table id");
            return 1;
        }
        ids.emplace_back(text);
    }
    if (!take_slot(*task)) return 10;
    return run_list_export(*this, task, &ids, output_dir, callback, user_data);
}

// Exports one table through its own road instead of the list export. The descriptor is copied, the
// rows are recovered by one of two ways (a pair's rows held in memory, others streamed to a
// temporary file), both ways fill the same result structure, and shared checks then decide whether
// a file gets its final name.
std::int32_t TaskManager::export_table(std::int64_t id, const char* table_id,
                                       const char* output_dir, ::ProgressCallback callback,
                                       void* user_data) {
    std::shared_ptr<TaskState> task = find_task(id);
    if (!task || table_id == nullptr || output_dir == nullptr) return 1;
    FinalizeGuard guard(*this, task);
    std::unique_lock<std::mutex> lock;
    if (const std::int32_t busy = check_busy(*task, lock); busy != 0) return busy;
    if (!take_slot(*task)) return 10;
    ExportSlot slot(*task);

    report_task_progress(callback, user_data, task->id, kStageExport, 0.0, "");
    {
        // Cleared before anything can fail, so after a failed export the last result reads as
        // unavailable instead of describing an earlier file.
        std::lock_guard<std::mutex> result_lock(task->export_result_mutex);
        task->last_export_result.clear();
    }
    TableDescriptor descriptor;
    bool pair = false;
    PairTaskInfo pair_info;
    {
        // Descriptor and pair data are copied under the shared lock, so the long recovery below
        // runs without holding the catalog.
        std::shared_lock<std::shared_mutex> data_lock(task->data_mutex);
        const auto it = task->tables.find(table_id);
        // An unknown id leaves before the state becomes EXPORTING, so the task keeps its former
        // state, though its last result is already cleared.
        if (it == task->tables.end()) return 1;
        descriptor = it->second;
        // The pair road needs all three: pair data in the task, a mapping given by the user and
        // columns from the user's DDL. If one is lacking, the table is handled by its kind.
        if (task->pair_info != nullptr &&
            descriptor.relation_mapping_source == "user_explicit_pair" &&
            descriptor.sql_identity_source == "user_ddl") {
            pair = true;
            pair_info = *task->pair_info;
        }
    }
    ScopedCurrentLogger logger(task->logger.get());
    task->state.exchange(TaskRunState::EXPORTING);
    log_task_status(task->logger.get(), TaskRunState::EXPORTING, nullptr);

    const std::string scan_generation =
        task->store ? read_active_scan_generation(*task->store) : std::string();
    // For a pair the kind is only a placeholder; the pair flag is tested ahead of it wherever the
    // roads part.
    const ExportTableKind kind =
        pair ? ExportTableKind::catalog : classify_export_table(descriptor, scan_generation);
    // A catalog table must have a proven schema and three nonzero oids, which also form its file
    // name. With a namespace oid of 0, for example, the call ends with 9 before a folder or file
    // is made. Other kinds skip this test.
    if (!pair && kind == ExportTableKind::catalog &&
        (!allows_exact_recovery(descriptor) || descriptor.database_oid == 0 ||
         descriptor.namespace_oid == 0 || descriptor.rel_oid == 0)) {
        return fail_table_export(*task, "schema_metadata_unproven", "schema_metadata_unproven");
    }

    std::vector<RecoveredRow> rows;  // the pair road's rows; the other roads stream theirs
    StreamedTableSql streamed;
    std::string error;
    PairReport pair_report;
    // A pair is named by its pair id, and the pool has one fixed name whatever the task. The rest
    // carry the task id and the three oids, which keeps tables of the same name in different
    // schemas apart.
    const std::string leaf =
        pair ? "ZeDIZ_pair_" + pair_info.pair_id + ".sql"
             : (kind == ExportTableKind::pool
                    ? std::string("ZeDIZ_unattributed_rescue.sql")
                    : make_task_export_file_name(task->id, descriptor.database_oid,
                                                 descriptor.namespace_oid, descriptor.rel_oid));
    // A folder whose text is not UTF-8 could not be named in the result document: refused
    // like any folder whose containment cannot be shown.
    const NativePath folder = utf8_to_path(output_dir);
    const bool folder_utf8 = !path_to_utf8(folder).empty();
    // A non-pair table's script streams into the export writer's temporary file while its
    // rows are recovered. A refusal of the file itself is reported only after the table's
    // own verdict, as it would be had the file been made at the end; the folders made for it
    // go again when the export fails.
    std::optional<CreatedFoldersUndo> made_folders;  // dropped after the file
    ExportFileWriter file;
    std::string file_error;
    bool file_open = false;
    if (!pair && task->store && folder_utf8) {
        made_folders.emplace(folder);
        file_open = file.open(folder, leaf, file_error);
    }
    if (pair) {
        std::string digest;
        std::uint64_t size = 0;
        // The heap file is hashed again because it may have changed since the pair was set up. An
        // unreadable file, another digest and another size all end as the same error, before a row
        // is read.
        if (!sha256_of_file(pair_info.heap_path, digest, size) || digest != pair_info.heap_sha256 ||
            size != pair_info.heap_size) {
            error = "PAIR_SOURCE_CHANGED";
        } else {
            // The empty progress function means a pair reports nothing between 0 and 100 percent.
            // The cancel flag is handed over as a callback so that the recovery can ask for it
            // while it runs.
            PairRowsResult result = recover_explicit_pair_rows(
                pair_info.heap_path, descriptor, kExportRowCap,
                [&task] { return task->cancel_requested.load(); }, PairProgressFunction());
            if (result.ok) {
                rows = std::move(result.rows);
                pair_report = std::move(result.report);
                const std::string report_json = format_pair_report_json(pair_report);
                {
                    // The data lock was given up during the recovery, so the pair data is looked
                    // up again under the exclusive lock before it is changed.
                    std::unique_lock<std::shared_mutex> data_lock(task->data_mutex);
                    if (task->pair_info) {
                        task->pair_info->report = pair_report;
                        task->pair_info->pair_report_json = report_json;
                    }
                }
                if (task->store)
                    (void)task->store->set_task_metadata("pair_report_json", report_json);
                // Filled by hand so that the checks after the branches serve both roads. Rows
                // above the limit are not rendered, since they are refused below anyway; otherwise
                // the rows are test-rendered here and written only once every check has passed.
                streamed.recovered.ok = true;
                streamed.rows = recovered_row_count(rows);
                if (!streamed.over_limit()) {
                    StreamedTableSql checked = check_held_rows_sql(descriptor, rows);
                    streamed.rendered = checked.rendered;
                    streamed.render_error = std::move(checked.render_error);
                    streamed.rows_left_out = checked.rows_left_out;
                }
            } else {
                error = result.error;
            }
        }
    } else if (task->store) {
        // The pool and the other kinds report through different adapters, but both end in the
        // caller's callback with this task's id.
        const ProgressAdapter relay =
            kind == ExportTableKind::pool
                ? progress_adapters::export_table_pool(callback, user_data, task->id)
                : progress_adapters::export_table_rescue(callback, user_data, task->id);
        SqlPieceOutput output;
        // With no open file the output stays empty and the recovery still runs; the kept file
        // error is used only once the table has passed its own checks.
        if (file_open) {
            output = [&file, &file_error](std::string_view piece) {
                return file.append(piece.data(), piece.size(), file_error);
            };
        }
        streamed = stream_export_table_sql(*task, descriptor, kind, &relay, nullptr, output);
        // A failed recovery may carry no text. The general one stands in, because the check below
        // recognises failure by a non-empty error.
        if (!streamed.recovered.ok) {
            error = streamed.recovered.error.empty() ? std::string("row_recovery_failed")
                                                     : streamed.recovered.error;
        }
    } else {
        error = "row_recovery_failed";
    }
    const TableRowsResult& passed = streamed.recovered;  // what the recovery passed over
    // The verdicts come in a fixed order: recovery error, row limit, rendering, skip counts, then
    // the file. Each returns before a file is published, so a refused table leaves nothing under
    // the final name.
    if (!error.empty()) {
        const std::string text =
            "exact export blocked for table " + descriptor.relation_name + ": " + error;
        return fail_table_export(*task, text, text.c_str());
    }
    if (streamed.over_limit()) {
        return fail_table_export(
            *task, "export row safety limit reached; refusing to write an incomplete SQL file",
            "export row limit reached");
    }
    if (!streamed.rendered) {
        error = streamed.render_error;
        return fail_table_export(*task, error, error.c_str());
    }
    if (pair) log_rows_left_out(streamed.rows_left_out);
    const std::uint64_t left_out = streamed.rows_left_out;
    // The rows left out, counted as the list export's manifest counts them.
    ManifestSkipMembers skips;
    // A pair has one source of skips, the rows whose text was invalid. With 0 of them the reasons
    // stay empty and the document shows an empty list.
    if (pair) {
        skips.skipped_rows = static_cast<std::int64_t>(left_out);
        if (left_out > 0) skips.reasons.emplace_back("invalid_text:row_has_invalid_text");
    } else {
        // The store can be used without a test here: a table that is no pair and has no store has
        // already failed with row_recovery_failed. Its stored skip summary is combined with what
        // this run passed over.
        ExportTableEntry counted;
        fill_export_passed_over(counted, passed, left_out, kind);
        if (!build_manifest_skip_members(
                task->store->summarize_row_skips(descriptor.database_oid, descriptor.rel_oid),
                counted, skips)) {
            // The store's summary contradicts itself; no true count can be reported, so no
            // file is written (the list export refuses its manifest the same way).
            return fail_table_export(*task, "export_generation_journal_failed",
                                     "export_generation_journal_failed");
        }
    }
    NativePath final_path;
    bool written = false;
    // From here only the file can fail. A pair's file is written now from the held rows; a
    // streamed one is complete in its temporary file and only has to be published.
    if (!folder_utf8) {
        error = "path_containment_violation";
    } else if (pair) {
        written = write_held_rows_file(folder, leaf, descriptor, rows, final_path, error);
    } else if (!file_open || streamed.write_failed) {
        error = file_error.empty() ? std::string("export_write_failed") : file_error;
    } else {
        written = file.publish(final_path, error);
    }
    // Without this call the folders made for the export would be removed again on return. A pair
    // never fills made_folders, hence the second test.
    if (written && made_folders) made_folders->keep();
    if (!written) {
        log_error(task->logger.get(), "export file write failed: " + error);
        end_task_with_error(*task, TaskRunState::FAILED, LastErrorCode::EXPORT_FAILED, error);
        log_task_status(task->logger.get(), TaskRunState::FAILED, "export failed");
        return 9;
    }
    // The document is put together by hand, so text members must go through the JSON escaping,
    // while ids and counts are plain numbers.
    std::string result =
        "{\"result_version\":1,\"kind\":\"table\",\"task_id\":" + std::to_string(task->id);
    if (pair) {
        result += ",\"mode\":\"explicit_heap_pair\",\"pair_id\":\"" +
                  escape_json_string(pair_info.pair_id) + "\"";
    } else {
        result += ",\"database_oid\":" + std::to_string(descriptor.database_oid) +
                  ",\"namespace_oid\":" + std::to_string(descriptor.namespace_oid) +
                  ",\"relation_oid\":" + std::to_string(descriptor.rel_oid);
    }
    result += ",\"path\":\"" + escape_json_string(absolute_utf8(final_path)) + "\"";
    result += ",\"skipped_rows\":" + std::to_string(skips.skipped_rows) + ",\"skip_reasons\":[";
    for (std::size_t i = 0; i < skips.reasons.size(); ++i) {
        if (i != 0) result += ',';
        result += "\"" + escape_json_string(skips.reasons[i]) + "\"";
    }
    result += "]}";
    {
        // Stored before the state becomes FINISHED, so a poller that sees the end state can
        // already fetch the result.
        std::lock_guard<std::mutex> result_lock(task->export_result_mutex);
        task->last_export_result = std::move(result);
    }
    report_task_progress(callback, user_data, task->id, kStageExport, 100.0,
                         descriptor.relation_name.c_str());
    task->state.exchange(TaskRunState::FINISHED);
    log_task_status(task->logger.get(), TaskRunState::FINISHED, "export_table done");
    return 0;
}

std::int32_t TaskManager::get_last_export_result_json(std::int64_t id, char* buffer,
                                                      std::uint32_t buffer_len,
                                                      std::uint32_t* out_len) {
    if (out_len == nullptr) return 1;
    *out_len = 0;
    std::shared_ptr<TaskState> task = find_task(id);
    if (!task) return 1;
    // Held through the copy, so size and text belong to the same result. Between two calls another
    // export may replace it, and a caller that sized its buffer earlier must be ready for 11
    // again.
    std::lock_guard<std::mutex> lock(task->export_result_mutex);
    const std::string& text = task->last_export_result;
    if (text.empty()) {
        set_last_error(LastErrorCode::EXPORT_FAILED, "export result unavailable");
        return 9;
    }
    // The size with its terminator has to fit 32 bits; at 4294967295 bytes adding one would wrap
    // to 0.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return 99;
    // The terminating zero is counted. A text of 200 bytes needs 201, so a buffer of 200 gets 11,
    // the needed size and no partial copy.
    const auto needed = static_cast<std::uint32_t>(text.size() + 1);
    *out_len = needed;
    if (buffer == nullptr || buffer_len < needed) return 11;
    std::memcpy(buffer, text.c_str(), needed);
    return 0;
}

}  // namespace zediz::internal

/*
 * Exports the requested tables of a task as SQL files, on one of two roads. A task holding
 * pair_info has its heap file checked and rendered to a single script; otherwise each table is
 * classified, recovered and spooled in turn, and the entries that succeed are published together
 * as one generation folder with a manifest. On the generation road a table that cannot be
 * recovered or rendered becomes a skip entry, while a cancel, an unsaved batch report, an empty
 * entry list or a failed publish ends the whole export. Shared task data is copied out under
 * data_mutex so that no lock is held during recovery. Failures pass through record_export_failure,
 * which fills the optional outcome and hands back the numeric code to return.
 */
#include "tasks/table_exports.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "export/batch_report.h"
#include "export/export_documents.h"
#include "export/export_publish.h"
#include "export/export_spool.h"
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
#include "tasks/table_exports_stream.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"

namespace zediz::internal {

namespace {

constexpr std::int32_t kStageExport = static_cast<std::int32_t>(ProgressStage::EXPORT);

// The two source fields must match as a pair: a branch mapping from user DDL combined with a
// catalog SQL identity is refused, and so is the reverse.
bool is_branch_sources(const TableDescriptor& d) {
    return (d.relation_mapping_source == "scan_s2b_branch_user_ddl" &&
            d.sql_identity_source == "user_ddl") ||
           (d.relation_mapping_source == "scan_s2b_branch_catalog" &&
            d.sql_identity_source == "scan_s2b_catalog");
}

bool is_pool_sources(const TableDescriptor& d) {
    return d.relation_mapping_source == "scan_s2b_unattributed_pool_user_ddl" &&
           d.sql_identity_source == "user_ddl";
}

// The test comes before the addition because unsigned arithmetic wraps silently. With b = 2, an a
// of max - 1 is above max - 2 and throws with the caller's text.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, const char* what) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) throw std::overflow_error(what);
    return a + b;
}

// Dividing the maximum by a finds an overflow without causing one, and the a != 0 test keeps that
// division from dividing by zero.
std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* what) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
        throw std::overflow_error(what);
    }
    return a * b;
}

// Gives the time part of a generation name; joined to the task id, it tells repeated exports of
// one task apart.
std::string microseconds_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

// The detail may be null, as it is when an export starts.
void set_state(TaskState& task, TaskRunState state, const char* detail) {
    task.state.exchange(state);
    log_task_status(task.logger.get(), state, detail);
}

// A failure past the argument check: last error, state FAILED, status logged, outcome.
std::int32_t fail_export(TaskState& task, ExportV3Outcome* outcome, std::int32_t legacy,
                         const std::string& text, const char* code, const char* stage,
                         const char* token, std::int64_t index) {
    // The legacy number serves twice: cast to LastErrorCode for the last error, and returned to
    // the caller as the result. An index of -1 means the failure belongs to no single table.
    end_task_with_error(task, TaskRunState::FAILED, static_cast<LastErrorCode>(legacy), text);
    log_task_status(task.logger.get(), TaskRunState::FAILED, text.c_str());
    return record_export_failure(outcome, legacy, code, stage, token, index);
}

// The result text has its own mutex, so storing it does not contend with readers of the task's
// tables under data_mutex.
void store_last_result(TaskState& task, std::string text) {
    std::lock_guard<std::mutex> lock(task.export_result_mutex);
    task.last_export_result = std::move(text);
}

// If the absolute form cannot be worked out, the path is used as given rather than failing the
// export. Normalizing is purely textual and does not touch the disk.
std::string absolute_utf8(const NativePath& path) {
    std::error_code ec;
    NativePath absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    return path_to_utf8(absolute.lexically_normal());
}

// Exports the one table of a heap pair. The order is selection check, file digest check, recovery,
// row limit, trial render, then the write, so the earlier failures leave the output folder alone.
// The stored report and the result text change only once the file is written.
std::int32_t export_pair_table(TaskState& task, const std::vector<std::string>& ids,
                               const char* output_dir, ::ProgressCallback callback, void* user_data,
                               ExportV3Outcome* outcome) {
    // A copy is taken under the lock so the long recovery can run without it. The dereference
    // relies on the caller having just seen pair_info set.
    PairTaskInfo pair;
    {
        std::shared_lock<std::shared_mutex> lock(task.data_mutex);
        pair = *task.pair_info;
    }
    // A pair has exactly one table, so an empty list, a second id or another id is refused instead
    // of being ignored.
    if (ids.size() != 1 || ids.front() != pair.descriptor.table_id) {
        return fail_export(task, outcome, 1, "PAIR_TABLE_SELECTION_INVALID", "invalid_request",
                           "validation", "pair_table_selection_invalid", -1);
    }
    std::string digest;
    std::uint64_t size = 0;
    // The heap file is hashed again and compared with the digest and size kept in the pair info,
    // so rows are not read from a file that has changed since they were recorded.
    if (!sha256_of_file(pair.heap_path, digest, size) || digest != pair.heap_sha256 ||
        size != pair.heap_size) {
        return fail_export(task, outcome, 9, "PAIR_SOURCE_CHANGED", "recovery_failed", "recover",
                           "pair_source_changed", 0);
    }
    // The cancel flag is handed over as a function so the recovery can poll it. The progress
    // function is left empty; the one progress call made here is the 100.0 at the end.
    PairRowsResult rows = recover_explicit_pair_rows(
        pair.heap_path, pair.descriptor, kExportRowCap,
        [&task] { return task.cancel_requested.load(); }, PairProgressFunction());
    if (!rows.ok) {
        return fail_export(task, outcome, 9, rows.error, "recovery_failed", "recover",
                           "row_recovery_failed", 0);
    }
    // Going over the limit fails the export outright, so a script cut short is not passed off as
    // the whole table.
    if (recovered_row_count(rows.rows) > kExportRowLimit) {
        return fail_export(task, outcome, 9, "export_row_limit", "row_limit", "recover",
                           "export_row_limit", 0);
    }
    // The script is checked first, so a refused row fails the export before any folder is
    // touched; the file is then rendered again into the writer, never held whole.
    const StreamedTableSql checked = check_held_rows_sql(pair.descriptor, rows.rows);
    // This variable starts with the render error and is reused below for the folder check and the
    // file write.
    std::string error = checked.render_error;
    if (!checked.rendered) {
        return fail_export(task, outcome, 9, error, "render_failed", "render", "sql_render_failed",
                           0);
    }
    log_rows_left_out(checked.rows_left_out);
    const std::uint64_t left_out = checked.rows_left_out;
    const std::string leaf = "ZeDIZ_pair_" + pair.pair_id + ".sql";
    const NativePath folder = utf8_to_path(output_dir);
    NativePath final_path;
    // A folder whose text is not UTF-8 could not be named in the result document.
    const bool folder_utf8 = !path_to_utf8(folder).empty();
    if (!folder_utf8) error = "path_containment_violation";
    if (!folder_utf8 ||
        !write_held_rows_file(folder, leaf, pair.descriptor, rows.rows, final_path, error)) {
        log_error(task.logger.get(), "pair export file write failed: " + error);
        return fail_export(task, outcome, 9, error, "publish_failed", "publish",
                           "pair_publish_failed", 0);
    }
    const std::string report_json = format_pair_report_json(rows.report);
    {
        // The lock was released after the copy, so pair_info is tested again before it is written
        // to. Changing it needs the exclusive lock, where the copy needed only the shared one.
        std::unique_lock<std::shared_mutex> lock(task.data_mutex);
        if (task.pair_info) {
            task.pair_info->report = rows.report;
            task.pair_info->pair_report_json = report_json;
        }
    }
    // The file is already written, so a missing store or a failed metadata write does not turn the
    // export into a failure.
    if (task.store) (void)task.store->set_task_metadata("pair_report_json", report_json);

    const std::string path_text = absolute_utf8(final_path);
    std::string result =
        "{\"result_version\":1,\"kind\":\"table\",\"task_id\":" + std::to_string(task.id) +
        ",\"mode\":\"explicit_heap_pair\",\"pair_id\":\"" + escape_json_string(pair.pair_id) +
        "\",\"path\":\"" + escape_json_string(path_text) + "\"";
    // With two rows left out this gives "skipped_rows":2 and one reason; with none the reasons are
    // an empty array, so both members are present either way.
    result += ",\"skipped_rows\":" + std::to_string(left_out) + ",\"skip_reasons\":[";
    if (left_out > 0) result += "\"invalid_text:row_has_invalid_text\"";
    result += "]}";
    // This road stores the result text whether or not an outcome was passed, unlike the generation
    // road, which stores it only without one.
    store_last_result(task, std::move(result));
    if (outcome != nullptr) {
        outcome->terminal_state = ExportV3TerminalState::completed;
        outcome->generation = pair.pair_id;
        outcome->directory = absolute_utf8(folder);
        outcome->manifest_path = path_text;
        outcome->manifest =
            "{\"mode\":\"explicit_heap_pair\",\"file\":\"" + escape_json_string(leaf) + "\"}";
    }
    report_task_progress(callback, user_data, task.id, kStageExport, 100.0,
                         pair.descriptor.relation_name.c_str());
    set_state(task, TaskRunState::FINISHED, "pair export done");
    return 0;
}

// Exports a list of tables as one generation. The loop sorts each id into entries or skipped;
// after it the batch report is saved, the manifest is sized and the entries are published
// together. Nothing is published until the loop has gone through the whole list.
std::int32_t export_generation(TaskState& task, const std::vector<std::string>& ids,
                               const char* output_dir, ::ProgressCallback callback, void* user_data,
                               ExportV3Outcome* outcome) {
    const std::string generation = std::to_string(task.id) + "_" + microseconds_now();
    const std::size_t n = ids.size();
    std::vector<ExportTableEntry> entries;
    std::vector<std::string> succeeded;
    std::vector<TableSkipEntry> skipped;
    entries.reserve(n);
    succeeded.reserve(n);
    skipped.reserve(n);
    std::string publish_error;
    publish_error.reserve(4096);
    WorkStore* store = task.store.get();

    ExportSqlSpool spool;
    bool spool_open = false;
    // Confirmed and rescue files are numbered separately, and a number is taken only once a table
    // has been rendered and spooled, so skipped tables leave no gaps.
    std::uint64_t confirmed_count = 0;
    std::uint64_t rescue_count = 0;

    for (std::size_t j = 0; j < n; ++j) {
        const std::string& id = ids[j];
        // The flag is tested here before each table. The index recorded is the position of the
        // table that was about to start, and returning here means the tables already spooled are
        // not published.
        if (task.cancel_requested.load()) {
            task.state.exchange(TaskRunState::CANCELLED);
            log_task_status(task.logger.get(), TaskRunState::CANCELLED, "export cancelled");
            return record_export_failure(outcome, 3, "cancelled", "recover", "export_cancelled",
                                         static_cast<std::int64_t>(j));
        }
        // The tables share the first 80 percent: the second of four reports 2 / 4 * 80 = 40. The
        // 100.0 is kept for after publishing.
        const double percent = static_cast<double>(j + 1) / static_cast<double>(n) * 80.0;
        TableDescriptor descriptor;
        bool found = false;
        {
            // The descriptor is copied because the map may change once the lock is released, and
            // recovery runs long after that.
            std::shared_lock<std::shared_mutex> lock(task.data_mutex);
            const auto it = task.tables.find(id);
            if (it != task.tables.end()) {
                descriptor = it->second;
                found = true;
            }
        }
        // An id the task does not know is noted as a skip and still moves the progress on, so one
        // stale id does not stop the other tables.
        if (!found) {
            skipped.push_back(
                check_table_recovery_availability(store, id, "catalog_identity_missing"));
            log_warning(task.logger.get(), "export skipped an unknown table id");
            report_task_progress(callback, user_data, task.id, kStageExport, percent, id.c_str());
            continue;
        }
        // The active generation is needed to recognize a pool table id; without a store it stays
        // empty.
        const std::string scan_generation =
            store == nullptr ? std::string() : read_active_scan_generation(*store);
        const ExportTableKind kind = classify_export_table(descriptor, scan_generation);

        StreamedTableSql streamed;
        if (store != nullptr) {
            const std::uint64_t index = j;
            const std::uint64_t count = n;
            const ProgressAdapter relay = kind == ExportTableKind::pool
                                              ? progress_adapters::export_all_pool_table(
                                                    callback, user_data, task.id, &index, &count)
                                              : progress_adapters::export_all_rescue_table(
                                                    callback, user_data, task.id, &index, &count);
            // The spool is opened when the first table needs it, and tried again for the next
            // table if that failed. A table streamed without a spool ends below as
            // "export_write_failed".
            if (!spool_open) spool_open = spool.open(utf8_to_path(task.task_dir), generation);
            streamed = stream_export_table_sql(task, descriptor, kind, &relay,
                                               spool_open ? &spool : nullptr);
        }
        const TableRowsResult& recovered = streamed.recovered;
        if (!recovered.ok || streamed.over_limit()) {
            // This branch is entered for a failed recovery or for too many rows, so a recovery
            // that is ok can only mean the limit was passed.
            const bool too_many = recovered.ok;
            TableSkipEntry skip = check_table_recovery_availability(
                store, id, too_many ? "export_row_limit" : "row_recovery_failed");
            // The recovery's own error text, when there is one, replaces the general reason in the
            // skip entry. The availability check above still receives the general token.
            skip.reason = too_many                  ? std::string("export_row_limit")
                          : recovered.error.empty() ? std::string("row_recovery_failed")
                                                    : recovered.error;
            skipped.push_back(std::move(skip));
            report_task_progress(callback, user_data, task.id, kStageExport, percent,
                                 descriptor.relation_name.c_str());
            continue;
        }

        ExportTableEntry entry;
        entry.descriptor = descriptor;
        entry.result_group = export_result_group(descriptor, kind);
        std::string render_error = streamed.render_error;
        fill_export_passed_over(entry, recovered, streamed.rows_left_out, kind);
        entry.spooled = std::move(streamed.spooled);
        // A script that rendered but has no spooled file failed on the writing side, so it gets
        // its own reason instead of a render error.
        if (streamed.rendered && entry.spooled == nullptr) render_error = "export_write_failed";
        if (!streamed.rendered || entry.spooled == nullptr) {
            TableSkipEntry skip = check_table_recovery_availability(store, id, "sql_render_failed");
            skip.reason = render_error.empty() ? std::string("sql_render_failed") : render_error;
            skipped.push_back(std::move(skip));
            report_task_progress(callback, user_data, task.id, kStageExport, percent,
                                 descriptor.relation_name.c_str());
            continue;
        }
        const bool confirmed = entry.result_group == "confirmed";
        // Only the chosen counter is raised. Confirmed, rescue, confirmed in that order gives
        // confirmed.sql, rescue_001.sql and confirmed_2.sql.
        entry.file =
            export_entry_file_name(confirmed, confirmed ? ++confirmed_count : ++rescue_count);
        const std::string salvage =
            (kind != ExportTableKind::catalog && store != nullptr)
                ? store->get_task_metadata("scan_s2b_last_rescue_report_json")
                : std::string();
        entry.details = export_entry_details(descriptor, kind, salvage);
        entries.push_back(std::move(entry));
        succeeded.push_back(id);
        report_task_progress(callback, user_data, task.id, kStageExport, percent,
                             descriptor.relation_name.c_str());
    }

    // The batch report is built before anything is published and handed to the outcome at once, so
    // a caller can see which tables were skipped even when a later step fails.
    const std::string batch = build_batch_report_json("export", n, succeeded, skipped);
    ExportBatchOutcome batch_outcome;
    batch_outcome.requested = n;
    batch_outcome.succeeded_table_ids = succeeded;
    batch_outcome.skipped = skipped;
    if (outcome != nullptr) outcome->batch = batch;

    // A null store ends the export here, which is what allows the publish call below to
    // dereference it without a test. The report must be saved before any folder is published.
    if (store == nullptr || !store->set_task_metadata("export_batch_report_json", batch)) {
        return fail_export(task, outcome, 2, "export_batch_report_persist_failed",
                           "report_persist_failed", "report", "export_batch_report_persist_failed",
                           static_cast<std::int64_t>(n) - 1);
    }
    // When every table was skipped, the final state depends on the task's own selection, not on
    // the ids passed in: with no selection it goes back to AWAITING_SELECTION, otherwise it is
    // FINISHED. The call returns 9 either way.
    if (entries.empty()) {
        const bool none_selected = copy_selected_table_ids(task).empty();
        const TaskRunState state =
            none_selected ? TaskRunState::AWAITING_SELECTION : TaskRunState::FINISHED;
        end_task_with_error(task, state, LastErrorCode::EXPORT_FAILED, "no_selectable_tables");
        log_task_status(task.logger.get(), state, "no_selectable_tables");
        return record_export_failure(outcome, 9, "no_selectable_tables", "recover",
                                     "no_selectable_tables", -1);
    }

    const NativePath output_root = utf8_to_path(output_dir);
    std::error_code ec;
    NativePath absolute_root = std::filesystem::absolute(output_root, ec);
    if (ec) absolute_root = output_root;
    const NativePath planned_folder =
        absolute_root.lexically_normal() / ("ZeDIZ_generation_" + generation);

    std::vector<ManifestCapacityItem> entry_sizes;
    entry_sizes.reserve(entries.size());
    for (const ExportTableEntry& e : entries) {
        entry_sizes.push_back({e.descriptor.table_id.size(), e.descriptor.schema_name.size(),
                               e.descriptor.relation_name.size()});
    }
    std::vector<ManifestCapacityItem> skip_sizes;
    skip_sizes.reserve(skipped.size());
    for (const TableSkipEntry& s : skipped) {
        skip_sizes.push_back({s.table_id.size(), s.reason.size(), s.availability_state.size()});
    }
    const std::uint64_t capacity = estimate_manifest_capacity(entry_sizes, skip_sizes);
    std::string manifest;
    // A reservation only: a manifest that outgrows it still grows.
    if (capacity <= manifest.max_size()) manifest.reserve(static_cast<std::size_t>(capacity));
    // The planned paths are filled in before publishing, so an outcome that reports a failed
    // publish still names the folder that was meant.
    if (outcome != nullptr) {
        outcome->directory = path_to_utf8(planned_folder);
        outcome->manifest_path = path_to_utf8(planned_folder / "ZeDIZ_manifest.json");
    }

    if (path_to_utf8(output_root).empty()) {
        // A folder whose text is not UTF-8 could not be named in the result document.
        return fail_export(task, outcome, 9, "path_containment_violation", "publish_failed",
                           "publish", "generation_publish_failed",
                           static_cast<std::int64_t>(n) - 1);
    }
    const ExportIdentityRules rules{allows_exact_recovery, has_user_ddl_sql_identity};
    NativePath generation_folder;
    if (!publish_export_generation(*store, output_root, task.id, generation, entries, rules,
                                   generation_folder, &manifest, &publish_error, &batch_outcome)) {
        return fail_export(task, outcome, 9, publish_error, "publish_failed", "publish",
                           "generation_publish_failed", static_cast<std::int64_t>(n) - 1);
    }
    // This must follow publishing, because the entries handed to it carry their spooled SQL.
    spool.remove();

    // With an outcome, the results go into its fields and the task's last result stays empty, as
    // cleared at the start. Without one, the same facts are put into a JSON text below.
    if (outcome != nullptr) {
        outcome->manifest = manifest;
        outcome->generation = generation;
        outcome->terminal_state = ExportV3TerminalState::completed;
        outcome->retryable = false;
        task.state.exchange(TaskRunState::FINISHED);
        log_task_status(task.logger.get(), TaskRunState::FINISHED, "export_all done");
        report_task_progress(callback, user_data, task.id, kStageExport, 100.0, "completed");
        return 0;
    }
    const std::string folder_text = absolute_utf8(generation_folder);
    const std::string manifest_path =
        path_to_utf8(utf8_to_path(folder_text) / "ZeDIZ_manifest.json");
    // The manifest and batch are spliced in unescaped because they are JSON already; the
    // generation name and the paths are plain text and are escaped.
    std::string result =
        "{\"result_version\":1,\"kind\":\"generation\",\"task_id\":" + std::to_string(task.id) +
        ",\"generation\":\"" + escape_json_string(generation) + "\",\"directory\":\"" +
        escape_json_string(folder_text) + "\",\"manifest_path\":\"" +
        escape_json_string(manifest_path) + "\",\"manifest\":" + manifest + ",\"batch\":" + batch +
        "}";
    store_last_result(task, std::move(result));
    report_task_progress(callback, user_data, task.id, kStageExport, 100.0, "completed");
    set_state(task, TaskRunState::FINISHED, "export_all done");
    return 0;
}

}  // namespace

// Splits the recovery's skip counts into separate classes for the manifest, so that a tuple passed
// over for a known reason is not also counted as undecodable.
void fill_export_passed_over(ExportTableEntry& entry, const TableRowsResult& result,
                             std::uint64_t invalid_text_rows, ExportTableKind kind) {
    entry.invalid_text_rows = static_cast<std::int64_t>(invalid_text_rows);
    entry.unproven_tuples = static_cast<std::int64_t>(result.unproven_rows);
    // The catalog road records its TOAST skips in the row-skip store, which the manifest reads
    // for the table; the rescue roads have no such record, so their entry counts them.
    entry.rescue_toast_rows =
        kind == ExportTableKind::catalog ? 0 : static_cast<std::int64_t>(result.toast_skipped_rows);
    const std::uint64_t others = result.unproven_rows + result.toast_skipped_rows;
    // With 10 skipped, 3 unproven and 2 TOAST rows, 5 are left as undecodable. The comparison
    // guards the unsigned subtraction, which would wrap if the known reasons added up to more than
    // the skipped count.
    entry.undecodable_tuples =
        result.skipped_rows > others ? static_cast<std::int64_t>(result.skipped_rows - others) : 0;
}

// Gives the three recovery roads one result shape. The catalog road passes the sink on to the
// recovery itself; the rescue roads first return their rows in a vector, which is then moved to
// the sink or into the result. With a sink, a rescue result therefore has empty rows.
TableRowsResult recover_export_table_rows(TaskState& task, const TableDescriptor& descriptor,
                                          ExportTableKind kind, const ProgressAdapter* relay,
                                          std::int32_t row_cap, RecoveredRowSink* sink) {
    if (kind == ExportTableKind::catalog) {
        if (!task.store) {
            TableRowsResult none;
            none.error = "row_recovery_failed";
            return none;
        }
        return recover_table_rows(*task.store, descriptor, row_cap, sink);
    }
    // An empty message is passed on as null, and a null relay makes progress a no-op.
    const PairProgressFunction progress = [relay](double p, const std::string& message) {
        if (relay != nullptr) (*relay)(p, message.empty() ? nullptr : message.c_str());
    };
    PairRowsResult result = kind == ExportTableKind::pool
                                ? recover_s2b_pool_rows(task, descriptor, row_cap, progress)
                                : recover_s2b_branch_rows(task, descriptor, row_cap, progress);
    // Every kept rescue row is a decoded version whose visibility is unproven, so none is
    // counted as unproven; the tuples that did not decode (TOAST among them) are passed over.
    TableRowsResult recovered;
    recovered.ok = result.ok;
    recovered.error = std::move(result.error);
    // Rows are handed on only after a successful recovery, so a sink sees nothing from a rescue
    // road that failed.
    if (result.ok && sink != nullptr) {
        for (RecoveredRow& row : result.rows) sink->take(std::move(row));
    } else if (result.ok) {
        recovered.rows = std::move(result.rows);
    }
    recovered.skipped_rows = result.report.skipped_tuple_versions;
    recovered.toast_skipped_rows = result.report.external_toast_rows_skipped;
    return recovered;
}

// Fills the outcome and returns the legacy code unchanged, so a caller can record and return in
// one statement. A null outcome is allowed and leaves just the code.
std::int32_t record_export_failure(ExportV3Outcome* outcome, std::int32_t legacy_code,
                                   const char* code, const char* stage, const char* token,
                                   std::int64_t index) {
    if (outcome == nullptr) return legacy_code;
    const auto or_default = [](const char* text, const char* fallback) {
        return std::string(text == nullptr || *text == '\0' ? fallback : text);
    };
    outcome->code = or_default(code, "export_failed");
    outcome->stage = or_default(stage, "export");
    outcome->token = or_default(token, "export_failed");
    // The code text alone decides between cancelled and failed, and only a cancelled export is
    // marked as retryable.
    const bool cancelled = outcome->code == "cancelled";
    outcome->terminal_state =
        cancelled ? ExportV3TerminalState::cancelled : ExportV3TerminalState::failed;
    outcome->retryable = cancelled;
    outcome->legacy_code = legacy_code;
    outcome->index = index;
    return legacy_code;
}

// A descriptor counts as pool or branch only if both its sources and its table id fit. A pool id
// must also match the given scan generation. Whatever fits neither is treated as a catalog table.
ExportTableKind classify_export_table(const TableDescriptor& descriptor,
                                      const std::string& scan_generation) {
    if (is_pool_sources(descriptor) && is_s2b_pool_table_id(descriptor.table_id, scan_generation)) {
        return ExportTableKind::pool;
    }
    // The parsed numbers are not used; the call matters only for whether the id parses.
    std::int64_t set = 0;
    std::int64_t branch = 0;
    if (is_branch_sources(descriptor) && parse_s2b_table_id(descriptor.table_id, set, branch)) {
        return ExportTableKind::branch;
    }
    return ExportTableKind::catalog;
}

// A table is confirmed only if it came by the catalog road and has both clean visibility and a
// recoverable state; missing any one of these makes it rescue.
const char* export_result_group(const TableDescriptor& descriptor, ExportTableKind kind) {
    const bool confirmed = kind == ExportTableKind::catalog &&
                           descriptor.visibility_kind == "clean_mvcc" &&
                           descriptor.recovery_state == "recoverable";
    return confirmed ? "confirmed" : "rescue";
}

// The first confirmed file has no number and the second is confirmed_2.sql. Rescue numbers are
// padded to at least three digits: 7 gives rescue_007.sql and 1234 gives rescue_1234.sql.
std::string export_entry_file_name(bool confirmed, std::uint64_t k) {
    if (confirmed) return k <= 1 ? "confirmed.sql" : "confirmed_" + std::to_string(k) + ".sql";
    std::string digits = std::to_string(k);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "rescue_" + digits + ".sql";
}

std::string export_entry_details(const TableDescriptor& descriptor, ExportTableKind kind,
                                 const std::string& salvage_report) {
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    if (export_result_group(descriptor, kind) == std::string_view("confirmed")) {
        return "{\"visibility_proven\":true,\"notes\":[\"catalog_identity_export\"]}";
    }
    const bool pool = kind == ExportTableKind::pool;
    std::string out = "{\"visibility_proven\":false,\"attribution_proven\":";
    // Attribution is false for pool tables, but null for the other rescue entries, which make no
    // statement about it.
    out += pool ? "false" : "null";
    out += ",\"notes\":[\"rescue_rows_are_not_confirmed\"";
    if (pool) out += ",\"unattributed_pages_tried_with_user_ddl\"";
    out += "],\"relation_mapping_source\":\"" +
           escape_json_string(descriptor.relation_mapping_source) +
           "\",\"sql_identity_source\":\"" + escape_json_string(descriptor.sql_identity_source) +
           "\"";
    // The report is spliced in as raw JSON, so it is added only if it begins and ends with braces.
    // This checks the outer shape, not the content; otherwise the member is left out.
    if (kind != ExportTableKind::catalog && salvage_report.size() >= 2 &&
        salvage_report.front() == '{' && salvage_report.back() == '}') {
        out += ",\"salvage_report\":" + salvage_report;
    }
    out += '}';
    return out;
}

// Estimates the manifest's size from text lengths. One entry with lengths 10, 6 and 9 adds 12 * 25
// + 2048 = 2348, and one skip with 10, 20 and 5 adds 6 * 35 + 512 = 722; with the base of 1024 the
// total is 4094. An overflow throws, with a different text for entries and skips.
std::uint64_t estimate_manifest_capacity(const std::vector<ManifestCapacityItem>& entries,
                                         const std::vector<ManifestCapacityItem>& skipped) {
    constexpr const char* kEntries = "export manifest capacity overflow";
    constexpr const char* kSkipped = "export batch report capacity overflow";
    std::uint64_t total = 1024;
    for (const ManifestCapacityItem& e : entries) {
        const std::uint64_t length = checked_add(checked_add(e.a, e.b, kEntries), e.c, kEntries);
        total = checked_add(total, checked_add(checked_mul(12, length, kEntries), 2048, kEntries),
                            kEntries);
    }
    for (const ManifestCapacityItem& s : skipped) {
        const std::uint64_t length = checked_add(checked_add(s.a, s.b, kSkipped), s.c, kSkipped);
        total = checked_add(total, checked_add(checked_mul(6, length, kSkipped), 512, kSkipped),
                            kSkipped);
    }
    return total;
}

std::int32_t export_task_tables(TaskManager&, const std::shared_ptr<TaskState>& task,
                                const std::vector<std::string>& table_ids, const char* output_dir,
                                ::ProgressCallback callback, void* user_data,
                                ExportV3Outcome* outcome) {
    // The outcome is reset before the argument check, so values from an earlier call cannot
    // survive into a failure.
    if (outcome != nullptr) *outcome = ExportV3Outcome();
    // These failures leave the task's state and last result as they were, since the task itself
    // may be null here.
    if (!task || output_dir == nullptr || table_ids.empty()) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "no tables selected");
        return record_export_failure(outcome, 1, "invalid_request", "validation",
                                     "no_tables_selected", -1);
    }
    // The previous result is cleared before work starts, so a failed export does not leave an
    // older success to be read.
    store_last_result(*task, std::string());
    // The logger stays current until this function returns, which covers both roads.
    ScopedCurrentLogger logger(task->logger.get());
    set_state(*task, TaskRunState::EXPORTING, nullptr);
    bool is_pair = false;
    {
        // The lock covers only this test and is released before either road runs, because both
        // take data_mutex themselves and a shared_mutex must not be locked again by a thread that
        // already holds it.
        std::shared_lock<std::shared_mutex> lock(task->data_mutex);
        is_pair = task->pair_info != nullptr;
    }
    if (is_pair) {
        return export_pair_table(*task, table_ids, output_dir, callback, user_data, outcome);
    }
    return export_generation(*task, table_ids, output_dir, callback, user_data, outcome);
}

}  // namespace zediz::internal

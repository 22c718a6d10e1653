// The pair task: admission on the caller's thread, the worker, the report call and the
// restore of an attached pair task.

#include "tasks/pair_task.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"
#include "recovery/explicit_pair.h"
#include "recovery/preview_database.h"
#include "tasks/progress_adapters.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"

namespace zediz::internal {

namespace {

constexpr std::int32_t kPreviewRowLimit = 100;

// Four 32-bit values of the OS's random source, each as 8 lower-case hex digits.
std::string make_pair_id() {
    std::uint32_t values[4] = {};
    if (!platform::fill_random(values, sizeof values)) {
        throw std::runtime_error("random source unavailable");
    }
    std::string id;
    char piece[9];
    for (const std::uint32_t v : values) {
        std::snprintf(piece, sizeof piece, "%08x", static_cast<unsigned>(v));
        id += piece;
    }
    return id;
}

std::string pair_table_id(std::string_view pair_id) { return "pair:" + std::string(pair_id); }

std::string preview_name(std::string_view pair_id) {
    return "pair_" + std::string(pair_id) + ".db";
}

std::string sealed_path(const std::string& task_dir, const char* name) {
    return path_to_utf8(utf8_to_path(task_dir) / kPairFolder / name);
}

// A pair needs exactly one table: the parse stops at a second one instead of reading (and
// holding) the rest of a whole schema dump.
bool parse_one_table(const std::string& path, ParsedDdlTable& table) {
    ParsedDdl parsed = parse_ddl_file(path, nullptr, DdlParseScope::up_to(2));
    if (!parsed.ok || parsed.tables.size() != 1) return false;
    table = std::move(parsed.tables.front());
    return true;
}

// The sealed definition's bytes, read once through one descriptor (no link followed) so that
// the digest checked and the text parsed are the same bytes. False when it cannot be opened,
// is not a regular file, is larger than any definition file the admission takes, or a read
// fails.
bool read_sealed_definition(const NativePath& path, std::string& bytes) {
    bytes.clear();
    const platform::UniqueFd fd =
        platform::open_at(platform::kNoHandle, path, platform::kOpenRead | platform::kOpenNoFollow);
    platform::FileStatus status;
    if (!fd.valid() || !platform::status_of_handle(fd.get(), status) ||
        status.kind != platform::FileKind::kRegular || status.size > kMaxDdlFileBytes) {
        return false;
    }
    bytes.reserve(static_cast<std::size_t>(status.size));
    char chunk[65536];
    for (;;) {
        std::size_t got = 0;
        if (!platform::read_some(fd.get(), chunk, sizeof chunk, &got)) return false;
        if (got == 0) return true;
        if (bytes.size() + got > static_cast<std::size_t>(kMaxDdlFileBytes)) return false;
        bytes.append(chunk, got);
    }
}

// Creates preview/ below the task folder (never through a link) and writes the table's
// preview database there.
bool write_pair_preview(const TaskState& task, const PairTaskInfo& info,
                        const std::vector<RecoveredRow>& rows) {
    try {
        const NativePath root = utf8_to_path(task.task_dir);
        NativePath folder;
        if (!resolve_contained_path(root, {"preview"}, folder)) return false;
        int error = 0;
        if (!platform::make_directories(folder, &error)) return false;
        NativePath file;
        if (!resolve_contained_path(root, {"preview", preview_name(info.pair_id)}, file)) {
            return false;
        }
        return write_preview_database(path_to_utf8(file), info.descriptor, rows);
    } catch (const std::exception&) {
        return false;
    }
}

// Publishes the finished pair state: the one table, its rows, its selection and the pair
// state, each swapped in whole under one exclusive hold of the data lock.
void publish_pair_state(TaskState& task, std::unique_ptr<PairTaskInfo> info,
                        std::vector<RecoveredRow>&& rows) {
    TableDescriptor descriptor = info->descriptor;
    descriptor.row_estimate = static_cast<std::int32_t>(rows.size());
    info->descriptor.row_estimate = descriptor.row_estimate;
    const std::string id = descriptor.table_id;
    // A pair task's tree is one unnamed database holding its one table.
    std::vector<CatalogDatabaseEntry> tree(1);
    tree[0].display_name = "Single table recovery";
    tree[0].name_source = "user_explicit_pair";
    tree[0].tables.push_back(descriptor);
    TableMap tables;
    tables.emplace(id, std::move(descriptor));
    PreviewRowsMap preview;
    preview.emplace(id, std::move(rows));
    std::vector<std::string> selected = {id};
    {
        std::unique_lock<std::shared_mutex> lock(task.data_mutex);
        task.tables.swap(tables);
        task.preview_rows.swap(preview);
        task.selected_table_ids.swap(selected);
        task.pair_info.swap(info);
        task.catalog_tree.swap(tree);
    }
}

// Replaces the task's pair state by a copy of `info` (the report while a run goes on).
void publish_pair_info(TaskState& task, const PairTaskInfo& info) {
    auto copy = std::make_unique<PairTaskInfo>(info);
    std::unique_lock<std::shared_mutex> lock(task.data_mutex);
    task.pair_info.swap(copy);
}

}  // namespace

std::unique_ptr<PairTaskInfo> make_pair_task_info() { return std::make_unique<PairTaskInfo>(); }

TableDescriptor make_pair_table_descriptor(const ParsedDdlTable& parsed, std::string_view pair_id) {
    TableDescriptor d;
    d.table_id = pair_table_id(pair_id);
    d.schema_name = parsed.schema_name;
    d.relation_name = parsed.table_name;
    d.expected_natts = static_cast<std::int32_t>(parsed.columns.size());
    d.descriptor_complete = true;
    d.descriptor_source = "user_ddl";
    d.relation_mapping_source = "user_explicit_pair";
    d.sql_identity_source = "user_ddl";
    d.columns = parsed.columns;
    return d;
}

void fail_pair_task(TaskState& task, LastErrorCode code, std::string_view message) {
    const TaskRunState state =
        task.cancel_requested.load() ? TaskRunState::CANCELLED : TaskRunState::FAILED;
    end_task_with_error(task, state, code, message);
    try {
        log_task_status(task.logger.get(), state, std::string(message).c_str());
    } catch (...) {
        // The state is recorded; a log line that cannot be written is not reported further.
    }
}

// 1. RUNNING; seal and parse the definition; the descriptor.
// 2. Cancel check; seal the heap file; record the sealed files.
// 3. Decode the sealed heap file (row limit 100); record the report whatever the outcome.
// 4. Write the preview database; publish the table, its rows and its selection; FINISHED.
void run_pair_task(TaskManager&, const std::shared_ptr<TaskState>& task,
                   const std::string& ddl_path, const std::string& heap_path,
                   ::ProgressCallback callback, void* user_data) {
    TaskState& t = *task;
    const auto progress = [&](ProgressStage stage, double percent, const char* message) {
        report_task_progress(callback, user_data, t.id, static_cast<std::int32_t>(stage), percent,
                             message);
    };
    try {
        PairTaskInfo info;
        {
            std::shared_lock<std::shared_mutex> lock(t.data_mutex);
            if (t.pair_info) info = *t.pair_info;
        }
        t.state.exchange(TaskRunState::RUNNING);
        log_task_status(t.logger.get(), TaskRunState::RUNNING, "pair create");
        progress(ProgressStage::CATALOG, 5.0, "reading table structure");

        std::uint64_t ddl_size = 0;
        std::string ddl_digest;
        std::string error;
        if (!seal_pair_file(ddl_path, t.task_dir, kPairDdlName, ddl_size, ddl_digest, error)) {
            fail_pair_task(t, LastErrorCode::STORAGE, error);
            return;
        }
        ParsedDdlTable parsed;
        if (!parse_one_table(sealed_path(t.task_dir, kPairDdlName), parsed)) {
            fail_pair_task(t, LastErrorCode::PAIR_DDL_COUNT, "PAIR_DDL_COUNT_INVALID");
            return;
        }
        info.descriptor = make_pair_table_descriptor(parsed, info.pair_id);
        info.ddl_path = sealed_path(t.task_dir, kPairDdlName);
        if (t.cancel_requested.load()) {
            fail_pair_task(t, LastErrorCode::CANCELLED, "PAIR_CANCELLED");
            return;
        }

        progress(ProgressStage::SCAN, 20.0, "saving source file");
        if (!seal_pair_file(heap_path, t.task_dir, kPairHeapName, info.heap_size, info.heap_sha256,
                            error)) {
            fail_pair_task(t, LastErrorCode::STORAGE, error);
            return;
        }
        info.heap_path = sealed_path(t.task_dir, kPairHeapName);
        t.store->set_task_metadata("pair_ddl_relative", "pair/schema.sql");
        t.store->set_task_metadata("pair_heap_relative", "pair/source.heap");
        t.store->set_task_metadata("pair_heap_size", std::to_string(info.heap_size));
        t.store->set_task_metadata("pair_heap_sha256", info.heap_sha256);
        // The definition decides how every byte of the heap file is read: a restore must
        // refuse an edited one just as it refuses an edited heap file.
        t.store->set_task_metadata("pair_ddl_size", std::to_string(ddl_size));
        t.store->set_task_metadata("pair_ddl_sha256", ddl_digest);

        progress(ProgressStage::SCAN, 45.0, "recovering data");
        const ProgressAdapter relay = progress_adapters::pair_recovery(callback, user_data, t.id);
        PairRowsResult result = recover_explicit_pair_rows(
            info.heap_path, info.descriptor, kPreviewRowLimit, make_cancel_check(task),
            [&relay](double p, const std::string& m) { relay(p, m); });
        info.report = result.report;
        info.pair_report_json = format_pair_report_json(info.report);
        t.store->set_task_metadata("pair_report_json", info.pair_report_json);
        publish_pair_info(t, info);
        if (!result.ok) {
            fail_pair_task(t,
                           result.error == "PAIR_CANCELLED" ? LastErrorCode::CANCELLED
                                                            : LastErrorCode::STATE_CANNOT_GO_ON,
                           result.error);
            return;
        }

        progress(ProgressStage::RECOVERY, 90.0, "generating preview");
        if (!write_pair_preview(t, info, result.rows)) {
            fail_pair_task(t, LastErrorCode::STORAGE, "PAIR_PREVIEW_WRITE_FAILED");
            return;
        }
        publish_pair_state(t, std::make_unique<PairTaskInfo>(std::move(info)),
                           std::move(result.rows));
        t.state.exchange(TaskRunState::FINISHED);
        log_task_status(t.logger.get(), TaskRunState::FINISHED, "pair create done");
        progress(ProgressStage::RECOVERY, 100.0, "complete");
    } catch (const std::exception& e) {
        const std::string what = e.what();
        fail_pair_task(t, LastErrorCode::INTERNAL,
                       what.empty() ? std::string("PAIR_INTERNAL") : "PAIR_INTERNAL: " + what);
    } catch (...) {
        fail_pair_task(t, LastErrorCode::INTERNAL, "PAIR_INTERNAL");
    }
}

std::int64_t TaskManager::create_pair_task(const PairParams* params) {
    clear_last_error();
    if (params == nullptr || params->ddl_path == nullptr || params->ddl_path[0] == '\0' ||
        params->heap_path == nullptr || params->heap_path[0] == '\0') {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "PAIR_PATHS_REQUIRED");
        return 0;
    }
    if (params->pg_major != 16) {
        set_last_error(LastErrorCode::UNSUPPORTED_PG_MAJOR, "unsupported_pg_major");
        return 0;
    }
    const std::string encoding =
        params->source_encoding == nullptr ? std::string() : params->source_encoding;
    if (encoding != "UTF-8") {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "PAIR_ENCODING_UNSUPPORTED");
        return 0;
    }
    ParsedDdlTable parsed;
    if (!parse_one_table(params->ddl_path, parsed)) {
        set_last_error(LastErrorCode::PAIR_DDL_COUNT, "PAIR_DDL_COUNT_INVALID");
        return 0;
    }
    if (work_root_text().empty()) set_work_root("");
    reap_finished_workers();

    std::shared_ptr<TaskState> task = make_task_state();
    // Held until the worker's handle is stored: a shutdown that finds the task registered
    // waits here before it joins.
    std::unique_lock<std::mutex> worker_lock(task->worker_mutex);
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        if (!open_task_in_new_directory(*task, 1, "native_pair")) return 0;
        const std::int64_t id = task->id;
        std::unique_ptr<PairTaskInfo> info = make_pair_task_info();
        info->pair_id = make_pair_id();
        info->source_encoding = encoding;
        if (!task->store->set_task_metadata("task_mode", "explicit_heap_pair") ||
            !task->store->set_task_metadata("pair_id", info->pair_id) ||
            !task->store->set_task_metadata("pair_source_encoding", info->source_encoding)) {
            set_last_error(LastErrorCode::STORAGE, "PAIR_TASK_STATE_WRITE_FAILED");
            return 0;
        }
        task->pair_info = std::move(info);
        registry[id] = task;
    }

    start_worker(
        task, worker_lock,
        [this, task, ddl = std::string(params->ddl_path), heap = std::string(params->heap_path),
         callback = params->callback, user_data = params->user_data] {
            run_task_worker(*this, task,
                            [&] { run_pair_task(*this, task, ddl, heap, callback, user_data); });
        });
    return task->id;
}

std::string TaskManager::get_pair_report_json(std::int64_t id) {
    const std::shared_ptr<TaskState> task = find_task(id);
    if (task) {
        std::shared_lock<std::shared_mutex> lock(task->data_mutex);
        if (task->pair_info) {
            return task->pair_info->pair_report_json.empty()
                       ? format_pair_report_json(task->pair_info->report)
                       : task->pair_info->pair_report_json;
        }
    }
    set_last_error(LastErrorCode::INVALID_ARGUMENT, "pair task not found");
    return {};
}

// 1. The stored mode and pair id must be a pair task's.
// 2. The sealed definition must have the stored size and digest (a task stored before they
//    were recorded is restored with a warning) and hold exactly one table.
// 3. The sealed heap file must hash to the stored digest and size.
// 4. Decode it as the worker does (no progress), write the preview database, and publish.
bool restore_pair_task(TaskState& task, std::string* error) {
    const auto refuse = [error](const char* token) {
        if (error != nullptr) *error = token;
        return false;
    };
    if (!task.store || task.store->get_task_metadata("task_mode") != "explicit_heap_pair") {
        return refuse("PAIR_TASK_STATE_INVALID");
    }
    const std::string pair_id = task.store->get_task_metadata("pair_id");
    if (pair_id.size() != 32 ||
        pair_id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return refuse("PAIR_TASK_STATE_INVALID");
    }
    // The task folder may have been handed back: the sealed files are located by proof of
    // containment, never by joining stored text.
    NativePath ddl;
    NativePath heap;
    try {
        const NativePath root = utf8_to_path(task.task_dir);
        if (!resolve_contained_path(root, {kPairFolder, kPairDdlName}, ddl)) {
            return refuse("PAIR_DDL_COUNT_INVALID");
        }
        if (!resolve_contained_path(root, {kPairFolder, kPairHeapName}, heap)) {
            return refuse("PAIR_SOURCE_CHANGED");
        }
    } catch (const std::exception&) {
        return refuse("PAIR_TASK_STATE_INVALID");
    }
    ParsedDdlTable parsed;
    const std::string ddl_digest = task.store->get_task_metadata("pair_ddl_sha256");
    if (ddl_digest.empty()) {
        log_warning(task.logger.get(),
                    "pair task stored without pair_ddl_sha256: its sealed definition is not "
                    "checked against the sealed digest");
        if (!parse_one_table(path_to_utf8(ddl), parsed)) return refuse("PAIR_DDL_COUNT_INVALID");
    } else {
        std::string text;
        if (!read_sealed_definition(ddl, text) || sha256_hex(text) != ddl_digest ||
            std::to_string(text.size()) != task.store->get_task_metadata("pair_ddl_size")) {
            return refuse("PAIR_SOURCE_CHANGED");
        }
        ParsedDdl ddl_text = parse_create_table_statements(text, nullptr, DdlParseScope::up_to(2));
        if (!ddl_text.ok || ddl_text.tables.size() != 1) return refuse("PAIR_DDL_COUNT_INVALID");
        parsed = std::move(ddl_text.tables.front());
    }

    auto info = make_pair_task_info();
    std::uint64_t size = 0;
    {
        platform::UniqueFd fd = platform::open_at(platform::kNoHandle, heap,
                                                  platform::kOpenRead | platform::kOpenNoFollow);
        if (!fd.valid() || !sha256_of_handle(fd.get(), info->heap_sha256, size) ||
            info->heap_sha256 != task.store->get_task_metadata("pair_heap_sha256") ||
            std::to_string(size) != task.store->get_task_metadata("pair_heap_size")) {
            return refuse("PAIR_SOURCE_CHANGED");
        }
    }
    info->pair_id = pair_id;
    info->ddl_path = path_to_utf8(ddl);
    info->heap_path = path_to_utf8(heap);
    info->heap_size = size;
    info->source_encoding = task.store->get_task_metadata("pair_source_encoding");
    info->descriptor = make_pair_table_descriptor(parsed, pair_id);

    const std::atomic<bool>& cancel = task.cancel_requested;
    PairRowsResult result =
        recover_explicit_pair_rows(info->heap_path, info->descriptor, kPreviewRowLimit,
                                   [&cancel] { return cancel.load(); }, {});
    info->report = result.report;
    info->pair_report_json = format_pair_report_json(info->report);
    if (!result.ok) {
        if (error != nullptr) *error = result.error;
        return false;
    }
    if (!write_pair_preview(task, *info, result.rows)) return refuse("PAIR_PREVIEW_WRITE_FAILED");
    task.store->set_task_metadata("pair_report_json", info->pair_report_json);
    publish_pair_state(task, std::move(info), std::move(result.rows));
    return true;
}

}  // namespace zediz::internal

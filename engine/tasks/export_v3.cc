// The version-3 export request: validation and admission in a fixed order, each refusal a
// result document (never a bare code), then the generation export of the accepted ids on
// the caller's thread, reported in the same document.
//
// Steps:
//  1. Make the operation id (task id, microseconds, the manager's sequence number).
//  2. Checks on the request alone: count, mode, task, ids array, output root (measured by a
//     bounded scan, never strlen). From here the task is held and finalised at the end.
//  3. Admission: slot free, operation mutex try-locked (held to the end), no release asked.
//  4. The ids in order: count against the catalog, each id measured by a bounded scan,
//     the byte budget, duplicates.
//  5. Size the result from the request (ids, root, absolute root, descriptor names); a size
//     above the public bound is refused before anything runs.
//  6. Claim the EXPORT slot, run the export, then write the document. The document embeds
//     the whole manifest and batch, which the request alone cannot bound (escaped ids stand
//     there several times, beside skip reasons), so its exact length is counted after the
//     export and the buffer grown once to it within the bound: a completed, published
//     export is never reported as failed for want of room. Only a document above the bound,
//     or a failed growth, falls back to the capacity-invariant document (and that to the
//     fixed text).

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "tasks/export_v3_document.h"
#include "tasks/table_exports.h"
#include "tasks/task_manager.h"
#include "tasks/task_operation.h"
#include "tasks/task_progress.h"

namespace zediz::internal {

namespace {

constexpr std::uint32_t kMaxTables = 65536;
constexpr std::size_t kMaxRootBytes = 32768;
constexpr std::size_t kMaxIdBytes = 4096;
constexpr std::uint64_t kMaxIdBudget = 4194304;

// Holds the EXPORT slot and the operation depth for the export; restores both on every way
// out. An exception that ends the export leaves the task FAILED, never EXPORTING.
class V3ExportScope {
  public:
    explicit V3ExportScope(TaskState& task) : task_(task), exceptions_(std::uncaught_exceptions()) {
        raise_operation_depth();
    }
    ~V3ExportScope() {
        if (std::uncaught_exceptions() > exceptions_) {
            TaskRunState expected = TaskRunState::EXPORTING;
            task_.state.compare_exchange_strong(expected, TaskRunState::FAILED);
        }
        end_task_operation(&task_.operation);
    }
    V3ExportScope(const V3ExportScope&) = delete;
    V3ExportScope& operator=(const V3ExportScope&) = delete;

  private:
    TaskState& task_;
    int exceptions_;
};

std::string make_operation_id(std::int64_t task_id, std::uint64_t sequence) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return "zediz-export-" + std::to_string(task_id) + "-" + std::to_string(micros) + "-" +
           std::to_string(sequence);
}

// `total` + `add` when the sum stays within the public bound; false otherwise.
bool add_within_bound(std::uint64_t& total, std::uint64_t add) {
    if (add > kExportV3MaxResultCapacity || total > kExportV3MaxResultCapacity - add) {
        return false;
    }
    total += add;
    return true;
}

NativePath absolute_output_root(std::string_view root) {
    try {
        return std::filesystem::absolute(utf8_to_path(root));
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::runtime_error("v3 output root could not be made absolute: " +
                                 e.code().message());
    }
}

}  // namespace

char* TaskManager::export_v3(const ExportRequestV3* request_in) {
    const ExportRequestV3& request = *request_in;
    const std::string operation_id =
        make_operation_id(request.task_id, export_operation_sequence.fetch_add(1));
    std::vector<std::string> accepted;
    std::string_view root;
    const auto refuse = [&](std::int32_t legacy, const char* code, const char* stage,
                            const char* token, std::int64_t index) {
        return make_export_v3_failure_result(request, operation_id, accepted, root, legacy, code,
                                             stage, token, index)
            .release();
    };

    if (request.table_count > kMaxTables) {
        return refuse(1, "invalid_count", "validation", "table_count_limit", -1);
    }
    if (request.mode == 1) {
        return refuse(1, "unsupported_mode", "validation", "schema_mode_not_implemented", -1);
    }
    if (request.mode == 2) {
        return refuse(1, "unsupported_mode", "validation", "data_mode_not_implemented", -1);
    }
    if (request.mode != 3) {
        return refuse(1, "invalid_mode", "validation", "unknown_export_mode", -1);
    }
    if (request.table_count == 0) {
        return refuse(1, "invalid_count", "validation", "no_tables_selected", -1);
    }
    const std::shared_ptr<TaskState> task = find_task(request.task_id);
    if (!task) return refuse(1, "task_not_found", "lookup", "task_not_found", -1);
    if (request.table_ids == nullptr) {
        return refuse(1, "invalid_request", "validation", "table_ids_required", -1);
    }
    const std::size_t root_size = request.output_root == nullptr
                                      ? 0
                                      : bounded_text_length(request.output_root, kMaxRootBytes + 1);
    if (root_size == 0 || root_size > kMaxRootBytes) {
        return refuse(1, "invalid_request", "validation", "output_root_invalid", -1);
    }
    root = std::string_view(request.output_root, root_size);

    FinalizeGuard finalize(*this, task);
    if (task->operation.load() != TaskOperation::NONE) {
        return refuse(10, "busy", "admission", "task_operation_busy", -1);
    }
    std::unique_lock<std::mutex> operation_lock(task->operation_mutex, std::try_to_lock);
    if (!operation_lock.owns_lock()) {
        return refuse(10, "busy", "admission", "task_operation_busy", -1);
    }
    if (task->release_requested.load()) {
        return refuse(10, "busy", "admission", "task_release_requested", -1);
    }
    std::size_t descriptors = 0;
    {
        std::shared_lock<std::shared_mutex> data_lock(task->data_mutex);
        descriptors = task->tables.size();
    }
    if (request.table_count > descriptors) {
        return refuse(1, "invalid_count", "validation", "table_count_exceeds_catalog", -1);
    }

    accepted.reserve(request.table_count);
    std::set<std::string_view> seen;
    std::uint64_t id_bytes = 0;
    for (std::uint32_t i = 0; i < request.table_count; ++i) {
        const char* text = request.table_ids[i];
        const std::size_t size = text == nullptr ? 0 : bounded_text_length(text, kMaxIdBytes + 1);
        if (size == 0 || size > kMaxIdBytes) {
            return refuse(1, "invalid_table_id", "validation", "table_id_invalid", i);
        }
        id_bytes += size;
        if (id_bytes > kMaxIdBudget) {
            return refuse(1, "request_budget_exceeded", "validation", "table_id_bytes_limit", i);
        }
        const std::string_view id(text, size);
        accepted.emplace_back(id);
        if (!seen.insert(id).second) {
            return refuse(1, "duplicate_table_id", "validation", "duplicate_table_id", i);
        }
    }

    // The size from the request alone; refused up front when it passes the bound.
    std::uint64_t capacity = 65536;
    bool within = add_within_bound(capacity, 18 * std::uint64_t{root.size()});
    for (const std::string& id : accepted) {
        within = within && add_within_bound(capacity, 8192 + 6 * std::uint64_t{id.size()});
    }
    const auto refuse_capacity = [&] {
        return refuse(1, "request_budget_exceeded", "validation", "result_capacity_limit", -1);
    };
    if (!within) return refuse_capacity();
    const NativePath absolute_root = absolute_output_root(root);
    within = within &&
             add_within_bound(capacity, 4096 + 12 * std::uint64_t{absolute_root.native().size()});
    std::size_t longest_name = 0;
    {
        std::shared_lock<std::shared_mutex> data_lock(task->data_mutex);
        for (const std::string& id : accepted) {
            const auto it = task->tables.find(id);
            if (it == task->tables.end()) continue;
            const TableDescriptor& d = it->second;
            longest_name = std::max(longest_name, d.relation_name.size());
            within = within &&
                     add_within_bound(capacity, 4096 + 12 * (std::uint64_t{d.schema_name.size()} +
                                                             d.relation_name.size()));
        }
    }
    if (!within) return refuse_capacity();

    std::size_t size = static_cast<std::size_t>(capacity);
    std::unique_ptr<char[]> buffer(new char[size]);
    buffer[0] = '\0';
    ExportV3Outcome outcome;
    outcome.code.reserve(128);
    outcome.stage.reserve(128);
    outcome.token.reserve(128);
    outcome.generation.reserve(128);
    outcome.directory.reserve(root.size() + 256);
    outcome.manifest_path.reserve(root.size() + 288);
    {
        std::lock_guard<std::mutex> progress_lock(task->progress_mutex);
        task->progress.message.reserve(std::max(operation_id.size(), longest_name) + 1);
    }

    TaskOperation expected = TaskOperation::NONE;
    if (!task->operation.compare_exchange_strong(expected, TaskOperation::EXPORT)) {
        outcome.terminal_state = ExportV3TerminalState::busy;
        outcome.retryable = true;
        outcome.legacy_code = 10;
        outcome.code = "busy";
        outcome.stage = "admission";
        outcome.token = "task_operation_busy";
        if (!write_export_v3_result_json(buffer.get(), size, request, operation_id, accepted, root,
                                         outcome)) {
            throw std::runtime_error("v3 busy result capacity invariant failed");
        }
        return buffer.release();
    }
    {
        V3ExportScope scope(*task);
        report_task_progress(request.callback, request.user_data, task->id,
                             static_cast<std::int32_t>(ProgressStage::EXPORT), 0.0,
                             operation_id.c_str());
        const std::string root_text(root);
        export_task_tables(*this, task, accepted, root_text.c_str(), request.callback,
                           request.user_data, &outcome);

        const std::uint64_t needed =
            export_v3_result_json_length(request, operation_id, accepted, root, outcome) + 1;
        if (needed > size && needed <= kExportV3MaxResultCapacity) {
            // Grown once to the exact size; when that fails the buffer held takes the
            // capacity-invariant document below.
            if (char* grown = new (std::nothrow) char[static_cast<std::size_t>(needed)]) {
                buffer.reset(grown);
                size = static_cast<std::size_t>(needed);
            }
        }
        if (!write_export_v3_result_json(buffer.get(), size, request, operation_id, accepted, root,
                                         outcome)) {
            outcome = ExportV3Outcome();
            outcome.legacy_code = 99;
            outcome.code = "result_capacity_invariant";
            outcome.stage = "result";
            outcome.token = "result_capacity_invariant";
            if (!write_export_v3_result_json(buffer.get(), size, request, operation_id, accepted,
                                             root, outcome)) {
                std::memcpy(buffer.get(), kExportV3FixedInvariantResult,
                            sizeof kExportV3FixedInvariantResult);
            }
        }
    }
    operation_lock.unlock();
    return buffer.release();
}

}  // namespace zediz::internal

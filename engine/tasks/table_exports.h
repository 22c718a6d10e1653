#pragma once
// Exports of a task's tables, run on the caller's thread: a list of tables as one export
// generation (or, for a pair task, its one paired table as one file), and the outcome record
// a version-3 request reads back.
//
// export_task_tables assumes its caller admitted the operation (EXPORT slot taken, the
// operation mutex held). It reads the task's table data under the shared data lock as
// copies and never holds that lock while a table is recovered; each table's SQL is streamed
// into a spool in the task folder while its rows are recovered (tasks/table_exports_stream.h),
// so neither a table's rows nor its text are held whole.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalog/table_descriptor.h"
#include "export/export_documents.h"
#include "recovery/table_rows.h"
#include "tasks/progress_adapters.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace zediz::internal {

enum class ExportV3TerminalState : std::int32_t {
    failed = 0,
    completed = 1,
    cancelled = 2,
    busy = 3,
    unsupported = 4
};

struct ExportV3Outcome {
    ExportV3TerminalState terminal_state = ExportV3TerminalState::failed;
    bool retryable = false;
    std::string generation;
    std::string directory;
    std::string manifest_path;
    std::string manifest;  // JSON text
    std::string batch;     // JSON text
    std::int32_t legacy_code = 0;
    std::string code;
    std::string stage;
    std::string token;
    std::int64_t index = -1;
};

// Fills the failure fields of `outcome` (may be null) and answers `legacy_code`: cancelled
// and retryable exactly for the code "cancelled"; null or empty code, stage and token become
// "export_failed", "export" and "export_failed". The success fields stay.
std::int32_t record_export_failure(ExportV3Outcome* outcome, std::int32_t legacy_code,
                                   const char* code, const char* stage, const char* token,
                                   std::int64_t index);

// The S2b classification of one table for a given active scan generation.
enum class ExportTableKind { catalog, branch, pool };
ExportTableKind classify_export_table(const TableDescriptor& descriptor,
                                      const std::string& scan_generation);

// "confirmed" for a catalog-kind table whose descriptor says "clean_mvcc" and
// "recoverable"; "rescue" otherwise.
const char* export_result_group(const TableDescriptor& descriptor, ExportTableKind kind);

// "confirmed.sql", "confirmed_<k>.sql" (k from 2) and "rescue_<k>.sql" (k zero-padded to at
// least three digits), k counting the entries of the group from 1.
std::string export_entry_file_name(bool confirmed, std::uint64_t k);

// The details object of an entry; `salvage_report` is inserted as a JSON value for rescue
// tables of the S2b kinds when it looks like an object.
std::string export_entry_details(const TableDescriptor& descriptor, ExportTableKind kind,
                                 const std::string& salvage_report);

// The reservation for the manifest text; throws std::overflow_error "export manifest
// capacity overflow" / "export batch report capacity overflow".
struct ManifestCapacityItem {
    std::size_t a = 0, b = 0, c = 0;
};
std::uint64_t estimate_manifest_capacity(const std::vector<ManifestCapacityItem>& entries,
                                         const std::vector<ManifestCapacityItem>& skipped);

// The rows of one table of the catalog, branch or pool kind, with the row cap, in the catalog
// road's form: for rescue tables `skipped_rows` are the tuple versions that did not decode and
// `toast_skipped_rows` those among them left out for an external TOAST value. `relay` (may
// be null) receives the rescue recoveries' progress. With a sink the kept rows go to it
// (see RecoveredRowSink) and the result holds none.
TableRowsResult recover_export_table_rows(TaskState& task, const TableDescriptor& descriptor,
                                          ExportTableKind kind, const ProgressAdapter* relay,
                                          std::int32_t row_cap, RecoveredRowSink* sink = nullptr);

// The rows a successful recovery passed over, as the table's entry counts them for the
// manifest (and the single-table result): rows left out for invalid text, fragment-road
// tuples of unproven visibility or that did not decode, and for rescue tables the tuples left
// out for TOAST, which no row-skip store records (the catalog road's are the store's).
void fill_export_passed_over(ExportTableEntry& entry, const TableRowsResult& result,
                             std::uint64_t invalid_text_rows, ExportTableKind kind);

// The export of `table_ids` (see above). Answers 0 or the legacy code.
std::int32_t export_task_tables(TaskManager& manager, const std::shared_ptr<TaskState>& task,
                                const std::vector<std::string>& table_ids, const char* output_dir,
                                ::ProgressCallback callback, void* user_data,
                                ExportV3Outcome* outcome);

}  // namespace zediz::internal

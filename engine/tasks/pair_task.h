#pragma once
// The pair task: one table recovered from a user's CREATE TABLE file and one raw heap file.
// Admission (TaskManager::create_pair_task) runs on the caller's thread; the worker seals
// copies of both files below the task folder (pair/schema.sql, pair/source.heap), decodes
// the sealed heap file against the definition, writes preview/pair_<id>.db and keeps the pair
// report. The finished task holds exactly one table, "pair:" + the pair id.
//
// Thread-safety: the worker alone writes the task's pair state and table data, and publishes
// each whole under the task's exclusive data lock; the report call and the preview calls read
// under the shared lock. The cancel flag is the only other input that changes during a run.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/table_descriptor.h"
#include "recovery/user_ddl.h"
#include "tasks/last_error.h"
#include "tasks/pair_task_info.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "varnholt_core.h"

namespace zediz::internal {

// Sealed files and their folder below the task folder.
inline constexpr const char* kPairFolder = "pair";
inline constexpr const char* kPairDdlName = "schema.sql";
inline constexpr const char* kPairHeapName = "source.heap";

// A new pair state: source encoding "UTF-8", default descriptor.
std::unique_ptr<PairTaskInfo> make_pair_task_info();

// The descriptor of the pair table "pair:" + `pair_id` made from one parsed definition.
TableDescriptor make_pair_table_descriptor(const ParsedDdlTable& parsed, std::string_view pair_id);

// Copies the regular file `source_utf8` to `<task_dir_utf8>/pair/<file_name>` through
// `<file_name>.part`. The source is opened once (no link followed, never blocking) and must be
// the very file that was validated; both hashes and the copy read that one descriptor from
// its start, and the copy must equal the source before and after. The destination is written
// only by the final rename within pair/ (file and folder synced), so a failure leaves it as
// it was. True with the copy's size and SHA-256; false with one token in `error`:
// "PAIR_SOURCE_NOT_REGULAR", "PAIR_SOURCE_OPEN_FAILED", "PAIR_SOURCE_COPY_FAILED" or
// "PAIR_SOURCE_CHANGED". Never reads anything but the source, never writes outside pair/.
bool seal_pair_file(std::string_view source_utf8, std::string_view task_dir_utf8,
                    std::string_view file_name, std::uint64_t& size, std::string& sha256,
                    std::string& error);

// Writes "seal_pair_file " + step as a debug line to the calling thread's current logger.
void log_seal_pair_file_step(std::string_view step);

// Records the failure (last error first, then FAILED, or CANCELLED when the cancel flag is
// set) and logs the status with the message.
void fail_pair_task(TaskState& task, LastErrorCode code, std::string_view message);

// The worker body; the paths are the ones given at admission.
void run_pair_task(TaskManager& manager, const std::shared_ptr<TaskState>& task,
                   const std::string& ddl_path, const std::string& heap_path,
                   ::ProgressCallback callback, void* user_data);

// Rebuilds the pair state of an attached pair task from its sealed files and metadata. Both
// sealed files must still have the size and SHA-256 recorded when they were sealed (a task
// stored before the definition's were recorded is restored with a log warning).
// False with "PAIR_TASK_STATE_INVALID", "PAIR_DDL_COUNT_INVALID", "PAIR_SOURCE_CHANGED" (either
// sealed file differs), the decoder's code or "PAIR_PREVIEW_WRITE_FAILED" in `error`.
bool restore_pair_task(TaskState& task, std::string* error = nullptr);

}  // namespace zediz::internal

#pragma once
// The records of one export batch and the documents of an export generation: the manifest
// (`ZeDIZ_manifest.json`), the recovery report (`recovery_report.json`) and their common
// "batch" member, plus the task export file name and the atomic writing of one export file
// into a pinned folder.
//
// Documents are single-line JSON, keys in a fixed order, no white space. Strings are escaped
// with escape_export_json_string, except the generation id and the manifest's "file" value,
// which are written unchanged (digits and '_' only; a leaf name holds no quote or backslash).
//
// Thread-safety: the builders keep no state. write_export_file_atomically takes one
// process-wide atomic counter for its temporary names and may run on any thread
// (export/export_file.cc).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_descriptor.h"
#include "export/table_skip_entry.h"
#include "foundation/export_stage.h"
#include "foundation/json_text.h"
#include "foundation/paths.h"

namespace zediz::internal {

struct RowSkipSummary;
struct SpooledSql;

// One table that becomes a file of a generation.
struct ExportTableEntry {
    TableDescriptor descriptor;
    std::string sql;  // the rendered SQL text (empty when spooled)
    // The SQL text spooled to a file (export/export_spool.h), with its size and digest; when
    // set it stands in for `sql`, so a batch never holds every table's text in memory.
    std::shared_ptr<const SpooledSql> spooled;
    std::string file;                        // leaf name; empty: the task export file name
    std::string result_group = "confirmed";  // "confirmed" or "rescue"
    std::string details;                     // JSON object text for the report; empty: {}
    // Rows of this table the engine itself passed over while producing `sql`, beside the
    // row-skip store's positions: rows left out for invalid text, fragment-road tuples whose
    // visibility was unproven or that could not be decoded, and rescue-table tuples left out
    // because an external TOAST value could not be reached (no row-skip store counts those).
    std::int64_t invalid_text_rows = 0;
    std::int64_t unproven_tuples = 0;
    std::int64_t undecodable_tuples = 0;
    std::int64_t rescue_toast_rows = 0;
};

// What the batch achieved.
struct ExportBatchOutcome {
    std::uint64_t requested = 0;
    std::vector<std::string> succeeded_table_ids;  // in request order
    std::vector<TableSkipEntry> skipped;           // in request order
};

// The two skip members of one manifest table object.
struct ManifestSkipMembers {
    std::int64_t skipped_rows = 0;
    std::vector<std::string> reasons;  // "category:reason", at most 16, sorted
};

inline constexpr std::size_t kMaxSkipReasons = 16;
inline constexpr std::size_t kMaxSkipReasonBytes = 512;

// The manifest's skip members of `entry` from the store's summary for its relation. Each
// store reason is cut to 512 bytes on a UTF-8 character boundary, repeats are dropped, and
// the entry's own non-zero counts add the fixed reasons "invalid_text:row_has_invalid_text",
// "tuple_visibility_unproven:fragment_hint", "tuple_undecodable:malformed" and
// "external_toast_unavailable:S2B_TOAST_CATALOG_LINK_UNPROVEN", which are never the ones
// dropped when more than 16 remain. The list is sorted by category, then reason.
// False when the count and the list disagree (a positive store count without reasons or
// reasons without a count), a count is negative, or the sum overflows: such a manifest would
// be refused by its own reader.
bool build_manifest_skip_members(const RowSkipSummary& summary, const ExportTableEntry& entry,
                                 ManifestSkipMembers& out);

std::string build_export_batch_outcome_json(const ExportBatchOutcome& outcome);

// True when the outcome fits the entries: succeeded + skipped == requested, one succeeded id
// per entry equal to its table_id in order, no empty or repeated id, no skipped entry without
// a reason.
bool validate_export_batch_outcome(const ExportBatchOutcome& outcome,
                                   const std::vector<ExportTableEntry>& entries);

// "ZeDIZ_task_<task>_export_db_<db>_nsp_<nsp>_rel_<rel>.sql".
std::string make_task_export_file_name(std::int64_t task_id, std::uint32_t database_oid,
                                       std::uint32_t namespace_oid, std::uint32_t relation_oid);

// The manifest's table object and the report's artifact object of one entry, appended to
// the documents under construction (comma handling is the caller's).
void append_manifest_table_json(std::string& out, const ExportTableEntry& entry,
                                const ManifestSkipMembers& skips, const std::string& leaf,
                                std::uint64_t size, const std::string& sha256);
void append_report_artifact_json(std::string& out, const ExportTableEntry& entry,
                                 const std::string& leaf);
// Document heads up to and including the opening bracket of the entry array.
std::string begin_export_manifest_json(std::int64_t task_id, const std::string& generation);
std::string begin_recovery_report_json(std::int64_t task_id, const std::string& generation);
// Closes the array, adds "batch" when `batch_json` is not empty, closes the object.
void finish_export_document_json(std::string& out, const std::string& batch_json);

// Publishes `content` as `file_name` inside `folder` (absolute; created when missing): a new
// file without a name (O_TMPFILE) below the pinned folder, or where the file system refuses
// those a locked temporary "ZeDIZ_temp_<n>_<file_name>.partial", written in 1 MiB pieces,
// flushed, given its name without replacing anything (linkat, renameat2) and checked to be
// the written file, then the folder flushed. Unheld ".partial" files an interrupted export
// left in the folder are removed first. `final_path` and `error` are emptied first;
// `final_path` is set on success. Tokens: "path_containment_violation" (relative, linked,
// device or unprovable folder or name), "export_target_collision" (the name exists, also when
// it appears before the rename), "export_target_read_only" (the folder, a missing parent or
// the file cannot be created on a read-only disk), "export_write_failed" (creation refused
// for lack of permission or space, or a failed write), "export_flush_failed",
// "export_rename_failed_<errno>", "export_close_failed". No temporary file stays behind and an
// existing entry is never overwritten.
//
// Fault points (test builds): "export_file.before_rename" pauses just before the file gets its
// name; "export_file.unnamed_refused" makes the folder refuse unnamed files (the fallback).
bool write_export_file_atomically(const NativePath& folder, const std::string& file_name,
                                  std::string_view content, NativePath& final_path,
                                  std::string& error);
// The same with the content given in pieces by `fill` once the file exists; a false answer
// from `fill` that no failed write explains fails the file with "export_write_failed".
bool write_export_file_atomically_with(const NativePath& folder, const std::string& file_name,
                                       const StagedContentFill& fill, NativePath& final_path,
                                       std::string& error);

}  // namespace zediz::internal

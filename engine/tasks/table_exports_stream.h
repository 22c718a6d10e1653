#pragma once
// The SQL file of one exported table, rendered while its rows are recovered: each kept row is
// turned into its INSERT as the road hands it over and written to a spooled file in pieces of
// about 1 MiB, so an export holds one row and one piece at a time, whatever the table's size.
//
// The verdict is the one the whole-table form gives, in the same order: a failed recovery
// first, then more rows than the export limit, then a render refusal, then a failed write.
// The spooled file is kept only when all four are clear; otherwise its partial file is
// removed at once, and nothing of the table reaches any folder but the spool.
//
// Runs on the caller's thread, like the recoveries it drives.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_descriptor.h"
#include "export/export_spool.h"
#include "recovery/table_rows.h"
#include "tasks/progress_adapters.h"
#include "tasks/table_exports.h"
#include "tasks/task_state.h"

namespace zediz::internal {

inline constexpr std::int32_t kExportRowCap = 1000001;  // one past the limit shows an overrun
inline constexpr std::uint64_t kExportRowLimit = 1000000;

struct StreamedTableSql {
    TableRowsResult recovered;  // the road's counts and verdict; its rows were streamed away
    std::uint64_t rows = 0;     // kept rows handed over by the road
    bool rendered = false;      // every row rendered (a render refusal gives render_error)
    std::string render_error;
    std::uint64_t rows_left_out = 0;             // for invalid text, when rendered
    std::shared_ptr<const SpooledSql> spooled;   // the whole file; null unless all was sound
    bool write_failed = false;                   // the output refused a piece

    bool over_limit() const { return rows > kExportRowLimit; }
};

// Recovers the table as recover_export_table_rows does (cap kExportRowCap) and streams its
// script into `spool` (null or unopened: nothing is spooled and a sound table ends with no
// file, which the caller reports as a failed write) and, when given, into `output` (whose
// first refusal ends the writing, not the rendering: write_failed). `output` sees the whole
// script only when the verdict is sound; the caller discards it otherwise.
using SqlPieceOutput = std::function<bool(std::string_view piece)>;
StreamedTableSql stream_export_table_sql(TaskState& task, const TableDescriptor& descriptor,
                                         ExportTableKind kind, const ProgressAdapter* relay,
                                         ExportSqlSpool* spool,
                                         const SqlPieceOutput& output = nullptr);

// For rows a road already holds (the explicit pair road): the verdict of rendering them,
// with no file (rendered and dropped piece by piece), then the file itself, rendered again
// straight into the atomic export writer. The rows stay as they are.
StreamedTableSql check_held_rows_sql(const TableDescriptor& descriptor,
                                     const std::vector<RecoveredRow>& rows);
bool write_held_rows_file(const NativePath& folder, const std::string& file_name,
                          const TableDescriptor& descriptor, const std::vector<RecoveredRow>& rows,
                          NativePath& final_path, std::string& error);

// Removes, when dropped without keep(), the folders an export file's writer created for its
// folder (the folder and its missing parents, each only while empty), so that an export
// refused after its file was opened leaves the disk as it found it.
class CreatedFoldersUndo {
  public:
    explicit CreatedFoldersUndo(const NativePath& folder);
    ~CreatedFoldersUndo();
    CreatedFoldersUndo(const CreatedFoldersUndo&) = delete;
    CreatedFoldersUndo& operator=(const CreatedFoldersUndo&) = delete;
    void keep() { missing_.clear(); }

  private:
    std::vector<NativePath> missing_;  // deepest first
};

}  // namespace zediz::internal

#pragma once
// Publishing one export generation: the rendered SQL texts of a batch appear as the complete
// folder `ZeDIZ_generation_<g>` inside the output folder, or not at all.
//
// Order: every check that needs no file system runs first (nothing is journaled or created
// when one fails); then the stage folder is begun, the generation journaled ('exporting'),
// each SQL file written into the stage and journaled, the report and the manifest written,
// the stage content checked, the journal moved to 'publishing', the stage renamed into place,
// and the published folder verified against the journal ('completed'). Every failure before
// the rename leaves the journal 'failed' with the failure's token and removes the stage;
// failures after the rename leave the folder and 'publishing' for the next store open. The
// stage folder is locked from its creation until the function returns (the verification of
// the published folder included), so a store opened meanwhile leaves it alone. Right after the
// stage is begun, this task's unheld stages in the same root (left by a killed export,
// possibly before it journaled anything) are removed and their journal rows settled as
// 'failed' with "export_interrupted".
//
// Fault points (test builds): "export_publish.stage_rename" fails the stage rename as if it
// was refused; "export_publish.after_stage_rename" fails the step right after the rename.
//
// Runs on the exporting thread, which owns the store for the call.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "export/export_documents.h"
#include "foundation/export_stage.h"
#include "foundation/paths.h"

namespace zediz::internal {

class WorkStore;

// The two identity questions the SQL writer answers about a table; the publisher asks them
// of every entry. An entry answering neither is refused ("schema_metadata_unproven").
struct ExportIdentityRules {
    std::function<bool(const TableDescriptor&)> allows_exact_recovery;
    std::function<bool(const TableDescriptor&)> has_user_ddl_sql_identity;
};

// Rolls the stage back, dropping the rollback's own token.
void cleanup_export_stage_quietly(ExportStage* stage);

// True when the generation is published and verified. `generation_folder`, `manifest_text`
// (optional) and `error` (optional) are emptied first; the manifest text is set only on
// success. `outcome` is optional; when given, both documents carry its "batch" member.
bool publish_export_generation(WorkStore& store, const NativePath& output_root,
                               std::int64_t task_id, const std::string& generation,
                               const std::vector<ExportTableEntry>& entries,
                               const ExportIdentityRules& rules, NativePath& generation_folder,
                               std::string* manifest_text, std::string* error,
                               const ExportBatchOutcome* outcome);

}  // namespace zediz::internal

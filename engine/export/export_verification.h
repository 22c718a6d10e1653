#pragma once
// Verification of a published export generation against the export journal: the folder
// `final_leaf` inside the journaled export root must hold exactly the journaled SQL files
// (size and SHA-256), `recovery_report.json` (present; its content is not compared) and
// `ZeDIZ_manifest.json` equal byte for byte to the journaled manifest text.
//
// The examination only reads below the export root; the only thing it writes is the
// generation's journal row. Every file is opened relative to the pinned generation folder
// without following a link and kept open until the end; once all are hashed and the folder
// listed (from its handle), every name must still lead to the file that was read and the
// folder must still be the one pinned, so a file renamed over another during the examination
// is refused.
//
// Fault points (test builds): "export_verify.after_hash" pauses once all files are hashed,
// before the listing.
//
// Runs on the thread that owns the store; no state of its own.

#include <functional>
#include <string>
#include <vector>

#include "export/export_manifest_reader.h"
#include "foundation/file_identity.h"
#include "foundation/paths.h"

namespace zediz::internal {

class WorkStore;

// True when the folder checks out and `on_verified` (called last) answers true. `root` is
// the canonical export root; `files` are the journal's file rows.
bool verify_export_folder(const NativePath& root, const std::string& final_leaf,
                          const std::string& generation, const std::string& exact_manifest,
                          const std::vector<ExpectedExportFile>& files,
                          const FileIdentity* expected_identity,
                          const std::function<bool()>& on_verified);

// Verifies the 'publishing' generation `generation` whose folder lies in `export_root`
// (UTF-8) and moves it to "completed". On a failed check the generation becomes "failed"
// with the check's token ("path_containment_violation", "export_manifest_mismatch",
// "export_artifact_mismatch") unless `keep_state_on_failure` is set. A statement that cannot
// be prepared for the first read answers false without any change.
bool verify_export_generation(WorkStore& store, const std::string& export_root,
                              const std::string& generation, const FileIdentity* expected_identity,
                              bool keep_state_on_failure);

}  // namespace zediz::internal

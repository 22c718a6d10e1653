#pragma once
// Export staging folders: an export generation appears in the caller's export folder whole or
// not at all, and provably as the folder the engine wrote.
//
// A stage is a folder "ZeDIZ_stage_<g>" created next to its final place inside a pinned export
// root. Files are written into it under temporary names ("ZeDIZ_t_<n>", created exclusively),
// flushed, and renamed to their leaf names relative to the stage folder's handle without ever
// replacing an entry. Publication renames the stage folder, relative to the pinned root's
// handle and without replacing anything, to "ZeDIZ_generation_<g>", then proves through the
// stage handle (which stays on the folder) that the folder now lies at its final path.
// Anything that fails before that rename is rolled back: every entry and the folder are
// removed relative to the held handles, never following a link.
//
// POSIX form of the design: handles are file descriptors; a folder cannot be locked against
// moves, so every operation re-reads the final paths of both handles (check_export_stage)
// and every removal re-checks the entry's identity against the handle that was held. There
// is no delete-on-close: a file is unlinked by name below the stage handle once it is proved
// to be the file the engine opened.
//
// The stage folder's exclusive lock (flock on the stage handle) is taken when the folder is
// created and held for the stage's life, through publication and the verification after it:
// another process opening the same task.db tells a live export's folder from one an
// interrupted export left (foundation/export_stage_leftovers.h).
//
// Fault point (test builds): "export_stage.file_filled" pauses once a staged file's content is
// written, before it is flushed and renamed to its leaf name.
//
// Thread-safety: a stage belongs to one export on one thread and is not synchronised. The
// temporary-name counter is the only shared state and is atomic.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/file_identity.h"
#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

struct ExportStage {
    ExportStage() = default;
    // Closes every handle it holds; no rollback (release_export_stage does that).
    ~ExportStage();
    ExportStage(const ExportStage&) = delete;
    ExportStage& operator=(const ExportStage&) = delete;

    NativePath root_path;   // final path of the pinned export root
    NativePath stage_path;  // final path of the staging folder (the published one afterwards)
    std::string stage_leaf;
    std::string final_leaf;
    bool active = false;     // created and armed for rollback
    bool committed = false;  // published and its new location proven
    bool published = false;  // the rename into place happened
    platform::NativeHandle root_handle = platform::kNoHandle;
    platform::NativeHandle stage_handle = platform::kNoHandle;
    // Handles whose close failed and that are still open. On POSIX a failed close frees the
    // descriptor anyway, so nothing is ever kept here (closing the number again could close an
    // unrelated file opened meanwhile); the list stays for the contract's shape.
    std::vector<platform::NativeHandle> pending_handles;
};

struct ExportStageDeleter {
    void operator()(ExportStage* stage) const;
};
using ExportStageOwner = std::unique_ptr<ExportStage, ExportStageDeleter>;

ExportStageOwner make_export_stage();
// Rolls back a stage that is still armed (neither committed nor published), then destroys it.
void release_export_stage(ExportStageOwner& owner);

// Creates, pins and locks the staging folder `stage_leaf` inside `root` (created with its
// missing parents when absent); `final_leaf` must not exist. Tokens:
// "path_containment_violation", "export_target_collision", and for a root or stage folder
// the disk refuses to create "export_target_read_only" (EROFS) or "export_write_failed"
// (EACCES, EPERM, ENOSPC, EDQUOT).
bool begin_export_stage(ExportStage* stage, const NativePath& root, const std::string& stage_leaf,
                        const std::string& final_leaf, std::string* error);
// Writes `content` to a new temporary file in the stage, flushes it and renames it to `leaf`
// (an export-owned name) without replacing anything. Tokens: "path_containment_violation",
// "export_write_failed", "export_flush_failed", "export_target_collision",
// "export_rename_failed_<errno>", "export_close_failed". A failed file never stays under its
// temporary name.
bool write_staged_file(ExportStage* stage, const std::string& leaf, std::string_view content,
                       std::string* error);
// The same steps and tokens, with the content appended by `fill` through the function it is
// given (in pieces of the caller's choosing); a false answer from `fill` or from an append
// fails the file with "export_write_failed" and leaves nothing behind.
using StagedContentAppend = std::function<bool(const void* data, std::size_t size)>;
using StagedContentFill = std::function<bool(const StagedContentAppend& append)>;
bool write_staged_file_with(ExportStage* stage, const std::string& leaf,
                            const StagedContentFill& fill, std::string* error);
// True when the stage holds exactly the expected regular files (no links, no folders).
bool verify_export_stage_files(ExportStage* stage, const std::vector<std::string>& expected,
                               std::string* error);
// Renames the stage to its final leaf and proves its new place; `final_path` receives the
// published folder's final path.
bool publish_export_stage(ExportStage* stage, NativePath& final_path, std::string* error);
// Removes every entry and the staging folder. True for a stage with nothing to roll back;
// "export_already_renamed" once published; "export_stage_cleanup_failed" when anything stays.
bool rollback_export_stage(ExportStage* stage, std::string* error);
// The stage is active, not committed, and both handles still sit where the stage says.
bool check_export_stage(const ExportStage* stage, std::string* error);

const NativePath& export_stage_root(const ExportStage* stage);
const NativePath& export_stage_directory(const ExportStage* stage);
bool export_stage_published(const ExportStage* stage);
// Identity of the stage folder's handle: after publication, of the published folder.
FileIdentity export_stage_directory_identity(const ExportStage* stage);

// Closes the handle (kNoHandle: nothing to do); the variable becomes kNoHandle either way.
// False when the close reported an error.
bool close_handle_or_keep(std::vector<platform::NativeHandle>& pending,
                          platform::NativeHandle& handle);

// File-name rules of export folders.
bool is_export_owned_name(std::string_view name);
bool match_numbered_sql_name(std::string_view name, std::string_view prefix, size_t minimum);
bool is_plain_decimal(std::string_view text);
bool is_prefixed_sql_file_name(std::string_view name, std::string_view prefix);

}  // namespace zediz::internal

// Export staging folders: begin, check, write, publish, roll back.
#include "foundation/export_stage.h"

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <set>

#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/export_stage_leftovers.h"
#include "foundation/platform/platform.h"
#include "foundation/test_hooks.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

// Builds an export in a staging folder and moves it into place with a single rename, tracking
// progress in the ExportStage flags and its two held directory handles. begin_export_stage pins
// the root, creates and locks the folder and sets active, which the write, verify and publish
// steps demand through check_export_stage. Files are then written, their set is verified and the
// folder is published. release_export_stage rolls back a stage that is active but not yet renamed,
// then destroys it. Failures are reported as a false result plus a token in the optional error
// string.
constexpr size_t kWritePiece = 1u << 20;  // 1 MiB per write call
std::atomic<uint64_t> g_staged_file_counter{0};

// The path getters return references, so a null stage needs an object that outlives the call. The
// function-local static provides it.
const NativePath& empty_path() {
    static const NativePath empty;
    return empty;
}

// The result is false in every case, so a caller can set the token and leave in one return
// statement. A null error drops the token but not the failure.
bool fail(std::string* error, std::string token) {
    if (error != nullptr) *error = std::move(token);
    return false;
}

void clear(std::string* error) {
    if (error != nullptr) error->clear();
}

bool final_path(pf::NativeHandle handle, NativePath& out) {
    return handle != pf::kNoHandle && final_path_of_handle(handle, out);
}

}  // namespace

// Closing stage_handle also gives up the folder's lock, so from here on a later cleanup may treat
// a folder that is still staged as abandoned.
ExportStage::~ExportStage() {
    for (pf::NativeHandle handle : pending_handles) pf::close_handle(handle);
    pending_handles.clear();
    pf::close_handle(stage_handle);
    pf::close_handle(root_handle);
}

void ExportStageDeleter::operator()(ExportStage* stage) const { delete stage; }

ExportStageOwner make_export_stage() { return ExportStageOwner(new ExportStage()); }

void release_export_stage(ExportStageOwner& owner) {
    ExportStage* stage = owner.get();
    // Once the rename has happened the folder is visible under its final name, so published blocks
    // the rollback even if the proof after the rename failed.
    if (stage != nullptr && stage->active && !stage->committed && !stage->published) {
        // The result is ignored because the stage is destroyed either way. If something could not
        // be removed, the folder stays on disk without its lock, where
        // remove_abandoned_export_stage can pick it up.
        rollback_export_stage(stage, nullptr);
    }
    owner.reset();
}

bool close_handle_or_keep(std::vector<pf::NativeHandle>& /*pending*/, pf::NativeHandle& handle) {
    if (handle == pf::kNoHandle) return true;
    const int rc = pf::close_handle(handle);
    handle = pf::kNoHandle;
    return rc == 0;
}

// Asks both handles for their present paths and compares them with the recorded ones. After
// publication committed is set, so this check fails and the stage accepts no more writes.
bool check_export_stage(const ExportStage* stage, std::string* error) {
    clear(error);
    if (stage == nullptr || !stage->active || stage->committed) {
        return fail(error, "path_containment_violation");
    }
    NativePath root_now;
    NativePath stage_now;
    // Comparing stage and root only with each other is not enough. If /a/out moves to /b/out, the
    // stage's parent still equals the root's new path, and only the comparison with the recorded
    // root_path notices the move.
    if (!final_path(stage->root_handle, root_now) || !same_normalized_path(root_now, stage->root_path) ||
        !final_path(stage->stage_handle, stage_now) ||
        !same_normalized_path(stage_now, stage->stage_path) ||
        !same_normalized_path(stage_now.parent_path(), root_now)) {
        return fail(error, "path_containment_violation");
    }
    return true;
}

// Works from names towards handles: both leaves are resolved below the root, the root is opened
// and pinned, and the stage folder is then created relative to that handle. active is set near the
// end, so an earlier failure leaves nothing armed for rollback and has to clean up here.
bool begin_export_stage(ExportStage* stage, const NativePath& root, const std::string& stage_leaf,
                        const std::string& final_leaf, std::string* error) {
    clear(error);
    if (stage == nullptr || stage->active || !is_safe_leaf_name(stage_leaf) ||
        !is_safe_leaf_name(final_leaf) || stage_leaf == final_leaf) {
        return fail(error, "path_containment_violation");
    }
    NativePath stage_location;
    NativePath final_location;
    int create_error = 0;
    // This call comes first because it may create the root, which real_path below needs to exist.
    // On failure a refusal such as EROFS replaces the token with "export_target_read_only"; for
    // other errors the error string stays as the call left it.
    if (!resolve_contained_path(root, {stage_leaf}, stage_location, error, true, &create_error)) {
        // A disk or folder that refuses writes is not a path the engine must distrust.
        const std::string refused = export_write_refusal_token(create_error);
        return refused.empty() ? false : fail(error, refused);
    }
    if (!resolve_contained_path(root, {final_leaf}, final_location, error, false)) return false;

    NativePath canonical_root;
    if (!pf::real_path(to_extended_path(root), canonical_root)) {
        return fail(error, "path_containment_violation");
    }
    canonical_root = canonical_root.lexically_normal();
    // Both leaves must lie directly in the canonical root, since the later rename uses one root
    // handle for the source and the target.
    if (stage_location.parent_path() != canonical_root ||
        final_location.parent_path() != canonical_root) {
        return fail(error, "path_containment_violation");
    }
    stage->root_path = canonical_root;
    stage->stage_path = stage_location;
    stage->stage_leaf = stage_leaf;
    stage->final_leaf = final_leaf;

    pf::UniqueFd root_handle;
    NativePath root_final;
    if (!open_pinned_directory(canonical_root, root_handle, root_final, nullptr)) {
        return fail(error, "path_containment_violation");
    }
    // An earlier begin that failed after pinning leaves the stage inactive but still holding a
    // root handle. It is closed here so that a second attempt does not leak it.
    pf::close_handle(stage->root_handle);
    stage->root_handle = root_handle.release();
    if (!same_normalized_path(root_final, canonical_root)) {
        return fail(error, "path_containment_violation");
    }

    pf::FileStatus existing;
    int lookup_error = 0;
    // A successful lookup means the final name is taken. This finds a collision before any content
    // is written, but the name can still appear later, so the publishing rename must also refuse
    // to replace.
    if (pf::status_at(stage->root_handle, utf8_to_path(final_leaf), false, existing,
                      &lookup_error)) {
        return fail(error, "export_target_collision");
    }
    // Only ENOENT proves that the name is free. Any other lookup error leaves the question open
    // and stops the export.
    if (lookup_error != ENOENT) return fail(error, "path_containment_violation");

    int mkdir_error = 0;
    // Creating the folder also claims its name: EEXIST means that somebody else's folder or file
    // is there, and it is left untouched.
    if (!pf::make_directory_at(stage->root_handle, utf8_to_path(stage_leaf), &mkdir_error)) {
        if (mkdir_error == EEXIST) return fail(error, "export_target_collision");
        const std::string refused = export_write_refusal_token(mkdir_error);
        return fail(error, refused.empty() ? std::string("path_containment_violation") : refused);
    }
    pf::UniqueFd stage_handle =
        pf::open_at(stage->root_handle, utf8_to_path(stage_leaf),
                    pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
    NativePath stage_final;
    // The lock is taken as soon as the folder exists and held until the stage goes: a stage
    // nobody holds is one an interrupted export left, which a later open may remove.
    if (!stage_handle || !take_export_owner_lock(stage_handle.get()) ||
        !final_path(stage_handle.get(), stage_final) ||
        !same_normalized_path(stage_final.parent_path(), root_final)) {
        // The folder was created just above and active is not yet set, so no later rollback would
        // remove it. It is removed here by name, after its handle is closed.
        stage_handle.reset();
        pf::remove_directory_at(stage->root_handle, utf8_to_path(stage_leaf));
        return fail(error, "path_containment_violation");
    }
    // The new folder's entry must survive a crash as much as anything written into it.
    pf::sync_handle(stage->root_handle);
    stage->stage_handle = stage_handle.release();
    // The recorded paths are replaced by those read from the handles, because check_export_stage
    // compares against the same kind of path on each later call.
    stage->root_path = root_final;
    stage->stage_path = stage_final;
    // Set before the last check on purpose: if that check fails, release_export_stage still sees
    // an armed stage and removes the folder.
    stage->active = true;
    return check_export_stage(stage, error);
}

bool write_staged_file_with(ExportStage* stage, const std::string& leaf,
                            const StagedContentFill& fill, std::string* error) {
    clear(error);
    // The leaf is tested before anything is created, so a name outside the export's own rules
    // leaves no temporary file behind.
    if (!is_export_owned_name(leaf)) return fail(error, "path_containment_violation");
    if (!check_export_stage(stage, error)) return false;

    // The counter is shared by the whole process, so stages filled on different threads get
    // different numbers, for example ZeDIZ_t_0 and then ZeDIZ_t_1.
    const std::string temporary = "ZeDIZ_t_" + std::to_string(g_staged_file_counter.fetch_add(1));
    DurableFileWriter file;
    if (!file.create(stage->stage_handle, temporary)) return fail(error, "export_write_failed");

    NativePath file_final;
    // Checks where the new file really lies before any content goes in. If the stage folder was
    // moved meanwhile, the file is abandoned.
    if (!final_path(file.handle(), file_final) ||
        !same_normalized_path(file_final.parent_path(), stage->stage_path)) {
        file.abandon();
        return fail(error, "path_containment_violation");
    }
    const auto append = [&file](const void* data, std::size_t size) {
        return file.append(data, size);
    };
    // fill runs to its end inside this call, so it may refer to data that the caller keeps alive
    // only for the call.
    if (!fill(append)) {
        file.abandon();
        return fail(error, "export_write_failed");
    }
    test_hook_pause("export_stage.file_filled");
    // commit covers flush, rename and close in one call, and failed_step tells which part went
    // wrong. EEXIST from the rename means the leaf already exists in the stage, so writing the
    // same leaf twice is reported as a collision.
    if (!file.commit(leaf)) {
        using Step = DurableFileWriter::Step;
        switch (file.failed_step()) {
            case Step::rename:
                return fail(error, file.failed_errno() == EEXIST
                                       ? std::string("export_target_collision")
                                       : "export_rename_failed_" +
                                             std::to_string(file.failed_errno()));
            case Step::identity:
                return fail(error, "path_containment_violation");
            case Step::close:
                return fail(error, "export_close_failed");
            default:
                return fail(error, "export_flush_failed");
        }
    }
    // The folder may have moved while the content was being written, so success is reported only
    // if both handles are still in place.
    return check_export_stage(stage, error);
}

bool write_staged_file(ExportStage* stage, const std::string& leaf, std::string_view content,
                       std::string* error) {
    return write_staged_file_with(
        stage, leaf,
        [content](const StagedContentAppend& append) {
            // Content of 2.5 MiB goes out as pieces of 1 MiB, 1 MiB and 512 KiB. Empty content
            // skips the loop and still returns true, which yields an empty file.
            for (size_t offset = 0; offset < content.size();) {
                const size_t piece = std::min(kWritePiece, content.size() - offset);
                if (!append(content.data() + offset, piece)) return false;
                offset += piece;
            }
            return true;
        },
        error);
}

// Builds one set from the expected names and one from the folder's listing and requires them to be
// equal. Each listed entry is also opened, to check its kind and its real parent folder.
bool verify_export_stage_files(ExportStage* stage, const std::vector<std::string>& expected,
                               std::string* error) {
    clear(error);
    if (!check_export_stage(stage, error)) return false;
    if (expected.empty()) return fail(error, "path_containment_violation");
    std::set<std::string> wanted;
    for (const std::string& name : expected) {
        // A name given twice is refused as a caller's error. Otherwise the set would merge the two
        // and hide the difference in count.
        if (!is_export_owned_name(name) || !wanted.insert(name).second) {
            return fail(error, "path_containment_violation");
        }
    }
    std::vector<NativePath> entries;
    if (!pf::list_directory_at(stage->stage_handle, entries)) {
        return fail(error, "path_containment_violation");
    }
    std::set<std::string> found;
    for (const NativePath& entry : entries) {
        const std::string name = path_to_utf8(entry);
        if (name.empty() || !is_export_owned_name(name) || !found.insert(name).second) {
            return fail(error, "path_containment_violation");
        }
        pf::UniqueFd handle =
            pf::open_at(stage->stage_handle, entry, pf::kOpenPathOnly | pf::kOpenNoFollow);
        pf::FileStatus status;
        NativePath entry_final;
        if (!handle || !pf::status_of_handle(handle.get(), status) ||
            status.kind != pf::FileKind::kRegular || !final_path(handle.get(), entry_final) ||
            !same_normalized_path(entry_final.parent_path(), stage->stage_path)) {
            return fail(error, "path_containment_violation");
        }
    }
    // Set equality catches both directions: an expected file that is missing and an owned file
    // that nobody asked for.
    if (found != wanted) return fail(error, "path_containment_violation");
    return check_export_stage(stage, error);
}

// Checks the stage, renames its folder within the pinned root and then proves the new place
// through the stage handle, which follows the folder across the rename.
bool publish_export_stage(ExportStage* stage, NativePath& out_path, std::string* error) {
    out_path.clear();
    clear(error);
    if (!check_export_stage(stage, error)) return false;
    // The rename goes by name below the pinned root, so first make sure that name is still the
    // very folder the stage handle holds.
    if (!entry_is_handle(stage->root_handle, stage->stage_leaf, stage->stage_handle)) {
        return fail(error, "path_containment_violation");
    }
    int rename_error = 0;
    if (!pf::rename_at_no_replace(stage->root_handle, utf8_to_path(stage->stage_leaf),
                                  stage->root_handle, utf8_to_path(stage->final_leaf),
                                  &rename_error)) {
        return fail(error, rename_error == EEXIST
                               ? std::string("export_target_collision")
                               : "export_rename_failed_" + std::to_string(rename_error));
    }
    // Set straight after the rename and before the proof. If the proof fails,
    // rollback_export_stage must refuse, because it looks for the folder under its old leaf.
    stage->published = true;
    // A provisional path, so that a caller whose proof fails below still learns where the folder
    // was renamed to. Success replaces it with the path read from the handle.
    out_path = stage->root_path / utf8_to_path(stage->final_leaf);
    pf::sync_handle(stage->root_handle);
    NativePath now;
    // check_export_stage cannot serve here, since stage_path still holds the old name. The parent
    // and the last component are compared separately instead.
    if (!final_path(stage->stage_handle, now) ||
        !same_normalized_path(now.parent_path(), stage->root_path) ||
        !same_normalized_path(now.filename(), utf8_to_path(stage->final_leaf))) {
        return fail(error, "path_containment_violation");
    }
    out_path = now;
    stage->stage_path = now;
    stage->committed = true;
    stage->active = false;
    return true;
}

// Removes entries first and the folder last, carrying on after a failed entry. With three files of
// which one cannot be removed, two go, the folder stays and the call fails. active then remains
// set, so the rollback can be tried again.
bool rollback_export_stage(ExportStage* stage, std::string* error) {
    clear(error);
    if (stage == nullptr || !stage->active || stage->committed) return true;
    if (stage->published) return fail(error, "export_already_renamed");

    std::vector<pf::NativeHandle> still_pending;
    for (pf::NativeHandle handle : stage->pending_handles) {
        if (pf::close_handle(handle) != 0) still_pending.push_back(handle);
    }
    stage->pending_handles = still_pending;

    bool clean = stage->pending_handles.empty();
    std::vector<NativePath> entries;
    // A failed listing must count as unclean, because an empty entries list would otherwise look
    // like an empty folder.
    if (!pf::list_directory_at(stage->stage_handle, entries)) clean = false;
    for (const NativePath& entry : entries) {
        // Removes the entry itself: a link is removed, never followed; a folder is refused.
        if (!pf::remove_file_at(stage->stage_handle, entry)) clean = false;
    }
    if (clean) {
        // Removal goes by name, so that name must still mean the folder behind the stage handle. A
        // different folder put in its place is left alone.
        if (entry_is_handle(stage->root_handle, stage->stage_leaf, stage->stage_handle) &&
            pf::remove_directory_at(stage->root_handle, utf8_to_path(stage->stage_leaf))) {
            pf::sync_handle(stage->root_handle);
            stage->active = false;
            return true;
        }
    }
    return fail(error, "export_stage_cleanup_failed");
}

const NativePath& export_stage_root(const ExportStage* stage) {
    return stage == nullptr ? empty_path() : stage->root_path;
}

const NativePath& export_stage_directory(const ExportStage* stage) {
    return stage == nullptr ? empty_path() : stage->stage_path;
}

// True from the moment of the rename, even if the proof after it failed. It does not say that the
// stage is committed.
bool export_stage_published(const ExportStage* stage) {
    return stage != nullptr && stage->published;
}

// The handle stays open after publication until the stage is destroyed, so the identity can still
// be read then. Without a stage or a handle the result is a default FileIdentity.
FileIdentity export_stage_directory_identity(const ExportStage* stage) {
    if (stage == nullptr || stage->stage_handle == pf::kNoHandle) return FileIdentity{};
    return pf::identity_of_handle(stage->stage_handle);
}

}  // namespace zediz::internal

/*
 * Builds a new stage folder below a task folder, gives it its pack name once it is complete, and
 * removes trees that are no longer wanted. Creation goes down one level at a time from a pinned
 * root handle, then proves the same folders by path and hands both handles over in
 * S2bStageFolders. Publication needs those two handles: it flushes the stage, renames it by path
 * and checks the outcome against the handle. Removal works from a parent handle and a name.
 */
#include "scan/s2b_stage_folder.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/platform/platform.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

// Deeper trees are not made by this stage; a planted one is left below this depth.
constexpr int kMaxRemovalDepth = 16;

// Opens (making it first when `must_create`, or when missing and `may_create`) the folder
// `name` below `parent`, never through a link and only on the parent's device. A folder made
// here is flushed into its parent.
pf::UniqueFd open_or_make(pf::NativeHandle parent, const std::string& name, bool may_create,
                          bool must_create) {
    if (!is_safe_leaf_name(name)) return {};
    const NativePath element(name);
    bool made = false;
    if (must_create) {
        // Nothing is looked up first: the creation itself must fail on an existing name, so two
        // builds can't share one stage folder.
        if (!pf::make_directory_at(parent, element)) return {};
        made = true;
    } else {
        pf::FileStatus status;
        int lookup_error = 0;
        if (!pf::status_at(parent, element, false, status, &lookup_error)) {
            // Only ENOENT permits creation; another lookup error, such as a denied access, is a
            // refusal. If someone else makes the folder between this lookup and the mkdir, the
            // mkdir fails and the call is refused too.
            if (lookup_error != ENOENT || !may_create) return {};
            int mkdir_error = 0;
            if (!pf::make_directory_at(parent, element, &mkdir_error)) return {};
            made = true;
        }
    }
    pf::UniqueFd folder =
        pf::open_at(parent, element, pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
    // Judges the opened handle, not the name, so a later swap of the name can't change what was
    // checked. Differing volume serials mean the element lies on another file system.
    if (!folder || !file_has_expected_attributes(folder.get(), true) ||
        pf::identity_of_handle(folder.get()).volume_serial !=
            pf::identity_of_handle(parent).volume_serial) {
        return {};
    }
    // A failed flush gives no handle, although the new folder already stands on disk.
    if (made && !pf::sync_handle(parent)) return {};
    return folder;
}

// Works depth first: a non-folder is removed as itself, an empty folder goes at the first attempt,
// and a filled one is opened, emptied by recursion and then tried again. Each failure just ends
// its own branch, and siblings are still handled.
void remove_below(pf::NativeHandle parent, const NativePath& name, int depth) {
    pf::FileStatus status;
    if (!pf::status_at(parent, name, false, status)) return;
    if (status.kind != pf::FileKind::kDirectory) {
        pf::remove_file_at(parent, name);
        return;
    }
    // The top element has depth 0, so folders at depths 0 to 15 can go while one at depth 16
    // stays, even when empty. Its ancestors then stay as well, because they are not empty.
    if (depth >= kMaxRemovalDepth) return;
    if (!pf::remove_directory_at(parent, name)) {
        pf::UniqueFd folder =
            pf::open_at(parent, name, pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
        // The name may have been exchanged since the status call; only the folder seen then may be
        // emptied.
        if (!folder || !pf::identity_of_handle(folder.get()).same_as(status.identity)) return;
        std::vector<NativePath> names;
        if (!pf::list_directory_at(folder.get(), names)) return;
        for (const NativePath& child : names) remove_below(folder.get(), child, depth + 1);
        pf::remove_directory_at(parent, name);
    }
}

}  // namespace

bool create_s2b_stage_folder(const std::string& task_folder, const std::string& scan_generation,
                             const std::string& stage_name, S2bStageFolders& folders) {
    // Drops handles from an earlier use. The result is filled in only after the last check, so on
    // failure the caller finds no handles here.
    folders = S2bStageFolders{};
    if (task_folder.empty() || !is_safe_leaf_name(scan_generation) ||
        !is_safe_leaf_name(stage_name))
        return false;
    try {
        const NativePath root = utf8_to_path(task_folder);
        pf::UniqueFd root_fd;
        NativePath root_final;
        if (!open_pinned_directory(root, root_fd, root_final)) return false;
        pf::UniqueFd pool = open_or_make(root_fd.get(), "scan_s2b_v2", true, false);
        if (!pool) return false;
        pf::UniqueFd generation = open_or_make(pool.get(), scan_generation, true, false);
        if (!generation) return false;
        // The two parents may be shared with earlier builds, but the stage itself must be new.
        pf::UniqueFd stage = open_or_make(generation.get(), stage_name, true, true);
        if (!stage) return false;
        NativePath generation_path;
        // The handles prove what was opened, while publication later renames by path. This step
        // shows that the path also stays inside the task folder, and the next one ties path and
        // handles together.
        if (!resolve_contained_path(root, {"scan_s2b_v2", scan_generation}, generation_path) ||
            !verify_path_contained(root, generation_path / stage_name)) {
            return false;
        }
        // The folder the proof walked must be the one held.
        pf::UniqueFd proved;
        NativePath proved_final;
        if (!open_pinned_directory(generation_path, proved, proved_final) ||
            !pf::identity_of_handle(proved.get())
                 .same_as(pf::identity_of_handle(generation.get())) ||
            !entry_is_handle(generation.get(), stage_name, stage.get())) {
            return false;
        }
        folders.task_root = root;
        folders.generation_folder = generation_path;
        folders.generation_fd = std::move(generation);
        folders.stage_name = stage_name;
        folders.stage_fd = std::move(stage);
        return true;
    } catch (...) {
        return false;
    }
}

void remove_s2b_stage_files(pf::NativeHandle parent, const std::string& name) {
    if (parent == pf::kNoHandle || !is_safe_leaf_name(name)) return;
    try {
        // Removal reports nothing, so the parent is flushed whether all, part or none of the tree
        // went.
        remove_below(parent, NativePath(name), 0);
        pf::sync_handle(parent);
    } catch (...) {
    }
}

bool publish_s2b_stage_folder(S2bStageFolders& folders, const std::string& pack_name,
                              std::string& error) {
    error.clear();
    // The stage is flushed before the rename, so the pack name does not appear ahead of the
    // folder's own entries.
    if (!folders.stage_fd || !folders.generation_fd || !pf::sync_handle(folders.stage_fd.get())) {
        error = "s2b_v2_pack_publish_failed";
        return false;
    }
    try {
        NativePath destination;
        std::string rename_error;
        if (!rename_directory_contained(folders.generation_folder, folders.stage_name, pack_name,
                                        destination, &rename_error)) {
            error = rename_error.empty() ? "s2b_v2_pack_publish_failed" : rename_error;
            return false;
        }
    } catch (...) {
        error = "s2b_v2_pack_publish_failed";
        return false;
    }
    // Set before the remaining checks: if one of them fails, the function returns false with this
    // flag true, and the folder must be looked for under `pack_name`, not `stage_name`.
    folders.renamed = true;
    // The rename went by path, so the new name is compared with the held handle before success is
    // reported.
    if (!entry_is_handle(folders.generation_fd.get(), pack_name, folders.stage_fd.get()) ||
        !pf::sync_handle(folders.generation_fd.get())) {
        error = "s2b_v2_pack_publish_failed";
        return false;
    }
    return true;
}

}  // namespace zediz::internal

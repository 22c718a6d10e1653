#pragma once
// The folders of one rescue build below the task folder:
//   <task folder>/scan_s2b_v2/<scan generation>/ZeDIZ_stage_<us>_<n>   while the build runs,
//   <task folder>/scan_s2b_v2/<scan generation>/ZeDIZ_pack_<us>_<n>    after it succeeded.
// A task folder handed back to the engine is outside input, so nothing here follows a link:
// every element is made with mkdirat below the pinned folder above it and opened with
// O_NOFOLLOW, the result is proved inside the task folder, and removal walks below pinned
// folders with unlinkat (a link is removed as itself, another file system is never entered).
//
// Ownership: S2bStageFolders owns its two folder handles. One thread at a time.

#include <string>

#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

struct S2bStageFolders {
    NativePath task_root;          // the task folder
    NativePath generation_folder;  // <task>/scan_s2b_v2/<scan generation>, proved inside it
    platform::UniqueFd generation_fd;
    std::string stage_name;
    platform::UniqueFd stage_fd;  // the stage folder; after publication the pack folder
    bool renamed = false;         // the stage folder now stands under the pack name
};

// Creates the missing parents and the new stage folder (an existing stage name fails), each
// flushed into its parent, and proves the result inside `task_folder`. False (everything that
// was created stays, nothing is removed) for any refusal: a link or non-folder on the way, a
// name that is not a plain element, an I/O error.
bool create_s2b_stage_folder(const std::string& task_folder, const std::string& scan_generation,
                             const std::string& stage_name, S2bStageFolders& folders);

// Removes `name` below the folder `parent` and everything in it; errors are ignored. A link
// is unlinked, never followed; a folder of another device is left alone.
void remove_s2b_stage_files(platform::NativeHandle parent, const std::string& name);

// Flushes the stage folder, renames it to `pack_name` in place (never replacing anything),
// checks that the new name is the held stage folder and flushes the generation folder.
// False with the rename's token, or "s2b_v2_pack_publish_failed"; `renamed` tells the caller
// which name to remove then.
bool publish_s2b_stage_folder(S2bStageFolders& folders, const std::string& pack_name,
                              std::string& error);

}  // namespace zediz::internal

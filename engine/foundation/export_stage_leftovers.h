#pragma once
// What an interrupted export leaves behind, and how it is removed.
//
// An export that is killed (or whose machine stops) midway leaves its staging folder
// "ZeDIZ_stage_<g>" in the export root, its SQL spool "ZeDIZ_export_spool_<g>" in the task
// folder, or, for a single file written where unnamed files are refused, a temporary
// "ZeDIZ_temp_<n>_<final>.partial" in the target folder. A live export holds the exclusive
// lock (flock) of each of these from the moment it creates it, so a folder or file whose lock
// can be taken belongs to nobody any more; one whose lock is held is another export's work in
// progress (of this process or another on the same task.db) and is never touched.
//
// Removal never follows a link: entries are looked up and removed relative to the held
// folder's descriptor, only regular files with the owner's own names go, and the folder goes
// only when nothing else is left in it. Nothing here throws or logs; any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

// Takes the owner's lock of a folder or file an export has just created. False only when
// another open file holds it already (the object is then not the export's own). A file
// system that cannot lock at all (some network file systems answer ENOLCK or EOPNOTSUPP)
// leaves the export unlocked rather than refused; its work may then look abandoned to a
// store opened meanwhile by another process, whose settling may fail it.
bool take_export_owner_lock(platform::NativeHandle handle);

// The token for a refused creation (of the export root, the stage folder or a file) in an
// export folder: "export_target_read_only" for EROFS; "export_write_failed" for EACCES,
// EPERM, ENOSPC and EDQUOT (the folder is real, it only refuses writes); empty for every other
// errno, where the caller keeps its own token.
std::string export_write_refusal_token(int os_error);

enum class LeftoverRemoval {
    removed,       // the folder and its files are gone
    absent,        // nothing of that name (also: the root itself could not be resolved)
    held,          // a live export holds it: left alone
    kept_entries,  // its own files are gone, other entries (and so the folder) stay
    refused,       // not a real folder of the root's device (a link, a file, a mount point), or
                   // its lock cannot be taken at all: never touched
};

// Removes the folder `leaf` directly below the folder open as `parent`, with its regular
// files whose names `owned` accepts, unless another open file holds the folder's lock.
LeftoverRemoval remove_unheld_folder(platform::NativeHandle parent, const std::string& leaf,
                                     const std::function<bool(std::string_view)>& owned);

// A stage folder's own names: the export-owned names and the stage's temporary files.
bool is_export_stage_entry_name(std::string_view name);

// The staging folder `stage_leaf` of an interrupted export below `export_root` (a journaled
// root: resolved by the containment rules, creating nothing). `absent` also for a root that
// no longer resolves.
LeftoverRemoval remove_abandoned_export_stage(const NativePath& export_root,
                                              const std::string& stage_leaf);

// True when the folder `leaf` below `export_root` exists and a live export holds its lock.
bool export_folder_is_held(const NativePath& export_root, const std::string& leaf);

// Removes, below the pinned root, every unheld "ZeDIZ_stage_<task_id>_*" folder but
// `keep_leaf`; answers the generations whose stage was removed (the text after the prefix).
std::vector<std::string> remove_abandoned_task_stages(platform::NativeHandle root,
                                                      std::int64_t task_id,
                                                      const std::string& keep_leaf);

// The spool folder of one generation below the task folder. A spool exists only while its
// export runs (which holds it), so every unheld one in the task folder is debris.
std::string export_spool_leaf(const std::string& generation);
bool is_export_spool_entry_name(std::string_view name);
void remove_abandoned_export_spools(platform::NativeHandle task_folder);

// Temporary single-file names: "ZeDIZ_temp_<n>_<final>.partial".
std::string partial_export_file_name(std::uint64_t counter, const std::string& final_name);
bool is_partial_export_file_name(std::string_view name);
// Removes every unheld partial file directly below the pinned folder.
void remove_abandoned_partial_files(platform::NativeHandle folder);

}  // namespace zediz::internal

// Removal of what interrupted exports left: stage folders, spool folders, partial files.
#include "foundation/export_stage_leftovers.h"

#include <cerrno>

#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/export_stage.h"
#include "foundation/platform/platform.h"

namespace zediz::internal {
namespace {

namespace pf = platform;

// Finds and deletes what stopped exports left on disk, using file locks to tell debris from work
// in progress. Stage and spool folders both go through remove_unheld_folder, which takes the
// folder's lock, deletes the regular files that a name predicate accepts and then removes the
// folder if nothing was kept. Single partial files follow the same pattern of look up, open,
// compare identity, lock and remove. The name predicates decide what may be deleted, so they must
// stay in step with the code that creates those names.
constexpr std::string_view kExportSpoolPrefix = "ZeDIZ_export_spool_";

bool all_digits(std::string_view text) {
    // Empty text is not a number. Without this test the bare prefix "ZeDIZ_t_" would pass as a
    // temporary file's name.
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr shortens its count to what is there, so a text shorter than the prefix simply
    // compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The size test must come first: with a longer suffix the unsigned subtraction would wrap
    // round and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The pinned root of a journaled export root together with the leaf's resolved place; false
// when the root no longer resolves or the leaf cannot lie in it.
bool pin_journaled_root(const NativePath& export_root, const std::string& leaf,
                        pf::UniqueFd& root) {
    NativePath resolved;
    NativePath final_path;
    // The root is opened as the parent of the resolved leaf, so the handle refers to the folder in
    // which the leaf was found to belong.
    return resolve_contained_path(export_root, {leaf}, resolved, nullptr, false) &&
           open_pinned_directory(resolved.parent_path(), root, final_path);
}

}  // namespace

bool take_export_owner_lock(pf::NativeHandle handle) {
    int error = 0;
    // Only EWOULDBLOCK shows that another holder exists. Other lock errors count as success, so an
    // export can run where locking does not work.
    return pf::lock_handle_exclusive(handle, false, &error) || error != EWOULDBLOCK;
}

std::string export_write_refusal_token(int os_error) {
    switch (os_error) {
        case EROFS:
            return "export_target_read_only";
        case EACCES:
        case EPERM:
        case ENOSPC:
        case EDQUOT:
            return "export_write_failed";
        default:
            return {};
    }
}

// Each step narrows what the name can mean: kind and device first, then an open that must match
// the looked-up identity, then the lock. Nothing is deleted before the lock is held, and the lock
// lasts until the function returns.
LeftoverRemoval remove_unheld_folder(pf::NativeHandle parent, const std::string& leaf,
                                     const std::function<bool(std::string_view)>& owned) {
    try {
        const NativePath name = utf8_to_path(leaf);
        pf::FileStatus entry;
        int error = 0;
        if (!pf::status_at(parent, name, false, entry, &error)) {
            return error == ENOENT ? LeftoverRemoval::absent : LeftoverRemoval::refused;
        }
        const FileIdentity parent_identity = pf::identity_of_handle(parent);
        // A link, a file, or another volume's folder mounted over the name is not a leftover.
        if (entry.kind != pf::FileKind::kDirectory || !parent_identity.valid ||
            entry.identity.volume_serial != parent_identity.volume_serial) {
            return LeftoverRemoval::refused;
        }
        pf::UniqueFd folder =
            pf::open_at(parent, name, pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
        // The name could be given to another folder between the lookup and the open. Equal
        // identities show that the opened folder is the one whose kind and device were checked.
        if (!folder || !pf::identity_of_handle(folder.get()).same_as(entry.identity)) {
            return LeftoverRemoval::refused;
        }
        // Stricter than take_export_owner_lock: any lock error ends the removal here, because
        // without the lock a live export's folder cannot be told from an abandoned one.
        if (!pf::lock_handle_exclusive(folder.get(), false, &error)) {
            return error == EWOULDBLOCK ? LeftoverRemoval::held : LeftoverRemoval::refused;
        }
        std::vector<NativePath> names;
        if (!pf::list_directory_at(folder.get(), names)) return LeftoverRemoval::kept_entries;
        bool kept = false;
        for (const NativePath& child : names) {
            const std::string text = path_to_utf8(child);
            pf::FileStatus status;
            // The tests run in order and the removal comes last, so an entry that fails a test is
            // not touched. With a file ZeDIZ_t_3 and a subfolder inside, the file goes, the
            // subfolder sets kept and the result is kept_entries.
            if (text.empty() || !owned(text) ||
                !pf::status_at(folder.get(), child, false, status) ||
                status.kind != pf::FileKind::kRegular || !pf::remove_file_at(folder.get(), child)) {
                kept = true;
            }
        }
        pf::sync_handle(folder.get());
        if (kept) return LeftoverRemoval::kept_entries;
        // The folder is removed by name, so the name is compared once more with the locked handle.
        // A folder swapped in meanwhile stays.
        if (!entry_is_handle(parent, leaf, folder.get()) ||
            !pf::remove_directory_at(parent, name)) {
            return LeftoverRemoval::kept_entries;
        }
        pf::sync_handle(parent);
        return LeftoverRemoval::removed;
    } catch (...) {
        return LeftoverRemoval::refused;  // a name no OS call can carry
    }
}

bool is_export_stage_entry_name(std::string_view name) {
    // The prefix has 8 characters, so substr(8) is the counter: the second test accepts
    // "ZeDIZ_t_42" and rejects "ZeDIZ_t_4x".
    return is_export_owned_name(name) ||
           (starts_with(name, "ZeDIZ_t_") && all_digits(name.substr(8)));
}

LeftoverRemoval remove_abandoned_export_stage(const NativePath& export_root,
                                              const std::string& stage_leaf) {
    pf::UniqueFd root;
    if (!pin_journaled_root(export_root, stage_leaf, root)) return LeftoverRemoval::absent;
    return remove_unheld_folder(root.get(), stage_leaf, is_export_stage_entry_name);
}

// Tries the lock without waiting and answers true only for EWOULDBLOCK. A missing folder, a root
// that does not resolve and any other lock error give false, so false does not prove that the
// folder is abandoned.
bool export_folder_is_held(const NativePath& export_root, const std::string& leaf) {
    pf::UniqueFd root;
    if (!pin_journaled_root(export_root, leaf, root)) return false;
    try {
        pf::UniqueFd folder = pf::open_at(root.get(), utf8_to_path(leaf),
                                          pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
        int error = 0;
        // Taking the lock proves nobody holds it; it goes again with the descriptor.
        return folder && !pf::lock_handle_exclusive(folder.get(), false, &error) &&
               error == EWOULDBLOCK;
    } catch (...) {
        return false;
    }
}

std::vector<std::string> remove_abandoned_task_stages(pf::NativeHandle root, std::int64_t task_id,
                                                      const std::string& keep_leaf) {
    std::vector<std::string> generations;
    std::vector<NativePath> names;
    if (!pf::list_directory_at(root, names)) return generations;
    // The closing underscore separates task numbers: for task 7 the prefix "ZeDIZ_stage_7_" does
    // not match "ZeDIZ_stage_70_1".
    const std::string prefix = "ZeDIZ_stage_" + std::to_string(task_id) + "_";
    for (const NativePath& name : names) {
        const std::string text = path_to_utf8(name);
        if (text == keep_leaf || !starts_with(text, prefix)) continue;
        const std::string_view rest = std::string_view(text).substr(prefix.size());
        // The rest must be non-empty and hold only digits and underscores, so a folder that merely
        // shares the prefix, such as "ZeDIZ_stage_7_old", is passed over.
        bool generation_text = !rest.empty();
        for (const char c : rest)
            generation_text = generation_text && ((c >= '0' && c <= '9') || c == '_');
        if (!generation_text) continue;
        const LeftoverRemoval removal =
            remove_unheld_folder(root, text, is_export_stage_entry_name);
        // kept_entries counts too, since the stage was unheld and its export is over even though
        // the folder stays. Held and refused folders are not reported.
        if (removal == LeftoverRemoval::removed || removal == LeftoverRemoval::kept_entries) {
            // Cuts off only "ZeDIZ_stage_", not the longer prefix, so the task number stays in the
            // answer: "ZeDIZ_stage_7_12" gives "7_12".
            generations.push_back(text.substr(std::string_view("ZeDIZ_stage_").size()));
        }
    }
    return generations;
}

std::string export_spool_leaf(const std::string& generation) {
    return std::string(kExportSpoolPrefix) + generation;
}

bool is_export_spool_entry_name(std::string_view name) {
    if (!starts_with(name, "sql_")) return false;
    std::string_view number = name.substr(4);
    // For "sql_12.part" the number is "12.part", and dropping the 5 characters of ".part" leaves
    // "12". "sql_.part" leaves empty text, which all_digits rejects.
    if (ends_with(number, ".part")) number.remove_suffix(5);
    return all_digits(number);
}

void remove_abandoned_export_spools(pf::NativeHandle task_folder) {
    std::vector<NativePath> names;
    if (!pf::list_directory_at(task_folder, names)) return;
    for (const NativePath& name : names) {
        const std::string text = path_to_utf8(name);
        // The bare prefix without a generation is skipped. The removal's result is not needed: a
        // spool that is held or refused just stays.
        if (starts_with(text, kExportSpoolPrefix) && text.size() > kExportSpoolPrefix.size()) {
            remove_unheld_folder(task_folder, text, is_export_spool_entry_name);
        }
    }
}

std::string partial_export_file_name(std::uint64_t counter, const std::string& final_name) {
    // Counter 3 and "data.sql" give "ZeDIZ_temp_3_data.sql.partial". is_partial_export_file_name
    // takes this form apart again, so the two must change together.
    return "ZeDIZ_temp_" + std::to_string(counter) + "_" + final_name + ".partial";
}

bool is_partial_export_file_name(std::string_view name) {
    constexpr std::string_view kPrefix = "ZeDIZ_temp_";
    constexpr std::string_view kSuffix = ".partial";
    if (!starts_with(name, kPrefix) || !ends_with(name, kSuffix)) return false;
    // The subtraction cannot wrap: the suffix starts with a dot and the prefix has none, so they
    // cannot overlap and the name is at least as long as both together.
    const std::string_view middle =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // The first underscore ends the counter, so the final name may contain more of them:
    // "3_my_data.sql" splits into "3" and "my_data.sql". A middle of "3_" fails because no final
    // name follows.
    const std::size_t underscore = middle.find('_');
    return underscore != std::string_view::npos && underscore + 1 < middle.size() &&
           all_digits(middle.substr(0, underscore));
}

// Handles each matching file on its own, so one that cannot be removed does not stop the rest. The
// folder is synced once at the end, and only if something was removed.
void remove_abandoned_partial_files(pf::NativeHandle folder) {
    std::vector<NativePath> names;
    if (!pf::list_directory_at(folder, names)) return;
    bool removed = false;
    for (const NativePath& name : names) {
        const std::string text = path_to_utf8(name);
        if (!is_partial_export_file_name(text)) continue;
        pf::FileStatus status;
        if (!pf::status_at(folder, name, false, status) || status.kind != pf::FileKind::kRegular) {
            continue;
        }
        pf::UniqueFd file = pf::open_at(folder, name, pf::kOpenRead | pf::kOpenNoFollow);
        if (!file || !pf::identity_of_handle(file.get()).same_as(status.identity) ||
            !pf::lock_handle_exclusive(file.get(), false)) {
            continue;  // gone meanwhile, replaced, or a live export's file
        }
        // The lock belongs to the opened file while the removal goes by name, so the name must
        // still lead to that file just before it is removed.
        if (entry_is_handle(folder, text, file.get()) && pf::remove_file_at(folder, name)) {
            removed = true;
        }
    }
    if (removed) pf::sync_handle(folder);
}

}  // namespace zediz::internal

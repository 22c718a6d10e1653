// The artifact folder of a stage-1 generation. Every element below the task folder is made
// (or found) relative to the open handle of the folder above it, never following a link, and
// every folder made here is flushed into its parent so that the entries survive a crash
// before the first artifact is recorded.

#include <cerrno>

#include "foundation/contained_paths.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

bool fail(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
}

}  // namespace

bool WorkStore::create_s1_artifact_directory(const std::string& generation,
                                             std::filesystem::path& folder, std::string* error) {
    folder.clear();
    if (error != nullptr) error->clear();
    const std::string root_text = task_folder();
    if (root_text.empty()) return fail(error, "path_containment_violation");
    const NativePath root = utf8_to_path(root_text);
    const std::vector<std::string> components{"scan_inventory", generation, "artifacts"};
    NativePath resolved;
    if (!resolve_contained_path(root, components, resolved, error, false)) return false;

    pf::UniqueFd current;
    NativePath root_final;
    if (!open_pinned_directory(root, current, root_final, nullptr)) {
        return fail(error, "scan_artifact_directory_create_failed");
    }
    for (const std::string& name : components) {
        const NativePath element = utf8_to_path(name);
        pf::FileStatus status;
        int lookup_error = 0;
        bool made = false;
        if (!pf::status_at(current.get(), element, false, status, &lookup_error)) {
            if (lookup_error != ENOENT) return fail(error, "scan_artifact_directory_create_failed");
            int mkdir_error = 0;
            if (!pf::make_directory_at(current.get(), element, &mkdir_error) &&
                mkdir_error != EEXIST) {
                return fail(error, "scan_artifact_directory_create_failed");
            }
            made = mkdir_error == 0;
        }
        pf::UniqueFd next = pf::open_at(current.get(), element,
                                        pf::kOpenRead | pf::kOpenDirectory | pf::kOpenNoFollow);
        if (!next || !file_has_expected_attributes(next.get(), true)) {
            return fail(error, "scan_artifact_directory_create_failed");
        }
        if (made && !pf::sync_handle(current.get()))
            return fail(error, "scan_artifact_directory_create_failed");
        current = std::move(next);
    }
    if (!verify_path_contained(root, resolved, nullptr))
        return fail(error, "scan_artifact_directory_create_failed");
    folder = resolved;
    return true;
}

}  // namespace zediz::internal

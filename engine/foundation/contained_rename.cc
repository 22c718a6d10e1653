// rename_directory_contained: moving one finished folder to its final name inside a root.
//
// Steps:
//  1. Both names are resolved and verified under the root (no file-system change yet).
//  2. The root is canonicalised and pinned; both resolved paths must sit directly in it.
//  3. Relative to the root's handle: the source must be a real folder (not a link, not a
//     mount point: on the root's own device), the destination must not exist.
//  4. The source folder is pinned too; its final path and the root's are read again and
//     must still agree (nothing was moved in between).
//  5. renameat2(RENAME_NOREPLACE) relative to the root's handle. POSIX renames by name, so
//     the entry now under the destination name must be the very folder pinned in step 4;
//     if not, the rename is undone (when the name is free again) and refused.
//  6. The root folder is flushed so that the new name is durable.

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "foundation/contained_paths.h"
#include "foundation/platform/platform.h"

namespace zediz::internal {
namespace {

constexpr std::string_view kViolation = "path_containment_violation";
constexpr std::string_view kCollision = "export_target_collision";

bool fail_with(std::string* error, std::string_view token) {
    if (error != nullptr) {
        *error = token;
    }
    return false;
}

}  // namespace

bool rename_directory_contained(const NativePath& root, std::string_view source_name,
                                std::string_view destination_name, NativePath& destination_path,
                                std::string* error) {
    destination_path.clear();
    NativePath source, destination;
    if (!resolve_contained_path(root, {std::string(source_name)}, source, error, false) ||
        !resolve_contained_path(root, {std::string(destination_name)}, destination, error, false) ||
        !verify_path_contained(root, source, error) ||
        !verify_path_contained(root, destination, error)) {
        return false;
    }

    NativePath canonical;
    int os_error = 0;
    if (!platform::real_path(to_extended_path(root), canonical, &os_error)) {
        throw std::filesystem::filesystem_error("canonical", root,
                                                std::error_code(os_error, std::generic_category()));
    }
    canonical = to_normal_path_without_prefix(canonical);
    platform::UniqueFd root_handle;
    NativePath root_final;
    if (!open_pinned_directory(canonical, root_handle, root_final) ||
        !same_normalized_path(source.parent_path(), root_final) ||
        !same_normalized_path(destination.parent_path(), root_final)) {
        return fail_with(error, kViolation);
    }
    const NativePath source_leaf = source.filename();
    const NativePath destination_leaf = destination.filename();

    platform::FileStatus source_status;
    if (!platform::status_at(root_handle.get(), source_leaf, false, source_status) ||
        source_status.kind != platform::FileKind::kDirectory ||
        source_status.identity.volume_serial !=
            platform::identity_of_handle(root_handle.get()).volume_serial) {
        return fail_with(error, kViolation);
    }
    platform::FileStatus existing;
    if (platform::status_at(root_handle.get(), destination_leaf, false, existing, &os_error)) {
        return fail_with(error, kCollision);
    }
    if (os_error != ENOENT) {
        return fail_with(error, kViolation);
    }

    platform::UniqueFd source_handle =
        platform::open_at(root_handle.get(), source_leaf,
                          platform::kOpenRead | platform::kOpenDirectory | platform::kOpenNoFollow);
    NativePath source_final, root_again;
    if (!source_handle ||
        !platform::identity_of_handle(source_handle.get()).same_as(source_status.identity) ||
        !final_path_of_handle(source_handle.get(), source_final) ||
        !same_normalized_path(source_final.parent_path(), root_final) ||
        !final_path_of_handle(root_handle.get(), root_again) ||
        !same_normalized_path(root_again, root_final)) {
        return fail_with(error, kViolation);
    }

    if (!platform::rename_at_no_replace(root_handle.get(), source_leaf, root_handle.get(),
                                        destination_leaf, &os_error)) {
        if (os_error == EEXIST) {
            return fail_with(error, kCollision);
        }
        return fail_with(
            error, std::string(kViolation) + "_" + std::to_string(static_cast<unsigned>(os_error)));
    }

    platform::FileStatus moved;
    if (!platform::status_at(root_handle.get(), destination_leaf, false, moved) ||
        !moved.identity.same_as(platform::identity_of_handle(source_handle.get()))) {
        // Something else was swapped in under the source name and got renamed: put it back.
        platform::rename_at_no_replace(root_handle.get(), destination_leaf, root_handle.get(),
                                       source_leaf);
        return fail_with(error, kViolation);
    }
    platform::sync_handle(root_handle.get());
    destination_path = destination;
    if (error != nullptr) {
        error->clear();
    }
    return true;
}

}  // namespace zediz::internal

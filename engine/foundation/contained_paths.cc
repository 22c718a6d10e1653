#include "foundation/contained_paths.h"

#include <cerrno>

#include "foundation/platform/platform.h"

namespace zediz::internal {
namespace {

constexpr std::string_view kViolation = "path_containment_violation";

bool refuse(std::string* error) {
    if (error != nullptr) {
        *error = kViolation;
    }
    return false;
}

void clear(std::string* error) {
    if (error != nullptr) {
        error->clear();
    }
}

// The absolute normal form of a root, without a trailing separator: "/r/link/" would make
// the OS follow the link that a root must not be.
NativePath absolute_root(const NativePath& root) {
    NativePath absolute = to_extended_path(root);
    while (!absolute.has_filename() && absolute.has_relative_path()) {
        absolute = absolute.parent_path();
    }
    return absolute;
}

// A root pinned for the length of one proof. Everything the proof uses is read from the one
// handle: its identity, its device and its final path, which is the root's canonical form.
struct PinnedRoot {
    platform::UniqueFd handle;
    FileIdentity identity;
    NativePath final_path;
};

// Opens the root once, as a folder and not following a link as its last element, and takes
// its identity and final path from that handle (open_pinned_directory also proves that the
// name still leads to the handle's folder). A root replaced by a link at any moment refuses:
// before the open the open fails, after it the name no longer matches the handle.
bool pin_root(const NativePath& root, bool create_root, PinnedRoot& pinned,
              int* create_error = nullptr) {
    const NativePath absolute = absolute_root(root);
    if (absolute.empty() || !absolute.is_absolute() || is_device_or_unc_path(absolute)) {
        return false;
    }
    if (create_root && !platform::make_directories(absolute, create_error)) {
        return false;
    }
    if (create_error != nullptr) {
        *create_error = 0;
    }
    if (!open_pinned_directory(absolute, pinned.handle, pinned.final_path)) {
        return false;
    }
    pinned.identity = platform::identity_of_handle(pinned.handle.get());
    // Every POSIX path shares one root, so the check that a linked root stays on its drive
    // has no form here; what it guards against (a root that is not an ordinary local
    // folder) is checked on the final path instead.
    if (!pinned.identity.valid || is_device_or_unc_path(pinned.final_path)) {
        pinned.handle.reset();
        return false;
    }
    return true;
}

// After the walk: the pinned folder is still where the proof says it is, so the path handed
// back names the folder that was walked.
bool root_stayed(const PinnedRoot& root) {
    NativePath now;
    return final_path_of_handle(root.handle.get(), now) &&
           same_normalized_path(now, root.final_path);
}

// The proof below a pinned root: each element is looked up relative to its parent's handle
// without following links. A missing element ends the walk (nothing below it can exist);
// a link, dangling or not, refuses; so does an element on another device than the root (a
// mount point: another volume's folder or a file bound over one of the root's); an existing
// element before the last must be a folder, which is opened (O_NOFOLLOW) to become the next
// parent, must be the object just looked up, and must still lie inside the root's final path.
bool walk_below_root(const PinnedRoot& root, const std::vector<NativePath>& names) {
    platform::UniqueFd current;
    platform::NativeHandle parent = root.handle.get();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const NativePath& name = names[i];
        const bool last = i + 1 == names.size();
        platform::FileStatus status;
        int error = 0;
        if (!platform::status_at(parent, name, false, status, &error)) {
            return error == ENOENT;
        }
        if (status.kind == platform::FileKind::kSymlink ||
            status.identity.volume_serial != root.identity.volume_serial) {
            return false;
        }
        if (status.kind != platform::FileKind::kDirectory) {
            if (last) {
                return true;
            }
            return false;  // a file in the middle: nothing can be below it
        }
        platform::UniqueFd child = platform::open_at(
            parent, name,
            platform::kOpenPathOnly | platform::kOpenDirectory | platform::kOpenNoFollow);
        NativePath child_final;
        if (!child || !platform::identity_of_handle(child.get()).same_as(status.identity) ||
            !final_path_of_handle(child.get(), child_final) ||
            !path_within_root(root.final_path, child_final) ||
            same_normalized_path(child_final, root.final_path)) {
            return false;
        }
        current = std::move(child);
        parent = current.get();
    }
    return true;
}

}  // namespace

bool same_normalized_path(const NativePath& a, const NativePath& b) {
    return a.lexically_normal().native() == b.lexically_normal().native();
}

bool path_within_root(const NativePath& root, const NativePath& path) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || r->native() != p->native()) {
            return false;
        }
    }
    return true;
}

bool is_safe_leaf_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    if (name.find_first_of(std::string_view("\0/\\:", 4)) != std::string_view::npos) {
        return false;
    }
    try {
        NativePath path = utf8_to_path(name);
        return !path.is_absolute() && !path.has_root_name() && !path.has_root_directory() &&
               path == path.filename();
    } catch (...) {
        return false;
    }
}

bool open_pinned_directory(const NativePath& path, platform::UniqueFd& handle,
                           NativePath& final_path, std::string* error) {
    clear(error);
    handle.reset();
    const NativePath absolute = absolute_root(path);
    if (absolute.empty()) {
        return refuse(error);
    }
    // Steps: one open that refuses a link as the last element; the handle's own status and
    // final path; then the name, looked up again, must be that very folder (same identity,
    // still no link) and canonicalise to the handle's final path. A folder swapped for a link
    // or another folder between any two steps fails one of the comparisons.
    platform::UniqueFd opened =
        platform::open_at(platform::kNoHandle, absolute,
                          platform::kOpenRead | platform::kOpenDirectory | platform::kOpenNoFollow);
    if (!opened) {
        return refuse(error);
    }
    platform::FileStatus status;
    platform::FileStatus named;
    NativePath found;
    NativePath canonical;
    if (!platform::status_of_handle(opened.get(), status) ||
        status.kind != platform::FileKind::kDirectory ||
        !final_path_of_handle(opened.get(), found) ||
        !platform::status_at(platform::kNoHandle, absolute, false, named) ||
        named.kind != platform::FileKind::kDirectory || !named.identity.same_as(status.identity) ||
        !platform::real_path(absolute, canonical) ||
        !same_normalized_path(found, to_normal_path_without_prefix(canonical))) {
        return refuse(error);
    }
    handle = std::move(opened);
    final_path = found;
    return true;
}

bool resolve_contained_path(const NativePath& root, const std::vector<std::string>& components,
                            NativePath& resolved, std::string* error, bool create_root,
                            int* create_error) {
    resolved.clear();
    clear(error);
    if (create_error != nullptr) {
        *create_error = 0;
    }
    try {
        if (root.empty() || components.empty() || is_device_or_unc_path(root)) {
            return refuse(error);
        }
        std::vector<NativePath> names;
        for (const std::string& component : components) {
            if (!is_safe_leaf_name(component)) {
                return refuse(error);
            }
            names.push_back(utf8_to_path(component));
        }
        PinnedRoot pinned;
        if (!pin_root(root, create_root, pinned, create_error)) {
            return refuse(error);
        }
        NativePath candidate = pinned.final_path;
        for (const NativePath& name : names) {
            candidate /= name;
        }
        candidate = candidate.lexically_normal();
        if (!path_within_root(pinned.final_path, candidate) ||
            same_normalized_path(candidate, pinned.final_path) || !walk_below_root(pinned, names) ||
            !root_stayed(pinned)) {
            return refuse(error);
        }
        resolved = candidate;
        return true;
    } catch (...) {
        resolved.clear();
        return refuse(error);
    }
}

bool verify_path_contained(const NativePath& root, const NativePath& target, std::string* error) {
    clear(error);
    try {
        if (root.empty() || target.empty() || is_device_or_unc_path(root) ||
            is_device_or_unc_path(target)) {
            return refuse(error);
        }
        PinnedRoot pinned;
        if (!pin_root(root, false, pinned)) {
            return refuse(error);
        }
        NativePath absolute = to_extended_path(target);
        if (!absolute.is_absolute() || !path_within_root(pinned.final_path, absolute) ||
            same_normalized_path(absolute, pinned.final_path)) {
            return refuse(error);
        }
        std::vector<NativePath> names;
        std::size_t skip = static_cast<std::size_t>(
            std::distance(pinned.final_path.begin(), pinned.final_path.end()));
        std::size_t index = 0;
        for (const NativePath& element : absolute) {
            if (index++ >= skip) {
                names.push_back(element);
            }
        }
        // A trailing separator names the folder itself.
        if (!names.empty() && names.back().empty()) {
            names.pop_back();
        }
        if (names.empty() || !walk_below_root(pinned, names) || !root_stayed(pinned)) {
            return refuse(error);
        }
        return true;
    } catch (...) {
        return refuse(error);
    }
}

bool open_child_without_reparse(const NativePath& root_final_path, std::string_view name,
                                platform::UniqueFd& slot) {
    slot.reset();
    if (!is_safe_leaf_name(name)) {
        return false;
    }
    try {
        // Opened relative to the folder itself, so that the child's device can be compared
        // with the folder's: a file of another volume bound over the name is refused.
        const NativePath leaf = utf8_to_path(name);
        platform::UniqueFd folder = platform::open_at(
            platform::kNoHandle, absolute_root(root_final_path),
            platform::kOpenPathOnly | platform::kOpenDirectory | platform::kOpenNoFollow);
        if (!folder) {
            return false;
        }
        slot = platform::open_at(folder.get(), leaf, platform::kOpenRead | platform::kOpenNoFollow);
        if (!slot || !file_has_expected_attributes(slot.get(), false)) {
            return false;
        }
        const FileIdentity child = platform::identity_of_handle(slot.get());
        const FileIdentity parent = platform::identity_of_handle(folder.get());
        NativePath found;
        return child.valid && parent.valid && child.volume_serial == parent.volume_serial &&
               final_path_of_handle(slot.get(), found) &&
               same_normalized_path(found.parent_path(), root_final_path) &&
               same_normalized_path(found.filename(), leaf);
    } catch (...) {
        return false;
    }
}

bool file_has_expected_attributes(platform::NativeHandle handle, bool expect_folder) {
    platform::FileStatus status;
    if (handle == platform::kNoHandle || !platform::status_of_handle(handle, status)) {
        return false;
    }
    return expect_folder ? status.kind == platform::FileKind::kDirectory
                         : status.kind == platform::FileKind::kRegular;
}

}  // namespace zediz::internal

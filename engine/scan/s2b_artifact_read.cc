#include "scan/s2b_artifact_read.h"

#include <string_view>

#include "foundation/contained_paths.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/relative_paths.h"
#include "foundation/sha256.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

constexpr size_t kPageSize = 8192;

bool fail(std::vector<uint8_t>& bytes, std::string& error, const char* token) {
    bytes.clear();
    error = token;
    return false;
}

// A first element such as "C:" or "C:name" carries a drive; the splitter only refuses the
// rooted form "C:\".
bool has_drive(const std::string& first) {
    const bool letter = !first.empty() && ((first[0] >= 'A' && first[0] <= 'Z') ||
                                           (first[0] >= 'a' && first[0] <= 'z'));
    return letter && first.size() >= 2 && first[1] == ':';
}

}  // namespace

bool read_s2b_artifact(const WorkStore& store, const S2bCandidate& candidate,
                       std::vector<uint8_t>& bytes, std::string& error) {
    bytes.clear();
    std::vector<std::string> parts;
    if (!split_relative_path(candidate.relative_path, parts) || has_drive(parts.front())) {
        return fail(bytes, error, "s2b_v2_artifact_path_invalid");
    }
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == "..")
            return fail(bytes, error, "s2b_v2_artifact_path_invalid");
    }
    if (parts.size() != 4 || parts[0] != "scan_inventory" || parts[2] != "artifacts") {
        return fail(bytes, error, "s2b_v2_artifact_read_failed");
    }
    const std::string root_text = store.task_folder();
    NativePath file;
    if (root_text.empty() ||
        !resolve_contained_path(utf8_to_path(root_text), parts, file, nullptr, false)) {
        return fail(bytes, error, "s2b_v2_artifact_read_failed");
    }
    // Opened relative to its proved folder without following a link, and read through that
    // handle, so the bytes hashed are the bytes of the file that was proved.
    pf::UniqueFd handle;
    if (!open_child_without_reparse(file.parent_path(), parts[3], handle)) {
        return fail(bytes, error, "s2b_v2_artifact_read_failed");
    }
    bytes.resize(kPageSize);
    size_t got = 0;
    if (!pf::read_at(handle.get(), 0, bytes.data(), kPageSize, &got) || got != kPageSize) {
        return fail(bytes, error, "s2b_v2_artifact_read_failed");
    }
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (candidate.artifact_sha256.size() != 64 || sha256_hex(view) != candidate.artifact_sha256) {
        return fail(bytes, error, "s2b_v2_artifact_hash_mismatch");
    }
    return true;
}

}  // namespace zediz::internal

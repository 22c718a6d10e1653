/*
 * Loads one recorded artifact into memory through a chain of checks in which each step relies on
 * the one before: record fields, path shape, containment below the task folder, an exact-length
 * read through one handle, then the hash. The caller's artifact is assigned after the last check,
 * so a failure at any step leaves it as it was. A separate helper counts page evidence by
 * validation state.
 */
#include "scan/s2a_artifact_read.h"

#include "foundation/contained_paths.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/relative_paths.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

// Returns false so that a check can set its token and leave in one statement; a null `error` drops
// the token.
bool fail(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
}

}  // namespace

bool read_verified_scan_artifact(const WorkStore& store, const ScanArtifactRecord& record,
                                 VerifiedScanArtifact& artifact, std::string* error) {
    if (error != nullptr) error->clear();
    test_hook_pause("s2a.artifact_read");
    // The size must equal the fixed buffer below, and 64 is the length of a SHA-256 in hex, so a
    // malformed record fails before any file access.
    if (record.artifact_id <= 0 || record.candidate_id <= 0 || record.byte_size != 8192 ||
        record.sha256.size() != 64) {
        return fail(error, "s2a_artifact_metadata_invalid");
    }
    std::vector<std::string> parts;
    if (!split_relative_path(record.relative_path, parts))
        return fail(error, "s2a_artifact_path_invalid");
    // A path such as scan_inventory/a/artifacts/b passes; the second and fourth names are not
    // compared here.
    if (parts.size() != 4 || parts[0] != "scan_inventory" || parts[2] != "artifacts") {
        return fail(error, "s2a_artifact_containment_failed");
    }
    const std::string root_text = store.task_folder();
    NativePath file;
    if (root_text.empty() ||
        !resolve_contained_path(utf8_to_path(root_text), parts, file, nullptr, false)) {
        return fail(error, "s2a_artifact_containment_failed");
    }
    pf::UniqueFd handle;
    if (!open_child_without_reparse(file.parent_path(), parts[3], handle)) {
        return fail(error, handle ? "s2a_artifact_containment_failed" : "s2a_artifact_read_failed");
    }
    std::array<uint8_t, 8192> bytes{};
    size_t filled = 0;
    // A read may return fewer bytes than asked, so the loop continues at the offset reached. Zero
    // bytes before 8192 means the file is too short and counts as a read failure.
    while (filled < bytes.size()) {
        size_t got = 0;
        if (!pf::read_at(handle.get(), filled, bytes.data() + filled, bytes.size() - filled,
                         &got) ||
            got == 0) {
            return fail(error, "s2a_artifact_read_failed");
        }
        filled += got;
    }
    // The hash covers the buffer that is handed out, so a later change to the file cannot separate
    // the checked bytes from the returned ones.
    if (sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) !=
        record.sha256) {
        return fail(error, "s2a_artifact_integrity_failed");
    }
    artifact.record = record;
    artifact.bytes = bytes;
    return true;
}

int32_t count_accepted_wal_pages(const std::vector<WalPageEvidence>& page_evidence) {
    int32_t count = 0;
    for (const WalPageEvidence& e : page_evidence) {
        if (e.validation_state == "accepted" || e.validation_state == "duplicate") ++count;
    }
    return count;
}

}  // namespace zediz::internal

#include "scan/s1_artifact_files.h"

#include <atomic>
#include <cerrno>

#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/platform/platform.h"
#include "foundation/relative_paths.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

std::atomic<uint64_t> g_temporary_counter{0};

const char* letter_of(const std::string& kind) { return kind == "relation" ? "r" : "w"; }

bool fail(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
}

// Removes the entry `name` only while it still is the file open as `held`.
void remove_if_held(pf::NativeHandle folder, const std::string& name, pf::NativeHandle held) {
    if (entry_is_handle(folder, name, held)) pf::remove_file_at(folder, utf8_to_path(name));
}

}  // namespace

std::string scan_artifact_final_name(uint32_t ordinal, uint64_t virtual_sector,
                                     const std::string& candidate_kind) {
    return "ZeDIZ_p_" + std::to_string(ordinal) + "_" + std::to_string(virtual_sector) + "_" +
           letter_of(candidate_kind) + ".page";
}

std::string scan_artifact_temporary_name(uint32_t ordinal, uint64_t virtual_sector,
                                         const std::string& candidate_kind) {
    const uint64_t counter = g_temporary_counter.fetch_add(1);
    return "ZeDIZ_tmp_" + std::to_string(ordinal) + "_" + std::to_string(virtual_sector) + "_" +
           letter_of(candidate_kind) + "_" + std::to_string(counter) + ".part";
}

std::string scan_artifact_relative_path(const std::string& generation,
                                        const std::string& final_name) {
    return join_relative_path({"scan_inventory", generation, "artifacts", final_name});
}

bool open_s1_artifact_folder(WorkStore& store, const std::string& generation,
                             S1ArtifactFolder& folder, std::string* error) {
    folder.generation = generation;
    folder.handle.reset();
    folder.final_path.clear();
    NativePath path;
    if (!store.create_s1_artifact_directory(generation, path, error)) return false;
    if (!open_pinned_directory(path, folder.handle, folder.final_path, nullptr)) {
        return fail(error, "scan_artifact_directory_create_failed");
    }
    return true;
}

bool write_scan_artifact(WorkStore& store, const S1ArtifactFolder& folder, uint32_t ordinal,
                         int64_t source_id, uint64_t virtual_sector,
                         const std::string& candidate_kind, const uint8_t* bytes,
                         std::string* error) {
    const std::string temporary =
        scan_artifact_temporary_name(ordinal, virtual_sector, candidate_kind);
    const std::string final_name =
        scan_artifact_final_name(ordinal, virtual_sector, candidate_kind);
    if (!folder.handle || folder.generation.empty() || !is_safe_leaf_name(folder.generation) ||
        !is_safe_leaf_name(temporary) || !is_safe_leaf_name(final_name) ||
        virtual_sector > static_cast<uint64_t>(INT64_MAX)) {
        return fail(error, "scan_artifact_path_invalid");
    }
    const pf::NativeHandle dir = folder.handle.get();

    DurableFileWriter file;
    if (!file.create(dir, temporary)) return fail(error, "scan_artifact_part_open_failed");
    if (!file.append(bytes, kScanArtifactBytes))
        return fail(error, "scan_artifact_part_write_failed");

    // The digest is taken through a fresh open of the name, so it is what the file system
    // holds under it, and that open stays the file's identity for the rest of the write.
    pf::UniqueFd held =
        pf::open_at(dir, utf8_to_path(temporary), pf::kOpenRead | pf::kOpenNoFollow);
    std::string digest;
    uint64_t hashed = 0;
    if (!held ||
        !pf::identity_of_handle(held.get()).same_as(pf::identity_of_handle(file.handle())) ||
        test_hook_fails("scan_artifact.hash") || !sha256_of_handle(held.get(), digest, hashed) ||
        hashed != kScanArtifactBytes || digest.size() != 64) {
        file.abandon();
        return fail(error, "scan_artifact_part_hash_failed");
    }

    if (!file.commit(final_name)) {
        using Step = DurableFileWriter::Step;
        switch (file.failed_step()) {
            case Step::flush:
                return fail(error, "scan_artifact_part_write_failed");
            case Step::rename:
                return fail(error, file.failed_errno() == EEXIST ? "scan_artifact_collision"
                                                                 : "scan_artifact_rename_failed");
            default:
                // Renamed but not made durable: the final entry, while it is still this file,
                // goes again.
                remove_if_held(dir, final_name, held.get());
                return fail(error, "scan_artifact_rename_failed");
        }
    }

    // The final file must still lie inside the task folder: the pinned folder has not moved
    // and its entry is the file written.
    NativePath now;
    if (!pf::handle_final_path(dir, now) || !same_normalized_path(now, folder.final_path) ||
        !entry_is_handle(dir, final_name, held.get())) {
        remove_if_held(dir, final_name, held.get());
        return fail(error, "scan_artifact_rename_failed");
    }

    ScanArtifactSeal seal;
    seal.source_id = source_id;
    seal.virtual_sector = static_cast<int64_t>(virtual_sector);
    seal.candidate_kind = candidate_kind;
    seal.relative_path = scan_artifact_relative_path(folder.generation, final_name);
    seal.byte_size = static_cast<int64_t>(kScanArtifactBytes);
    seal.sha256 = digest;
    if (!store.seal_scan_artifact(folder.generation, seal)) {
        remove_if_held(dir, final_name, held.get());
        pf::sync_handle(dir);
        return fail(error, "scan_artifact_transaction_failed");
    }
    return true;
}

}  // namespace zediz::internal

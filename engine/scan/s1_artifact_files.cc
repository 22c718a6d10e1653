/*
 * Names the files of carved pages, opens the folder that takes them and writes single pages into
 * it. open_s1_artifact_folder has to succeed first, because a batch works through the pinned
 * handle and the generation it stores. write_scan_artifact then gives one page to a batch of its
 * own, which calls back into the naming functions here.
 */
#include "scan/s1_artifact_files.h"

#include <atomic>

#include "foundation/contained_paths.h"
#include "foundation/platform/platform.h"
#include "foundation/relative_paths.h"
#include "scan/s1_artifact_batch.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

// Starts at 0 in each process, so it separates names only within one run; a leftover file of the
// same name is caught by the batch's create-new open.
std::atomic<uint64_t> g_temporary_counter{0};

const char* letter_of(const std::string& kind) { return kind == "relation" ? "r" : "w"; }

bool fail(std::string* error, const char* token) {
    if (error != nullptr) *error = token;
    return false;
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
    // The old handle and path go first, so a failure to create the directory cannot leave the
    // folder pinned to an earlier generation.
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
    S1ArtifactBatch batch(store, folder);
    // seal runs only if add succeeded; a failed add has already discarded the batch.
    return batch.add(ordinal, source_id, virtual_sector, candidate_kind, bytes, error) &&
           batch.seal(error);
}

}  // namespace zediz::internal

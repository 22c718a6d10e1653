#pragma once
// Stage-1 artifact files: one carved 8192-byte window per file below
// <task folder>/scan_inventory/<generation>/artifacts, recorded in the work store only once the
// file is whole, flushed, hashed from disk, under its final name and proved to be the file
// written (the batch writer, s1_artifact_batch.h). A file that fails any step is removed (by
// identity, never by name alone), so the folder never holds a half-written page under a final
// name.
//
// Thread-safety: one folder and its writes belong to the stage's thread; the temporary-name
// counter is the only shared state and is atomic.

#include <cstdint>
#include <string>

#include "foundation/paths.h"
#include "foundation/platform/unique_fd.h"

namespace zediz::internal {

class WorkStore;

inline constexpr std::size_t kScanArtifactBytes = 8192;

// "ZeDIZ_p_<ordinal>_<sector>_<r|w>.page": "r" for "relation", "w" for any other kind.
std::string scan_artifact_final_name(uint32_t ordinal, uint64_t virtual_sector,
                                     const std::string& candidate_kind);
// "ZeDIZ_tmp_<ordinal>_<sector>_<r|w>_<counter>.part"; each call takes a new counter value.
std::string scan_artifact_temporary_name(uint32_t ordinal, uint64_t virtual_sector,
                                         const std::string& candidate_kind);
// scan_inventory\<generation>\artifacts\<final name>.
std::string scan_artifact_relative_path(const std::string& generation,
                                        const std::string& final_name);

// The artifact folder of one generation, pinned open for the stage's writes.
struct S1ArtifactFolder {
    std::string generation;
    platform::UniqueFd handle;
    NativePath final_path;
};

// Makes the folder (WorkStore::create_s1_artifact_directory) and pins it. On false `error`
// holds the folder's token.
bool open_s1_artifact_folder(WorkStore& store, const std::string& generation,
                             S1ArtifactFolder& folder, std::string* error);

// Writes and seals one artifact of `bytes` (kScanArtifactBytes): a batch of one
// (s1_artifact_batch.h, where the steps and tokens are). On false no file of this write is
// left (except when the final entry stopped being the written file, which is then not
// touched).
bool write_scan_artifact(WorkStore& store, const S1ArtifactFolder& folder, uint32_t ordinal,
                         int64_t source_id, uint64_t virtual_sector,
                         const std::string& candidate_kind, const uint8_t* bytes,
                         std::string* error);

}  // namespace zediz::internal

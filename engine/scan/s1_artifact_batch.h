#pragma once
// Stage-1 artifacts made durable, proven and sealed many at a time. A loop of per-file
// flushes waits for one journal commit each; a batch pays for one data flush and one folder
// flush however many files it holds.
//
//   1. add:   the temporary file is created below the pinned artifact folder
//             (O_CREAT|O_EXCL|O_NOFOLLOW, "ZeDIZ_tmp_..."), and its 8192 bytes are written.
//   2. seal:  a. one data flush of the folder's file system (syncfs) for a batch of eight
//                files or more, else (and where the platform has no such flush) each file's
//                fdatasync;
//             b. each file hashed through a fresh O_NOFOLLOW open of its temporary name that
//                must be the file written; that open is the file's identity from then on;
//             c. each renamed to its final name without replacing one;
//             d. one flush of the folder, so the renames are durable;
//             e. the folder must still be the pinned one and each final entry the held file;
//             f. every artifact of the batch sealed in one transaction.
// Nothing is sealed before it is durable and proven. A failure at any step removes every
// file of the batch that still is this batch's file (by identity; an entry that stopped being
// it is left alone), seals nothing of it and answers one token:
//   "scan_artifact_path_invalid", "scan_artifact_part_open_failed",
//   "scan_artifact_part_write_failed" (a write, or the data flush),
//   "scan_artifact_part_hash_failed", "scan_artifact_collision" (a final name exists),
//   "scan_artifact_rename_failed" (another rename, the folder flush or a proof),
//   "scan_artifact_transaction_failed" (the store refused the seal).
// Batches sealed before stay sealed.
//
// Handles: each pending file holds one descriptor (two while it is hashed), so a batch holds
// at most capacity() files, a share of the process's descriptor limit.
//
// Fault injection (test builds): "durable_file.create", "durable_file.write" (each file),
// "durable_file.flush" (the data flush), "scan_artifact.hash" (each file),
// "durable_file.rename" (each file), "durable_file.folder_flush" (the folder flush).
//
// Thread-safety: a batch belongs to the stage's thread, like its folder and store.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/platform/unique_fd.h"
#include "workstore/s1_scan_records.h"

namespace zediz::internal {

class WorkStore;
struct S1ArtifactFolder;

class S1ArtifactBatch {
  public:
    S1ArtifactBatch(WorkStore& store, const S1ArtifactFolder& folder);
    // Removes the files of a batch that was not sealed.
    ~S1ArtifactBatch();
    S1ArtifactBatch(const S1ArtifactBatch&) = delete;
    S1ArtifactBatch& operator=(const S1ArtifactBatch&) = delete;

    // Step 1 for one carved window of kScanArtifactBytes. On false the whole batch is
    // discarded and `error` holds the token.
    bool add(uint32_t ordinal, int64_t source_id, uint64_t virtual_sector,
             const std::string& candidate_kind, const uint8_t* bytes, std::string* error);
    // Step 2 for every file added since the last seal; true at once for an empty batch. On
    // false nothing of this batch is sealed or left and `error` holds the token.
    bool seal(std::string* error);
    // Removes the files added since the last seal.
    void discard();

    std::size_t size() const { return pending_.size(); }
    bool full() const { return pending_.size() >= capacity_; }
    std::size_t capacity() const { return capacity_; }
    // What the last successful seal sealed, by kind.
    int32_t sealed_relation() const { return sealed_relation_; }
    int32_t sealed_wal() const { return sealed_wal_; }

  private:
    struct Pending {
        std::string temporary_name;
        std::string final_name;
        platform::UniqueFd written;  // until the hash's open proved the name
        platform::UniqueFd held;     // the file's identity from the hash on
        bool renamed = false;
        ScanArtifactRow row;
    };

    bool fail(std::string* error, const char* token);
    bool flush_data();
    bool hash_each(std::string* error);
    bool rename_each(std::string* error);
    bool prove_each();

    WorkStore& store_;
    const S1ArtifactFolder& folder_;
    std::size_t capacity_;
    std::vector<Pending> pending_;
    std::vector<ScanArtifactRow> rows_;
    int32_t sealed_relation_ = 0;
    int32_t sealed_wal_ = 0;
};

}  // namespace zediz::internal

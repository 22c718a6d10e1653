#include "scan/s1_artifact_batch.h"

#include <algorithm>
#include <cerrno>

#include "foundation/contained_paths.h"
#include "foundation/durable_file.h"
#include "foundation/paths.h"
#include "foundation/platform/platform.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "scan/s1_artifact_files.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace pf = platform;

namespace {

// From this many files on, one flush of the whole file system costs less than a flush of each
// file (which waits for a journal commit of its own); below it the file system's other dirty
// data, which that flush writes too, costs more than it saves.
constexpr std::size_t kFileSystemFlushFiles = 8;

// A share of the descriptor limit: other tasks of the process scan, read and write at the
// same time.
std::size_t batch_capacity() {
    return std::clamp<std::size_t>(pf::open_handle_limit() / 8, 16, 1024);
}

}  // namespace

S1ArtifactBatch::S1ArtifactBatch(WorkStore& store, const S1ArtifactFolder& folder)
    : store_(store), folder_(folder), capacity_(batch_capacity()) {
    pending_.reserve(capacity_);
}

S1ArtifactBatch::~S1ArtifactBatch() { discard(); }

bool S1ArtifactBatch::fail(std::string* error, const char* token) {
    discard();
    if (error != nullptr) *error = token;
    return false;
}

bool S1ArtifactBatch::add(uint32_t ordinal, int64_t source_id, uint64_t virtual_sector,
                          const std::string& candidate_kind, const uint8_t* bytes,
                          std::string* error) {
    Pending file;
    file.temporary_name = scan_artifact_temporary_name(ordinal, virtual_sector, candidate_kind);
    file.final_name = scan_artifact_final_name(ordinal, virtual_sector, candidate_kind);
    if (!folder_.handle || folder_.generation.empty() || !is_safe_leaf_name(folder_.generation) ||
        !is_safe_leaf_name(file.temporary_name) || !is_safe_leaf_name(file.final_name) ||
        virtual_sector > static_cast<uint64_t>(INT64_MAX)) {
        return fail(error, "scan_artifact_path_invalid");
    }
    const pf::NativeHandle dir = folder_.handle.get();
    if (test_hook_fails("durable_file.create"))
        return fail(error, "scan_artifact_part_open_failed");
    file.written = pf::open_at(dir, utf8_to_path(file.temporary_name),
                               pf::kOpenWrite | pf::kOpenCreateNew | pf::kOpenNoFollow);
    if (!file.written) return fail(error, "scan_artifact_part_open_failed");
    // From here the file is the batch's: a failure below removes it with the others.
    const pf::NativeHandle written = file.written.get();
    file.row.source_id = source_id;
    file.row.virtual_sector = static_cast<int64_t>(virtual_sector);
    file.row.candidate_kind = candidate_kind;
    file.row.relative_path = scan_artifact_relative_path(folder_.generation, file.final_name);
    file.row.byte_size = static_cast<int64_t>(kScanArtifactBytes);
    pending_.push_back(std::move(file));
    if (test_hook_fails("durable_file.write") ||
        !pf::write_all(written, bytes, kScanArtifactBytes)) {
        return fail(error, "scan_artifact_part_write_failed");
    }
    return true;
}

bool S1ArtifactBatch::flush_data() {
    if (test_hook_fails("durable_file.flush")) return false;
    if (pending_.size() >= kFileSystemFlushFiles) {
        int error = 0;
        if (pf::sync_file_system(folder_.handle.get(), &error)) return true;
        if (error != ENOSYS) return false;
    }
    for (const Pending& file : pending_) {
        if (!pf::sync_handle_data(file.written.get())) return false;
    }
    return true;
}

// The digest is taken through a fresh open of the name, so it is what the file system holds
// under it, and that open stays the file's identity for the rest of the batch.
bool S1ArtifactBatch::hash_each(std::string* error) {
    const pf::NativeHandle dir = folder_.handle.get();
    for (Pending& file : pending_) {
        file.held =
            pf::open_at(dir, utf8_to_path(file.temporary_name), pf::kOpenRead | pf::kOpenNoFollow);
        if (file.held && !pf::identity_of_handle(file.held.get())
                              .same_as(pf::identity_of_handle(file.written.get()))) {
            file.held.reset();  // another file under the name: never removed as ours
        }
        uint64_t hashed = 0;
        if (!file.held || test_hook_fails("scan_artifact.hash") ||
            !sha256_of_handle(file.held.get(), file.row.sha256, hashed) ||
            hashed != kScanArtifactBytes || file.row.sha256.size() != 64) {
            return fail(error, "scan_artifact_part_hash_failed");
        }
        file.written.reset();
    }
    return true;
}

bool S1ArtifactBatch::rename_each(std::string* error) {
    const pf::NativeHandle dir = folder_.handle.get();
    for (Pending& file : pending_) {
        int rename_error = EIO;
        if (!test_hook_fails("durable_file.rename") &&
            pf::rename_at_no_replace(dir, utf8_to_path(file.temporary_name), dir,
                                     utf8_to_path(file.final_name), &rename_error)) {
            file.renamed = true;
            continue;
        }
        return fail(error, rename_error == EEXIST ? "scan_artifact_collision"
                                                  : "scan_artifact_rename_failed");
    }
    return true;
}

// The final files must still lie inside the task folder: the pinned folder has not moved and
// each final entry is the file written.
bool S1ArtifactBatch::prove_each() {
    const pf::NativeHandle dir = folder_.handle.get();
    NativePath now;
    if (!pf::handle_final_path(dir, now) || !same_normalized_path(now, folder_.final_path)) {
        return false;
    }
    for (const Pending& file : pending_) {
        if (!entry_is_handle(dir, file.final_name, file.held.get())) return false;
    }
    return true;
}

bool S1ArtifactBatch::seal(std::string* error) {
    sealed_relation_ = 0;
    sealed_wal_ = 0;
    if (pending_.empty()) return true;
    if (!flush_data()) return fail(error, "scan_artifact_part_write_failed");
    if (!hash_each(error) || !rename_each(error)) return false;
    if (test_hook_fails("durable_file.folder_flush") || !pf::sync_handle(folder_.handle.get()) ||
        !prove_each()) {
        return fail(error, "scan_artifact_rename_failed");
    }
    rows_.clear();
    for (const Pending& file : pending_) rows_.push_back(file.row);
    if (!store_.seal_scan_artifacts(folder_.generation, rows_)) {
        return fail(error, "scan_artifact_transaction_failed");
    }
    for (const ScanArtifactRow& row : rows_) {
        if (row.candidate_kind == "relation") {
            ++sealed_relation_;
        } else {
            ++sealed_wal_;
        }
    }
    pending_.clear();  // sealed: the files stay
    return true;
}

void S1ArtifactBatch::discard() {
    if (pending_.empty()) return;
    const pf::NativeHandle dir = folder_.handle.get();
    bool removed_final = false;
    for (Pending& file : pending_) {
        const pf::NativeHandle mine = file.held ? file.held.get() : file.written.get();
        const std::string& name = file.renamed ? file.final_name : file.temporary_name;
        if (mine != pf::kNoHandle && entry_is_handle(dir, name, mine)) {
            pf::remove_file_at(dir, utf8_to_path(name));
            removed_final = removed_final || file.renamed;
        }
    }
    // The removal of a final name is made as durable as its rename was.
    if (removed_final) pf::sync_handle(dir);
    pending_.clear();
}

}  // namespace zediz::internal

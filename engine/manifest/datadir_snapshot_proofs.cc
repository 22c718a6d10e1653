// Directory proofs of a data directory: a transaction-status folder is complete (every
// segment file has a strict name, a sane size and a native identity), and pg_twophase holds no
// prepared transaction. Each proof ends in a digest over the sorted child lines, so two proofs
// of an unchanged folder are equal and any change to a child shows.

#include <algorithm>
#include <set>
#include <system_error>

#include "foundation/sha256.h"
#include "manifest/base_fragment_discovery.h"
#include "manifest/catalog_snapshot_proof.h"
#include "manifest/datadir_snapshot.h"

namespace zediz::internal {

namespace fs = std::filesystem;

namespace {

bool is_own_normal_form(const std::string& name) {
    return !name.empty() && fs::path(name).lexically_normal().string() == name;
}

// SHA-256 of the sorted lines, each followed by one 0 byte.
std::string child_set_digest(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (const std::string& line : lines) {
        joined += line;
        joined.push_back('\0');
    }
    return sha256_hex(joined);
}

struct ProofFolder {
    fs::path path;
    NativeFileIdentity identity;
};

// Status of the folder: false on an error other than absence; `exists` tells which.
bool open_proof_folder(const fs::path& root, std::string_view name,
                       PgdataSnapshotInventory& inventory, ProofFolder& folder, bool& exists) {
    exists = false;
    folder.path = root / fs::path(std::string(name));
    std::error_code ec = entry_status_error(folder.path);
    if (ec) return ec == std::errc::no_such_file_or_directory;
    exists = true;
    if (!native_identity_of_path(folder.path, folder.identity) ||
        folder.identity.identity_text.empty() || !folder.identity.is_directory) {
        return false;
    }
    return record_file_proof(root, folder.path, inventory.file_proofs);
}

struct ChildTally {
    std::set<std::string> names;
    std::vector<std::string> lines;
    std::int64_t count = 0;
    std::int64_t total = 0;
};

// Records the proof of a fully listed folder: its identity and the digest of its children
// (the tally's lines are consumed; its counts stay).
void record_directory_proof(std::string_view name, const ProofFolder& folder, ChildTally& tally,
                            PgdataSnapshotInventory& inventory) {
    DirectoryProofRecord proof;
    proof.relative_path = std::string(name);
    proof.identity = folder.identity;
    proof.child_set_sha256 = child_set_digest(std::move(tally.lines));
    proof.file_count = tally.count;
    proof.total_bytes = tally.total;
    proof.enumeration_complete = true;
    proof.empty = tally.count == 0;
    inventory.directory_proofs.push_back(std::move(proof));
}

// The checks both proofs share; fills `identity` for the caller's own size rule.
bool accept_child(const fs::path& root, const fs::directory_entry& entry,
                  PgdataSnapshotInventory& inventory, ChildTally& tally,
                  NativeFileIdentity& identity, std::string& name) {
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) return false;
    name = entry.path().filename().string();
    if (!is_own_normal_form(name) || tally.names.count(name)) return false;
    if (!record_file_proof(root, entry.path(), inventory.file_proofs, &identity) ||
        identity.is_directory) {
        return false;
    }
    tally.names.insert(name);
    return tally.count < kProofMaxFiles;
}

}  // namespace

bool prove_status_directory(const fs::path& root, std::string_view name,
                            PgdataSnapshotInventory& inventory, bool& complete,
                            std::int64_t& file_count, const ProgressCallback& progress,
                            const CancelCallback& cancel) {
    complete = false;
    file_count = 0;
    ProofFolder folder;
    bool exists = false;
    if (!open_proof_folder(root, name, inventory, folder, exists)) return false;
    if (!exists) return true;

    ChildTally tally;
    const bool listed = enumerate_directory(folder.path, [&](const fs::directory_entry& entry) {
        if (cancel && cancel()) return false;
        NativeFileIdentity identity;
        std::string child;
        if (!accept_child(root, entry, inventory, tally, identity, child)) return false;
        if (!is_status_segment_name(name, child)) return false;
        const auto size = static_cast<std::int64_t>(identity.size);
        if (size <= 0 || size > kStatusFileMaxBytes || size % 8192 != 0) return false;
        if (tally.total + size > kProofMaxTotalBytes) return false;
        inventory.auxiliary_files.push_back(
            {entry.path(), std::string(name) + "/" + child, identity});
        tally.lines.push_back(child + "\n" + identity.identity_text + "\n" +
                              std::to_string(size));
        tally.total += size;
        ++tally.count;
        if (progress && tally.count % 256 == 0) {
            progress(0.0, "inventorying PostgreSQL transaction status");
        }
        return true;
    });
    if (!listed) return false;

    record_directory_proof(name, folder, tally, inventory);
    complete = true;
    file_count = tally.count;
    return true;
}

bool prove_empty_directory(const fs::path& root, std::string_view name,
                           PgdataSnapshotInventory& inventory, bool& empty,
                           const CancelCallback& cancel) {
    empty = false;
    ProofFolder folder;
    bool exists = false;
    if (!open_proof_folder(root, name, inventory, folder, exists)) return false;
    if (!exists) return true;

    ChildTally tally;
    const bool listed = enumerate_directory(folder.path, [&](const fs::directory_entry& entry) {
        if (cancel && cancel()) return false;
        NativeFileIdentity identity;
        std::string child;
        if (!accept_child(root, entry, inventory, tally, identity, child)) return false;
        const auto size = static_cast<std::int64_t>(identity.size);
        if (size <= 0 || size > kTwophaseFileMaxBytes) return false;
        if (tally.total + size > kProofMaxTotalBytes) return false;
        tally.lines.push_back(child + "\n" + identity.identity_text + "\n" +
                              std::to_string(size) + "\n" +
                              std::to_string(static_cast<std::int64_t>(identity.last_write_time)) +
                              "\n" + std::to_string(identity.link_count));
        tally.total += size;
        ++tally.count;
        return true;
    });
    if (!listed) return false;

    record_directory_proof(name, folder, tally, inventory);
    empty = tally.count == 0;
    return true;
}

}  // namespace zediz::internal

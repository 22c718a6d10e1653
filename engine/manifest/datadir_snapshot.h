#pragma once
// Snapshot inventory of one PostgreSQL 16 data directory: the proof material of a direct
// ingest. An inventory records the root's identity, the control file's values, every
// relation file of base/ and global/, the auxiliary files that catalog recovery needs
// (PG_VERSION files, global/pg_control, the relation maps, the transaction-status segments),
// a native identity for every file and folder it relies on, and directory proofs that the
// transaction-status folders are complete and pg_twophase is empty.
//
// The ingest takes the inventory three times and requires them to agree: that is what proves
// the data directory did not change while it was copied. Nothing here writes anything; an
// inventory is a plain value owned by its caller. Runs on the calling thread; the callbacks
// are called on it.
//
// Names beginning "zediz_tmp" (the engine's temporary names) or "pgsql_tmp" (PostgreSQL's own
// temporary files and their folder base/pgsql_tmp, which outlives sort spills and restarts)
// are accepted where a temporary name may appear.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/immutable_copy.h"
#include "manifest/native_file_identity.h"
#include "pgformat/pg_control.h"
#include "pgformat/relation_file_name.h"

namespace zediz::internal {

// Limits of a transaction-status directory proof.
inline constexpr std::int64_t kStatusFileMaxBytes = 262144;
inline constexpr std::int64_t kTwophaseFileMaxBytes = 16777216;
inline constexpr std::int64_t kProofMaxFiles = 65536;
inline constexpr std::int64_t kProofMaxTotalBytes = 17179869184LL;

struct FileProofRecord {
    std::string relative_path;  // relative to the root, lexically normal, UTF-8
    std::string identity_text;
    std::uint64_t size = 0;
    std::uint64_t last_write_time = 0;
    std::uint32_t link_count = 0;
    bool is_directory = false;

    friend bool operator==(const FileProofRecord&, const FileProofRecord&) = default;
};

struct AuxiliaryFileRecord {
    std::filesystem::path source_path;
    std::string relative_path;  // "/" separators: PG_VERSION, global/pg_control, pg_xact/0000
    NativeFileIdentity identity;
};

struct RelationFileRecord {
    std::filesystem::path source_path;
    std::string relative_path;  // base/<database>/<name> or global/<name>
    NativeFileIdentity identity;
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t relfilenode = 0;
    std::uint32_t segment = 0;
    ForkNumber fork = ForkNumber::main;
};

struct DirectoryProofRecord {
    std::string relative_path;  // pg_xact, pg_subtrans, pg_twophase, pg_multixact/offsets|members
    NativeFileIdentity identity;
    std::string child_set_sha256;
    std::int64_t file_count = 0;
    std::int64_t total_bytes = 0;
    bool enumeration_complete = false;
    bool empty = false;
};

struct PgdataSnapshotInventory {
    std::filesystem::path root;
    std::string source_identity;
    std::vector<FileProofRecord> file_proofs;
    std::vector<RelationFileRecord> relation_files;
    std::vector<AuxiliaryFileRecord> auxiliary_files;
    std::vector<DirectoryProofRecord> directory_proofs;
    PgControlRecord control;
    std::string proof_scope;  // "cluster_complete" or "cluster_extract"
    bool pg_xact_complete = false;
    std::int64_t pg_xact_file_count = 0;
    bool pg_subtrans_complete = false;
    std::int64_t pg_subtrans_file_count = 0;
    bool pg_multixact_offsets_complete = false;
    std::int64_t pg_multixact_offsets_file_count = 0;
    bool pg_multixact_members_complete = false;
    std::int64_t pg_multixact_members_file_count = 0;
    bool pg_twophase_empty = false;
    // Why an inventory answered false, when it can tell: "no_data_directory" (no base/ and
    // global/ side by side), "cluster_not_shut_down" (a control file that passes every check
    // but the one on its state), "control_file_invalid",
    // "tablespaces_present" (pg_tblspc holds an entry), "relation_file_size_invalid" (a
    // relation file that is no whole number of pages); empty otherwise.
    std::string refusal;
};

using DirectoryVisitor = std::function<bool(const std::filesystem::directory_entry&)>;

// The data-directory roots behind the selection, in selection order, without duplicates.
std::vector<std::filesystem::path> find_pgdata_roots(const std::vector<std::string>& paths);

// Takes the inventory of `root`. True only when it is complete and consistent; on false the
// inventory holds whatever it reached and must not be used.
bool inventory_pgdata_snapshot(const std::filesystem::path& root,
                               PgdataSnapshotInventory& inventory, ProgressCallback progress,
                               CancelCallback cancel);

// Visits the folder's entries in file-system order. False when the iteration cannot start,
// an advance fails or a visit answers false.
bool enumerate_directory(const std::filesystem::path& folder, const DirectoryVisitor& visitor);

// Takes the identity of `path` (links refused) and appends its record, relative to `root`.
bool record_file_proof(const std::filesystem::path& root, const std::filesystem::path& path,
                       std::vector<FileProofRecord>& proofs,
                       NativeFileIdentity* identity = nullptr);

// Proof that a transaction-status folder (name relative to the root, "/" separators) is
// complete. True with `complete` false when the folder does not exist.
bool prove_status_directory(const std::filesystem::path& root, std::string_view name,
                            PgdataSnapshotInventory& inventory, bool& complete,
                            std::int64_t& file_count, const ProgressCallback& progress,
                            const CancelCallback& cancel);

// Proof that pg_twophase holds no file. True with `empty` false when it does not exist.
bool prove_empty_directory(const std::filesystem::path& root, std::string_view name,
                           PgdataSnapshotInventory& inventory, bool& empty,
                           const CancelCallback& cancel);

bool same_directory_proof(const DirectoryProofRecord& a, const DirectoryProofRecord& b);

// The comparison the ingest applies to two inventories of one root: file-proof and
// directory-proof lists, source identity, the seven control values, the ABI and the checksum
// version.
bool same_pgdata_snapshot(const PgdataSnapshotInventory& a, const PgdataSnapshotInventory& b);

// Reads the first 8192 bytes of a control file through the engine's path reader and checks
// them as a version-16 control file.
bool read_pg16_control_path(const std::filesystem::path& path, PgControlRecord& record);

// True for the temporary names that may stand in base/ and in database folders.
bool is_temporary_entry_name(std::string_view name);

}  // namespace zediz::internal

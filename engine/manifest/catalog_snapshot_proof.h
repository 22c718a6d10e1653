#pragma once
// What the task's one active data-directory generation proves for a catalog rebuild: the
// control-file facts of a cleanly shut down PostgreSQL 16 cluster in the standard layout, and
// the transaction-status folders re-proven against the auxiliary files recorded for them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zediz::internal {

struct CatalogSnapshotProof {
    // From the relation_manifest_generation row.
    std::string source_identity;
    std::string generation;
    std::int64_t system_identifier = 0;
    std::uint32_t timeline = 0;
    std::uint32_t catalog_version_no = 0;
    std::uint32_t database_state = 0;
    std::int64_t checkpoint_redo = 0;
    std::string proof_scope;
    // From its direct_catalog_snapshot_proof row; flags are set only for a stored 1.
    std::string source_byte_order = "unknown";
    std::int32_t max_align = 0;
    double float_format = 0;
    bool float8_byval = false;
    std::int32_t name_data_len = 0;
    std::int32_t index_max_keys = 0;
    std::int32_t toast_max_chunk_size = 0;
    std::int32_t loblksize = 0;
    bool source_abi_verified = false;
    bool pg_xact_complete = false;
    std::int64_t pg_xact_file_count = 0;
    bool pg_subtrans_complete = false;
    std::int64_t pg_subtrans_file_count = 0;
    bool pg_multixact_offsets_complete = false;
    std::int64_t pg_multixact_offsets_file_count = 0;
    bool pg_multixact_members_complete = false;
    std::int64_t pg_multixact_members_file_count = 0;
    bool pg_twophase_empty = false;
    // Relative paths of the auxiliary files of each status folder, in path order; each one was
    // matched against its folder's proof and may be leased to read transaction status.
    std::vector<std::string> pg_xact_files;
    std::vector<std::string> pg_subtrans_files;
    std::vector<std::string> pg_multixact_offsets_files;
    std::vector<std::string> pg_multixact_members_files;
};

// One file of a status folder as its child-set digest sees it.
struct StatusDirectoryChild {
    std::string name;
    std::string identity_text;
    std::int64_t size = 0;
};

// Child-set digest of a status folder: per file the line "name\nidentity\nsize", the lines
// sorted bytewise, SHA-256 over each line followed by one zero byte; lower-case hex. A folder
// without files gives the digest of empty input.
std::string status_directory_child_set_digest(const std::vector<StatusDirectoryChild>& children);

// The name of a segment file of the status folder `folder` ("pg_xact", "pg_subtrans",
// "pg_multixact/offsets", "pg_multixact/members") as the server writes it: "%04X" of the
// segment number, so four upper-case hex digits, and for members (whose numbers run to 14078)
// also five digits without a leading zero.
bool is_status_segment_name(std::string_view folder, std::string_view name);

// Equality of two digest texts that always compares the full length.
bool digest_text_equal(std::string_view a, std::string_view b);

}  // namespace zediz::internal

#pragma once
// Rows of a relation manifest generation: the record of one proven, immutable set of
// PostgreSQL 16 files taken from one source (a data directory or a base/ folder of
// fragments). The rows live in task.db; these are their in-memory forms.
//
// A generation is keyed by (source identity, generation name). It is begun 'collecting',
// filled, and then sealed (complete and active; the previous generation of the source stays
// complete but inactive) or failed. Triggers refuse any write to its rows once it is no longer
// collecting, so a sealed generation is immutable.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zediz::internal {

inline constexpr std::int64_t kPgBlockSize = 8192;
inline constexpr std::int64_t kPgRelationSegmentBlocks = 131072;
inline constexpr std::int64_t kPgInvalidBlockNumber = 4294967295LL;
inline constexpr std::uint32_t kPgCatalogVersionNo = 202307071;

// One relation_file_manifest row: one relation segment file of a generation.
struct RelationFileManifestEntry {
    std::string proof_kind;  // "direct_file" or "image_filesystem"
    std::string source_generation;
    std::string source_identity;
    std::string disk_identity;
    std::string partition_identity;
    std::string filesystem_identity;
    std::string inode_identity;  // identity_text of the immutable copy
    std::uint32_t tablespace_oid = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t relation_number = 0;
    std::int32_t fork = 0;
    std::uint32_t segment_no = 0;
    std::string relative_path;  // inside the data directory, forward slashes
    std::int64_t file_size = 0;
    std::int64_t expected_pages = 0;
    bool extent_complete = false;
    bool checksum_ok = false;
    bool mapping_complete = false;
    bool source_snapshot_stable = false;
    bool full_read_complete = false;
    std::string content_sha256;
    std::string materialization_generation;
    std::string materialization_status;  // "source_complete" or "materialized_complete"
};

// One fragment_ingest_observation row without its generation keys: what a fragment ingest
// saw and did not take into the manifest, or took with a remark.
struct FragmentIngestObservation {
    std::uint32_t database_oid = 0;
    std::uint32_t relation_number = 0;
    std::int32_t fork = -1;
    std::string relative_path;
    std::int64_t file_size = 0;
    std::string content_sha256;
    std::string category;
    std::string reason;
    std::int64_t valid_page_count = 0;
    std::int64_t total_pages = 0;
};

// Verdict on the manifest rows of one relation (all its segments).
struct ManifestSegmentCheck {
    bool ok = false;
    std::int64_t total_pages = 0;
    std::string reason;  // empty when ok
};

// The proof rule of one relation file row, as the seal and the segment check apply it.
bool relation_manifest_entry_is_proven(const RelationFileManifestEntry& entry);

// The segment check of one relation's rows, in any order (they are checked sorted by
// segment number). The reasons are the fixed texts of the manifest proof.
ManifestSegmentCheck check_manifest_segments(std::vector<RelationFileManifestEntry> entries);

// Name of a new generation: prefix ("ZeDIZ.direct." or "ZeDIZ.fragment."), the current
// time in 100-nanosecond units since 1970-01-01 UTC, ".", the source's index.
std::string manifest_generation_name(std::string_view prefix, std::int64_t unix_time_100ns,
                                     std::size_t source_index);

// Source identity: kind ("direct" or "fragment"), ":", the folder's path in lexical normal
// form, "#", the folder's identity_text.
std::string manifest_source_identity(std::string_view kind, const std::string& folder_path,
                                     const std::string& folder_identity_text);

}  // namespace zediz::internal

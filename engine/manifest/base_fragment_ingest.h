#pragma once
// Ingest of loose base/ fragments into sealed "ZeDIZ.fragment." relation manifest
// generations, one per strict base/ root of the selection: immutable proven copies of every
// relation whose segments form a complete set, the relation-map and locator rows of the
// database folders (and of a sibling global/ for database names), one page row per copied
// block, and observations for everything set aside. Relations with segment gaps are copied
// below the generation's "_quarantine" folder and reported, never lost.
//
// Contract: returns the valid heap pages counted in the relation copies of all sealed
// generations (0 or more), or -1 on any failure or cancel. A failure after a root's
// generation row exists marks that generation failed; roots sealed before stay sealed. The
// input is only read. Runs on the calling thread with the task's store; errors of a directory
// iteration in the walk propagate as std::filesystem::filesystem_error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest/base_fragment_discovery.h"
#include "manifest/immutable_copy.h"
#include "manifest/native_file_identity.h"
#include "pgformat/relmap.h"

struct sqlite3_stmt;

namespace zediz::internal {

class WorkStore;

inline constexpr std::uint32_t kPgClassOid = 1259;
inline constexpr std::uint32_t kPgAttributeOid = 1249;
inline constexpr std::uint32_t kPgDatabaseOid = 1262;
inline constexpr std::size_t kLogPathLimit = 500;

struct FragmentRelmapSource {
    std::uint32_t database_oid = 0;
    std::filesystem::path source_path;
    std::string relative_path;  // base/<database>/pg_filenode.map
    NativeFileIdentity source_identity;
    std::vector<RelmapEntry> entries;
    std::uint32_t stored_crc = 0;
};

struct FragmentRelmapCopy {
    FragmentRelmapSource source;
    NativeFileIdentity copy_identity;
    std::string content_sha256;
};

struct GlobalCatalogFile {
    std::filesystem::path source_path;
    std::string relative_path;  // global/<name>
    NativeFileIdentity identity;
};

struct GlobalCatalogSource {
    bool found = false;
    std::filesystem::path global_dir;
    NativeFileIdentity global_dir_identity;
    std::filesystem::path relmap_path;
    NativeFileIdentity relmap_identity;
    std::vector<RelmapEntry> relmap_entries;
    std::uint32_t relmap_stored_crc = 0;
    std::uint32_t pg_database_filenode = 0;
    std::vector<GlobalCatalogFile> files;
    // data_checksum_version of the pg_control beside the global catalog (whatever the cluster's
    // state, the catalog usable or not); 0 when there is no readable pg_control.
    std::uint32_t data_checksum_version = 0;
};

struct GlobalCatalogCopy {
    std::filesystem::path source_path;
    std::string relative_path;
    NativeFileIdentity source_identity;
    NativeFileIdentity copy_identity;
    std::string content_sha256;
};

struct MaterializedFragmentFile {
    RelationFileCandidate candidate;  // source_path names the copy
    std::string source_path;
    NativeFileIdentity source_identity;
    NativeFileIdentity copy_identity;
    std::string content_sha256;
};

// Marks a begun generation failed when the ingest gives up.
struct FragmentFailureGuard {
    WorkStore* store = nullptr;
    std::string generation;
    std::string source_identity;
    bool inserted = false;
};

// Folders that may be a fragment source's global/ (canonical, real, named "global").
struct GlobalCandidateList {
    std::vector<std::filesystem::path> folders;
    std::vector<std::string> seen;
};

std::int32_t load_base_fragments_into_db(WorkStore& store, const std::vector<std::string>& paths,
                                         ProgressCallback progress, CancelCallback cancel);

// Always -1; marks the guarded generation failed while its flag is set and logs `text`.
std::int32_t fail_fragment_generation(FragmentFailureGuard& guard, const std::string& text);

void add_global_candidate(GlobalCandidateList& list, const std::filesystem::path& path);

// The "relation_topology_gap" observation of one quarantined copy: the entry's locator and
// path, the file size, the copy's digest, the topology text and `total_pages` = size / 8192.
// `valid_pages` is the copy's page count, or -1 when the count failed. A failed count is
// never written as a count of 0: the observation table holds no negative count, so
// `valid_page_count` stays 0 and the reason carries ";valid_pages=not_counted" after the
// topology text.
FragmentIngestObservation topology_gap_observation(const RelationFileCandidate& candidate,
                                                   const std::string& copy_digest,
                                                   const std::string& topology,
                                                   std::int32_t valid_pages);

// The fixed statements of the auxiliary, relation-map and locator rows, prepared once.
struct FragmentProofStatements {
    sqlite3_stmt* auxiliary = nullptr;
    sqlite3_stmt* relmap = nullptr;
    sqlite3_stmt* locator = nullptr;
    FragmentProofStatements() = default;
    FragmentProofStatements(const FragmentProofStatements&) = delete;
    FragmentProofStatements& operator=(const FragmentProofStatements&) = delete;
    ~FragmentProofStatements();
    // Each false when the store is closed or SQLite refuses the statement.
    bool prepare_auxiliary(WorkStore& store);
    bool prepare_relmap(WorkStore& store);  // the relation-map and locator statements
    bool prepare(WorkStore& store) { return prepare_auxiliary(store) && prepare_relmap(store); }
};

// One auxiliary row; true when the statement completed.
bool insert_auxiliary_row(sqlite3_stmt* statement, const std::string& source_identity,
                          const std::string& generation, const std::string& relative_path,
                          const NativeFileIdentity& source, const NativeFileIdentity& copy,
                          const std::string& digest);
// One direct_relmap_file row and its locator rows in map order.
bool insert_relmap_rows(const FragmentProofStatements& statements,
                        const std::string& source_identity, const std::string& generation,
                        std::uint32_t tablespace_oid, std::uint32_t database_oid,
                        const std::string& relative_path, const std::vector<RelmapEntry>& entries,
                        std::uint32_t stored_crc);

bool copy_global_catalog_file(const std::filesystem::path& generation_folder,
                              sqlite3_stmt* auxiliary, const std::string& source_identity,
                              const std::string& generation, std::vector<GlobalCatalogCopy>& copies,
                              const std::filesystem::path& source_path,
                              const std::string& relative_path, const NativeFileIdentity& expected,
                              std::vector<std::uint8_t>* bytes);

std::uint32_t relmap_filenode_of(const std::vector<RelmapEntry>& entries, std::uint32_t catalog_oid);
bool has_main_segment_zero(const std::vector<RelationFileCandidate>& accepted,
                           std::uint32_t database_oid, std::uint32_t filenode);

// Relation maps of the database folders of `root` that locate pg_class and pg_attribute
// among the accepted candidates. Returns 0 on success, -1 on a failure whose text (possibly
// empty for a silent end) is left in `failure`.
int collect_fragment_relmaps(const std::filesystem::path& root,
                             const std::vector<RelationFileCandidate>& accepted,
                             std::vector<FragmentRelmapSource>& sources, std::string& failure);
// The sibling or selected global/ catalog for database names; `found` false when there is
// none usable (not an error). Its folder's pg_control gives the data checksum version.
GlobalCatalogSource find_global_catalog(const std::filesystem::path& root,
                                        const std::vector<std::string>& paths);

// Reads a whole small file (relation map) through the engine's path reader.
bool read_whole_small_file(const std::filesystem::path& path, std::uint64_t size,
                           std::vector<std::uint8_t>& bytes);

}  // namespace zediz::internal

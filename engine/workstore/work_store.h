#pragma once
// The per-task work store: the one owner of the task's `task.db` connection. Every store of
// the engine (task identity, scan generations, WAL evidence, rescue pool, relation manifests,
// catalog tables, page index, row skips, export generations) is a member of this class; the
// members of each store are defined in a source file of their own.
//
// Thread-safety: the connection is opened in SQLite's serialized mode, so calls from different
// threads are serialised by SQLite itself; the store takes no lock around SQL. The two mutexes
// guard only the in-memory caches. The owner lets one operation run on a task at a time.
//
// Error reporting: operations that can fail for a reason the caller must report return a truth
// value and write one snake_case token into the optional `error` text (may be null). SQLite's
// own messages never reach the caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "workstore/cat_attribute_row.h"
#include "workstore/relation_internal_row.h"
#include "workstore/row_skip_observation.h"
#include "workstore/s1_scan_records.h"
#include "workstore/s2a_evidence_records.h"
#include "workstore/s2b_rescue_records.h"
#include "workstore/task_pg_identity.h"

struct sqlite3;

namespace zediz::internal {

// Lease types of the verified-copy layer; defined with the leases.
class VerifiedFile;
struct VerifiedLeaseCounters;

class WorkStore {
public:
    // Stores the path; opens nothing.
    explicit WorkStore(std::string task_db_path);
    // Closes the connection when one is held, then releases the caches and lease counters.
    ~WorkStore();
    WorkStore(const WorkStore&) = delete;
    WorkStore& operator=(const WorkStore&) = delete;

    // Opens `task_db_path` (created when missing), sets busy timeout 5000 ms, WAL and
    // synchronous NORMAL, migrates the schema and settles unfinished export generations.
    // False when SQLite refuses the file or the migration fails; the store then
    // stays closed for good (its owner creates a new one). Also false, opening nothing, while
    // no export generation examiner is installed (workstore/export_reverifier.h), and, before
    // SQLite sees the path, when the path does not round-trip (strict UTF-8 to native path and
    // back to the same text; no NUL byte) or has no folder part, so task_folder() of an open
    // store is never empty.
    bool open();

    // The open connection, or null while the store is closed.
    sqlite3* connection() const { return db; }
    bool is_open() const { return db != nullptr; }
    const std::string& path() const { return task_db_path; }

    // Names this store for the life of the process and is never given to another store (an
    // address can be reused after a close). Caches kept above the store are keyed by it
    // (workstore/store_cache_drops.h).
    std::uint64_t token() const { return store_token; }

    // Parent folder of `task_db_path` as UTF-8; empty when the path is empty, has no folder
    // part or its folder is not strict UTF-8. Empty text is never a folder: callers refuse it.
    std::string task_folder() const;

    // Value of a task_metadata key; empty when closed, the key is empty or absent, or the value
    // is NULL (an empty value and an absent key are not told apart).
    std::string get_task_metadata(const std::string& key) const;
    // Upserts the key; false without touching the database when closed or the key is empty.
    bool set_task_metadata(const std::string& key, const std::string& value);

    // --- Schema and migration
    // Brings the file to the current schema in one BEGIN IMMEDIATE transaction; false when the
    // store is closed or any step fails, and the database is then as it was before the call.
    bool migrate_schema();

    // --- Task PostgreSQL identity
    bool lock_task_pg_identity(int32_t pg_major, const std::string& selection_origin,
                               std::string* error);
    bool read_task_pg_identity(TaskPgIdentity& identity, std::string* error) const;
    bool record_scan_generation_version(const std::string& scan_generation,
                                        const std::string& task_identity_fingerprint,
                                        std::string* error);
    bool check_scan_generation_version(const std::string& scan_generation,
                                       std::string& task_identity_fingerprint,
                                       std::string* error) const;

    // --- Catalog tables
    // The row writers answer false on any SQLite failure (closed store included); the table is
    // then unchanged. The caller's transaction decides what happens next.
    bool upsert_cat_database(uint32_t oid, const std::string& datname, bool name_known,
                             const std::string& name_source, int32_t encoding,
                             bool encoding_proven);
    bool upsert_cat_namespace(uint32_t db_oid, uint32_t oid, const std::string& nspname,
                              bool proof_verified);
    bool upsert_cat_class(uint32_t db_oid, uint32_t oid, uint32_t relnamespace,
                          const std::string& relname, uint32_t relfilenode, int32_t relnatts,
                          bool descriptor_verified, bool descriptor_complete,
                          const std::string& descriptor_degradation_reason);
    bool upsert_cat_attribute(const CatAttributeRow& row);
    bool replace_relation_internals(const std::vector<RelationInternalRow>& rows);
    bool resolve_mapped_catalog_filenode(uint32_t tablespace_oid, uint32_t database_oid,
                                         uint32_t catalog_oid,
                                         const std::string& source_identity,
                                         const std::string& source_generation,
                                         uint32_t& physical_filenode);

    // --- Row-skip observations
    bool record_row_skip(const RowSkipObservation& observation);
    RowSkipSummary summarize_row_skips(uint32_t database_oid, uint32_t relation_oid) const;

    // --- Export generations
    // Moves one export_generation row to `new_state` when its current state allows it; true
    // only when exactly one row changed.
    bool set_export_generation_state(const std::string& generation, const std::string& new_state,
                                     const std::string& error_token);
    // Settles every generation an earlier run left in 'publishing' or 'exporting' and not held
    // by a live export (engine/workstore/export_generations.cc); true when the listings ended
    // normally.
    bool recover_unfinished_exports();
    // Inserts the generation's journal row in 'exporting'. The generation holds only 0-9 and
    // '_'; export_root must canonicalise to an existing real folder (a link refuses; a mount
    // point is accepted, as every POSIX disk's top folder is one) and is stored canonical.
    // True when the row was inserted (an existing generation fails on the key).
    bool begin_export_generation(const std::string& generation, const std::string& export_root,
                                 const std::string& final_leaf, const std::string& exact_manifest);
    // Adds one SQL file row while the generation is 'exporting'; the leaf must be an export
    // file name (parse_task_export_file_name or classify_export_file_name), the digest 64
    // lower-case hex digits, the size not negative. True when exactly one row was inserted.
    bool record_export_generation_file(const std::string& generation, const std::string& leaf,
                                       int64_t file_size, const std::string& sha256);

    // --- Stage-1 scan store
    // Writers of one scan generation; each answers false (nothing written) for invalid
    // arguments or a generation that is not 'collecting'.
    bool begin_scan_generation(const std::string& generation);
    bool insert_scan_source(const std::string& generation, const ScanSourceRow& source, int64_t& id);
    bool insert_scan_gap(const std::string& generation, int64_t source_id, uint64_t start_sector,
                         uint64_t sector_count, const std::string& error_token);
    bool seal_scan_artifact(const std::string& generation, const ScanArtifactRow& artifact);
    // Seals every artifact of the batch in one transaction, in order, or none of them.
    bool seal_scan_artifacts(const std::string& generation,
                             const std::vector<ScanArtifactRow>& artifacts);
    bool finish_scan_generation(const std::string& generation, const std::string& state,
                                const std::string& report_json);
    // Makes <task folder>/scan_inventory/<generation>/artifacts, each missing folder created
    // relative to the pinned folder above it (never through a link) and flushed into its
    // parent, then proved inside the task folder. `folder` receives the path. Tokens: the
    // resolver's own for a name that cannot be placed there, else
    // "scan_artifact_directory_create_failed".
    bool create_s1_artifact_directory(const std::string& generation, std::filesystem::path& folder,
                                      std::string* error);
    // Read-only proofs of a generation; tokens begin "scan_inventory_".
    bool compute_s1_inventory_fingerprint(const std::string& generation, std::string& fingerprint,
                                          std::string* error);
    bool verify_s1_inventory(const std::string& generation, std::string& state,
                             std::string& report_json, std::string* error);

    // --- Stage-2a WAL evidence store
    bool list_sealed_scan_artifacts(const std::string& generation, const std::string& candidate_kind,
                                    std::vector<ScanArtifactRecord>& artifacts, std::string* error);
    bool read_s2a_generation(const std::string& generation, S2aGenerationRow& row, std::string* error);
    bool validate_s2a_generation(const std::string& generation, std::string& report_json,
                                 std::string* error);
    // One transaction; re-uses an equal stored generation (reused set, report replaced).
    bool publish_s2a_generation(const std::string& generation, const std::string& algorithm_version,
                                const std::string& inventory_fingerprint,
                                const S2aEvidenceBundle& bundle, std::string& report_json,
                                bool* reused, std::string* error);
    // Validates first; tokens "s2b_parent_..." or the validation's own.
    bool compute_s2a_evidence_fingerprint(const std::string& generation, std::string& fingerprint,
                                          std::string* error);

    // --- Stage-2b rescue store
    // Every relation candidate of the generation with a sealed artifact and rescue evidence,
    // in candidate id order, each with the WAL block references linked to it (by block
    // reference id). Requires a valid complete S2a generation ("s2b_parent_s2a_invalid");
    // other tokens "s2b_candidate_query_failed", "s2b_candidate_link_query_failed",
    // "s2b_candidate_link_orphan". `candidates` is emptied on entry and on failure.
    bool query_s2b_candidates(const std::string& generation, std::vector<S2bCandidate>& candidates,
                              std::string* error);
    bool read_s2b_generation(const std::string& generation, S2bGenerationRow& row, std::string* error);
    // The sealed preview cache's fingerprint of every stored source (preview_fingerprint.h):
    // true with 64 hex digits, false when any of its queries fails.
    bool compute_preview_source_fingerprint(std::string& fingerprint) const;
    // Content, assignment and branch fingerprints of a stored generation; no token.
    static bool compute_s2b_fingerprints(sqlite3* connection, const std::string& generation,
                                         std::string& content_fingerprint,
                                         std::string& assignment_fingerprint,
                                         std::string& branch_fingerprint);
    bool page_s2b_relation_sets(const std::string& generation, int64_t after_id, uint64_t limit,
                                std::vector<S2bRelationSetRow>& out, std::string* error);
    bool page_s2b_unassigned_sources(const std::string& generation, int64_t after_id, uint64_t limit,
                                     std::vector<S2bPageSourceRow>& out, std::string* error);
    bool list_s2b_branches(int64_t relation_set_id, std::vector<S2bBranchRow>& out, std::string* error);
    // The pages each branch of the relation set holds (an overlay: its parent's and its own),
    // by branch id, counted without reading them.
    bool count_s2b_branch_pages(int64_t relation_set_id, std::map<int64_t, uint64_t>& held,
                                std::string* error);
    bool list_s2b_block_variants(int64_t relation_set_id, std::vector<S2bBlockVariantRow>& out,
                                 std::string* error);
    // The whole-branch checks of resolve_s2b_branch_pages: kind and invariants, no block twice.
    bool prove_s2b_branch(int64_t branch_id, S2bBranchVerdict& verdict, std::string* error);
    // With `verdict`, the whole-branch checks run only when it holds no passed verdict of
    // this branch, and a pass is kept in it for the read's later batches.
    bool resolve_s2b_branch_pages(int64_t branch_id, uint32_t after_block, bool has_after_block,
                                  uint64_t limit, std::vector<S2bBranchPageRef>& out, std::string* error,
                                  S2bBranchVerdict* verdict = nullptr);
    // Thread-safe: the verified-pack cache is guarded by pack_cache_mutex.
    bool read_rescued_page(const std::string& generation, int64_t content_id, RescuedPage& page,
                           std::vector<uint8_t>& bytes, std::string* error);
    // The full path of a stored pack path inside the task folder; false for a path that is
    // empty, rooted, holds an empty, "." or ".." element, or leaves the folder.
    bool check_pack_relative_path(const std::string& relative_path, std::filesystem::path& full_path);
    // Re-proves a stored generation whole; writes nothing.
    bool audit_s2b_generation(const std::string& generation, std::string& report_json, std::string* error);
    bool publish_s2b_generation(const std::string& generation, const S2bGenerationRow& row,
                                const S2bRescueCollections& collections, bool* reused,
                                std::string* error);

    // --- Relation manifests, leases and filenode pages
    // Generations (collecting -> complete and active, or failed). Each answers false, writing
    // nothing, when the store is closed; writes into a generation that is no longer collecting
    // are refused by the schema's triggers and answer false.
    bool insert_manifest_generation(const std::string& generation,
                                    const std::string& source_identity,
                                    const std::string& disk_identity,
                                    const std::string& partition_identity,
                                    const std::string& filesystem_identity, int32_t block_size,
                                    int32_t relation_segment_blocks, uint64_t system_identifier,
                                    uint32_t timeline, uint32_t catalog_version_no,
                                    uint32_t database_state, uint64_t checkpoint_redo,
                                    uint32_t xlog_block_size, uint32_t xlog_segment_size,
                                    const std::string& proof_scope);
    bool insert_relation_manifest_entry(const struct RelationFileManifestEntry& entry);
    bool record_ingest_observation(const std::string& source_identity,
                                   const std::string& generation,
                                   const struct FragmentIngestObservation& observation);
    bool fail_manifest_generation(const std::string& generation,
                                  const std::string& source_identity);
    // Proves every row of the generation and makes it the active one of its source, in one
    // transaction; on any refusal it stays collecting and the previous one stays active.
    // Empties both lease caches after the commit.
    bool seal_manifest_generation(const std::string& generation,
                                  const std::string& source_identity);
    struct ManifestSegmentCheck validate_manifest_segments(
        const std::vector<struct RelationFileManifestEntry>& entries) const;

    // Leases on proven copies (serialised by lease_mutex; a lease is verified once per sealed
    // generation and then served from the caches). Empty on failure with a token in `error`.
    std::shared_ptr<VerifiedFile> open_relation_file_lease(
        int64_t manifest_id, std::string* error,
        std::function<void(double, const std::string&)> progress,
        std::function<bool()> cancel);
    std::shared_ptr<VerifiedFile> open_auxiliary_file_lease(
        const std::string& relative_path, const std::string& source_identity,
        const std::string& source_generation, std::string* error,
        std::function<void(double, const std::string&)> progress,
        std::function<bool()> cancel);
    std::shared_ptr<VerifiedFile> open_auxiliary_file_lease(
        const std::string& relative_path, std::string* error,
        std::function<void(double, const std::string&)> progress,
        std::function<bool()> cancel);
    // The statistics shared with every lease this store grants (created on first use, since
    // the counters' type lives with the leases).
    const VerifiedLeaseCounters& verified_lease_counters();

    // The one writer of cat_filenode_page: refuses an inconsistent row, reads and classifies
    // the page of a generation-bound row and ties it to its manifest row.
    bool insert_filenode_pages(const struct FilenodePageRecord& record);

    // --- Filenode index state and page identity
    // The trust state of the page index, kept in task_metadata as filenode_index_state and
    // filenode_reindex_required. The state reads "unavailable" when the store is closed, the
    // query fails or the key is absent or NULL.
    std::string filenode_index_state() const;
    // False only for state "ready" or "partial_ready" with reindex exactly "0".
    bool filenode_reindex_needed() const;
    // Each mark changes both keys under a savepoint of its own, so it nests inside a caller's
    // transaction (whose rollback undoes it) and commits by itself outside one. False when the
    // store is closed or a statement fails; both keys are then unchanged.
    bool mark_filenode_index_ready();
    bool mark_filenode_index_partial_ready();
    // Refuses (false, nothing written) an empty state and "ready".
    bool mark_filenode_index_incomplete(const std::string& state);

    // Loads the one active data-directory generation and re-proves its control-file facts and
    // status folders from task.db (reads only). False with a token beginning
    // "catalog_snapshot_" and `proof` reset; on success `error` is left untouched.
    bool load_catalog_snapshot_proof(struct CatalogSnapshotProof& proof, std::string* error) const;
    // True when the caller's parsed relation map (tablespace 1663 with a database, or 1664 with
    // database 0; at most 64 entries) is the one recorded for the active generation, entry by
    // entry and with the same stored CRC. No token: callers word the mismatch themselves.
    bool check_relmap_against_manifest(uint32_t tablespace_oid, uint32_t database_oid,
                                       uint32_t stored_crc,
                                       const std::vector<struct RelmapEntry>& entries) const;
    // Loads and re-proves the one active base-fragment generation (reads only). False with a
    // token beginning "fragment_catalog_" and `generation` reset; `error` emptied on success.
    bool load_fragment_catalog_generation(struct FragmentCatalogGeneration& generation,
                                          std::string* error) const;

    // Proven pages. Page rows count only through active, complete, enumerated generations
    // whose manifest row names the same lineage and locator (legacy mode, with no such
    // generation, reads only the plain rows of no generation). Nothing here writes; failures
    // are an empty answer and a false flag (`ok` is set only when the whole answer was
    // produced).
    std::vector<struct FilenodePageRecord> list_filenode_pages(bool& ok);
    // The same list with a lease on every direct copy; empty and false when one lease fails.
    std::vector<struct FilenodePageRecord> list_verified_filenode_pages(bool& ok);
    // Sets proof_kind and, for direct_file rows, the lease of each record (one lease per
    // manifest row per call, through the store's lease cache).
    bool verify_page_manifest_leases(std::vector<struct FilenodePageRecord>& pages);
    std::vector<struct PageImageLocation> list_page_image_locations();
    // One page per block of the fork, block 0 upwards without gaps, every candidate of a block
    // proven byte-identical. Tablespace 0 and empty texts mean "any"; an unpinned request for
    // a fork held by two lineages fails as ambiguous.
    std::vector<struct FilenodePageRecord> lookup_relation_pages(
        uint32_t database_oid, uint32_t relation_number, int32_t fork, bool& ok,
        uint32_t tablespace_oid, const std::string& source_identity,
        const std::string& source_generation, const std::string& materialization_generation);
    // The same pages one at a time, in block order, holding one block's candidates at a time:
    // true when every block was visited and the answer is the one lookup_relation_pages gives
    // ok; false (some pages may have been visited) when it would fail, or when `visit` answers
    // false.
    bool visit_relation_pages(uint32_t database_oid, uint32_t relation_number, int32_t fork,
                              uint32_t tablespace_oid, const std::string& source_identity,
                              const std::string& source_generation,
                              const std::string& materialization_generation,
                              const std::function<bool(struct FilenodePageRecord&)>& visit);
    // Verdict whether the relation's active manifest segments and its pages match exactly.
    struct RelationPageBinding bind_relation_pages(uint32_t database_oid, uint32_t relation_number,
                                                   int32_t fork, uint32_t tablespace_oid);
    // Image locations that resolve to exactly one proven physical main-fork page; `ok` false
    // (with the count so far) when one resolves to two or a statement fails.
    int32_t count_path_index(bool& ok);

private:
    std::string task_db_path;
    sqlite3* db = nullptr;
    std::uint64_t store_token;

    // Guards verified_pack_cache: page packs whose whole-file SHA-256 was verified during the
    // life of the store.
    std::mutex pack_cache_mutex;
    std::unordered_map<std::string, bool> verified_pack_cache;

    // Guards both lease caches; they are emptied whenever a relation manifest generation is
    // sealed.
    std::mutex lease_mutex;
    std::unordered_map<int64_t, std::shared_ptr<VerifiedFile>> relation_lease_cache;
    std::unordered_map<std::string, std::shared_ptr<VerifiedFile>> auxiliary_lease_cache;
    // Shared with every lease the store grants; created with the store, all counters 0.
    std::shared_ptr<VerifiedLeaseCounters> lease_counters;
};

// Export file names a generation may hold (besides the task export names): "confirmed.sql",
// "recovery_report.json", and "confirmed_<d>.sql" / "rescue_<d>.sql" with one to six digits.
bool classify_export_file_name(std::string_view name);
// "ZeDIZ_task_<task>_export_db_<db>_nsp_<nsp>_rel_<rel>.sql": task 1..2^63-1, the oids
// 1..2^32-1, plain digits (leading zeros allowed), no NUL, '/' or a backslash. Fills the outputs
// that are given, only on success.
bool parse_task_export_file_name(std::string_view name, int64_t* task_id, uint32_t* database_oid,
                                 uint32_t* namespace_oid, uint32_t* relation_oid);

}  // namespace zediz::internal

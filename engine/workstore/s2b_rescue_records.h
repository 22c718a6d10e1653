#pragma once
// The rows of one stage-2b rescue generation as plain values: what the rescue stage builds in
// memory and hands to WorkStore::publish_s2b_generation, and what the store's readers hand
// back. Each record mirrors one scan_s2b_v2_ table; its members carry the column names.
//
// Ids: a record built by the stage carries stage-local ids (1, 2, 3 ... per kind of row, in
// creation order) and refers to other records by them; the publication maps them to row
// ids. A record read back from task.db carries row ids instead. Missing ranges and
// observations have no id of their own.
//
// Plain values: copy freely; no member owns anything beyond its own texts.

#include <cstdint>
#include <string>
#include <vector>

namespace zediz::internal {

// One scan_s2b_v2_generation row. A default row reads as "no such generation".
struct S2bGenerationRow {
    bool present = false;  // the row exists (set by WorkStore::read_s2b_generation)
    int32_t schema_version = 0;
    int32_t pg_major = 0;
    std::string state;  // "collecting", "complete" or "failed"
    bool active = false;
    std::string algorithm_version;
    std::string task_identity_fingerprint;
    std::string inventory_fingerprint;
    std::string s2a_evidence_fingerprint;
    std::string content_fingerprint;     // empty until published
    std::string assignment_fingerprint;  // empty until published
    std::string branch_fingerprint;      // empty until published
    std::string materialization_generation;
    std::string report_json;
    int64_t valid_page_occurrences = 0;
    int64_t unique_contents = 0;
    int64_t dedup_saved_bytes = 0;
    int64_t pack_count = 0;
    int64_t pack_bytes = 0;
    int64_t assignment_count = 0;
    int64_t unattributed_sources = 0;
    int64_t multiple_assignment_sources = 0;
    int64_t relation_sets = 0;
    int64_t missing_ranges = 0;
    int64_t confirmed_candidate_pages = 0;
    int64_t rescue_nonconflict_pages = 0;
    int64_t conflict_blocks = 0;
    int64_t conflict_variants = 0;
    int64_t overlay_count = 0;
    int64_t version_mismatch_suspected = 0;
};

// One pack file: page_count pages of 8192 bytes back to back, no header.
struct S2bPackRow {
    int64_t id = 0;
    int64_t ordinal = 0;
    std::string relative_path;  // relative to the task folder
    int64_t page_count = 0;
    int64_t byte_size = 0;
    std::string sha256;  // of the whole file
    std::string state;   // "complete"
};

// One distinct page content and where its bytes lie; the bytes travel separately.
struct RescuedPage {
    int64_t id = 0;
    std::string sha256;  // of the 8192 page bytes
    int64_t pack_id = 0;
    int64_t pack_offset = 0;
    int64_t page_length = 8192;
    uint64_t pd_lsn = 0;
    std::string validation_state = "pg16_relation_page";
    std::string header_fingerprint;  // SHA-256 of the page's first 24 bytes
};

// One occurrence of a verified relation page in the stage-1 inventory.
struct S2bPageSourceRow {
    int64_t id = 0;
    int64_t candidate_id = 0;
    int64_t artifact_id = 0;
    int64_t source_id = 0;
    int64_t virtual_sector = 0;
    int64_t content_id = 0;
    std::string artifact_sha256;
    std::string lineage_fingerprint;
    std::string assignment_state;  // "none", "single" or "multiple"
    std::string reason_token;
};

// One relation block that a page source may belong to.
struct S2bAssignmentRow {
    int64_t id = 0;
    int64_t page_source_id = 0;
    uint64_t record_end = 0;
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint32_t spc = 0;
    uint32_t db = 0;
    uint32_t rel = 0;
    uint8_t fork = 0;
    uint32_t absolute_block = 0;
    std::string assignment_kind;  // "sole" or "alternative"
};

// A WAL block reference (a scan_wal_block_ref row id, never a local id) behind an assignment.
struct S2bAssignmentRef {
    int64_t assignment_id = 0;
    int64_t block_ref_id = 0;
};

// One relation fork of one WAL stream.
struct S2bRelationSetRow {
    int64_t id = 0;
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint32_t spc = 0;
    uint32_t db = 0;
    uint32_t rel = 0;
    uint8_t fork = 0;
    uint32_t observed_min_block = 0;
    uint32_t observed_max_block = 0;
    uint64_t assigned_block_count = 0;
    bool upper_bound_known = false;
    std::string state;
    std::string reason_token;
};

// Blocks of a relation set (or of one branch) for which no page is offered; inclusive range.
struct S2bMissingRangeRow {
    int64_t relation_set_id = 0;
    bool has_branch = false;
    int64_t branch_id = 0;  // meaningful only when has_branch
    uint32_t start_block = 0;
    uint32_t end_block = 0;
    std::string reason_token;
};

// One distinct content seen for one block of a relation set.
struct S2bBlockVariantRow {
    int64_t id = 0;
    int64_t relation_set_id = 0;
    uint32_t absolute_block = 0;
    int64_t content_id = 0;
    uint64_t min_lsn = 0;
    uint64_t max_lsn = 0;
    int64_t assignment_count = 0;
    int64_t source_count = 0;
    std::string structural_state;
    std::string txn_state = "not_evaluated";
};

struct S2bVariantAssignment {
    int64_t variant_id = 0;
    int64_t assignment_id = 0;
};

// One reading of a relation set. A member behind a false has_ flag is stored as NULL.
struct S2bBranchRow {
    int64_t id = 0;
    int64_t relation_set_id = 0;
    std::string kind;
    bool has_parent = false;
    int64_t parent_branch_id = 0;
    bool has_overlay_block = false;
    uint32_t overlay_block = 0;
    bool has_overlay_variant = false;
    int64_t overlay_variant_id = 0;
    std::string final_confirmation = "pending";
    std::string branch_key;
    std::string branch_fingerprint;
};

struct S2bBranchPageRow {
    int64_t branch_id = 0;
    uint32_t absolute_block = 0;
    int64_t variant_id = 0;
    std::string role;  // "base" or "overlay"
};

// A counted remark of the stage about one entity (local id; 0 for "generation").
struct S2bObservationRow {
    std::string entity_kind;
    int64_t entity_id = 0;
    std::string reason_token;
    int64_t count = 0;
    std::string small_details;
};

// Everything one rescue generation stores besides its S2bGenerationRow.
struct S2bRescueCollections {
    std::vector<S2bPackRow> packs;
    std::vector<RescuedPage> contents;
    std::vector<S2bPageSourceRow> page_sources;
    std::vector<S2bAssignmentRow> assignments;
    std::vector<S2bAssignmentRef> assignment_refs;
    std::vector<S2bRelationSetRow> relation_sets;
    std::vector<S2bMissingRangeRow> missing_ranges;
    std::vector<S2bBlockVariantRow> block_variants;
    std::vector<S2bVariantAssignment> variant_assignments;
    std::vector<S2bBranchRow> branches;
    std::vector<S2bBranchPageRow> branch_pages;
    std::vector<S2bObservationRow> observations;
};

// One page of a resolved branch (row ids).
struct S2bBranchPageRef {
    int64_t absolute_block = 0;
    int64_t variant_id = 0;
    int64_t content_id = 0;
    std::string role;
};

// What resolve_s2b_branch_pages proved of a whole branch at the first call of a read (its kind
// and invariants, no block held twice). A caller reading one branch of one generation in
// batches hands the same value to every call; the later calls for that branch take the
// verdict instead of proving the whole branch again. Only a passed verdict is kept.
struct S2bBranchVerdict {
    int64_t branch_id = 0;
    bool proven = false;
    int64_t relation_set_id = 0;
    int64_t parent_for_set = 0;  // the branch itself, or an overlay's parent
};

// One WAL block reference whose record ends at a candidate page's LSN (a scan_wal_block_ref
// row id). `complete` when it names a whole block key: system id, timeline, tablespace and
// relation non-zero and a fork of at most 3 (the database oid is not tested; 0 is shared).
struct S2bCandidateLink {
    int64_t block_ref_id = 0;
    bool complete = false;
    uint64_t system_id = 0;
    uint32_t timeline = 0;
    uint32_t spc = 0;
    uint32_t db = 0;
    uint32_t rel = 0;
    uint8_t fork = 0;  // low 8 bits of the stored fork number
    uint32_t block_number = 0;
};

// One relation page of the stage-1 inventory with rescue evidence, as the rescue stage reads
// it (WorkStore::query_s2b_candidates); `links` ascend by block_ref_id.
struct S2bCandidate {
    int64_t candidate_id = 0;
    int64_t artifact_id = 0;
    int64_t source_id = 0;
    int64_t virtual_sector = 0;
    uint64_t page_lsn = 0;
    std::string relative_path;  // as stage 1 stored it; either separator
    std::string artifact_sha256;
    std::vector<S2bCandidateLink> links;
};

// The outcome of the rescue stage. The 32-bit counts are the low 32 bits of the generation's
// 64-bit counters. A default result is all zero, false and empty.
struct S2bRescueResult {
    bool ok = false;
    bool cancelled = false;
    bool reused = false;
    uint32_t candidate_count = 0;
    uint32_t assignment_count = 0;
    uint32_t unsettled_count = 0;  // multiple-assignment sources + conflict variants + unattributed
    uint32_t multiple_assignment_sources = 0;
    uint32_t unattributed_sources = 0;
    uint32_t zero_lsn_sources = 0;  // counted while candidates are processed only
    uint32_t valid_page_occurrences = 0;
    uint32_t conflict_variants = 0;
    uint32_t relation_sets = 0;
    uint32_t pack_count = 0;
    uint32_t unique_contents = 0;
    std::string s2a_evidence_fingerprint;
    std::string generation;  // materialization generation described
    std::string report_json;
    std::string error;
};

// Copies the counts, the generation and the report of `row` into `result`; leaves the flags,
// zero_lsn_sources, the S2a fingerprint and the error alone.
inline void copy_s2b_counters_to_result(const S2bGenerationRow& row, S2bRescueResult& result) {
    const auto low = [](int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); };
    result.candidate_count = low(row.valid_page_occurrences);
    result.valid_page_occurrences = low(row.valid_page_occurrences);
    result.assignment_count = low(row.assignment_count);
    result.unsettled_count = low(static_cast<int64_t>(static_cast<uint64_t>(row.multiple_assignment_sources) +
                                                      static_cast<uint64_t>(row.conflict_variants) +
                                                      static_cast<uint64_t>(row.unattributed_sources)));
    result.multiple_assignment_sources = low(row.multiple_assignment_sources);
    result.unattributed_sources = low(row.unattributed_sources);
    result.conflict_variants = low(row.conflict_variants);
    result.relation_sets = low(row.relation_sets);
    result.pack_count = low(row.pack_count);
    result.unique_contents = low(row.unique_contents);
    result.generation = row.materialization_generation;
    result.report_json = row.report_json;
}

}  // namespace zediz::internal

// Stage-2b generation row reading and the three chained generation fingerprints.
//
// content    = SHA-256("ZeDIZ.scan.s2b.rescue_first.content.v2"    identity pack content)
// assignment = SHA-256("ZeDIZ.scan.s2b.rescue_first.assignment.v2" T(content) source assignment ref)
// branch     = SHA-256("ZeDIZ.scan.s2b.rescue_first.branch.v2"     T(assignment) relation variant
//                      variant_assignment branch branch_page missing)
// Each section is a canonical query result with every parameter bound to the generation
// name. The sections select natural keys and contents only, never rescue-table row ids, so
// the same bundle published in any list order, into any task.db, fingerprints alike.

#include "foundation/sha256.h"
#include "workstore/s1_sql.h"
#include "workstore/s2b_rescue_records.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Reduces a generation's rows to three SHA-256 digests and reads its stored row back.
// compute_s2b_fingerprints passes three section arrays through fingerprint_of, each digest feeding
// the next, so a changed page content alters all three while a changed branch alters the last
// alone. Section order, selected columns and ORDER BY shape the hashed bytes; editing any of them
// makes new digests disagree with stored ones. read_s2b_generation is independent of the hashing,
// and publication uses it to decide whether a stored generation can stay.
struct Section {
    // Goes to append_query_rows_canonical together with the query; distinct within each array.
    const char* label;
    // Takes the generation name as its one parameter. Where several rows can come back it needs an
    // ORDER BY on natural keys, because SQLite promises no row order without one and the digest
    // depends on it.
    const char* sql;
};

// Serves both as select list and as leading sort key, so the two cannot drift apart. Queries using
// it must give the relation set the alias r.
#define RELATION_KEYS "r.system_hi,r.system_lo,r.timeline,r.spc,r.db,r.rel,r.fork"
// As above for assignments under the alias a, with the block number as an eighth column.
#define ASSIGNMENT_KEYS "a.system_hi,a.system_lo,a.timeline,a.spc,a.db,a.rel,a.fork,a.absolute_block"

// The identity query takes just the three parent fingerprints. The row's state and its own digest
// columns stay out, so the digest computed while the row is still 'collecting' comes out the same
// after activation fills them. Counters and report text are not covered either. Contents sort by
// hash, not by insertion.
constexpr Section kContentSections[] = {
    {"identity",
     "SELECT task_identity_fingerprint,inventory_fingerprint,s2a_evidence_fingerprint FROM "
     "scan_s2b_v2_generation WHERE scan_generation=?"},
    {"pack",
     "SELECT ordinal,page_count,byte_size,sha256,state FROM scan_s2b_v2_pack WHERE scan_generation=? ORDER BY "
     "ordinal"},
    {"content",
     "SELECT sha256,pack_offset,page_length,pd_lsn_hi,pd_lsn_lo,validation_state,header_fingerprint FROM "
     "scan_s2b_v2_page_content WHERE scan_generation=? ORDER BY sha256"},
};

// Joins swap row ids for stable values: a source shows its content's hash, an assignment its
// candidate id, and a reference the block reference's local_id. An assignment whose source row is
// gone drops out of these inner joins.
constexpr Section kAssignmentSections[] = {
    {"source",
     "SELECT s.candidate_id,s.artifact_id,s.source_id,s.virtual_sector,c.sha256,s.artifact_sha256,"
     "s.lineage_fingerprint,s.assignment_state,s.reason_token FROM scan_s2b_v2_page_source s JOIN "
     "scan_s2b_v2_page_content c ON c.id=s.content_id WHERE s.scan_generation=? ORDER BY s.candidate_id"},
    {"assignment",
     "SELECT s.candidate_id,a.record_end_hi,a.record_end_lo," ASSIGNMENT_KEYS ",a.assignment_kind FROM "
     "scan_s2b_v2_page_assignment a JOIN scan_s2b_v2_page_source s ON s.id=a.page_source_id WHERE "
     "a.scan_generation=? ORDER BY s.candidate_id," ASSIGNMENT_KEYS},
    {"ref",
     "SELECT s.candidate_id," ASSIGNMENT_KEYS ",b.local_id FROM scan_s2b_v2_assignment_ref x JOIN "
     "scan_s2b_v2_page_assignment a ON a.id=x.assignment_id JOIN scan_s2b_v2_page_source s ON "
     "s.id=a.page_source_id JOIN scan_wal_block_ref b ON b.id=x.block_ref_id WHERE a.scan_generation=? ORDER BY "
     "s.candidate_id," ASSIGNMENT_KEYS ",b.local_id"},
};

// A branch names its parent by branch_key and its overlay by content hash. Those joins are LEFT
// because parent and overlay variant may be NULL; an inner join would remove such branches from
// the digest. The missing ranges do the same for their optional branch.
constexpr Section kBranchSections[] = {
    {"relation",
     "SELECT " RELATION_KEYS ",r.observed_min_block,r.observed_max_block,r.assigned_block_count,"
     "r.upper_bound_known,r.state,r.reason_token FROM scan_s2b_v2_relation_set r WHERE r.scan_generation=? "
     "ORDER BY " RELATION_KEYS},
    {"variant",
     "SELECT " RELATION_KEYS ",v.absolute_block,c.sha256,v.min_lsn_hi,v.min_lsn_lo,v.max_lsn_hi,v.max_lsn_lo,"
     "v.assignment_count,v.source_count,v.structural_state,v.txn_state FROM scan_s2b_v2_block_variant v JOIN "
     "scan_s2b_v2_relation_set r ON r.id=v.relation_set_id JOIN scan_s2b_v2_page_content c ON c.id=v.content_id "
     "WHERE r.scan_generation=? ORDER BY " RELATION_KEYS ",v.absolute_block,c.sha256"},
    // The order is total once the audit's invariants hold; the trailing keys only keep a
    // damaged generation's bytes deterministic.
    {"variant_assignment",
     "SELECT " RELATION_KEYS ",v.absolute_block,c.sha256,s.candidate_id," ASSIGNMENT_KEYS " FROM "
     "scan_s2b_v2_variant_assignment va JOIN scan_s2b_v2_block_variant v ON v.id=va.variant_id JOIN "
     "scan_s2b_v2_relation_set r ON r.id=v.relation_set_id JOIN scan_s2b_v2_page_content c ON c.id=v.content_id "
     "JOIN scan_s2b_v2_page_assignment a ON a.id=va.assignment_id JOIN scan_s2b_v2_page_source s ON "
     "s.id=a.page_source_id WHERE r.scan_generation=? ORDER BY " RELATION_KEYS
     ",v.absolute_block,c.sha256,s.candidate_id," ASSIGNMENT_KEYS},
    {"branch",
     "SELECT " RELATION_KEYS ",b.kind,p.branch_key,b.overlay_block,oc.sha256,b.final_confirmation,b.branch_key,"
     "b.branch_fingerprint FROM scan_s2b_v2_branch b JOIN scan_s2b_v2_relation_set r ON r.id=b.relation_set_id "
     "LEFT JOIN scan_s2b_v2_branch p ON p.id=b.parent_branch_id LEFT JOIN scan_s2b_v2_block_variant ov ON "
     "ov.id=b.overlay_variant_id LEFT JOIN scan_s2b_v2_page_content oc ON oc.id=ov.content_id WHERE "
     "r.scan_generation=? ORDER BY " RELATION_KEYS ",b.branch_key"},
    {"branch_page",
     "SELECT " RELATION_KEYS ",b.branch_key,bp.absolute_block,c.sha256,bp.role FROM scan_s2b_v2_branch_page bp "
     "JOIN scan_s2b_v2_branch b ON b.id=bp.branch_id JOIN scan_s2b_v2_relation_set r ON r.id=b.relation_set_id "
     "JOIN scan_s2b_v2_block_variant v ON v.id=bp.variant_id JOIN scan_s2b_v2_page_content c ON c.id=v.content_id "
     "WHERE r.scan_generation=? ORDER BY " RELATION_KEYS ",b.branch_key,bp.absolute_block"},
    {"missing",
     "SELECT " RELATION_KEYS ",b.branch_key,m.start_block,m.end_block,m.reason_token FROM "
     "scan_s2b_v2_missing_range m JOIN scan_s2b_v2_relation_set r ON r.id=m.relation_set_id LEFT JOIN "
     "scan_s2b_v2_branch b ON b.id=m.branch_id WHERE r.scan_generation=? ORDER BY " RELATION_KEYS
     ",b.branch_key,m.start_block,m.end_block,m.reason_token"},
};

#undef RELATION_KEYS
#undef ASSIGNMENT_KEYS

// Collects all bytes in memory and hashes them once, so memory grows with the generation. N is
// deduced from the array, which keeps the section count out of the calls.
template <size_t N>
bool fingerprint_of(sqlite3* db, const std::string& generation, const char* domain, const std::string* chained,
                    const Section (&sections)[N], std::string& out) {
    std::string bytes(domain);
    // Null for the first digest of the chain. The length prefix marks where the previous digest
    // ends and the rows begin.
    if (chained != nullptr) append_length_prefixed_text(bytes, *chained);
    for (const Section& section : sections) {
        // Leaving here keeps a digest over part of the sections from ever reaching the output.
        if (!append_query_rows_canonical(db, generation, section.label, section.sql, bytes)) return false;
    }
    out = sha256_hex(bytes);
    // SHA-256 has 256 bits, which is 64 hex digits; another length is reported as failure.
    return out.size() == 64;
}

}  // namespace

// An unknown generation is a success with row.present false, so callers must test present as well
// as the result. Values are gathered in a local and moved over at the end; after an error the row
// holds defaults, not a half-read mix.
bool WorkStore::read_s2b_generation(const std::string& generation, S2bGenerationRow& row, std::string* error) {
    row = S2bGenerationRow{};
    if (db == nullptr) return set_scan_error(error, "s2b_v2_generation_query_failed");
    ScanStatement query(db,
                        "SELECT schema_version,pg_major,state,active,algorithm_version,task_identity_fingerprint,"
                        "inventory_fingerprint,s2a_evidence_fingerprint,content_fingerprint,assignment_fingerprint,"
                        "branch_fingerprint,materialization_generation,report_json,valid_page_occurrences,"
                        "unique_contents,dedup_saved_bytes,pack_count,pack_bytes,assignment_count,"
                        "unattributed_sources,multiple_assignment_sources,relation_sets,missing_ranges,"
                        "confirmed_candidate_pages,rescue_nonconflict_pages,conflict_blocks,conflict_variants,"
                        "overlay_count,version_mismatch_suspected FROM scan_s2b_v2_generation WHERE "
                        "scan_generation=?");
    if (!query.ok() || !query.text(1, generation)) return set_scan_error(error, "s2b_v2_generation_query_failed");
    const int rc = query.step();
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return set_scan_error(error, "s2b_v2_generation_query_failed");
    S2bGenerationRow read;
    read.present = true;
    read.schema_version = static_cast<int32_t>(query.column_int(0));
    read.pg_major = static_cast<int32_t>(query.column_int(1));
    read.state = query.column_string(2);
    read.active = query.column_int(3) == 1;
    std::string* texts[] = {&read.algorithm_version,      &read.task_identity_fingerprint,
                            &read.inventory_fingerprint,  &read.s2a_evidence_fingerprint,
                            &read.content_fingerprint,    &read.assignment_fingerprint,
                            &read.branch_fingerprint,     &read.materialization_generation,
                            &read.report_json};
    // Text columns are 4 to 12, right after the four read one by one. The pointer array must keep
    // the SELECT's order.
    for (int i = 0; i < 9; ++i) *texts[i] = query.column_string(4 + i);
    int64_t* counters[] = {&read.valid_page_occurrences,    &read.unique_contents,
                           &read.dedup_saved_bytes,         &read.pack_count,
                           &read.pack_bytes,                &read.assignment_count,
                           &read.unattributed_sources,      &read.multiple_assignment_sources,
                           &read.relation_sets,             &read.missing_ranges,
                           &read.confirmed_candidate_pages, &read.rescue_nonconflict_pages,
                           &read.conflict_blocks,           &read.conflict_variants,
                           &read.overlay_count,             &read.version_mismatch_suspected};
    // Counters are columns 13 to 28: i=3 reads column 16 into pack_count. This is also the order
    // that S2bAuditCounter::index refers to.
    for (int i = 0; i < 16; ++i) *counters[i] = query.column_int(13 + i);
    // A second row for the same generation, or an error while looking for one, fails the read.
    if (query.step() != SQLITE_DONE) return set_scan_error(error, "s2b_v2_generation_query_failed");
    row = std::move(read);
    return true;
}

// Works on the given connection, so a publication can hash rows it has not committed yet. After a
// failure the digests finished earlier remain set, so callers must go by the return value.
bool WorkStore::compute_s2b_fingerprints(sqlite3* connection, const std::string& generation,
                                         std::string& content_fingerprint, std::string& assignment_fingerprint,
                                         std::string& branch_fingerprint) {
    content_fingerprint.clear();
    assignment_fingerprint.clear();
    branch_fingerprint.clear();
    if (connection == nullptr) return false;
    // The && order is essential: each call reads the digest the previous one has just written, and
    // a failure stops the chain.
    return fingerprint_of(connection, generation, "ZeDIZ.scan.s2b.rescue_first.content.v2", nullptr,
                          kContentSections, content_fingerprint) &&
           fingerprint_of(connection, generation, "ZeDIZ.scan.s2b.rescue_first.assignment.v2",
                          &content_fingerprint, kAssignmentSections, assignment_fingerprint) &&
           fingerprint_of(connection, generation, "ZeDIZ.scan.s2b.rescue_first.branch.v2", &assignment_fingerprint,
                          kBranchSections, branch_fingerprint);
}

}  // namespace zediz::internal

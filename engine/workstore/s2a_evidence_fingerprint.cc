// The S2a evidence fingerprint: SHA-256 over the task identity, the complete and active
// stage-2a row and all seven evidence tables of one stage-1 generation, in canonical form.
// Only stage-local ids (local_id) and stage-1 ids (artifact_id, candidate_id) enter it, never
// the row ids of the stage-2a tables. The stage-2b store stores it as its parent
// fingerprint and re-proves it. Reads only; inside a caller's transaction it sees that
// transaction.

#include "foundation/sha256.h"
#include "workstore/s1_sql.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Turns the stored evidence of one generation into a single digest. The table below pairs a label
// with a query, and the method first has the generation validated, then runs the queries in table
// order, appends their rows to one byte string and hashes it. The queries take the generation as
// their one parameter. The bytes depend on the order of sections, columns and rows, so an edit to
// the table can change the digest of evidence that has not changed.
struct Section {
    const char* label;
    const char* sql;
};

// The queries that can return several rows have an ORDER BY, as SQLite promises no row order
// without one. Joins replace table row ids by local ids: relation_link selects b.local_id, so a
// block reference stored again under row id 905 instead of 17 still gives the same bytes.
constexpr Section kSections[] = {
    {"task_pg_identity",
     "SELECT v.pg_major,v.task_identity_fingerprint FROM scan_generation_version v JOIN task_pg_identity i ON "
     "i.singleton=1 AND i.locked=1 AND i.pg_major_version=v.pg_major AND "
     "i.identity_fingerprint=v.task_identity_fingerprint WHERE v.scan_generation=? AND v.pg_major=16"},
    {"generation",
     "SELECT algorithm_version,inventory_fingerprint FROM scan_s2_generation WHERE scan_generation=? AND "
     "state='complete' AND active=1"},
    {"wal_page",
     "SELECT artifact_id,identity_resolved,system_id_hi,system_id_lo,timeline,page_addr_hi,page_addr_lo,"
     "remaining_bytes,long_header,validation_state,reason_token FROM scan_wal_page_evidence WHERE "
     "scan_generation=? ORDER BY artifact_id"},
    {"island",
     "SELECT local_id,system_id_hi,system_id_lo,timeline,start_hi,start_lo,end_hi,end_lo,record_count,state "
     "FROM scan_wal_island WHERE scan_generation=? ORDER BY local_id"},
    {"record",
     "SELECT r.local_id,i.local_id,r.system_id_hi,r.system_id_lo,r.timeline,r.start_hi,r.start_lo,r.end_hi,"
     "r.end_lo,r.prev_hi,r.prev_lo,r.total_length,r.transaction_id,r.resource_manager,r.info,r.stored_crc,"
     "r.crossed_page FROM scan_wal_record r JOIN scan_wal_island i ON i.id=r.island_id WHERE "
     "r.scan_generation=? ORDER BY r.local_id"},
    {"record_page",
     "SELECT r.local_id,p.artifact_id FROM scan_wal_record_page p JOIN scan_wal_record r ON r.id=p.record_id "
     "WHERE r.scan_generation=? ORDER BY r.local_id,p.artifact_id"},
    {"block_ref",
     "SELECT b.local_id,r.local_id,b.system_id_hi,b.system_id_lo,b.timeline,b.end_hi,b.end_lo,b.block_id,"
     "b.tablespace_oid,b.database_oid,b.relation_number,b.fork,b.block_number,b.has_image,b.apply_image,"
     "b.has_data,b.will_init,b.same_relation,b.image_length,b.hole_offset,b.hole_length,b.image_info FROM "
     "scan_wal_block_ref b JOIN scan_wal_record r ON r.id=b.record_id WHERE b.scan_generation=? ORDER BY "
     "b.local_id"},
    {"relation_link",
     "SELECT l.candidate_id,b.local_id,l.page_lsn_hi,l.page_lsn_lo,l.evidence_state FROM "
     "scan_relation_wal_candidate l JOIN scan_wal_block_ref b ON b.id=l.block_ref_id WHERE l.scan_generation=? "
     "ORDER BY l.candidate_id,b.local_id"},
    {"rescue",
     "SELECT candidate_id,page_lsn_hi,page_lsn_lo,candidate_count,reason_token FROM scan_rescue_evidence WHERE "
     "scan_generation=? ORDER BY candidate_id"},
};

}  // namespace

bool WorkStore::compute_s2a_evidence_fingerprint(const std::string& generation, std::string& fingerprint,
                                                 std::string* error) {
    // Cleared first and set again only at the very end, so a false return leaves an empty string
    // and not an older digest.
    fingerprint.clear();
    if (db == nullptr || generation.empty()) return set_scan_error(error, "s2b_parent_s2a_invalid");
    std::string report;
    std::string token;
    // Validation comes before any hashing, so a generation that fails it gets no digest. The
    // report it fills in is not used here.
    if (!validate_s2a_generation(generation, report, &token)) {
        // Passes on the more exact token from the validation when there is one, and falls back to
        // the general one otherwise.
        if (error != nullptr) *error = token.empty() ? std::string("s2b_parent_s2a_invalid") : token;
        return false;
    }
    // The fixed text in front marks what the hash covers, so equal rows hashed under another
    // prefix would give another digest. Changing it changes the fingerprint of all evidence.
    std::string bytes("ZeDIZ.scan.s2a.evidence.v1");
    for (const Section& section : kSections) {
        if (!append_query_rows_canonical(db, generation, section.label, section.sql, bytes)) {
            return set_scan_error(error, "s2b_parent_fingerprint_query_failed");
        }
    }
    std::string digest = sha256_hex(bytes);
    // A SHA-256 digest in hex has 64 characters; any other length is treated as a failed hash.
    if (digest.size() != 64) return set_scan_error(error, "s2b_parent_fingerprint_failed");
    fingerprint = std::move(digest);
    return true;
}

}  // namespace zediz::internal

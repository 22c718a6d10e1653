// The input of the rescue stage: the relation pages of one scan generation that stage 2a gave
// rescue evidence, and the WAL block references whose records end at each page's LSN.
//   1. the complete S2a generation must validate;
//   2. one query for the candidates (sealed artifact, evidence row), by candidate id;
//   3. one query for the links (block reference and record of the same generation, system,
//      timeline and end position), by candidate id then block reference id;
//   4. each link joins its candidate; a link of an unknown candidate fails the whole read.
// Reads only.

#include <unordered_map>

#include "workstore/s1_sql.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

bool fail(std::vector<S2bCandidate>& candidates, std::string* error, const char* token) {
    candidates.clear();
    return set_scan_error(error, token);
}

uint32_t as_u32(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }

}  // namespace

bool WorkStore::query_s2b_candidates(const std::string& generation,
                                     std::vector<S2bCandidate>& candidates, std::string* error) {
    candidates.clear();
    std::string report;
    if (db == nullptr || generation.empty() ||
        !validate_s2a_generation(generation, report, nullptr)) {
        return fail(candidates, error, "s2b_parent_s2a_invalid");
    }
    std::unordered_map<int64_t, size_t> position;
    {
        ScanStatement query(
            db,
            "SELECT c.id,c.artifact_id,c.source_id,c.virtual_sector,e.page_lsn_hi,e.page_lsn_lo,"
            "a.relative_path,a.sha256 FROM scan_candidate c JOIN scan_artifact a ON "
            "a.id=c.artifact_id "
            "AND a.state='sealed' JOIN scan_rescue_evidence e ON e.scan_generation=?1 AND "
            "e.candidate_id=c.id WHERE c.generation=?1 AND c.candidate_kind='relation' ORDER BY "
            "c.id");
        if (!query.ok() || !query.text_everywhere(generation)) {
            return fail(candidates, error, "s2b_candidate_query_failed");
        }
        int rc = SQLITE_ROW;
        while ((rc = query.step()) == SQLITE_ROW) {
            S2bCandidate c;
            c.candidate_id = query.column_int(0);
            c.artifact_id = query.column_int(1);
            c.source_id = query.column_int(2);
            c.virtual_sector = query.column_int(3);
            c.page_lsn =
                (uint64_t{as_u32(query.column_int(4))} << 32) | as_u32(query.column_int(5));
            c.relative_path = query.column_string(6);
            c.artifact_sha256 = query.column_string(7);
            position[c.candidate_id] = candidates.size();
            candidates.push_back(std::move(c));
        }
        if (rc != SQLITE_DONE) return fail(candidates, error, "s2b_candidate_query_failed");
    }
    ScanStatement links(
        db,
        "SELECT l.candidate_id,b.id,b.system_id_hi,b.system_id_lo,b.timeline,b.tablespace_oid,"
        "b.database_oid,b.relation_number,b.fork,b.block_number FROM scan_relation_wal_candidate l "
        "JOIN scan_wal_block_ref b ON b.id=l.block_ref_id JOIN scan_wal_record r ON "
        "r.id=b.record_id "
        "AND r.scan_generation=?1 AND r.system_id_hi=b.system_id_hi AND "
        "r.system_id_lo=b.system_id_lo AND r.timeline=b.timeline AND r.end_hi=b.end_hi AND "
        "r.end_lo=b.end_lo WHERE l.scan_generation=?1 ORDER BY l.candidate_id,b.id");
    if (!links.ok() || !links.text_everywhere(generation)) {
        return fail(candidates, error, "s2b_candidate_link_query_failed");
    }
    int rc = SQLITE_ROW;
    while ((rc = links.step()) == SQLITE_ROW) {
        const auto found = position.find(links.column_int(0));
        if (found == position.end()) return fail(candidates, error, "s2b_candidate_link_orphan");
        S2bCandidateLink link;
        link.block_ref_id = links.column_int(1);
        link.system_id =
            (uint64_t{as_u32(links.column_int(2))} << 32) | as_u32(links.column_int(3));
        link.timeline = as_u32(links.column_int(4));
        link.spc = as_u32(links.column_int(5));
        link.db = as_u32(links.column_int(6));
        link.rel = as_u32(links.column_int(7));
        link.fork = static_cast<uint8_t>(links.column_int(8) & 0xff);
        link.block_number = as_u32(links.column_int(9));
        link.complete = link.system_id != 0 && link.timeline != 0 && link.spc != 0 &&
                        link.rel != 0 && link.fork <= 3;
        candidates[found->second].links.push_back(link);
    }
    if (rc != SQLITE_DONE) return fail(candidates, error, "s2b_candidate_link_query_failed");
    return true;
}

}  // namespace zediz::internal

// Stage-2a WAL evidence store: the listing of sealed stage-1 artifacts (the stage's input),
// the reading of the generation row, the consistency counts and the read-only validation of
// a complete, active generation.

#include "workstore/s1_sql.h"
#include "workstore/s2a_evidence_records.h"
#include "workstore/s2a_integrity.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Values A to N, each a COUNT(*) over rows of one generation. A block reference or link
// whose referenced row is missing counts as disagreeing with it.
constexpr char kIntegritySql[] =
    "SELECT "
    "(SELECT COUNT(*) FROM scan_candidate WHERE generation=?1 AND candidate_kind='wal'),"
    "(SELECT COUNT(*) FROM scan_wal_page_evidence WHERE scan_generation=?1),"
    "(SELECT COUNT(*) FROM scan_candidate WHERE generation=?1 AND candidate_kind='relation'),"
    "(SELECT COUNT(*) FROM scan_rescue_evidence WHERE scan_generation=?1),"
    "(SELECT COUNT(*) FROM scan_relation_wal_candidate l WHERE l.scan_generation=?1 AND NOT EXISTS("
    "SELECT 1 FROM scan_rescue_evidence r WHERE r.scan_generation=l.scan_generation AND "
    "r.candidate_id=l.candidate_id)),"
    "(SELECT COUNT(*) FROM scan_wal_record r WHERE r.scan_generation=?1 AND NOT EXISTS("
    "SELECT 1 FROM scan_wal_record_page p WHERE p.record_id=r.id)),"
    "(SELECT COUNT(*) FROM scan_wal_island i WHERE i.scan_generation=?1 AND i.record_count<>("
    "SELECT COUNT(*) FROM scan_wal_record r WHERE r.island_id=i.id)),"
    "(SELECT COUNT(*) FROM scan_rescue_evidence r WHERE r.scan_generation=?1 AND r.candidate_count<>("
    "SELECT COUNT(*) FROM scan_relation_wal_candidate l WHERE l.scan_generation=r.scan_generation AND "
    "l.candidate_id=r.candidate_id)),"
    "(SELECT COUNT(*) FROM scan_wal_island WHERE scan_generation=?1),"
    "(SELECT COUNT(*) FROM scan_wal_record WHERE scan_generation=?1),"
    "(SELECT COUNT(*) FROM scan_wal_block_ref WHERE scan_generation=?1),"
    "(SELECT COUNT(*) FROM scan_relation_wal_candidate WHERE scan_generation=?1),"
    "(SELECT COUNT(*) FROM scan_wal_block_ref b LEFT JOIN scan_wal_record r ON r.id=b.record_id WHERE "
    "b.scan_generation=?1 AND (r.id IS NULL OR r.scan_generation<>b.scan_generation OR "
    "r.system_id_hi<>b.system_id_hi OR r.system_id_lo<>b.system_id_lo OR r.timeline<>b.timeline OR "
    "r.end_hi<>b.end_hi OR r.end_lo<>b.end_lo)),"
    "(SELECT COUNT(*) FROM scan_relation_wal_candidate l JOIN scan_rescue_evidence e ON "
    "e.scan_generation=l.scan_generation AND e.candidate_id=l.candidate_id LEFT JOIN scan_wal_block_ref b ON "
    "b.id=l.block_ref_id WHERE l.scan_generation=?1 AND (b.id IS NULL OR b.scan_generation<>l.scan_generation "
    "OR l.page_lsn_hi<>b.end_hi OR l.page_lsn_lo<>b.end_lo OR e.page_lsn_hi<>l.page_lsn_hi OR "
    "e.page_lsn_lo<>l.page_lsn_lo))";

}  // namespace

// Runs the single count statement and copies its one row into `counts`. The struct is reset first
// and stays all zero on both failure results, and all zeros would pass as agreeing with each
// other, so a caller must look at the returned status before the numbers. kOk says only that the
// counting worked: a generation with no rows also yields one row, filled with zeros, because each
// value is a COUNT(*).
S2aIntegrityQuery query_s2a_integrity_counts(sqlite3* db, const std::string& scan_generation,
                                             S2aIntegrityCounts& counts) {
    counts = S2aIntegrityCounts{};
    ScanStatement query(db, kIntegritySql);
    if (!query.ok() || !query.text_everywhere(scan_generation)) return S2aIntegrityQuery::kPrepareFailed;
    if (query.step() != SQLITE_ROW) return S2aIntegrityQuery::kNoRow;
    // Position is the only tie between the SELECT list and this array: column i goes to fields[i],
    // so column 4 lands in links_without_rescue and column 12 in block_refs_astray. A new or moved
    // subquery needs the same change here and in the loop bound, or counts end up silently in the
    // wrong fields.
    int64_t* fields[] = {&counts.wal_candidates, &counts.page_evidence,       &counts.relation_candidates,
                         &counts.rescue,         &counts.links_without_rescue, &counts.records_without_page,
                         &counts.islands_miscounted, &counts.rescue_miscounted, &counts.islands,
                         &counts.records,        &counts.block_refs,          &counts.links,
                         &counts.block_refs_astray, &counts.links_astray};
    for (int i = 0; i < 14; ++i) *fields[i] = query.column_int(i);
    return S2aIntegrityQuery::kOk;
}

// Lists one record per pair of sealed artifact and candidate, so an artifact with two candidates
// appears twice. An empty `candidate_kind` means no filter on kind. An empty list with a true
// result covers a generation that has no matching rows as well as one that is absent, incomplete
// or inactive; the caller cannot tell these apart from the result.
bool WorkStore::list_sealed_scan_artifacts(const std::string& generation, const std::string& candidate_kind,
                                           std::vector<ScanArtifactRecord>& artifacts, std::string* error) {
    artifacts.clear();
    // An unknown kind is refused here because the query would not object to it: "WAL" in capitals,
    // for example, would match no row and come back as a successful empty list.
    if (db == nullptr || generation.empty() ||
        (!candidate_kind.empty() && candidate_kind != "wal" && candidate_kind != "relation")) {
        return set_scan_error(error, "s2a_artifact_query_invalid");
    }
    // The candidate must match the artifact in generation as well as in id. The test ?2=''
    // switches the kind filter off, so one statement serves both uses. Rows come in ascending
    // artifact id; the order between two candidates of the same artifact is not fixed.
    ScanStatement query(db,
                        "SELECT a.id,c.id,a.source_id,a.virtual_sector,c.candidate_kind,a.relative_path,"
                        "a.byte_size,a.sha256 FROM scan_artifact a JOIN scan_candidate c ON "
                        "c.artifact_id=a.id AND c.generation=a.generation JOIN scan_generation g ON "
                        "g.generation=a.generation WHERE a.generation=?1 AND a.state='sealed' AND "
                        "g.state='complete' AND g.active=1 AND (?2='' OR c.candidate_kind=?2) ORDER BY a.id");
    if (!query.ok() || !query.text(1, generation) || !query.text(2, candidate_kind)) {
        return set_scan_error(error, "s2a_artifact_query_failed");
    }
    // Declared outside the loop because its last value tells a finished listing from a failed
    // step.
    int rc = SQLITE_ROW;
    while ((rc = query.step()) == SQLITE_ROW) {
        ScanArtifactRecord record;
        record.artifact_id = query.column_int(0);
        record.candidate_id = query.column_int(1);
        record.source_id = query.column_int(2);
        record.virtual_sector = query.column_int(3);
        record.candidate_kind = query.column_string(4);
        record.relative_path = query.column_string(5);
        record.byte_size = query.column_int(6);
        record.sha256 = query.column_string(7);
        artifacts.push_back(std::move(record));
    }
    // A step can fail after some rows were already stored. Those rows are dropped, so a caller
    // never receives a partial list that looks complete.
    if (rc != SQLITE_DONE) {
        artifacts.clear();
        return set_scan_error(error, "s2a_artifact_query_failed");
    }
    return true;
}

// Reads the row whatever its state or active flag, unlike validate_s2a_generation, which accepts
// only a complete and active one. A missing row is a success with `exists` false; a false result
// means bad input or a failed query, so callers need to check both.
bool WorkStore::read_s2a_generation(const std::string& generation, S2aGenerationRow& row, std::string* error) {
    row = S2aGenerationRow{};
    if (db == nullptr || generation.empty()) return set_scan_error(error, "s2a_generation_query_invalid");
    ScanStatement query(db,
                        "SELECT state,active,algorithm_version,inventory_fingerprint,report_json FROM "
                        "scan_s2_generation WHERE scan_generation=?");
    if (!query.ok() || !query.text(1, generation)) return set_scan_error(error, "s2a_generation_query_failed");
    const int rc = query.step();
    // No row for this generation: `row` keeps its defaults from the reset above.
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return set_scan_error(error, "s2a_generation_query_failed");
    row.exists = true;
    row.state = query.column_string(0);
    row.active = query.column_int(1) == 1;
    row.algorithm_version = query.column_string(2);
    row.inventory_fingerprint = query.column_string(3);
    row.report_json = query.column_string(4);
    return true;
}

// Compares three things for one generation: the counters stored in its row, the evidence rows
// present now, and the stage-1 candidates they came from. `report_json` is emptied at the start
// and filled only after the last check, so it stays empty on every failure.
bool WorkStore::validate_s2a_generation(const std::string& generation, std::string& report_json,
                                        std::string* error) {
    report_json.clear();
    if (db == nullptr || generation.empty()) return set_scan_error(error, "s2a_validation_invalid");
    std::string stored_report;
    int64_t stored[6] = {0, 0, 0, 0, 0, 0};
    {
        // The enclosing block ends this statement's lifetime before the count query starts; the
        // report and the six counters are copied out for use after it.
        ScanStatement query(db,
                            "SELECT report_json,wal_page_count,island_count,record_count,block_ref_count,"
                            "relation_link_count,rescue_count FROM scan_s2_generation WHERE scan_generation=? AND "
                            "state='complete' AND active=1");
        if (!query.ok() || !query.text(1, generation)) return set_scan_error(error, "s2a_generation_query_failed");
        // A missing row, a row in another state, an inactive row and a failed step all give this
        // same token.
        if (query.step() != SQLITE_ROW) return set_scan_error(error, "s2a_generation_not_complete");
        stored_report = query.column_string(0);
        // Column 0 is the report, hence the shift by one. The slots are then 0 WAL pages, 1
        // islands, 2 records, 3 block references, 4 links and 5 rescue rows, and the comparison
        // below relies on that order.
        for (int i = 0; i < 6; ++i) stored[i] = query.column_int(i + 1);
        // An empty report is refused, so a true result always comes with a non-empty report.
        if (stored_report.empty()) return set_scan_error(error, "s2a_generation_not_complete");
    }
    S2aIntegrityCounts c;
    switch (query_s2a_integrity_counts(db, generation, c)) {
        case S2aIntegrityQuery::kPrepareFailed:
            return set_scan_error(error, "s2a_integrity_query_failed");
        case S2aIntegrityQuery::kNoRow:
            return set_scan_error(error, "s2a_evidence_integrity_failed");
        case S2aIntegrityQuery::kOk:
            break;
    }
    // Page and rescue evidence must agree three ways: with 5 WAL candidates, 5 page rows and a
    // stored count of 4, the generation fails. The test for links without a rescue row is needed
    // beside links_astray, because that count joins on the rescue row and so skips any link that
    // lacks one.
    const bool consistent = c.wal_candidates == c.page_evidence && c.page_evidence == stored[0] &&
                            c.relation_candidates == c.rescue && c.rescue == stored[5] &&
                            c.links_without_rescue == 0 && c.records_without_page == 0 &&
                            c.islands_miscounted == 0 && c.rescue_miscounted == 0 && c.islands == stored[1] &&
                            c.records == stored[2] && c.block_refs == stored[3] && c.links == stored[4] &&
                            c.block_refs_astray == 0 && c.links_astray == 0;
    if (!consistent) return set_scan_error(error, "s2a_evidence_integrity_failed");
    report_json = std::move(stored_report);
    return true;
}

}  // namespace zediz::internal

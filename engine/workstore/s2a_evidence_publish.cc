// Publication of one stage-2a run into task.db, in one BEGIN IMMEDIATE transaction:
//   1. check the arguments (nothing executed on refusal);
//   2. BEGIN IMMEDIATE; from here every failure rolls back, so nothing of it remains;
//   3. re-prove the stage-1 inventory fingerprint inside the transaction;
//   4. read the stored row: an equal row (same algorithm, same fingerprint) is validated and
//      re-used without any write; a different one is deleted with all its evidence;
//   5. insert the row as 'collecting', then the six lists, resolving local ids through maps;
//   6. check the consistency counts against the lists;
//   7. make this generation the only active one, write the task metadata, COMMIT.

#include <set>
#include <unordered_map>

#include "workstore/s1_sql.h"
#include "workstore/s2a_evidence_records.h"
#include "workstore/s2a_integrity.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Writes one evidence bundle under its generation and switches that generation to active. The
// class does the work inside the transaction: it deletes old rows, inserts the lists and keeps
// maps from the bundle's local ids to the new row ids, so that later lists can refer to earlier
// ones. publish_s2a_generation opens the transaction, decides between reuse and replacement,
// drives the class and compares the stored counts with the bundle. The order is fixed: islands,
// then records, then record pages and block references, then links. A failure ends through fail,
// which rolls back and sets the token.
class S2aPublication {
public:
    S2aPublication(sqlite3* db, std::string* error) : db_(db), error_(error) {}

    // Rolls back and records the token; always false.
    bool fail(const char* token) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        return set_scan_error(error_, token);
    }
    // Takes tokens handed over by other checks as strings; the other overload serves the literals.
    bool fail(const std::string& token) {
        sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
        if (error_ != nullptr) *error_ = token;
        return false;
    }

    // Does not roll back by itself: on false the transaction is still open and the caller has to
    // end it through fail.
    bool delete_generation(const std::string& generation) {
        // Rows that refer to others go before the rows they refer to. The record pages carry no
        // generation of their own and are found through scan_wal_record, so they must be deleted
        // while the records still exist.
        static const char* const kDeletes[] = {
            "DELETE FROM scan_relation_wal_candidate WHERE scan_generation=?",
            "DELETE FROM scan_rescue_evidence WHERE scan_generation=?",
            ("DELETE FROM scan_wal_record_page WHERE record_id IN (SELECT id FROM scan_wal_record "
             "WHERE scan_generation=?)"),
            "DELETE FROM scan_wal_block_ref WHERE scan_generation=?",
            "DELETE FROM scan_wal_record WHERE scan_generation=?",
            "DELETE FROM scan_wal_island WHERE scan_generation=?",
            "DELETE FROM scan_wal_page_evidence WHERE scan_generation=?",
            "DELETE FROM scan_s2_generation WHERE scan_generation=?",
        };
        for (const char* sql : kDeletes) {
            ScanStatement statement(db_, sql);
            if (!statement.ok() || !statement.text(1, generation) || !statement.run()) return false;
        }
        return true;
    }

    // The chain stops at the first list that fails, and that list has already rolled back and set
    // its token. The caller therefore just returns false. Block references and record pages need
    // the records map, records need the islands map, and links need the block reference map, so
    // these calls cannot change places freely.
    bool insert_lists(const std::string& g, const S2aEvidenceBundle& bundle) {
        return insert_pages(g, bundle) && insert_islands(g, bundle) && insert_records(g, bundle) &&
               insert_record_pages(bundle) && insert_block_refs(g, bundle) && insert_links(g, bundle) &&
               insert_rescue(g, bundle);
    }

private:
    bool insert_pages(const std::string& g, const S2aEvidenceBundle& bundle) {
        ScanStatement s(db_,
                        "INSERT INTO scan_wal_page_evidence(scan_generation,artifact_id,identity_resolved,"
                        "system_id_hi,system_id_lo,timeline,page_addr_hi,page_addr_lo,remaining_bytes,long_header,"
                        "validation_state,reason_token) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2a_page_prepare_failed");
        for (const WalPageEvidence& e : bundle.page_evidence) {
            // The checks run row by row while earlier rows are already inserted; the rollback in
            // fail removes those again.
            if (e.artifact_id <= 0 || e.reason_token.empty() ||
                (e.validation_state != "accepted" && e.validation_state != "duplicate" &&
                 e.validation_state != "rejected")) {
                return fail("s2a_page_evidence_invalid");
            }
            // The 64-bit values are split because an unsigned one may not fit a signed SQLite
            // integer. A page address of 0x0000000100002000 is stored as high 1 and low 8192.
            const bool ok = s.text(1, g) && s.integer(2, e.artifact_id) && s.integer(3, e.identity_resolved) &&
                            s.integer(4, high_half(e.system_id)) && s.integer(5, low_half(e.system_id)) &&
                            s.integer(6, e.timeline) && s.integer(7, high_half(e.page_addr)) &&
                            s.integer(8, low_half(e.page_addr)) && s.integer(9, e.remaining_bytes) &&
                            s.integer(10, e.long_header) && s.text(11, e.validation_state) &&
                            s.text(12, e.reason_token) && s.run();
            if (!ok) return fail("s2a_page_insert_failed");
            // SQLite refuses new bindings on a statement that has run until it is reset. The other
            // lists rely on the same step at the end of their loops.
            s.reset();
        }
        return true;
    }

    bool insert_islands(const std::string& g, const S2aEvidenceBundle& bundle) {
        ScanStatement s(db_,
                        "INSERT INTO scan_wal_island(scan_generation,local_id,system_id_hi,system_id_lo,timeline,"
                        "start_hi,start_lo,end_hi,end_lo,record_count,state) VALUES(?,?,?,?,?,?,?,?,?,?,'verified')");
        if (!s.ok()) return fail("s2a_island_prepare_failed");
        for (const WalIslandEvidence& e : bundle.islands) {
            // A local id must be positive and new within the bundle. Without the duplicate test, a
            // second island with the same id would overwrite the map entry and later records would
            // attach to the wrong row.
            if (e.local_id <= 0 || e.record_count <= 0 || islands_.count(e.local_id) != 0) {
                return fail("s2a_island_invalid");
            }
            const bool ok = s.text(1, g) && s.integer(2, e.local_id) && s.integer(3, high_half(e.system_id)) &&
                            s.integer(4, low_half(e.system_id)) && s.integer(5, e.timeline) &&
                            s.integer(6, high_half(e.start)) && s.integer(7, low_half(e.start)) &&
                            s.integer(8, high_half(e.end)) && s.integer(9, low_half(e.end)) &&
                            s.integer(10, e.record_count) && s.run();
            if (!ok) return fail("s2a_island_insert_failed");
            // Read straight after the insert, before another one changes it. If local island 1
            // gets row id 42, a record naming island 1 is stored with island_id 42.
            islands_[e.local_id] = sqlite3_last_insert_rowid(db_);
            s.reset();
        }
        return true;
    }

    bool insert_records(const std::string& g, const S2aEvidenceBundle& bundle) {
        ScanStatement s(db_,
                        "INSERT INTO scan_wal_record(scan_generation,island_id,local_id,system_id_hi,system_id_lo,"
                        "timeline,start_hi,start_lo,end_hi,end_lo,prev_hi,prev_lo,total_length,transaction_id,"
                        "resource_manager,info,stored_crc,crossed_page) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2a_record_prepare_failed");
        for (const WalRecordEvidence& e : bundle.records) {
            // The record names its island by local id; the lookup gives the row id to store. An
            // island that is not in the bundle makes the record invalid.
            const auto island = islands_.find(e.island_id);
            // A record must also name at least one artifact page, because the count check after
            // the inserts demands that no record is without a page.
            if (e.local_id <= 0 || island == islands_.end() || e.artifact_ids.empty() ||
                records_.count(e.local_id) != 0) {
                return fail("s2a_record_invalid");
            }
            const bool ok = s.text(1, g) && s.integer(2, island->second) && s.integer(3, e.local_id) &&
                            s.integer(4, high_half(e.system_id)) && s.integer(5, low_half(e.system_id)) &&
                            s.integer(6, e.timeline) && s.integer(7, high_half(e.start)) &&
                            s.integer(8, low_half(e.start)) && s.integer(9, high_half(e.end)) &&
                            s.integer(10, low_half(e.end)) && s.integer(11, high_half(e.prev)) &&
                            s.integer(12, low_half(e.prev)) && s.integer(13, e.total_length) &&
                            s.integer(14, e.transaction_id) && s.integer(15, e.resource_manager) &&
                            s.integer(16, e.info) && s.integer(17, e.stored_crc) && s.integer(18, e.crossed_page) &&
                            s.run();
            if (!ok) return fail("s2a_record_insert_failed");
            records_[e.local_id] = sqlite3_last_insert_rowid(db_);
            s.reset();
        }
        return true;
    }

    // Stores which artifact pages a record was read from, one row for each pair. It runs over the
    // same records as insert_records.
    bool insert_record_pages(const S2aEvidenceBundle& bundle) {
        ScanStatement s(db_, "INSERT INTO scan_wal_record_page(record_id,artifact_id) VALUES(?,?)");
        if (!s.ok()) return fail("s2a_record_page_prepare_failed");
        for (const WalRecordEvidence& e : bundle.records) {
            // The lookup cannot miss, because insert_records has put the local id of each record
            // into the map or has ended the run.
            const int64_t record_row = records_.at(e.local_id);
            // The set drops repeated pages and sorts them: artifact ids 7, 5, 7 give two rows, 5
            // and then 7.
            const std::set<int64_t> pages(e.artifact_ids.begin(), e.artifact_ids.end());
            for (int64_t artifact_id : pages) {
                if (artifact_id <= 0 || !s.integer(1, record_row) || !s.integer(2, artifact_id) || !s.run()) {
                    return fail("s2a_record_page_insert_failed");
                }
                s.reset();
            }
        }
        return true;
    }

    bool insert_block_refs(const std::string& g, const S2aEvidenceBundle& bundle) {
        ScanStatement s(db_,
                        "INSERT INTO scan_wal_block_ref(scan_generation,record_id,local_id,system_id_hi,"
                        "system_id_lo,timeline,end_hi,end_lo,block_id,tablespace_oid,database_oid,relation_number,"
                        "fork,block_number,has_image,apply_image,has_data,will_init,same_relation,image_length,"
                        "hole_offset,hole_length,image_info) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2a_block_ref_prepare_failed");
        for (const WalBlockRefEvidence& e : bundle.block_refs) {
            // As with islands, the bundle's record id is a local one and is replaced by the row id
            // found here.
            const auto record = records_.find(e.record_id);
            if (e.local_id < 1 || record == records_.end() || block_refs_.count(e.local_id) != 0) {
                return fail("s2a_block_ref_invalid");
            }
            const bool ok = s.text(1, g) && s.integer(2, record->second) && s.integer(3, e.local_id) &&
                            s.integer(4, high_half(e.system_id)) && s.integer(5, low_half(e.system_id)) &&
                            s.integer(6, e.timeline) && s.integer(7, high_half(e.end)) &&
                            s.integer(8, low_half(e.end)) && s.integer(9, e.block_id) &&
                            s.integer(10, e.tablespace_oid) && s.integer(11, e.database_oid) &&
                            s.integer(12, e.relation_number) && s.integer(13, e.fork) &&
                            s.integer(14, e.block_number) && s.integer(15, e.has_image) &&
                            s.integer(16, e.apply_image) && s.integer(17, e.has_data) && s.integer(18, e.will_init) &&
                            s.integer(19, e.same_relation) && s.integer(20, e.image_length) &&
                            s.integer(21, e.hole_offset) && s.integer(22, e.hole_length) &&
                            s.integer(23, e.image_info) && s.run();
            if (!ok) return fail("s2a_block_ref_insert_failed");
            // Kept for insert_links, which names block references by these local ids.
            block_refs_[e.local_id] = sqlite3_last_insert_rowid(db_);
            s.reset();
        }
        return true;
    }

    // Joins a relation candidate to a block reference. The candidate id is a stage-1 row id and is
    // stored as given; the block reference id is local and goes through the map.
    bool insert_links(const std::string& g, const S2aEvidenceBundle& bundle) {
        ScanStatement s(db_,
                        "INSERT INTO scan_relation_wal_candidate(scan_generation,candidate_id,block_ref_id,"
                        "page_lsn_hi,page_lsn_lo,evidence_state) VALUES(?,?,?,?,?,'endrecptr_match')");
        if (!s.ok()) return fail("s2a_relation_candidate_prepare_failed");
        for (const RelationWalLinkEvidence& e : bundle.relation_links) {
            const auto ref = block_refs_.find(e.block_ref_id);
            if (e.candidate_id < 1 || ref == block_refs_.end()) return fail("s2a_relation_candidate_invalid");
            const bool ok = s.text(1, g) && s.integer(2, e.candidate_id) && s.integer(3, ref->second) &&
                            s.integer(4, high_half(e.page_lsn)) && s.integer(5, low_half(e.page_lsn)) && s.run();
            if (!ok) return fail("s2a_relation_candidate_insert_failed");
            s.reset();
        }
        return true;
    }

    bool insert_rescue(const std::string& g, const S2aEvidenceBundle& bundle) {
        ScanStatement s(db_,
                        "INSERT INTO scan_rescue_evidence(scan_generation,candidate_id,page_lsn_hi,page_lsn_lo,"
                        "candidate_count,reason_token) VALUES(?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2a_rescue_prepare_failed");
        for (const RescueEvidence& e : bundle.rescue_evidence) {
            // A count of 0 is accepted and stands for a candidate without a link. Whether the
            // counts fit the stored links is checked later through rescue_miscounted.
            if (e.candidate_id < 1 || e.candidate_count < 0 || e.reason_token.empty()) {
                return fail("s2a_rescue_invalid");
            }
            const bool ok = s.text(1, g) && s.integer(2, e.candidate_id) && s.integer(3, high_half(e.page_lsn)) &&
                            s.integer(4, low_half(e.page_lsn)) && s.integer(5, e.candidate_count) &&
                            s.text(6, e.reason_token) && s.run();
            if (!ok) return fail("s2a_rescue_insert_failed");
            s.reset();
        }
        return true;
    }

    sqlite3* db_;
    std::string* error_;
    // Local id to row id, filled while the lists go in. The object lives for one publication, so
    // ids of one bundle cannot mix with those of another.
    std::unordered_map<int64_t, int64_t> islands_;
    std::unordered_map<int64_t, int64_t> records_;
    std::unordered_map<int64_t, int64_t> block_refs_;
};

}  // namespace

// report_json goes both ways: it comes in as the report to store, and on reuse it is replaced by
// the stored one. On failure it keeps the caller's text. The method opens its own transaction, so
// it must not be called inside another.
bool WorkStore::publish_s2a_generation(const std::string& generation, const std::string& algorithm_version,
                                       const std::string& inventory_fingerprint, const S2aEvidenceBundle& bundle,
                                       std::string& report_json, bool* reused, std::string* error) {
    if (reused != nullptr) *reused = false;
    if (db == nullptr || generation.empty() || algorithm_version.empty() || inventory_fingerprint.size() != 64 ||
        report_json.empty()) {
        return set_scan_error(error, "s2a_publish_invalid");
    }
    // No rollback here, because no transaction of this call exists yet. If BEGIN failed since the
    // caller already had one open, a ROLLBACK would throw away the caller's work.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return set_scan_error(error, "s2a_publish_begin_failed");
    }
    S2aPublication publication(db, error);

    std::string current;
    std::string token;
    // Computed after BEGIN IMMEDIATE, which holds off other writers, so the inventory cannot
    // change between this comparison and the COMMIT.
    if (!compute_s1_inventory_fingerprint(generation, current, &token) || current.empty()) {
        return publication.fail(token.empty() ? std::string("s2a_inventory_not_complete") : token);
    }
    if (current != inventory_fingerprint) return publication.fail("s2a_inventory_changed");

    S2aGenerationRow row;
    // Emptied before the next check, so that a failure there is not reported with text from an
    // earlier one.
    token.clear();
    if (!read_s2a_generation(generation, row, &token)) {
        return publication.fail(token.empty() ? std::string("s2a_generation_query_failed") : token);
    }
    // Both values must match for reuse. The same inventory with another algorithm version goes on
    // to the replacement below.
    if (row.exists && row.algorithm_version == algorithm_version && row.inventory_fingerprint == inventory_fingerprint) {
        // An equal row that is not complete, active and reported is refused, not repaired or
        // replaced.
        if (row.state != "complete" || !row.active || row.report_json.empty()) {
            return publication.fail("s2a_existing_generation_invalid");
        }
        std::string validated;
        token.clear();
        if (!validate_s2a_generation(generation, validated, &token)) {
            return publication.fail(token.empty() ? std::string("s2a_evidence_integrity_failed") : token);
        }
        // The report that validation gives back must equal the stored one, which ties the report
        // to the evidence it describes.
        if (validated != row.report_json) return publication.fail("s2a_evidence_integrity_failed");
        // Ends the transaction and gives up the write lock, though this path has stored nothing.
        if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return publication.fail("s2a_publish_commit_failed");
        }
        report_json = row.report_json;
        if (reused != nullptr) *reused = true;
        return true;
    }
    // The old evidence disappears for others only at COMMIT. If a later step fails, the rollback
    // brings it back as it was.
    if (row.exists && !publication.delete_generation(generation)) {
        return publication.fail("s2a_generation_replace_failed");
    }

    {
        // Selecting from scan_generation makes the insert depend on stage 1: if that generation is
        // not complete and active, no row is inserted and the change count of 0 fails the
        // publication.
        ScanStatement insert(db,
                             "INSERT INTO scan_s2_generation(scan_generation,state,active,report_json,"
                             "algorithm_version,inventory_fingerprint) SELECT generation,'collecting',0,'',?,? FROM "
                             "scan_generation WHERE generation=? AND state='complete' AND active=1");
        if (!insert.ok()) return publication.fail("s2a_generation_prepare_failed");
        insert.text(1, algorithm_version);
        insert.text(2, inventory_fingerprint);
        insert.text(3, generation);
        // Uses step and not run, because the result code is needed below to tell a constraint
        // conflict from other failures.
        const int rc = insert.step();
        if (rc != SQLITE_DONE || sqlite3_changes(db) != 1) {
            // The mask reduces an extended code to its primary one: SQLITE_CONSTRAINT_UNIQUE is
            // 2067, and 2067 & 0xff is 19, which is SQLITE_CONSTRAINT. A completed insert of no
            // row has code 101 and gets the other token.
            return publication.fail((rc & 0xff) == SQLITE_CONSTRAINT ? "s2a_generation_conflict"
                                                                      : "s2a_generation_insert_failed");
        }
    }
    // A plain return is enough, since the failing list has already rolled back and set the error.
    if (!publication.insert_lists(generation, bundle)) return false;

    S2aIntegrityCounts c;
    switch (query_s2a_integrity_counts(db, generation, c)) {
        case S2aIntegrityQuery::kPrepareFailed:
            return publication.fail("s2a_integrity_query_failed");
        case S2aIntegrityQuery::kNoRow:
            return publication.fail("s2a_evidence_integrity_failed");
        case S2aIntegrityQuery::kOk:
            break;
    }
    const auto n = [](size_t size) { return static_cast<int64_t>(size); };
    // Compares three sides: the stage-1 candidates, the stored rows and the bundle. With 3 wal
    // candidates, a bundle of 2 page rows is refused even though both were stored, because each
    // candidate needs its row. The counts of orphaned, miscounted or astray rows must all be 0.
    const bool consistent =
        c.wal_candidates == c.page_evidence && c.page_evidence == n(bundle.page_evidence.size()) &&
        c.relation_candidates == c.rescue && c.rescue == n(bundle.rescue_evidence.size()) &&
        c.records_without_page == 0 && c.islands_miscounted == 0 && c.rescue_miscounted == 0 &&
        c.islands == n(bundle.islands.size()) && c.records == n(bundle.records.size()) &&
        c.block_refs == n(bundle.block_refs.size()) && c.links == n(bundle.relation_links.size()) &&
        c.block_refs_astray == 0 && c.links_astray == 0;
    if (!consistent) return publication.fail("s2a_evidence_integrity_failed");

    // Must come before the next update, which sets the flag for this generation; in the other
    // order it would clear that flag again.
    if (sqlite3_exec(db, "UPDATE scan_s2_generation SET active=0;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return publication.fail("s2a_generation_publish_failed");
    }
    {
        // The row turns complete only here, after the counts have been checked. The condition on
        // 'collecting' together with a change count of 1 shows that it was the row inserted above.
        ScanStatement update(db,
                             "UPDATE scan_s2_generation SET state='complete',active=1,report_json=?,wal_page_count=?,"
                             "island_count=?,record_count=?,block_ref_count=?,relation_link_count=?,rescue_count=? "
                             "WHERE scan_generation=? AND state='collecting'");
        const bool ok = update.ok() && update.text(1, report_json) &&
                        update.integer(2, n(bundle.page_evidence.size())) && update.integer(3, n(bundle.islands.size())) &&
                        update.integer(4, n(bundle.records.size())) && update.integer(5, n(bundle.block_refs.size())) &&
                        update.integer(6, n(bundle.relation_links.size())) &&
                        update.integer(7, n(bundle.rescue_evidence.size())) && update.text(8, generation) &&
                        update.run() && sqlite3_changes(db) == 1;
        if (!ok) return publication.fail("s2a_generation_publish_failed");
    }
    // Written before COMMIT, so the metadata and the active generation change together or not at
    // all.
    const bool metadata = set_task_metadata("scan_s2_report_json", report_json) &&
                          set_task_metadata("scan_s2_state", "complete") &&
                          set_task_metadata("scan_s2_generation", generation) &&
                          set_task_metadata("scan_s2_algorithm_version", algorithm_version) &&
                          set_task_metadata("scan_s2_inventory_fingerprint", inventory_fingerprint);
    if (!metadata) return publication.fail("s2a_generation_publish_failed");
    if (sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return publication.fail("s2a_generation_publish_failed");
    }
    return true;
}

}  // namespace zediz::internal

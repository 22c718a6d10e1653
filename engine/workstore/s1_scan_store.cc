// Stage-1 scan store: the writers of a scan generation (begin, sources, gaps, sealed
// artifacts, finish) and the artifact file-name rule.
//
// A generation takes rows only while it is 'collecting': every insert is an
// INSERT ... SELECT guarded by the generation's state, so a write into a finished generation
// changes nothing and reports false. Sealing and finishing run in their own BEGIN IMMEDIATE
// transaction and roll back on any failure.

#include <limits>
#include <vector>

#include "workstore/s1_scan_records.h"
#include "workstore/s1_sql.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Takes a scan through its life in the store: begin adds the generation row, sources and gaps go
// in one row at a time, artifacts go in as batches together with their candidates, and finish
// closes the generation with its report. The methods share the open database handle and tie rows
// together by the generation text and the source id that insert_scan_source hands back. So begin
// comes first, a source is stored before its gaps and artifacts, and nothing is added after
// finish. Sector values above the constant here are refused, because SQLite integers are signed
// 64-bit.
constexpr uint64_t kMaxSignedSector = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool exec_plain(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Lets a failing step end its transaction and return in one statement. The result of ROLLBACK is
// ignored: after some errors SQLite has already rolled back by itself, and the extra ROLLBACK then
// just reports that no transaction is active.
bool rollback_false(sqlite3* db) {
    exec_plain(db, "ROLLBACK;");
    return false;
}

// A COMMIT that fails, for example with SQLITE_BUSY, can leave the transaction open, and the next
// BEGIN on this connection would then be refused. The rollback closes it.
bool commit_or_rollback(sqlite3* db) {
    if (exec_plain(db, "COMMIT;")) return true;
    return rollback_false(db);
}

}  // namespace

bool s1_artifact_name_matches(const std::string& generation, uint64_t ordinal, int64_t virtual_sector,
                              const std::string& candidate_kind, const std::string& file_name) {
    if (generation.empty() || ordinal > 4294967295ULL || virtual_sector < 0) return false;
    if (candidate_kind != "relation" && candidate_kind != "wal") return false;
    // Both numbers are compared as plain decimal text without padding, so a file name that writes
    // sector 7 as 007 does not match.
    const std::string n = std::to_string(ordinal);
    const std::string s = std::to_string(virtual_sector);
    // For ordinal 2, sector 4096 and kind "relation" this gives ZeDIZ_p_2_4096_r.page. The
    // generation is not part of this form.
    const std::string short_form =
        "ZeDIZ_p_" + n + "_" + s + "_" + (candidate_kind == "relation" ? "r" : "w") + ".page";
    // With generation "g1" and the same values this gives
    // ZeDIZ_scan_g1_src_2_sec_4096_relation.page; the kind is spelled out here, not cut to one
    // letter.
    const std::string long_form =
        "ZeDIZ_scan_" + generation + "_src_" + n + "_sec_" + s + "_" + candidate_kind + ".page";
    return file_name == short_form || file_name == long_form;
}

// Opens the generation as 'collecting' and not active, with an empty report. The two metadata
// writes sit between BEGIN and COMMIT, so if either fails the generation row goes away with them.
// BEGIN is refused while this connection already has a transaction open, so callers must not hold
// one.
bool WorkStore::begin_scan_generation(const std::string& generation) {
    if (db == nullptr || generation.empty()) return false;
    if (!exec_plain(db, "BEGIN IMMEDIATE;")) return false;
    ScanStatement insert(db,
                         "INSERT INTO scan_generation(generation,state,report_json,active) "
                         "VALUES(?,'collecting','',0)");
    if (!insert.ok() || !insert.text(1, generation) || !insert.run()) return rollback_false(db);
    if (!set_task_metadata("task_mode", "scan_v2")) return rollback_false(db);
    if (!set_task_metadata("scan_generation", generation)) return rollback_false(db);
    return commit_or_rollback(db);
}

bool WorkStore::insert_scan_source(const std::string& generation, const ScanSourceRow& source, int64_t& id) {
    // Cleared before the checks, so a caller that gets false also finds 0 here and not an id from
    // an earlier call.
    id = 0;
    // A start sector of 0 is valid, while a capacity or count of 0 is refused. The upper limits
    // protect the casts below: 9223372036854775808 would otherwise be stored as a negative number.
    if (db == nullptr || generation.empty() || source.source_path.empty() || source.source_format.empty() ||
        source.capacity_sectors == 0 || source.sector_count == 0 || source.source_kind > 3 ||
        source.capacity_sectors > kMaxSignedSector || source.start_sector > kMaxSignedSector ||
        source.sector_count > kMaxSignedSector) {
        return false;
    }
    ScanStatement insert(db,
                         "INSERT INTO scan_source(generation,ordinal,source_kind,source_path,source_format,"
                         "capacity_sectors,start_sector,sector_count) SELECT ?,?,?,?,?,?,?,? FROM scan_generation "
                         "WHERE generation=? AND state='collecting'");
    if (!insert.ok()) return false;
    const bool bound = insert.text(1, generation) && insert.integer(2, source.ordinal) &&
                       insert.integer(3, source.source_kind) && insert.text(4, source.source_path) &&
                       insert.text(5, source.source_format) &&
                       insert.integer(6, static_cast<int64_t>(source.capacity_sectors)) &&
                       insert.integer(7, static_cast<int64_t>(source.start_sector)) &&
                       insert.integer(8, static_cast<int64_t>(source.sector_count)) &&
                       insert.text(9, generation);
    // When the generation is unknown or no longer collecting, the SELECT yields no row and the
    // statement still completes normally. The change count of 0 is what turns that case into a
    // failure.
    if (!bound || !insert.run() || sqlite3_changes(db) != 1) return false;
    const int64_t row_id = sqlite3_last_insert_rowid(db);
    if (row_id <= 0) return false;
    id = row_id;
    return true;
}

bool WorkStore::insert_scan_gap(const std::string& generation, int64_t source_id, uint64_t start_sector,
                                uint64_t sector_count, const std::string& error_token) {
    if (db == nullptr || generation.empty() || error_token.empty() || source_id <= 0 || sector_count == 0 ||
        start_sector > kMaxSignedSector || sector_count > kMaxSignedSector) {
        return false;
    }
    // The source id is bound twice, as the stored value and in the EXISTS test, and so is the
    // generation. Both pairs must stay equal, or the test would check a different source from the
    // one stored.
    ScanStatement insert(db,
                         "INSERT INTO scan_gap(generation,source_id,start_sector,sector_count,error_token) "
                         "SELECT ?,?,?,?,? FROM scan_generation g WHERE g.generation=? AND g.state='collecting' "
                         "AND EXISTS(SELECT 1 FROM scan_source s WHERE s.id=? AND s.generation=g.generation)");
    if (!insert.ok()) return false;
    // A gap names a source of its own generation only (the fingerprint joins them by it).
    const bool bound = insert.text(1, generation) && insert.integer(2, source_id) &&
                       insert.integer(3, static_cast<int64_t>(start_sector)) &&
                       insert.integer(4, static_cast<int64_t>(sector_count)) && insert.text(5, error_token) &&
                       insert.text(6, generation) && insert.integer(7, source_id);
    return bound && insert.run() && sqlite3_changes(db) == 1;
}

// Goes through the batch method as a list of one, so a single artifact gets the same checks,
// candidate rows and transaction of its own.
bool WorkStore::seal_scan_artifact(const std::string& generation, const ScanArtifactRow& artifact) {
    return seal_scan_artifacts(generation, std::vector<ScanArtifactRow>{artifact});
}

// Stores a batch whole or not at all. A batch of one "relation" and one "wal" page adds two
// artifact rows, two candidate rows and one rescue_pool row. It opens its own transaction and so
// cannot be called inside another one.
bool WorkStore::seal_scan_artifacts(const std::string& generation,
                                    const std::vector<ScanArtifactRow>& artifacts) {
    if (db == nullptr || generation.empty() || artifacts.empty()) return false;
    // The whole batch is checked before BEGIN, so a malformed row is refused without taking the
    // write lock.
    for (const ScanArtifactRow& artifact : artifacts) {
        if (artifact.source_id <= 0 || artifact.relative_path.empty() || artifact.byte_size != 8192 ||
            artifact.sha256.size() != 64 ||
            (artifact.candidate_kind != "relation" && artifact.candidate_kind != "wal") ||
            artifact.virtual_sector < 0) {
            return false;
        }
    }
    if (!exec_plain(db, "BEGIN IMMEDIATE;")) return false;
    {
        // An artifact of a source of another generation (or of none) would be sealed into an
        // inventory that cannot name its source: refused, nothing of the batch stored.
        ScanStatement artifact_insert(
            db,
            "INSERT INTO scan_artifact(generation,source_id,virtual_sector,candidate_kind,"
            "relative_path,byte_size,sha256,state) SELECT ?,?,?,?,?,?,?,'sealed' FROM "
            "scan_generation g WHERE g.generation=? AND g.state='collecting' AND EXISTS(SELECT 1 "
            "FROM scan_source s WHERE s.id=? AND s.generation=g.generation)");
        ScanStatement candidate_insert(
            db,
            "INSERT INTO scan_candidate(generation,source_id,artifact_id,virtual_sector,"
            "candidate_kind,evidence_state) VALUES(?,?,?,?,?,'awaiting_evidence')");
        ScanStatement pool_insert(db,
                                  "INSERT INTO rescue_pool(candidate_id,state) VALUES(?,'awaiting_evidence')");
        if (!artifact_insert.ok() || !candidate_insert.ok() || !pool_insert.ok()) return rollback_false(db);
        for (const ScanArtifactRow& artifact : artifacts) {
            // A statement that has run must be reset before SQLite accepts new bindings. The three
            // statements are prepared once and used again for the rest of the batch.
            artifact_insert.reset();
            const bool stored =
                artifact_insert.text(1, generation) && artifact_insert.integer(2, artifact.source_id) &&
                artifact_insert.integer(3, artifact.virtual_sector) &&
                artifact_insert.text(4, artifact.candidate_kind) &&
                artifact_insert.text(5, artifact.relative_path) && artifact_insert.integer(6, artifact.byte_size) &&
                artifact_insert.text(7, artifact.sha256) && artifact_insert.text(8, generation) &&
                artifact_insert.integer(9, artifact.source_id) && artifact_insert.run() &&
                sqlite3_changes(db) == 1;
            if (!stored) return rollback_false(db);
            // Must be read before the candidate insert, which replaces the connection's last row
            // id with its own.
            const int64_t artifact_id = sqlite3_last_insert_rowid(db);
            candidate_insert.reset();
            const bool candidate =
                candidate_insert.text(1, generation) && candidate_insert.integer(2, artifact.source_id) &&
                candidate_insert.integer(3, artifact_id) && candidate_insert.integer(4, artifact.virtual_sector) &&
                candidate_insert.text(5, artifact.candidate_kind) && candidate_insert.run() &&
                sqlite3_changes(db) == 1;
            if (!candidate) return rollback_false(db);
            // Only relation pages enter the rescue pool; a wal page stops at its candidate row.
            // The last row id now belongs to the candidate, which is the id the pool refers to.
            if (artifact.candidate_kind == "relation") {
                const int64_t candidate_id = sqlite3_last_insert_rowid(db);
                pool_insert.reset();
                const bool pooled = pool_insert.integer(1, candidate_id) && pool_insert.run() &&
                                    sqlite3_changes(db) == 1;
                if (!pooled) return rollback_false(db);
            }
        }
    }
    return commit_or_rollback(db);
}

// Moves a collecting generation to one of three final states. A second call for the same
// generation finds no collecting row and returns false.
bool WorkStore::finish_scan_generation(const std::string& generation, const std::string& state,
                                       const std::string& report_json) {
    if (db == nullptr || generation.empty() || report_json.empty()) return false;
    if (state != "complete" && state != "cancelled" && state != "failed") return false;
    if (!exec_plain(db, "BEGIN IMMEDIATE;")) return false;
    const bool complete = state == "complete";
    // Clears the flag on all generations so that the completed one ends up as the only active one.
    // A cancelled or failed scan skips this, and the generation that was active before stays so.
    if (complete && !exec_plain(db, "UPDATE scan_generation SET active=0;")) return rollback_false(db);
    {
        ScanStatement update(db,
                             "UPDATE scan_generation SET state=?,report_json=?,active=? WHERE generation=? "
                             "AND state='collecting'");
        const bool done = update.ok() && update.text(1, state) && update.text(2, report_json) &&
                          update.integer(3, complete ? 1 : 0) && update.text(4, generation) && update.run() &&
                          sqlite3_changes(db) == 1;
        // The rollback also restores the active flags cleared above, so trying to complete an
        // unknown or finished generation does not leave the store without its active one.
        if (!done) return rollback_false(db);
    }
    if (!set_task_metadata("scan_report_json", report_json)) return rollback_false(db);
    if (!set_task_metadata("scan_state", state)) return rollback_false(db);
    return commit_or_rollback(db);
}

}  // namespace zediz::internal

// The stage-1 inventory fingerprint: SHA-256 over the identity record, the sources, the
// sealed artifacts and the gaps of a complete, active generation, in a fixed order and
// without any row id, so that two generations of equal content fingerprint alike. Later
// stages store it with their results and compare it on re-use.

#include "foundation/sha256.h"
#include "workstore/s1_sql.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

constexpr char kInventoryDomain[] = "ZeDIZ.scan.s1.inventory.v1";

// Column kinds of one section: 'u' integer written as its 64-bit pattern, 't' text.
bool append_section(sqlite3* db, const std::string& generation, const char* label, const char* sql,
                    const char* kinds, std::string& out) {
    ScanStatement query(db, sql);
    if (!query.ok() || !query.text(1, generation)) return false;
    append_length_prefixed_text(out, label);
    uint64_t rows = 0;
    int rc = SQLITE_ROW;
    while ((rc = query.step()) == SQLITE_ROW) {
        for (int column = 0; kinds[column] != '\0'; ++column) {
            if (kinds[column] == 'u') {
                append_u64_be(out, static_cast<uint64_t>(query.column_int(column)));
            } else {
                append_length_prefixed_text(out, query.column_string(column));
            }
        }
        ++rows;
    }
    if (rc != SQLITE_DONE) return false;
    append_u64_be(out, rows);
    return true;
}

}  // namespace

bool WorkStore::compute_s1_inventory_fingerprint(const std::string& generation, std::string& fingerprint,
                                                 std::string* error) {
    fingerprint.clear();
    if (db == nullptr || generation.empty()) return set_scan_error(error, "scan_inventory_fingerprint_invalid");
    {
        ScanStatement query(db,
                            "SELECT 1 FROM scan_generation WHERE generation=? AND state='complete' AND active=1");
        if (!query.ok() || !query.text(1, generation)) {
            return set_scan_error(error, "scan_inventory_fingerprint_generation_query_failed");
        }
        if (query.step() != SQLITE_ROW) return set_scan_error(error, "scan_inventory_not_complete");
    }
    std::string identity_fingerprint;
    {
        ScanStatement query(db,
                            "SELECT v.pg_major,v.task_identity_fingerprint,i.pg_major_version,i.locked,"
                            "i.identity_fingerprint FROM scan_generation_version v JOIN task_pg_identity i ON "
                            "i.singleton=1 WHERE v.scan_generation=?");
        if (!query.ok() || !query.text(1, generation)) {
            return set_scan_error(error, "scan_inventory_identity_query_failed");
        }
        if (query.step() != SQLITE_ROW) return set_scan_error(error, "scan_inventory_identity_mismatch");
        const bool matches = query.column_int(0) == 16 && query.column_int(2) == 16 && query.column_int(3) == 1 &&
                             !query.column_is_null(1) && !query.column_is_null(4) &&
                             query.column_string(1) == query.column_string(4);
        if (!matches) return set_scan_error(error, "scan_inventory_identity_mismatch");
        identity_fingerprint = query.column_string(1);
        if (query.step() != SQLITE_DONE) return set_scan_error(error, "scan_inventory_identity_query_failed");
    }

    std::string bytes(kInventoryDomain);
    append_length_prefixed_text(bytes, "task_pg_identity");
    append_u64_be(bytes, 16);
    append_length_prefixed_text(bytes, identity_fingerprint);
    if (!append_section(db, generation, "source",
                        "SELECT ordinal,source_kind,source_path,source_format,capacity_sectors,start_sector,"
                        "sector_count FROM scan_source WHERE generation=? ORDER BY ordinal",
                        "uuttuuu", bytes)) {
        return set_scan_error(error, "scan_inventory_fingerprint_source_query_failed");
    }
    if (!append_section(db, generation, "artifact",
                        "SELECT s.ordinal,a.virtual_sector,a.candidate_kind,a.relative_path,a.byte_size,a.sha256,"
                        "a.state FROM scan_artifact a JOIN scan_source s ON s.id=a.source_id AND "
                        "s.generation=a.generation WHERE a.generation=? ORDER BY s.ordinal,a.virtual_sector,"
                        "a.candidate_kind,a.relative_path,a.sha256",
                        "uuttutt", bytes)) {
        return set_scan_error(error, "scan_inventory_fingerprint_artifact_query_failed");
    }
    if (!append_section(db, generation, "gap",
                        "SELECT s.ordinal,g.start_sector,g.sector_count,g.error_token FROM scan_gap g JOIN "
                        "scan_source s ON s.id=g.source_id AND s.generation=g.generation WHERE g.generation=? "
                        "ORDER BY s.ordinal,g.start_sector,g.sector_count,g.error_token",
                        "uuut", bytes)) {
        return set_scan_error(error, "scan_inventory_fingerprint_gap_query_failed");
    }
    std::string digest = sha256_hex(bytes);
    if (digest.size() != 64) return set_scan_error(error, "scan_inventory_fingerprint_failed");
    fingerprint = std::move(digest);
    return true;
}

}  // namespace zediz::internal

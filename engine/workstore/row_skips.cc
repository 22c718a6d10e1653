// Row-skip observations: tuple columns left out of a recovered table because their external
// TOAST value could not be had, and the per-table summary the export reports.
#include <sqlite3.h>

#include <string>

#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

bool observation_is_valid(const RowSkipObservation& o) {
    if (o.source_identity.empty() || o.source_generation.empty() ||
        o.materialization_generation.empty() || o.schema_name.empty() ||
        o.relation_name.empty() || o.column_name.empty() || o.reason.empty()) {
        return false;
    }
    if (o.database_oid == 0 || o.relation_oid == 0 || o.relation_number == 0 ||
        o.item_number == 0) {
        return false;
    }
    if (o.column_index == 0 || o.column_index > 1600) return false;
    // INSERT OR IGNORE skips a row that fails a CHECK and still reports success, so the one
    // range the other tests do not already guarantee is checked here: otherwise an observation
    // would vanish while the call answered true.
    if (o.block_number < 0 || o.block_number > 4294967294LL) return false;
    if (o.category != "external_toast_relation_missing" &&
        o.category != "external_toast_unavailable") {
        return false;
    }
    if (o.has_external_pointer &&
        (o.external_value_id == 0 || o.external_toast_relation_oid == 0 ||
         o.external_expected_size < 1 || o.external_expected_size > 1073741823)) {
        return false;
    }
    return true;
}

constexpr const char* kActiveGenerationJoin =
    " FROM recovery_row_skip_observation o JOIN relation_manifest_generation g ON "
    "g.source_identity=o.source_identity AND g.generation=o.source_generation WHERE g.active=1 "
    "AND g.state='complete' AND o.database_oid=? AND o.relation_oid=?";

}  // namespace

bool WorkStore::record_row_skip(const RowSkipObservation& o) {
    if (db == nullptr || !observation_is_valid(o)) return false;
    StatementGuard statement;
    if (!statement.prepare(
            db, "INSERT OR IGNORE INTO recovery_row_skip_observation(source_identity,"
                "source_generation,materialization_generation,database_oid,relation_oid,"
                "relation_number,schema_name,relation_name,block_number,item_number,"
                "column_index,column_name,category,reason,external_value_id,"
                "external_expected_size,external_toast_relation_oid) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")) {
        return false;
    }
    sqlite3_stmt* s = statement.get();
    bind_text(s, 1, o.source_identity);
    bind_text(s, 2, o.source_generation);
    bind_text(s, 3, o.materialization_generation);
    sqlite3_bind_int64(s, 4, o.database_oid);
    sqlite3_bind_int64(s, 5, o.relation_oid);
    sqlite3_bind_int64(s, 6, o.relation_number);
    bind_text(s, 7, o.schema_name);
    bind_text(s, 8, o.relation_name);
    sqlite3_bind_int64(s, 9, o.block_number);
    sqlite3_bind_int64(s, 10, o.item_number);
    sqlite3_bind_int64(s, 11, o.column_index);
    bind_text(s, 12, o.column_name);
    bind_text(s, 13, o.category);
    bind_text(s, 14, o.reason);
    if (o.has_external_pointer) {
        sqlite3_bind_int64(s, 15, o.external_value_id);
        sqlite3_bind_int64(s, 16, o.external_expected_size);
        sqlite3_bind_int64(s, 17, o.external_toast_relation_oid);
    } else {
        sqlite3_bind_null(s, 15);
        sqlite3_bind_null(s, 16);
        sqlite3_bind_null(s, 17);
    }
    return sqlite3_step(s) == SQLITE_DONE;
}

RowSkipSummary WorkStore::summarize_row_skips(uint32_t database_oid,
                                              uint32_t relation_oid) const {
    RowSkipSummary summary;
    if (db == nullptr || database_oid == 0 || relation_oid == 0) return summary;
    {
        StatementGuard count;
        if (!count.prepare(db, std::string("SELECT COUNT(*) FROM (SELECT o.block_number,"
                                           "o.item_number") +
                                   kActiveGenerationJoin +
                                   " GROUP BY o.block_number,o.item_number)")) {
            return summary;
        }
        sqlite3_bind_int64(count.get(), 1, database_oid);
        sqlite3_bind_int64(count.get(), 2, relation_oid);
        if (sqlite3_step(count.get()) == SQLITE_ROW) {
            const int64_t rows = sqlite3_column_int64(count.get(), 0);
            if (rows > 0) summary.skipped_rows = rows;
        }
    }
    StatementGuard reasons;
    if (!reasons.prepare(db, std::string("SELECT DISTINCT o.category,o.reason") +
                                 kActiveGenerationJoin +
                                 " ORDER BY o.category,o.reason LIMIT 16")) {
        return summary;
    }
    sqlite3_bind_int64(reasons.get(), 1, database_oid);
    sqlite3_bind_int64(reasons.get(), 2, relation_oid);
    for (;;) {
        const int rc = sqlite3_step(reasons.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            summary.reasons.clear();
            break;
        }
        if (sqlite3_column_type(reasons.get(), 0) == SQLITE_NULL ||
            sqlite3_column_type(reasons.get(), 1) == SQLITE_NULL) {
            continue;
        }
        summary.reasons.push_back(column_text(reasons.get(), 0) + ":" +
                                  column_text(reasons.get(), 1));
    }
    return summary;
}

}  // namespace zediz::internal

// The catalog tables store: the rebuilt catalog rows, the internal relation records with
// their provenance, and the resolution of mapped catalog relations through a relation map.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "workstore/store_cache_drops.h"
#include "workstore/catalog_warning.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// A one-character pg_attribute / pg_class code; the zero byte is the empty text.
std::string code_text(char code) { return code == '\0' ? std::string() : std::string(1, code); }

// For statements that return no rows: one step must finish them. A busy database, a broken
// constraint or an unexpected row all come back as false, without telling them apart.
bool step_once(StatementGuard& statement) { return sqlite3_step(statement.get()) == SQLITE_DONE; }

// Exact, case-sensitive match; a kind added elsewhere must be added here too, or row_is_valid
// refuses its rows and replace_relation_internals fails.
bool known_proof_kind(const std::string& kind) {
    return kind == "direct_file" || kind == "wal_replay" || kind == "verified_fragment" ||
           kind == "unverified";
}

// Compares only the provenance fields. The relation's own fields (oid, relkind, relfilenode and so
// on) are left out because they differ from row to row within one state.
bool same_catalog_state(const RelationInternalRow& a, const RelationInternalRow& b) {
    return a.proof_kind == b.proof_kind && a.source_identity == b.source_identity &&
           a.source_generation == b.source_generation &&
           a.materialization_generation == b.materialization_generation &&
           a.target_lsn == b.target_lsn && a.proof_verified == b.proof_verified;
}

// Checks one row by itself; agreement between rows is the job of same_catalog_state. relnamespace,
// reltablespace and reltoastrelid are not checked, so zero passes there: a relation without a
// TOAST table has reltoastrelid 0.
bool row_is_valid(const RelationInternalRow& row) {
    if (!known_proof_kind(row.proof_kind)) return false;
    // relfilenode must be the physical number. pg_class holds 0 for mapped relations, so their
    // number has to be filled in before the row gets here.
    if (row.database_oid == 0 || row.oid == 0 || row.relkind == '\0' ||
        row.effective_tablespace_oid == 0 || row.relfilenode == 0) {
        return false;
    }
    if (row.target_lsn < 0) return false;
    // A verified row must name all three parts of its provenance; an unverified one may leave them
    // empty. With proof_verified set and only source_generation empty, the row is refused.
    if (row.proof_verified && (row.source_identity.empty() || row.source_generation.empty() ||
                               row.materialization_generation.empty())) {
        return false;
    }
    return true;
}

}  // namespace

// Writes the whole row at once. Like the other upserts here it opens no transaction: it joins the
// caller's, or commits by itself when none is open.
bool WorkStore::upsert_cat_database(uint32_t oid, const std::string& datname, bool name_known,
                                    const std::string& name_source, int32_t encoding,
                                    bool encoding_proven) {
    StatementGuard statement;
    // OR REPLACE deletes a row that collides on a unique key and inserts a new one, so a column
    // missing from this list would fall back to its default instead of keeping its old value.
    if (!statement.prepare(db, "INSERT OR REPLACE INTO cat_database(oid,datname,name_known,"
                               "name_source,encoding,encoding_proven) VALUES(?,?,?,?,?,?)")) {
        return false;
    }
    sqlite3_stmt* s = statement.get();
    // Oids are unsigned 32-bit values, so they are bound as 64-bit integers: 4294967295 is stored
    // as itself, where a 32-bit bind would turn it into -1.
    sqlite3_bind_int64(s, 1, oid);
    bind_text(s, 2, datname);
    sqlite3_bind_int64(s, 3, name_known ? 1 : 0);
    bind_text(s, 4, name_source);
    sqlite3_bind_int64(s, 5, encoding);
    sqlite3_bind_int64(s, 6, encoding_proven ? 1 : 0);
    return step_once(statement);
}

bool WorkStore::upsert_cat_namespace(uint32_t db_oid, uint32_t oid, const std::string& nspname,
                                     bool proof_verified) {
    StatementGuard statement;
    // Unlike the OR REPLACE upserts, a conflict on (db_oid, oid) updates the existing row in
    // place: only the name and its proof flag change, and the row is not deleted and inserted
    // again.
    if (!statement.prepare(db, "INSERT INTO cat_namespace(db_oid,oid,nspname,proof_verified) "
                               "VALUES(?,?,?,?) ON CONFLICT(db_oid,oid) DO UPDATE SET "
                               "nspname=excluded.nspname,proof_verified=excluded.proof_verified")) {
        return false;
    }
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_int64(s, 1, db_oid);
    sqlite3_bind_int64(s, 2, oid);
    bind_text(s, 3, nspname);
    sqlite3_bind_int64(s, 4, proof_verified ? 1 : 0);
    return step_once(statement);
}

// The two descriptor flags and the degradation reason are stored as given. Nothing here compares
// them, so the caller has to pass values that agree with each other.
bool WorkStore::upsert_cat_class(uint32_t db_oid, uint32_t oid, uint32_t relnamespace,
                                 const std::string& relname, uint32_t relfilenode,
                                 int32_t relnatts, bool descriptor_verified,
                                 bool descriptor_complete,
                                 const std::string& descriptor_degradation_reason) {
    StatementGuard statement;
    if (!statement.prepare(db, "INSERT OR REPLACE INTO cat_class(db_oid,oid,relnamespace,relname,"
                               "relfilenode,relnatts,descriptor_verified,descriptor_complete,"
                               "descriptor_degradation_reason) VALUES(?,?,?,?,?,?,?,?,?)")) {
        return false;
    }
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_int64(s, 1, db_oid);
    sqlite3_bind_int64(s, 2, oid);
    sqlite3_bind_int64(s, 3, relnamespace);
    bind_text(s, 4, relname);
    sqlite3_bind_int64(s, 5, relfilenode);
    sqlite3_bind_int64(s, 6, relnatts);
    sqlite3_bind_int64(s, 7, descriptor_verified ? 1 : 0);
    sqlite3_bind_int64(s, 8, descriptor_complete ? 1 : 0);
    bind_text(s, 9, descriptor_degradation_reason);
    return step_once(statement);
}

// The bind numbers follow the column list of the statement, not the field order of
// CatAttributeRow: attnum is bound third although the struct declares it fifth. A new column needs
// its name, its placeholder and its bind changed together.
bool WorkStore::upsert_cat_attribute(const CatAttributeRow& row) {
    StatementGuard statement;
    if (!statement.prepare(
            db, "INSERT OR REPLACE INTO cat_attribute(db_oid,attrelid,attnum,attname,atttypid,"
                "atttypmod,attstattarget,attlen,attndims,attcollation,attalign,attstorage,"
                "attcompression,attidentity,attgenerated,attbyval,attnotnull,atthasmissing,"
                "attisdropped,attmissingval_hex,missing_value_proven,metadata_verified) "
                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")) {
        return false;
    }
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_int64(s, 1, row.db_oid);
    sqlite3_bind_int64(s, 2, row.attrelid);
    sqlite3_bind_int64(s, 3, row.attnum);
    bind_text(s, 4, row.attname);
    sqlite3_bind_int64(s, 5, row.atttypid);
    // Signed fields keep their sign when widened, so an atttypmod of -1 is stored as -1.
    sqlite3_bind_int64(s, 6, row.atttypmod);
    sqlite3_bind_int64(s, 7, row.attstattarget);
    sqlite3_bind_int64(s, 8, row.attlen);
    sqlite3_bind_int64(s, 9, row.attndims);
    sqlite3_bind_int64(s, 10, row.attcollation);
    // code_text turns 'i' into "i" and the zero byte into "", so queries can compare an unset code
    // with the empty text.
    bind_text(s, 11, code_text(row.attalign));
    bind_text(s, 12, code_text(row.attstorage));
    bind_text(s, 13, code_text(row.attcompression));
    bind_text(s, 14, code_text(row.attidentity));
    bind_text(s, 15, code_text(row.attgenerated));
    sqlite3_bind_int64(s, 16, row.attbyval ? 1 : 0);
    sqlite3_bind_int64(s, 17, row.attnotnull ? 1 : 0);
    sqlite3_bind_int64(s, 18, row.atthasmissing ? 1 : 0);
    sqlite3_bind_int64(s, 19, row.attisdropped ? 1 : 0);
    bind_text(s, 20, row.attmissingval_hex);
    sqlite3_bind_int64(s, 21, row.missing_value_proven ? 1 : 0);
    sqlite3_bind_int64(s, 22, row.metadata_verified ? 1 : 0);
    return step_once(statement);
}

// Replaces the entire set of records, all or nothing when the call owns the transaction. An empty
// list is valid and leaves the table empty.
bool WorkStore::replace_relation_internals(const std::vector<RelationInternalRow>& rows) {
    // One call publishes the records of exactly one catalog state.
    if (!rows.empty()) {
        if (rows.front().target_lsn < 0) return false;
        // Runs before any transaction starts, so a mixed list costs nothing: if the first row has
        // target_lsn 500 and the third 600, the call returns false and the stored records stay as
        // they were.
        for (const RelationInternalRow& row : rows) {
            if (!same_catalog_state(rows.front(), row)) return false;
        }
    }
    if (db == nullptr) return false;
    // Autocommit is on only while no transaction is open. SQLite refuses a nested BEGIN, so inside
    // a caller's transaction this call just adds its statements to it and leaves the commit to the
    // caller.
    const bool owns_transaction = sqlite3_get_autocommit(db) != 0;
    // IMMEDIATE takes the write lock up front, so a competing writer makes the call fail here,
    // before anything is deleted.
    if (owns_transaction && !exec_sql(db, "BEGIN IMMEDIATE;")) return false;

    // Inside a caller's transaction nothing is rolled back here: the caller must roll back.
    auto fail = [&]() {
        if (owns_transaction) exec_sql(db, "ROLLBACK;");
        return false;
    };
    // TOAST resolutions kept for the records being replaced would name the old links.
    announce_store_cache_drop(store_token);
    // Clears the whole table and not just one database's rows, because it holds a single catalog
    // state at a time.
    if (!exec_sql(db, "DELETE FROM cat_relation_internal;")) return fail();
    {
        StatementGuard insert;
        if (!insert.prepare(db, "INSERT INTO cat_relation_internal(proof_kind,source_identity,"
                                "source_generation,materialization_generation,target_lsn,"
                                "database_oid,oid,relnamespace,reltablespace,"
                                "effective_tablespace_oid,relfilenode,reltoastrelid,relkind,"
                                "proof_verified) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)")) {
            return fail();
        }
        sqlite3_stmt* s = insert.get();
        for (const RelationInternalRow& row : rows) {
            // Rows are checked as they are inserted, after the old ones are gone. If the third of
            // three rows is invalid, the first two are already in the table, and it takes the
            // rollback to remove them and bring the old records back.
            if (!row_is_valid(row)) {
                // The insert is finalized before fail() may roll back, so this statement is no
                // longer open when the transaction ends.
                insert.finalize_statement();
                return fail();
            }
            bind_text(s, 1, row.proof_kind);
            bind_text(s, 2, row.source_identity);
            bind_text(s, 3, row.source_generation);
            bind_text(s, 4, row.materialization_generation);
            sqlite3_bind_int64(s, 5, row.target_lsn);
            sqlite3_bind_int64(s, 6, row.database_oid);
            sqlite3_bind_int64(s, 7, row.oid);
            sqlite3_bind_int64(s, 8, row.relnamespace);
            sqlite3_bind_int64(s, 9, row.reltablespace);
            sqlite3_bind_int64(s, 10, row.effective_tablespace_oid);
            sqlite3_bind_int64(s, 11, row.relfilenode);
            sqlite3_bind_int64(s, 12, row.reltoastrelid);
            // row_is_valid has already refused a zero relkind, so this is one real character and
            // needs no code_text.
            bind_text(s, 13, std::string(1, row.relkind));
            sqlite3_bind_int64(s, 14, row.proof_verified ? 1 : 0);
            // The result is kept until the statement is reset, which SQLite requires before
            // parameters can be bound again. Clearing the bindings keeps one row's values from
            // reaching the next.
            const int rc = sqlite3_step(s);
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
            if (rc != SQLITE_DONE) {
                insert.finalize_statement();
                return fail();
            }
        }
    }
    // A failed COMMIT, for example on a busy database, can leave the transaction open; without the
    // rollback the connection would stay inside it and the next call would take it for a caller's
    // transaction.
    if (owns_transaction && !exec_sql(db, "COMMIT;")) {
        exec_sql(db, "ROLLBACK;");
        return false;
    }
    return true;
}

// Looks up which physical file a mapped catalog has in one source generation. True means exactly
// one valid locator row was found.
bool WorkStore::resolve_mapped_catalog_filenode(uint32_t tablespace_oid, uint32_t database_oid,
                                                uint32_t catalog_oid,
                                                const std::string& source_identity,
                                                const std::string& source_generation,
                                                uint32_t& physical_filenode) {
    // Cleared first, so every failure leaves 0, which is never a valid result.
    physical_filenode = 0;
    if (db == nullptr || catalog_oid == 0 || source_identity.empty() ||
        source_generation.empty()) {
        return false;
    }
    // Two combinations are accepted: tablespace 1664 with database 0, and 1663 with a nonzero
    // database. Tablespace 1664 with database 5 matches neither and returns false without a
    // warning.
    const bool shared_map = tablespace_oid == 1664 && database_oid == 0;
    const bool database_map = tablespace_oid == 1663 && database_oid != 0;
    if (!shared_map && !database_map) return false;

    StatementGuard statement;
    // A locator row counts only if its relation map was parsed completely and its generation is
    // active, complete and fully enumerated. Rows of an older or half-read generation drop out in
    // the joins, and the lookup then ends as not found.
    if (!statement.prepare(
            db, "SELECT l.physical_filenode FROM catalog_relation_locator l JOIN "
                "direct_relmap_file r ON r.source_identity=l.source_identity AND "
                "r.source_generation=l.source_generation AND r.tablespace_oid=l.tablespace_oid "
                "AND r.database_oid=l.database_oid JOIN relation_manifest_generation g ON "
                "g.source_identity=l.source_identity AND g.generation=l.source_generation WHERE "
                "g.active=1 AND g.state='complete' AND g.enumeration_complete=1 AND "
                "r.parsed_complete=1 AND l.tablespace_oid=? AND l.database_oid=? AND "
                "l.catalog_oid=? AND l.source_identity=? AND l.source_generation=? ORDER BY "
                "l.ordinal")) {
        warn_catalog_problem();
        return false;
    }
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_int64(s, 1, tablespace_oid);
    sqlite3_bind_int64(s, 2, database_oid);
    sqlite3_bind_int64(s, 3, catalog_oid);
    bind_text(s, 4, source_identity);
    bind_text(s, 5, source_generation);
    // No matching row and a failed step are handled alike: one warning, then false.
    if (sqlite3_step(s) != SQLITE_ROW) {
        warn_catalog_problem();
        return false;
    }
    // Type and value are read before the next step, which invalidates the current row. The type is
    // checked separately because SQLite would convert a text such as "12abc" to 12 without an
    // error.
    const bool integer = sqlite3_column_type(s, 0) == SQLITE_INTEGER;
    const int64_t value = sqlite3_column_int64(s, 0);
    // Exactly one row: the map must name the catalog once.
    if (sqlite3_step(s) != SQLITE_DONE || !integer || value < 1 || value > 4294967295LL) {
        warn_catalog_problem();
        return false;
    }
    // The value is known to lie between 1 and 4294967295, so the cast loses nothing.
    physical_filenode = static_cast<uint32_t>(value);
    return true;
}

}  // namespace zediz::internal

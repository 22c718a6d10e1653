// WorkStore::migrate_schema: brings any task.db (new, current, or written by an earlier engine)
// to the current schema in one BEGIN IMMEDIATE transaction that commits whole or not at all.
//
//  1. BEGIN IMMEDIATE (false at once when it fails).
//  2. Run the creation batch (everything missing is created in its current form).
//  3. Rebuild cat_relation_internal when its CHECK list lacks 'verified_fragment'.
//  4. Add columns older layouts lack (stage-2a counters, export root, catalog flags).
//  5. Fill cat_class.relnamespace from exactly one proven internal record.
//  6. Add more missing columns (catalog, snapshot proof, manifest, generation).
//  7. Rebuild relation_manifest_generation when it is not keyed (source_identity, generation);
//     every generation ends inactive.
//  8. Add `active` when missing; demote active direct generations that fail their proof form.
//  9. Re-create the one-active index and the collecting triggers of the manifest tables.
// 10. cat_filenode_page: create, complete, or convert the legacy layout.
// 11. Re-create the page-row indexes (complete case only).
// 12. Re-create the page-row collecting triggers.
// 13. filenode_schema_version = "4".
// 14. Unless legacy rows were converted: first-time index state "unindexed", reindex "1".
// 15. PRAGMA integrity_check must answer exactly "ok".
// 16. COMMIT; any failure from step 2 on rolls everything back.
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "workstore/legacy_page_conversion.h"
#include "workstore/schema_probes.h"
#include "workstore/schema_sql.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// One column an older table may lack. `declaration` is pasted after ADD COLUMN as it stands, while
// `name` serves the existence probe, so both must name the same column: otherwise the probe misses
// the added column and the next run fails on a duplicate. SQLite adds a NOT NULL column only with
// a non-null default, which existing rows then show.
struct ColumnAddition {
    const char* table;
    const char* name;
    const char* declaration;
};

// Step 4, in order.
const ColumnAddition kEarlyAdditions[] = {
    {"scan_s2_generation", "algorithm_version", "algorithm_version TEXT NOT NULL DEFAULT ''"},
    {"scan_s2_generation", "inventory_fingerprint",
     "inventory_fingerprint TEXT NOT NULL DEFAULT '' CHECK(length(inventory_fingerprint) IN "
     "(0,64))"},
    {"scan_s2_generation", "wal_page_count",
     "wal_page_count INTEGER NOT NULL DEFAULT 0 CHECK(wal_page_count>=0)"},
    {"scan_s2_generation", "island_count",
     "island_count INTEGER NOT NULL DEFAULT 0 CHECK(island_count>=0)"},
    {"scan_s2_generation", "record_count",
     "record_count INTEGER NOT NULL DEFAULT 0 CHECK(record_count>=0)"},
    {"scan_s2_generation", "block_ref_count",
     "block_ref_count INTEGER NOT NULL DEFAULT 0 CHECK(block_ref_count>=0)"},
    {"scan_s2_generation", "relation_link_count",
     "relation_link_count INTEGER NOT NULL DEFAULT 0 CHECK(relation_link_count>=0)"},
    {"scan_s2_generation", "rescue_count",
     "rescue_count INTEGER NOT NULL DEFAULT 0 CHECK(rescue_count>=0)"},
    {"export_generation", "export_root", "export_root TEXT NOT NULL DEFAULT ''"},
    {"cat_namespace", "proof_verified",
     "proof_verified INTEGER NOT NULL DEFAULT 0 CHECK(proof_verified IN (0,1))"},
    {"cat_class", "relnamespace", "relnamespace INTEGER NOT NULL DEFAULT 0"},
    {"cat_class", "relnatts", "relnatts INTEGER NOT NULL DEFAULT 0"},
    {"cat_class", "descriptor_verified",
     "descriptor_verified INTEGER NOT NULL DEFAULT 0 CHECK(descriptor_verified IN (0,1))"},
    {"cat_class", "descriptor_complete",
     "descriptor_complete INTEGER NOT NULL DEFAULT 0 CHECK(descriptor_complete IN (0,1))"},
    {"cat_class", "descriptor_degradation_reason",
     "descriptor_degradation_reason TEXT NOT NULL DEFAULT ''"},
};

// `name` must be a string literal, because the declaration is built by joining adjacent literals:
// "name_known" yields "name_known INTEGER NOT NULL DEFAULT 0 CHECK(name_known IN (0,1))".
#define FLAG_COLUMN(table, name) \
    {table, name, name " INTEGER NOT NULL DEFAULT 0 CHECK(" name " IN (0,1))"}
#define INT_COLUMN(table, name) {table, name, name " INTEGER NOT NULL DEFAULT 0"}
#define TEXT_COLUMN(table, name) {table, name, name " TEXT NOT NULL DEFAULT ''"}

// Step 6, in order.
const ColumnAddition kLateAdditions[] = {
    FLAG_COLUMN("cat_database", "name_known"),
    {"cat_database", "name_source",
     "name_source TEXT NOT NULL DEFAULT 'unknown' CHECK(name_source IN "
     "('pg_database','unknown'))"},
    {"cat_database", "encoding", "encoding INTEGER NOT NULL DEFAULT -1"},
    FLAG_COLUMN("cat_database", "encoding_proven"),
    INT_COLUMN("cat_attribute", "attndims"),
    INT_COLUMN("cat_attribute", "attcollation"),
    TEXT_COLUMN("cat_attribute", "attalign"),
    TEXT_COLUMN("cat_attribute", "attstorage"),
    TEXT_COLUMN("cat_attribute", "attcompression"),
    TEXT_COLUMN("cat_attribute", "attidentity"),
    TEXT_COLUMN("cat_attribute", "attgenerated"),
    FLAG_COLUMN("cat_attribute", "attbyval"),
    FLAG_COLUMN("cat_attribute", "attnotnull"),
    FLAG_COLUMN("cat_attribute", "atthasmissing"),
    FLAG_COLUMN("cat_attribute", "attisdropped"),
    TEXT_COLUMN("cat_attribute", "attmissingval_hex"),
    FLAG_COLUMN("cat_attribute", "missing_value_proven"),
    FLAG_COLUMN("cat_attribute", "metadata_verified"),
    {"direct_catalog_snapshot_proof", "source_byte_order",
     "source_byte_order TEXT NOT NULL DEFAULT 'unknown' CHECK(source_byte_order IN "
     "('little','big','unknown'))"},
    INT_COLUMN("direct_catalog_snapshot_proof", "max_align"),
    {"direct_catalog_snapshot_proof", "float_format", "float_format REAL NOT NULL DEFAULT 0"},
    FLAG_COLUMN("direct_catalog_snapshot_proof", "float8_byval"),
    INT_COLUMN("direct_catalog_snapshot_proof", "name_data_len"),
    INT_COLUMN("direct_catalog_snapshot_proof", "index_max_keys"),
    INT_COLUMN("direct_catalog_snapshot_proof", "toast_max_chunk_size"),
    INT_COLUMN("direct_catalog_snapshot_proof", "loblksize"),
    FLAG_COLUMN("direct_catalog_snapshot_proof", "source_abi_verified"),
    {"relation_file_manifest", "proof_kind", "proof_kind TEXT NOT NULL DEFAULT 'legacy_unproven'"},
    INT_COLUMN("relation_file_manifest", "source_snapshot_stable"),
    INT_COLUMN("relation_file_manifest", "full_read_complete"),
    TEXT_COLUMN("relation_file_manifest", "content_sha256"),
    {"relation_manifest_generation", "block_size", "block_size INTEGER NOT NULL DEFAULT 8192"},
    {"relation_manifest_generation", "relation_segment_blocks",
     "relation_segment_blocks INTEGER NOT NULL DEFAULT 131072"},
    INT_COLUMN("relation_manifest_generation", "system_identifier"),
    INT_COLUMN("relation_manifest_generation", "timeline"),
    INT_COLUMN("relation_manifest_generation", "catalog_version_no"),
    INT_COLUMN("relation_manifest_generation", "database_state"),
    INT_COLUMN("relation_manifest_generation", "checkpoint_redo"),
    INT_COLUMN("relation_manifest_generation", "xlog_block_size"),
    INT_COLUMN("relation_manifest_generation", "xlog_segment_size"),
    TEXT_COLUMN("relation_manifest_generation", "proof_scope"),
};

// Step 10, used only when cat_filenode_page already has its current identity columns.
const ColumnAddition kFilenodePageAdditions[] = {
    {"cat_filenode_page", "authority_kind", "authority_kind TEXT NOT NULL DEFAULT 'none'"},
    TEXT_COLUMN("cat_filenode_page", "source_generation"),
    TEXT_COLUMN("cat_filenode_page", "materialization_generation"),
    INT_COLUMN("cat_filenode_page", "relation_manifest_id"),
    INT_COLUMN("cat_filenode_page", "latest_record_end_lsn"),
    {"cat_filenode_page", "content_state", "content_state TEXT NOT NULL DEFAULT 'unattributed'"},
};

#undef FLAG_COLUMN
#undef INT_COLUMN
#undef TEXT_COLUMN

// A failing ALTER fails the migration; a table that does not exist or already has the column
// is left alone.
template <size_t N>
bool add_missing_columns(sqlite3* db, const ColumnAddition (&additions)[N]) {
    // The probes read the live schema, so a second run issues no ALTER for columns already added.
    // When one ALTER fails, the earlier ones are still uncommitted and go away with the caller's
    // rollback.
    for (const ColumnAddition& addition : additions) {
        if (!table_exists(db, addition.table)) continue;
        if (column_exists(db, addition.table, addition.name)) continue;
        const std::string sql = std::string("ALTER TABLE ") + addition.table + " ADD COLUMN " +
                                addition.declaration + ";";
        if (!exec_sql(db, sql)) return false;
    }
    return true;
}

// SQLite cannot alter the CHECK of an existing table, so an old layout is replaced by building a
// second table, copying the rows and taking over the name. The layout is recognized by searching
// the stored CREATE statement for 'verified_fragment'.
bool rebuild_relation_internal_if_old(sqlite3* db) {
    if (!table_exists(db, "cat_relation_internal")) return true;
    std::string stored;
    {
        // The braces end the statement's life before the DROP below. It has stopped on a row, and
        // SQLite refuses to drop a table while a read is open.
        StatementGuard statement;
        if (statement.prepare(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?")) {
            bind_text(statement.get(), 1, "cat_relation_internal");
            if (sqlite3_step(statement.get()) == SQLITE_ROW) stored = column_text(statement.get(), 0);
        }
    }
    // `stored` stays empty when the statement could not be read, and that counts as the old layout
    // too.
    if (stored.find("verified_fragment") != std::string::npos) return true;
    // SELECT * matches columns by position, so the new definition must keep the old column count
    // and order. Dropping the old table drops its indexes with it, so the lookup index is created
    // last, against the final name.
    const std::string sql = "DROP TABLE IF EXISTS cat_relation_internal_v2;" +
                            relation_internal_table_sql("cat_relation_internal_v2") +
                            ";INSERT INTO cat_relation_internal_v2 SELECT * FROM "
                            "cat_relation_internal;DROP TABLE cat_relation_internal;ALTER TABLE "
                            "cat_relation_internal_v2 RENAME TO cat_relation_internal;" +
                            relation_internal_lookup_index_sql() + ";";
    return exec_sql(db, sql);
}

// Step 5. Zero means not yet filled, so a namespace already set is never overwritten. The count
// must be exactly 1: a class with one proven and three unproven records takes the proven one's
// namespace, while a class with two proven records stays 0 even when both agree. Step 4 must run
// first, as it may be what adds relnamespace.
constexpr const char* kFillClassNamespaces =
    "UPDATE cat_class AS c SET relnamespace=(SELECT i.relnamespace FROM cat_relation_internal i "
    "WHERE i.database_oid=c.db_oid AND i.oid=c.oid AND i.proof_verified=1 LIMIT 1) WHERE "
    "c.relnamespace=0 AND 1=(SELECT COUNT(*) FROM cat_relation_internal i WHERE "
    "i.database_oid=c.db_oid AND i.oid=c.oid AND i.proof_verified=1);";

// Step 7. Every column is copied by name except `active`, which is written as 0 and not read, so
// the old table need not have it. The SELECT does read columns that step 6 may have just added,
// such as checkpoint_redo and proof_scope, so it cannot run earlier. Two old rows with the same
// source_identity and generation break the new primary key and fail the migration.
constexpr const char* kRebuildGeneration =
    "DROP TABLE IF EXISTS relation_manifest_generation_v2;"
    "CREATE TABLE relation_manifest_generation_v2("
    "source_identity TEXT NOT NULL,generation TEXT NOT NULL,disk_identity TEXT NOT NULL,"
    "partition_identity TEXT NOT NULL,filesystem_identity TEXT NOT NULL,"
    "system_identifier INTEGER NOT NULL,timeline INTEGER NOT NULL,"
    "catalog_version_no INTEGER NOT NULL,database_state INTEGER NOT NULL,"
    "checkpoint_redo INTEGER NOT NULL,xlog_block_size INTEGER NOT NULL,"
    "xlog_segment_size INTEGER NOT NULL,proof_scope TEXT NOT NULL,block_size INTEGER NOT NULL,"
    "relation_segment_blocks INTEGER NOT NULL,"
    "state TEXT NOT NULL CHECK(state IN ('collecting','complete','failed')),"
    "enumeration_complete INTEGER NOT NULL CHECK(enumeration_complete IN (0,1)),"
    "active INTEGER NOT NULL CHECK(active IN (0,1)),"
    "PRIMARY KEY(source_identity,generation));"
    "INSERT INTO relation_manifest_generation_v2(source_identity,generation,disk_identity,"
    "partition_identity,filesystem_identity,system_identifier,timeline,catalog_version_no,"
    "database_state,checkpoint_redo,xlog_block_size,xlog_segment_size,proof_scope,block_size,"
    "relation_segment_blocks,state,enumeration_complete,active) SELECT source_identity,"
    "generation,disk_identity,partition_identity,filesystem_identity,system_identifier,timeline,"
    "catalog_version_no,database_state,checkpoint_redo,xlog_block_size,xlog_segment_size,"
    "proof_scope,block_size,relation_segment_blocks,state,enumeration_complete,0 FROM "
    "relation_manifest_generation;"
    "DROP TABLE relation_manifest_generation;"
    "ALTER TABLE relation_manifest_generation_v2 RENAME TO relation_manifest_generation;";

// Step 8. Looks only at active generations that own at least one 'direct_file' manifest row. A
// 'base_fragment' must have the fragment name prefix, zero in all cluster fields, the fixed block
// sizes and no catalog snapshot proof. Other scopes must be one of the two cluster scopes with the
// fixed catalog version, state and page size, a nonzero checkpoint_redo, an auxiliary manifest and
// a fully parsed relmap. One miss is enough: a 'cluster_extract' with checkpoint_redo 0 becomes
// inactive and 'failed'.
constexpr const char* kDemoteUnprovenDirectGenerations =
    "UPDATE relation_manifest_generation AS g SET active=0,state='failed',enumeration_complete=0 "
    "WHERE g.active=1 AND EXISTS(SELECT 1 FROM relation_file_manifest m WHERE "
    "m.source_identity=g.source_identity AND m.source_generation=g.generation AND "
    "m.proof_kind='direct_file') AND ("
    "(g.proof_scope='base_fragment' AND (g.generation NOT LIKE 'ZeDIZ.fragment.%' OR "
    "g.system_identifier<>0 OR g.timeline<>0 OR g.catalog_version_no<>0 OR g.database_state<>0 "
    "OR g.checkpoint_redo<>0 OR g.xlog_block_size<>0 OR g.xlog_segment_size<>0 OR "
    "g.block_size<>8192 OR g.relation_segment_blocks<>131072 OR EXISTS(SELECT 1 FROM "
    "direct_catalog_snapshot_proof p WHERE p.source_identity=g.source_identity AND "
    "p.source_generation=g.generation))) OR "
    "(g.proof_scope<>'base_fragment' AND (g.catalog_version_no<>202307071 OR "
    "g.database_state<>1 OR g.checkpoint_redo=0 OR g.xlog_block_size<>8192 OR "
    "g.xlog_segment_size<=0 OR g.proof_scope NOT IN ('cluster_complete','cluster_extract') OR "
    "NOT EXISTS(SELECT 1 FROM direct_auxiliary_manifest a WHERE "
    "a.source_identity=g.source_identity AND a.source_generation=g.generation) OR NOT "
    "EXISTS(SELECT 1 FROM direct_relmap_file r WHERE r.source_identity=g.source_identity AND "
    "r.source_generation=g.generation AND r.parsed_complete=1))));";

// The unique index covers only rows with active=1, so a source may have many inactive generations
// but one active at most. If the index is missing and a source still has two active generations,
// creating it fails the migration; the demotion in step 8 therefore comes first.
bool install_manifest_guards(sqlite3* db) {
    const std::string generation_guards =
        "CREATE UNIQUE INDEX IF NOT EXISTS relation_generation_one_active ON "
        "relation_manifest_generation(source_identity) WHERE active=1;" +
        collecting_triggers_sql("relation_manifest", "relation_file_manifest",
                                "manifest generation is not collecting",
                                "manifest generation is sealed", false);
    if (!exec_sql(db, generation_guards)) return false;
    if (!exec_sql(db, collecting_triggers_sql("direct_aux", "direct_auxiliary_manifest",
                                              "auxiliary generation is not collecting",
                                              "auxiliary generation is sealed", false))) {
        return false;
    }
    if (!exec_sql(db, collecting_triggers_sql("direct_catalog_snapshot",
                                              "direct_catalog_snapshot_proof",
                                              "catalog snapshot generation is not collecting",
                                              "catalog snapshot generation is sealed", false))) {
        return false;
    }
    if (!exec_sql(db, collecting_triggers_sql("direct_catalog_directory",
                                              "direct_catalog_snapshot_directory",
                                              "catalog directory generation is not collecting",
                                              "catalog directory generation is sealed", false))) {
        return false;
    }
    return exec_sql(db, collecting_triggers_sql("direct_relmap", "direct_relmap_file",
                                                "relmap generation is not collecting",
                                                "relmap generation is sealed", false) +
                            collecting_triggers_sql("catalog_locator", "catalog_relation_locator",
                                                    "catalog locator generation is not collecting",
                                                    "catalog locator generation is sealed", false));
}

// SQLite answers a single row "ok" or else rows describing problems, so the first row decides. The
// check reads the whole database, so its time grows with the file.
bool integrity_is_ok(sqlite3* db) {
    StatementGuard statement;
    if (!statement.prepare(db, "PRAGMA integrity_check")) return false;
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return false;
    return column_text(statement.get(), 0) == "ok";
}

// The layout found before step 10 changes anything; step 14 still needs it after the table has
// become current.
enum class PageTableCase { missing, current, legacy };

// Runs inside the transaction opened by migrate_schema and must neither commit nor roll back
// itself. A false return can leave any number of steps applied but uncommitted. The order matters,
// since later steps rely on tables and columns that earlier ones provide.
bool run_migration_steps(sqlite3* db) {
    if (!exec_sql(db, creation_batch_sql())) return false;                         // 2
    if (!rebuild_relation_internal_if_old(db)) return false;                       // 3
    if (!add_missing_columns(db, kEarlyAdditions)) return false;                   // 4
    if (!exec_sql(db, kFillClassNamespaces)) return false;                         // 5
    if (!add_missing_columns(db, kLateAdditions)) return false;                    // 6
    if (table_exists(db, "relation_manifest_generation") &&                        // 7
        !has_source_generation_key(db, "relation_manifest_generation")) {
        if (!exec_sql(db, kRebuildGeneration)) return false;
    }
    // A rebuild in step 7 already brings `active`, so this serves a table that has the right key
    // but lacks the column.
    if (table_exists(db, "relation_manifest_generation") &&                        // 8
        !column_exists(db, "relation_manifest_generation", "active")) {
        if (!exec_sql(db, "ALTER TABLE relation_manifest_generation ADD COLUMN active INTEGER "
                          "NOT NULL DEFAULT 0 CHECK(active IN (0,1));")) {
            return false;
        }
    }
    // After a rebuild or a freshly added column every row is inactive, so only a table that
    // already carried `active` can have generations demoted here.
    if (!exec_sql(db, kDemoteUnprovenDirectGenerations)) return false;
    if (!install_manifest_guards(db)) return false;                                // 9

    PageTableCase page_case = PageTableCase::missing;                              // 10
    if (table_exists(db, "cat_filenode_page")) {
        // Both columns are required. A table with just one of them counts as legacy, and the
        // conversion then fails unless the four legacy columns are there to select.
        page_case = column_exists(db, "cat_filenode_page", "identity_kind") &&
                            column_exists(db, "cat_filenode_page", "absolute_block_number")
                        ? PageTableCase::current
                        : PageTableCase::legacy;
    }
    switch (page_case) {
        case PageTableCase::missing:
            if (!exec_sql(db, filenode_page_table_sql("cat_filenode_page"))) return false;
            if (!create_filenode_page_indexes(db, "cat_filenode_page", "")) return false;
            break;
        case PageTableCase::current:
            if (!add_missing_columns(db, kFilenodePageAdditions)) return false;
            // An index of the same name may carry an older definition, so it is dropped and built
            // anew, after the missing columns are in place.
            if (!exec_sql(db, "DROP INDEX IF EXISTS filenode_logical_unique;DROP INDEX IF EXISTS "
                              "filenode_physical_unique;DROP INDEX IF EXISTS "
                              "filenode_relation_lookup;DROP INDEX IF EXISTS "
                              "filenode_path_lookup;")) {                            // 11
                return false;
            }
            if (!create_filenode_page_indexes(db, "cat_filenode_page", "")) return false;
            break;
        case PageTableCase::legacy:
            // The conversion builds its own indexes and records its own index state, so step 14 is
            // skipped for this case.
            if (!convert_legacy_page_table(db)) return false;
            break;
    }
    // Dropping a table drops its triggers, so these must follow the legacy swap. It also means the
    // converted rows are copied before the new triggers exist.
    if (!exec_sql(db, collecting_triggers_sql("filenode_page", "cat_filenode_page",  // 12
                                              "page generation is not collecting",
                                              "page generation is sealed", true))) {
        return false;
    }
    if (!upsert_task_metadata(db, "filenode_schema_version", "4")) return false;   // 13
    // Only a missing key is filled in, so a database already marked "ready" keeps that state
    // through later migrations. A new one gets "unindexed" and "1", which makes
    // filenode_reindex_needed answer true.
    if (page_case != PageTableCase::legacy) {                                      // 14
        StatementGuard statement;
        if (!statement.prepare(db, "SELECT 1 FROM task_metadata WHERE key='filenode_index_state'")) {
            return false;
        }
        // SQLITE_DONE means the key is absent, SQLITE_ROW that it exists and is left alone; other
        // codes are errors and fail the migration.
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) {
            if (!upsert_task_metadata(db, "filenode_index_state", "unindexed")) return false;
            if (!upsert_task_metadata(db, "filenode_reindex_required", "1")) return false;
        } else if (rc != SQLITE_ROW) {
            return false;
        }
    }
    // Runs before the COMMIT, so a database that fails the check is rolled back to its earlier
    // content.
    return integrity_is_ok(db);                                                    // 15
}

}  // namespace

// IMMEDIATE takes the write lock at the start, so a competing writer makes the call fail before
// anything has changed. SQLite does not nest BEGIN, so a call with a transaction already open on
// this connection returns false and leaves that transaction alone.
bool WorkStore::migrate_schema() {
    if (db == nullptr) return false;
    if (!exec_sql(db, "BEGIN IMMEDIATE;")) return false;
    // A COMMIT can fail and leave the transaction open, so that case also goes on to the rollback.
    if (run_migration_steps(db) && exec_sql(db, "COMMIT;")) return true;
    // SQLite undoes schema changes along with row changes, so dropped and renamed tables come back
    // too. The result is ignored because the answer is false either way.
    exec_sql(db, "ROLLBACK;");
    return false;
}

}  // namespace zediz::internal

/*
 * Copies the legacy page rows into a side table of the current layout, then drops the old table
 * and gives the side table its name. Rows pass one at a time from the select, through a check of
 * path and offset, into a single reused insert. The index state is written last, after the swap.
 * An early false can leave the tables half changed, so the caller must hold a transaction and roll
 * it back.
 */
#include "workstore/legacy_page_conversion.h"

#include <cstdint>
#include <string>

#include "foundation/paths.h"
#include "pgformat/relation_file_name.h"

#include "workstore/schema_sql.h"
#include "workstore/sql_helpers.h"

namespace zediz::internal {

bool convert_legacy_page_table(sqlite3* db) {
    if (!exec_sql(db, "DROP TABLE IF EXISTS cat_filenode_page_v2;")) return false;
    if (!exec_sql(db, filenode_page_table_sql("cat_filenode_page_v2"))) return false;
    if (!create_filenode_page_indexes(db, "cat_filenode_page_v2", "_v2")) return false;

    StatementGuard select;
    if (!select.prepare(db, "SELECT relfilenode,img_path,offset,score FROM cat_filenode_page "
                            "ORDER BY relfilenode,img_path,offset")) {
        return false;
    }
    StatementGuard insert;
    if (!insert.prepare(db,
                        "INSERT INTO cat_filenode_page_v2(identity_kind,source_identity,"
                        "locator_known,system_identifier,timeline,tablespace_oid,database_oid,"
                        "relation_number,fork,block_known,absolute_block_number,img_path,"
                        "materialized_offset,score) VALUES('physical',?,?,?,?,?,?,?,?,?,?,?,?,?)")) {
        return false;
    }
    uint64_t read = 0;
    uint64_t inserted = 0;
    for (;;) {
        const int rc = sqlite3_step(select.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return false;
        ++read;
        const int32_t relfilenode =
            static_cast<int32_t>(sqlite3_column_int64(select.get(), 0));
        const std::string path = normalize_utf8_path(column_text(select.get(), 1));
        const int64_t offset = sqlite3_column_int64(select.get(), 2);
        const int32_t score = static_cast<int32_t>(sqlite3_column_int64(select.get(), 3));

        uint32_t database_oid = 0;
        uint32_t found_relfilenode = 0;
        uint32_t block = 0;
        // A negative stored number is compared as 0 instead of wrapping to a large unsigned value.
        const uint32_t expected = relfilenode < 0 ? 0u : static_cast<uint32_t>(relfilenode);
        // If relfilenode 16384 resolves to relation 16384, block 3, the row stores block_known 1
        // and block 3. If the path resolves to 16385 instead, relation_number stays 16384 but the
        // database becomes 0 and the block -1.
        const bool known = relation_block_at_offset(path, offset, database_oid, found_relfilenode,
                                              block) &&
                           found_relfilenode == expected;
        sqlite3_stmt* s = insert.get();
        bind_text(s, 1, "legacy:" + path);
        sqlite3_bind_int64(s, 2, known ? 1 : 0);
        sqlite3_bind_int64(s, 3, 0);
        sqlite3_bind_int64(s, 4, 0);
        sqlite3_bind_int64(s, 5, known ? 1663 : 0);
        sqlite3_bind_int64(s, 6, known ? database_oid : 0);
        sqlite3_bind_int64(s, 7, relfilenode);
        sqlite3_bind_int64(s, 8, 0);
        sqlite3_bind_int64(s, 9, known ? 1 : 0);
        sqlite3_bind_int64(s, 10, known ? static_cast<int64_t>(block) : -1);
        bind_text(s, 11, path);
        sqlite3_bind_int64(s, 12, offset);
        sqlite3_bind_int64(s, 13, score);
        const int step = sqlite3_step(s);
        // The step result is taken first; the reset then makes the statement ready for the next
        // row.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (step != SQLITE_DONE) return false;
        ++inserted;
    }
    if (inserted != read) return false;
    // Both statements are finalized before the swap, since SQLite refuses to drop a table that is
    // still being read.
    select.finalize_statement();
    insert.finalize_statement();

    // Renaming a table keeps its index names, so the _v2 indexes are dropped and built again under
    // their plain names.
    if (!exec_sql(db, "DROP TABLE cat_filenode_page;ALTER TABLE cat_filenode_page_v2 RENAME TO "
                      "cat_filenode_page;DROP INDEX IF EXISTS filenode_logical_unique_v2;DROP "
                      "INDEX IF EXISTS filenode_physical_unique_v2;DROP INDEX IF EXISTS "
                      "filenode_relation_lookup_v2;DROP INDEX IF EXISTS "
                      "filenode_path_lookup_v2;")) {
        return false;
    }
    if (!create_filenode_page_indexes(db, "cat_filenode_page", "")) return false;
    return upsert_task_metadata(db, "filenode_index_state", "incomplete_legacy_index") &&
           upsert_task_metadata(db, "filenode_reindex_required", "1") &&
           upsert_task_metadata(db, "filenode_legacy_rows", std::to_string(read));
}

}  // namespace zediz::internal

#pragma once
// The SQL texts of the task.db schema: the creation batch, the page-row table and its indexes,
// the tables that the migration rebuilds, and the triggers that keep sealed generations
// immutable. Column order is part of the contract: fingerprints and INSERT ... SELECT *
// rebuilds depend on it.

#include <sqlite3.h>

#include <string>

namespace zediz::internal {

// 55 CREATE TABLE, 15 CREATE INDEX and 2 CREATE TRIGGER statements, all IF NOT EXISTS.
const std::string& creation_batch_sql();

// Legacy page index, created by WorkStore::open outside the migration.
extern const char* const kLegacyPageTableSql;

// "CREATE TABLE <name> (...)" with the current columns of cat_relation_internal.
std::string relation_internal_table_sql(const std::string& table_name);
// "CREATE INDEX cat_relation_internal_lookup ..." (no IF NOT EXISTS), for the rebuild.
std::string relation_internal_lookup_index_sql();
// "CREATE TABLE <name> (...)" with the current columns of cat_filenode_page (no IF NOT EXISTS).
std::string filenode_page_table_sql(const std::string& table_name);
// The four page-row indexes on `table_name`, each named base name + suffix; IF NOT EXISTS.
bool create_filenode_page_indexes(sqlite3* db, const std::string& table_name,
                                  const std::string& suffix);
// "DROP TRIGGER IF EXISTS" + "CREATE TRIGGER" of the three collecting guards of one table.
// `page_rows` adds the condition that exempts rows outside any generation.
std::string collecting_triggers_sql(const std::string& prefix, const std::string& table,
                                    const std::string& insert_message,
                                    const std::string& sealed_message, bool page_rows);

}  // namespace zediz::internal

#pragma once
// The catalog tree: the published catalog of a task's work store loaded back as one
// CatalogDatabaseEntry per database with the TableDescriptor of every user table, and the
// display filter that decides which databases and tables the user is offered.
//
// Which relations are the system's own is decided by the catalog's oids alone (below 16384):
// table names never hide a table, and a template database is shown exactly when it holds a
// table, since a table made in a template (a session opened on template1 by mistake) is user
// data like any other.
//
// The loader only reads (task.db's cat_database, cat_class, cat_namespace,
// cat_relation_internal, cat_attribute, table_recovery_availability and the two catalog
// proofs); it runs on the caller's thread through the store's connection.

#include <string_view>
#include <vector>

#include "catalog/catalog_database_entry.h"

struct sqlite3_stmt;

namespace zediz::internal {

class WorkStore;

// Databases in the order name_known descending, datname, oid; tables in the order schema,
// name, oid. Empty when the store is closed or a statement on cat_database, cat_class or
// cat_attribute fails (logged as an error through the current logger); failures on the
// identity and availability rows only leave a table's defaults.
std::vector<CatalogDatabaseEntry> load_catalog_tree(WorkStore& store);

// A sorted copy (display name byte-wise, then oid) of the entries that keep at least one
// table, without the tables that are incomplete and have no columns. The input is unchanged.
std::vector<CatalogDatabaseEntry> filter_catalog_tree_for_display(
    const std::vector<CatalogDatabaseEntry>& entries);

// True for names that look system-made: empty, a leading '_', "pg_", "sql_" or "idx_"
// prefixes, upper-case ASCII only (longer than 2 bytes), or "_pkey", "_key", "_seq",
// "_fkey", "_idx", "_toast", "_check" anywhere. A description of a name, never used to drop
// a table.
bool looks_like_system_table_name(std::string_view name);

// A result column as text; NULL reads as the empty text.
std::string read_column_text(sqlite3_stmt* statement, int column);
// A result column that is exactly one byte long: that byte; anything else gives '\0'.
char read_column_char(sqlite3_stmt* statement, int column);

}  // namespace zediz::internal

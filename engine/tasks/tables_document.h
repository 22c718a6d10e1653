#pragma once
// The tables document: the task's catalog tree (databases, schemas, tables with their
// identity, proof and recovery fields, a rendered CREATE TABLE and the live columns) followed
// by the reports read from task.db: what the fragment ingest observed, which rows the row
// recoveries had to skip, the stored batch reports of the last selection and export, and,
// last, "catalog_coverage": what the catalog rebuild could not read.
//
// Every document is single-line JSON: keys in a fixed order, no white space between tokens,
// strings through escape_json_string, numbers in plain decimal. A report whose statements
// fail degrades to its empty form (or to empty samples); the document is still written.
//
// Thread-safety: the builders are free functions on caller-owned data; the report builders
// use the store's connection (SQLite serialises it). The task's catalog tree is read and
// replaced only under its data lock (replace_task_catalog_tree, TaskManager::get_tables_json).

#include <string>
#include <vector>

#include "catalog/catalog_database_entry.h"
#include "catalog/table_descriptor.h"

struct sqlite3_stmt;

namespace zediz::internal {

class WorkStore;
struct TaskState;

// {"databases":[...]} for the tree, in the tree's order; schemas grouped per database by
// (namespace oid taken unsigned, then schema name bytes).
std::string build_tables_json(const std::vector<CatalogDatabaseEntry>& tree);

// "CREATE TABLE <name> (\n  <col> <type>,...\n);" over the live columns; empty when the
// descriptor is not complete, a name cannot be quoted (empty, NUL, unproven schema) or a
// column's SQL type is unknown.
std::string render_create_table_ddl(const TableDescriptor& descriptor);

// {"total":..,"counts":{..},"samples":[..]} of the active complete generations' observations.
std::string build_fragment_ingest_report_json(WorkStore& store);
// {"skipped_rows":..,"counts":{..},"samples":[..]} likewise.
std::string build_recovery_skip_report_json(WorkStore& store);

// The stored catalog coverage report, read strictly and written again; "null" when the task
// has none (a catalog rebuilt before the report existed) or it is not one the rebuild wrote.
std::string build_catalog_coverage_json(WorkStore& store);

// The column as signed 64-bit decimal text, or "null" for SQL NULL.
std::string column_int64_or_null_text(sqlite3_stmt* statement, int column);

// Swaps a tree built by the caller into the task under the exclusive data lock; the previous
// tree is destroyed after the lock is released.
void replace_task_catalog_tree(TaskState& task, std::vector<CatalogDatabaseEntry>&& tree);

}  // namespace zediz::internal

#pragma once
// Helpers of the row-recovery tests on the proven-page road: a fixture cluster's data folder
// copied (optionally edited) and ingested whole, and the server's own catalog rows of a
// database's user tables written through the work store's writers as the catalog rebuild
// publishes them for a proven direct copy, so that the catalog tree gives their descriptors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalog_database_entry.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
class WorkStore;
}

namespace zediz::testing {

// Copies the cluster's data folder, lets `edit` change the copy, and ingests it whole.
std::unique_ptr<IngestedCluster> ingest_direct_edited(
    const std::string& cluster, const std::function<void(const std::filesystem::path&)>& edit);

// The oid of the named database of the cluster (databases.tsv); 0 when there is none.
std::uint32_t oracle_database_oid(const std::string& cluster, const std::string& datname);

// Writes each database's pg_database, pg_namespace, pg_class (ordinary and TOAST tables) and
// pg_attribute rows of the oracle catalog_*.tsv files as proven rows of the task's active
// data-directory generation, and one availability row per ordinary table ("recoverable" with
// its bound pages, as the rebuild's evaluation decides for a fully bound table). Columns with
// a stored default count as having a proven missing value.
// All databases go in one call: the relation records of a catalog state are published whole.
void publish_direct_catalog(internal::WorkStore& store, const std::string& cluster,
                            const std::vector<std::uint32_t>& database_oids);

// The catalog tree's descriptor of table schema.name of database_oid; a failure when absent.
internal::TableDescriptor tree_table(const std::vector<internal::CatalogDatabaseEntry>& tree,
                                     std::uint32_t database_oid, const std::string& schema,
                                     const std::string& name);

// Runs `sql` on task.db through the sqlite3 CLI after dropping the triggers that guard the
// sealed page rows (an edit the sealed copy itself cannot make); "@" in `sql` stands for
// `relation_number`. The CLI's output (empty on success).
std::string edit_page_rows(const std::filesystem::path& db, const std::string& sql,
                           std::uint32_t relation_number);

// An ingested cluster with its catalog published for the named databases (datname in
// databases.tsv) and the catalog tree loaded from it.
struct DirectCluster {
    std::string cluster;
    std::unique_ptr<IngestedCluster> ingested;
    std::vector<std::uint32_t> databases;  // the oids of the named databases, in order
    std::vector<internal::CatalogDatabaseEntry> tree;
    std::string input_before;  // tree_snapshot of the copy, taken right before the ingest

    DirectCluster(std::string name, const std::vector<std::string>& datnames,
                  const std::function<void(const std::filesystem::path&)>& edit = {});
    internal::WorkStore& store() { return *ingested->task.store; }
    // The descriptor of schema.name in the database'th named database.
    internal::TableDescriptor table(std::size_t database, const std::string& schema,
                                    const std::string& name) const;
    internal::TableDescriptor table_by_oid(std::uint32_t database_oid, std::uint32_t rel_oid) const;
};

}  // namespace zediz::testing

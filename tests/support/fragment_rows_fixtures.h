#pragma once
// Helpers of the row-recovery tests on the fragment road: one database folder of a fixture
// cluster copied alone (optionally without some relation files) and ingested as base
// fragments, and the server's own catalog rows of its user tables written through the work
// store's writers as the rebuild publishes them, so that the catalog tree gives descriptors.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/ingest_fixtures.h"
#include "support/test_support.h"
#include "workstore/cat_attribute_row.h"

namespace zediz::internal {
class WorkStore;
}

namespace zediz::testing {

struct FragmentDatabase {
    TempDir tmp;
    std::filesystem::path base;  // the copied folder that was ingested (holds <db>/)
    TaskStore task;
    std::uint32_t database_oid = 0;
    std::int32_t ingest_result = -1;
    std::filesystem::path db() const { return task.folder / "task.db"; }
};

// Copies <cluster>/data/base/<database_oid> alone into a temporary base/ folder, leaving out
// the files whose names (relation file numbers, segments and forks included) are in
// `left_out`, lets `edit` change the copy, and ingests it as base fragments.
std::unique_ptr<FragmentDatabase> ingest_database_fragments(
    const std::string& cluster, std::uint32_t database_oid,
    const std::set<std::uint32_t>& left_out = {},
    const std::function<void(const std::filesystem::path& database_folder)>& edit = {});

// Writes the server's catalog rows of the database's ordinary tables and their TOAST tables
// (oracle catalog_*.tsv) through the work store, under the active fragment generation.
void publish_fragment_catalog(internal::WorkStore& store, const std::string& cluster,
                              std::uint32_t database_oid);

// The work store's attribute row of one oracle catalog_attribute.tsv row of database
// `database_oid` (`fields`: the row's values after its ctid, NULL as ""). Its metadata is
// verified unless the column has a missing value (that value is not read here).
internal::CatAttributeRow oracle_cat_attribute_row(std::uint32_t database_oid,
                                                   const std::vector<std::string>& fields);

// The relfilenode of the named ordinary table, and that of its TOAST relation (0 when none).
struct OracleRelationFiles {
    std::uint32_t relfilenode = 0;
    std::uint32_t toast_relfilenode = 0;
};
OracleRelationFiles oracle_relation_files(const std::string& cluster, std::uint32_t database_oid,
                                          const std::string& relname);

}  // namespace zediz::testing

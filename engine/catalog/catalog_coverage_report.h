#pragma once
// The coverage report of a catalog rebuild: the road it stood on, why the data-directory
// road was refused (the ingest's fallback token), and what it could not rebuild, each with
// its reason (the gaps: a whole database, relation oid 0, or one relation). It is written
// with the catalog, inside the publication transaction, as one line of JSON under the
// task_metadata key "catalog_coverage_report", so a failed rebuild leaves the previous
// report beside the previous catalog:
//
//   {"road":"direct"|"base_fragment","direct_refused":"<token>","complete":<bool>,
//    "gaps":[{"database_oid":<n>,"database_name":"<text>","relation_oid":<n>,
//             "relation_name":"<text>","reason":"<text>"},...]}
//
// Plain values; one thread builds a report, any thread may render or read one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_databases.h"
#include "catalog/catalog_load_collections.h"

namespace zediz::internal {

inline constexpr const char* kCatalogCoverageReportKey = "catalog_coverage_report";

struct CatalogCoverageGap {
    std::uint32_t database_oid = 0;
    std::string database_name;       // from pg_database, empty when unknown
    std::uint32_t relation_oid = 0;  // 0: the whole database
    std::string relation_name;
    std::string reason;
};

struct CatalogCoverageReport {
    std::string road;            // "direct" or "base_fragment"
    std::string direct_refused;  // empty on the direct road
    std::vector<CatalogCoverageGap> gaps;
    // Nothing of the cluster was left out.
    bool complete() const { return gaps.empty(); }
};

// The report as its one line of JSON (keys in the order above).
std::string catalog_coverage_report_json(const CatalogCoverageReport& report);

// Reads a text that catalog_coverage_report_json wrote, exactly (no blanks, keys in order);
// nullopt for anything else, so a stored text is never passed on unchecked.
std::optional<CatalogCoverageReport> parse_catalog_coverage_report(std::string_view json);

// The gaps of whole databases: those the loads could not read (with their reason) and those
// whose pg_database row puts them in a tablespace other than the default one
// ("database_in_other_tablespace tablespace=<oid>"), whose files are never read.
void add_database_gaps(const CatalogLoadGaps& loads, const CatalogDatabaseCollector& databases,
                       std::vector<CatalogCoverageGap>& gaps);

// Orders the gaps by (database, relation), keeps the first of each key, drops the relations
// of a database that is a gap as a whole, and names each database from pg_database.
void finish_coverage_gaps(std::vector<CatalogCoverageGap>& gaps,
                          const CatalogDatabaseCollector& databases);

}  // namespace zediz::internal

#pragma once
// The table candidates, database names and finished result of the rescue catalog: the state
// that lives over one assembly (claims of relation sets, recorded and ambiguous database
// names). Used only by the assembly in s2b_catalog_scopes.cc; single-threaded.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalog/s2b_catalog_candidates.h"

namespace zediz::internal {

class S2bCatalogTableState {
  public:
    // Keeps references to `groups`, `generation` and `out`, which must outlive the state.
    S2bCatalogTableState(const std::vector<S2bCatalogScopeGroup>& groups,
                         const std::string& generation, S2bCatalogCandidates& out)
        : groups_(groups), generation_(generation), out_(out) {}

    // Records the names of the databases each cluster's shared pg_database rows describe.
    void collect_database_names(const std::map<CatalogScopeKey, std::vector<std::size_t>>& scopes);

    // Merges the three chosen groups of a settled scope (indexes into the groups), counts
    // their conflicts and claims a relation set for each plausible user table.
    void build_scope_tables(const std::vector<std::size_t>& positions, std::size_t class_group,
                            std::size_t attribute_group, std::size_t namespace_group);

    // Drops doubly claimed relation sets, fills bindings and names, writes the report from
    // the scope entries (already comma-separated) and sets ok.
    void finish(std::uint64_t role_reuses, const std::string& scope_entries);

  private:
    const std::vector<S2bCatalogScopeGroup>& groups_;
    const std::string& generation_;
    S2bCatalogCandidates& out_;
    std::map<std::int64_t, TableDescriptor> claims_;
    std::set<std::int64_t> doubly_claimed_;
    std::map<std::uint32_t, std::string> names_;
    std::set<std::uint32_t> ambiguous_names_;
};

}  // namespace zediz::internal

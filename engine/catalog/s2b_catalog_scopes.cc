// Scopes, role tests, cluster-wide role bindings and adoption of the rescue catalog, and the
// assembly that turns them into the result.

#include <map>
#include <string_view>
#include <tuple>

#include "catalog/s2b_catalog_candidates.h"
#include "catalog/s2b_catalog_tables.h"
#include "foundation/json_text.h"

namespace zediz::internal {
namespace {

// These floors count every decoded row of a group, repeated versions of one row included, so they
// ask for enough rows and not for enough distinct relations.
constexpr std::size_t kMinClassRows = 16;
constexpr std::size_t kMinAttributeRows = 32;
constexpr std::size_t kMaxAttributeSamples = 16;

using ClusterKey = std::pair<std::uint64_t, std::uint32_t>;

// The vectors hold indexes into the assembly's groups, and a role is settled when its vector holds
// exactly one. The best_ fields follow the closest attribute group even when it falls short of
// being a candidate, so the report can show how near a scope came.
struct RoleCandidates {
    std::vector<std::size_t> class_groups;
    std::vector<std::size_t> attribute_groups;
    std::vector<std::size_t> namespace_groups;
    std::size_t best_attribute = 0;
    bool has_best = false;
    std::int32_t best_matches = -1;
};

// Tests each group of one scope for all three roles independently, so one group may land in more
// than one list. Nothing is chosen here: two class groups stay two, and the caller treats that as
// unsettled.
RoleCandidates role_candidates(const std::vector<S2bCatalogScopeGroup>& groups,
                               const std::vector<std::size_t>& positions) {
    RoleCandidates c;
    for (std::size_t position : positions) {
        const S2bCatalogScopeGroup& group = groups[position];
        if (is_class_catalog_group(group)) c.class_groups.push_back(position);
        const std::int32_t matches = count_attribute_self_rows(group);
        // 4 is the full count of kSelf in count_attribute_self_rows, so the two must change
        // together. Three matches make a group eligible for best_attribute but not a candidate.
        if (matches == 4 && group.attribute_rows.size() >= kMinAttributeRows) {
            c.attribute_groups.push_back(position);
        }
        if (is_namespace_catalog_group(group)) c.namespace_groups.push_back(position);
        // More self rows win, then more rows in total; on a full tie the earlier position stays.
        // With 3 matches each, a group of 90 rows replaces one of 40.
        if (!c.has_best || matches > c.best_matches ||
            (matches == c.best_matches &&
             group.attribute_rows.size() > groups[c.best_attribute].attribute_rows.size())) {
            c.has_best = true;
            c.best_matches = matches;
            c.best_attribute = position;
        }
    }
    return c;
}

// Fills a role that the scope's own rows left empty, using the relfilenode another database of the
// cluster settled on. The adopted group skips the name and row-count tests, so its evidence is the
// matching number plus at least one row of the wanted kind, which rows_empty checks.
template <typename RowsOf>
void adopt(const std::vector<S2bCatalogScopeGroup>& groups,
           const std::vector<std::size_t>& positions, std::uint32_t relfilenode,
           std::vector<std::size_t>& candidates, std::uint64_t& reuses, RowsOf rows_empty) {
    // A scope's own evidence is not overridden, even when it is ambiguous: a list of two
    // candidates stays as it is and the scope remains unsettled.
    if (!candidates.empty()) return;
    std::vector<std::size_t> selected;
    for (std::size_t position : positions) {
        const S2bCatalogScopeGroup& group = groups[position];
        if (group.relation_set.rel == relfilenode && !rows_empty(group))
            selected.push_back(position);
    }
    // Several sets can share a relfilenode, for example in different tablespaces. With two matches
    // the role stays empty and no reuse is counted.
    if (selected.size() == 1) {
        candidates = std::move(selected);
        ++reuses;
    }
}

// Writes one JSON object without a separator; the caller puts the commas between entries. It runs
// after adoption, so the candidate counts include adopted groups, while the best_ values still
// come from the scope's own test.
void append_scope_entry(std::string& json, const CatalogScopeKey& key,
                        const std::vector<S2bCatalogScopeGroup>& groups, const RoleCandidates& c) {
    json += "{\"system_identifier\":" + std::to_string(key.system_id);
    json += ",\"timeline\":" + std::to_string(key.timeline);
    json += ",\"database_oid\":" + std::to_string(key.database_oid);
    json += ",\"class_candidates\":" + std::to_string(c.class_groups.size());
    json += ",\"attribute_candidates\":" + std::to_string(c.attribute_groups.size());
    json += ",\"namespace_candidates\":" + std::to_string(c.namespace_groups.size());
    const S2bCatalogScopeGroup* best = c.has_best ? &groups[c.best_attribute] : nullptr;
    json += ",\"best_attribute_matches\":" + std::to_string(best ? c.best_matches : -1);
    json += ",\"best_attribute_rows\":" + std::to_string(best ? best->attribute_rows.size() : 0);
    json +=
        ",\"best_attribute_relation_number\":" + std::to_string(best ? best->relation_set.rel : 0);
    json += ",\"attribute_samples\":[";
    if (best != nullptr) {
        std::size_t samples = 0;
        for (const CatalogAttributeRow& row : best->attribute_rows) {
            // The cap counts samples written, not rows read, so unrelated rows ahead of the wanted
            // ones do not use it up.
            if (samples == kMaxAttributeSamples) break;
            // 1259 is pg_class and 1249 is pg_attribute, whose columns have fixed names and
            // numbers and so show at a glance whether the rows decoded properly.
            if (row.attrelid != 1259 && row.attrelid != 1249) continue;
            if (samples++ > 0) json += ',';
            json += "{\"attrelid\":" + std::to_string(row.attrelid);
            json += ",\"attnum\":" + std::to_string(row.attnum);
            json += ",\"attname\":\"" + escape_json_string(row.attname) + "\"}";
        }
    }
    json += "]}";
}

}  // namespace

// Recognises pg_class by the fixed oids of well-known catalogs it must list. Three of the four
// names suffice, so one lost row does not rule the group out: 16 rows with three names pass, 15
// rows with all four fail.
bool is_class_catalog_group(const S2bCatalogScopeGroup& group) {
    std::map<std::uint32_t, std::string_view> names;
    // When an oid occurs more than once, the last row decides the name. The views borrow from the
    // group's rows, which outlive this map.
    for (const CatalogClassRow& row : group.class_rows) names[row.oid] = row.relname;
    static constexpr std::pair<std::uint32_t, std::string_view> kCatalogs[] = {
        {1259, "pg_class"}, {1249, "pg_attribute"}, {2615, "pg_namespace"}, {1262, "pg_database"}};
    int found = 0;
    for (const auto& [oid, name] : kCatalogs) {
        auto it = names.find(oid);
        if (it != names.end() && it->second == name) ++found;
    }
    return found >= 3 && group.class_rows.size() >= kMinClassRows;
}

// Uses the fact that pg_attribute describes its own columns. The result, 0 to 4, serves both as
// the candidate test and as the rank for best_attribute; of repeated rows for one column the last
// counts.
std::int32_t count_attribute_self_rows(const S2bCatalogScopeGroup& group) {
    std::map<std::pair<std::uint32_t, std::int32_t>, std::string_view> names;
    for (const CatalogAttributeRow& row : group.attribute_rows) {
        names[{row.attrelid, row.attnum}] = row.attname;
    }
    static constexpr std::tuple<std::uint32_t, std::int32_t, std::string_view> kSelf[] = {
        {1249, 1, "attrelid"}, {1249, 2, "attname"}, {1249, 3, "atttypid"}, {1249, 4, "attlen"}};
    std::int32_t found = 0;
    for (const auto& [relid, attnum, name] : kSelf) {
        auto it = names.find({relid, attnum});
        if (it != names.end() && it->second == name) ++found;
    }
    return found;
}

// Oid 11 is pg_catalog in every PostgreSQL database. Here one matching row among duplicates is
// enough, whatever the others say, but a lone row is refused as too little evidence.
bool is_namespace_catalog_group(const S2bCatalogScopeGroup& group) {
    if (group.namespace_rows.size() < 2) return false;
    for (const NamespaceCandidateRow& row : group.namespace_rows) {
        if (row.oid == 11 && row.nspname == "pg_catalog") return true;
    }
    return false;
}

// The three wrappers differ just in which row kind must be present, so a set with the right number
// but no decoded rows for the role is passed over.
void adopt_bound_class_group(const std::vector<S2bCatalogScopeGroup>& groups,
                             const std::vector<std::size_t>& positions, std::uint32_t relfilenode,
                             std::vector<std::size_t>& candidates, std::uint64_t& reuses) {
    adopt(groups, positions, relfilenode, candidates, reuses,
          [](const S2bCatalogScopeGroup& g) { return g.class_rows.empty(); });
}

void adopt_bound_attribute_group(const std::vector<S2bCatalogScopeGroup>& groups,
                                 const std::vector<std::size_t>& positions,
                                 std::uint32_t relfilenode, std::vector<std::size_t>& candidates,
                                 std::uint64_t& reuses) {
    adopt(groups, positions, relfilenode, candidates, reuses,
          [](const S2bCatalogScopeGroup& g) { return g.attribute_rows.empty(); });
}

void adopt_bound_namespace_group(const std::vector<S2bCatalogScopeGroup>& groups,
                                 const std::vector<std::size_t>& positions,
                                 std::uint32_t relfilenode, std::vector<std::size_t>& candidates,
                                 std::uint64_t& reuses) {
    adopt(groups, positions, relfilenode, candidates, reuses,
          [](const S2bCatalogScopeGroup& g) { return g.namespace_rows.empty(); });
}

// Works in two passes over the scopes. The first learns role bindings from databases that settle
// all three roles alone; the second lends them to weaker databases of the same cluster. Both are
// needed because a weak scope may sort before the one that can help it.
void assemble_s2b_catalog_candidates(const std::vector<S2bCatalogScopeGroup>& groups,
                                     const std::string& generation, S2bCatalogCandidates& out) {
    // The caller fills this count before the call, so it has to survive the reset of the result.
    const std::uint64_t examined = out.relation_sets_examined;
    out = S2bCatalogCandidates{};
    out.relation_sets_examined = examined;

    // A scope is one database on one timeline of one system. Shared relations, stored under
    // database 0, form a scope too and are counted in databases_examined. The ordered map keeps
    // the report's entries in a stable order.
    std::map<CatalogScopeKey, std::vector<std::size_t>> scopes;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const S2bRelationSetRow& set = groups[i].relation_set;
        scopes[CatalogScopeKey{set.system_id, set.timeline, set.db}].push_back(i);
    }
    out.databases_examined = scopes.size();

    // The state adds to counters in out, so it may do its work only after the reset above.
    S2bCatalogTableState tables(groups, generation, out);
    tables.collect_database_names(scopes);

    // Databases of a cluster often share catalog file numbers, since CREATE DATABASE keeps those
    // of its template. A rewrite such as VACUUM FULL can change them in one database, which is why
    // disagreement has to be tracked.
    std::map<ClusterKey, CatalogRoleBinding> bindings;
    for (const auto& [key, positions] : scopes) {
        const RoleCandidates c = role_candidates(groups, positions);
        if (c.class_groups.size() != 1 || c.attribute_groups.size() != 1 ||
            c.namespace_groups.size() != 1) {
            continue;
        }
        const std::uint32_t cls = groups[c.class_groups[0]].relation_set.rel;
        const std::uint32_t att = groups[c.attribute_groups[0]].relation_set.rel;
        const std::uint32_t nsp = groups[c.namespace_groups[0]].relation_set.rel;
        CatalogRoleBinding& binding = bindings[{key.system_id, key.timeline}];
        if (!binding.bound) {
            binding = CatalogRoleBinding{true, false, cls, att, nsp};
        } else if (binding.class_relfilenode != cls || binding.attribute_relfilenode != att ||
                   binding.namespace_relfilenode != nsp) {
            // One disagreement disables adoption for the whole cluster, and later agreement does
            // not restore it. If two databases settle on class file 1259 and a third on 16500, no
            // number is lent to any of them.
            binding.conflicting = true;
        }
    }

    std::uint64_t reuses = 0;
    std::string entries;
    for (const auto& [key, positions] : scopes) {
        // Adoption changes this fresh copy alone, so a borrowed role cannot feed back into the
        // bindings and support itself.
        RoleCandidates c = role_candidates(groups, positions);
        auto it = bindings.find({key.system_id, key.timeline});
        if (it != bindings.end() && it->second.bound && !it->second.conflicting) {
            adopt_bound_class_group(groups, positions, it->second.class_relfilenode, c.class_groups,
                                    reuses);
            adopt_bound_attribute_group(groups, positions, it->second.attribute_relfilenode,
                                        c.attribute_groups, reuses);
            adopt_bound_namespace_group(groups, positions, it->second.namespace_relfilenode,
                                        c.namespace_groups, reuses);
        }
        if (!entries.empty()) entries += ',';
        append_scope_entry(entries, key, groups, c);
        // Tested again because adoption may have filled the gaps. The else branch counts scopes
        // that lack a role as well as those with several candidates for one.
        if (c.class_groups.size() == 1 && c.attribute_groups.size() == 1 &&
            c.namespace_groups.size() == 1) {
            ++out.databases_with_catalog;
            tables.build_scope_tables(positions, c.class_groups[0], c.attribute_groups[0],
                                      c.namespace_groups[0]);
        } else {
            ++out.ambiguous_catalog_databases;
        }
    }
    // Has to come last: it empties the claims gathered from all scopes and writes out the final
    // counters.
    tables.finish(reuses, entries);
}

}  // namespace zediz::internal

#pragma once
// From loaded catalog rows to the user tables a rebuild publishes: the merge of the attribute
// rows, the choice of tables, the check of each table's column descriptor, its effective
// tablespace, the check of its main relation and the links of TOAST relations to their tables,
// which give the internal relation records.
//
// The table checks ask about proven pages through TablePageFacts, the per-relation summaries
// of the streamed page list (memory grows with the number of relations, not of pages), and
// through the work store's manifest and binding
// reads. Nothing here writes the store. One thread; no locks.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "catalog/catalog_databases.h"
#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_source_proof.h"
#include "manifest/relation_pages.h"
#include "workstore/relation_internal_row.h"

namespace zediz::internal {

class WorkStore;

// (database oid, relation oid) -> the selected table, ascending: the order in which tables
// are checked, written and judged.
using SelectedTableMap = std::map<std::pair<std::uint32_t, std::uint32_t>, CatalogClassRow>;

// The page list's per-relation summaries indexed for the table checks: which tablespaces and
// provenances hold main-fork pages of (database, relation number). Summaries of other forks
// and without pages are ignored.
class TablePageFacts {
  public:
    TablePageFacts() = default;
    explicit TablePageFacts(const std::vector<CatalogRelationPageSummary>& summaries) {
        for (const CatalogRelationPageSummary& summary : summaries) add(summary);
    }
    void add(const CatalogRelationPageSummary& summary);
    // The distinct non-zero tablespaces of main-fork pages of (database, relation) with this
    // provenance, added to `out`.
    void page_tablespaces(std::uint32_t database_oid, std::uint32_t relation_number,
                          const std::string& source_identity, const std::string& source_generation,
                          const std::string& materialization_generation,
                          std::set<std::uint32_t>& out) const;
    // A main-fork page of (tablespace, database, relation) exists.
    bool has_pages(std::uint32_t tablespace_oid, std::uint32_t database_oid,
                   std::uint32_t relation_number) const;

  private:
    using Relation = std::pair<std::uint32_t, std::uint32_t>;
    using Holder = std::tuple<std::uint32_t, std::string, std::string, std::string>;
    std::map<Relation, std::set<Holder>> holders_;
};

// Merges the rows of one (database, attrelid, attnum) key and orders the list by that key:
// equal rows join (exact when either is); two different exact rows keep the first, marked
// conflicted; an exact row replaces an inexact one; of two inexact rows the greater attlen
// stays.
void merge_catalog_attribute_rows(CatalogAttributeRowList& rows);

// Rows of (database, attrelid) not conflicted with attnum above 0, in a merged list.
std::size_t count_user_attributes(const CatalogAttributeRowList& merged, std::uint32_t database_oid,
                                  std::uint32_t attrelid);

// A relation that is no table by its kind but may hold user rows (a materialized view, or a
// row that did not decode fully), judged by its name and its columns in the merged list.
bool is_user_heap_candidate(const CatalogClassRow& row, const CatalogAttributeRowList& merged);

// A decoded, accepted, exact, proven user table ('r' or 'p') with columns.
bool has_decoded_user_table_row(const CatalogClassIndex& index);

// Every table of the index, by kind or as a user heap candidate.
SelectedTableMap select_catalog_tables(const CatalogClassIndex& index,
                                       const CatalogAttributeRowList& merged);

// Sets each table's descriptor flags from its merged attribute rows; a failing table keeps
// its place with "db=.. rel=.. name=.. attnum=.. reason=.." as its degradation reason (logged
// as a warning).
void check_table_descriptors(SelectedTableMap& tables, const CatalogAttributeRowList& merged);

// What the table checks share.
struct TableCheckContext {
    WorkStore* store = nullptr;
    const CatalogDatabaseCollector* databases = nullptr;
    const TablePageFacts* pages = nullptr;
    bool fragment_mode = false;
    std::string fragment_source_identity;  // the fragment generation's source identity
    std::string fragment_generation;       // and generation
    // Tables whose catalog rows are in doubt (an unproven row names them): quarantined with
    // their descriptor's degradation reason, never checked or linked; may be null.
    const std::set<std::pair<std::uint32_t, std::uint32_t>>* set_aside = nullptr;
    // The main-fork bindings asked so far, by (database, relation number, tablespace). One
    // rebuild asks the same binding in its checks, its writes and its judgement; nothing it
    // writes changes a binding (manifests and pages stay as they are), so each is read once.
    mutable std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, RelationPageBinding>
        bindings;
};

// The table is one of the context's set-aside tables.
bool is_set_aside(const TableCheckContext& context, const CatalogClassRow& row);

// WorkStore::bind_relation_pages of the main fork, through the context's memo.
const RelationPageBinding& main_fork_binding(const TableCheckContext& context,
                                             std::uint32_t database_oid, std::uint32_t relfilenode,
                                             std::uint32_t tablespace_oid);

// reltablespace, else the database's tablespace, else the one tablespace of the relation's
// pages and active manifest rows of the row's provenance; 0 when unavailable or ambiguous.
std::uint32_t resolve_effective_tablespace(const TableCheckContext& context,
                                           const CatalogClassRow& row);

// Pages of the main fork exist in that tablespace, or its binding is decided, bound and has
// a manifest. `binding` (optional) receives the binding when one was asked for.
bool main_fork_pages_available(const TableCheckContext& context, std::uint32_t database_oid,
                               std::uint32_t relfilenode, std::uint32_t tablespace_oid,
                               RelationPageBinding* binding = nullptr);

// The row's proof matches the road: direct_file and proven (direct), or verified_fragment,
// unproven, and of the fragment generation (fragment).
bool proof_matches_mode(const TableCheckContext& context, const CatalogClassRow& row);

// Appends the internal record of `row` once per (database, oid).
void add_relation_internal(std::vector<RelationInternalRow>& rows,
                           std::set<std::pair<std::uint32_t, std::uint32_t>>& present,
                           const CatalogClassRow& row, std::uint32_t effective_tablespace);

// Checks every selected table's main relation and links the TOAST relations; fills
// `internals` (passing tables in map order, then linked TOAST relations in key order).
// A table without storage (relfilenode 0), a table set aside and, on the direct road, a table
// or TOAST relation whose only fault is that its file has no manifest get no record and are
// judged later.
// False with `failure` set when a check ends the rebuild.
bool link_selected_tables(const TableCheckContext& context, const CatalogClassIndex& index,
                          const SelectedTableMap& tables,
                          const std::set<std::uint32_t>& database_set,
                          std::vector<RelationInternalRow>& internals, std::string& failure);

}  // namespace zediz::internal

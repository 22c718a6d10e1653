// Table selection, descriptors, effective tablespaces, main relation checks and TOAST links.
//
// Steps of a rebuild, in this order:
//   1. merge the attribute rows (one per database, relation and column number);
//   2. select the tables of the class index;
//   3. check each selected table's descriptor against its merged columns;
//   4. check each selected table's main relation (database, tablespace, file, pages, proof);
//      a passing table gets its internal record and counts for its TOAST relation;
//   5. link each counted TOAST relation to its one table and give it its internal record.

#include "catalog/catalog_table_selection.h"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>

#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using AttributeKey = std::tuple<std::uint32_t, std::uint32_t, std::int32_t>;

// The field order matters: the merge writes its rows out in this order, which places the columns
// of one table side by side, sorted by column number, and lets table_columns use binary search.
AttributeKey key_of(const CatalogAttributeRow& row) {
    return {row.database_oid, row.attrelid, row.attnum};
}

// Compares two rows that already share a key. attstattarget is left out, so a different statistics
// target is no conflict, and exact_decode is left out because the merge weighs it separately.
bool same_attribute(const CatalogAttributeRow& a, const CatalogAttributeRow& b) {
    return a.attname == b.attname && a.atttypid == b.atttypid && a.attlen == b.attlen &&
           a.atttypmod == b.atttypmod && a.attndims == b.attndims &&
           a.attcollation == b.attcollation && a.attalign == b.attalign &&
           a.attstorage == b.attstorage && a.attcompression == b.attcompression &&
           a.attidentity == b.attidentity && a.attgenerated == b.attgenerated &&
           a.attbyval == b.attbyval && a.attnotnull == b.attnotnull &&
           a.atthasmissing == b.atthasmissing && a.attisdropped == b.attisdropped &&
           a.attmissingval_hex == b.attmissingval_hex &&
           a.missing_value_proven == b.missing_value_proven &&
           a.metadata_verified == b.metadata_verified;
}

// The rows of (database, attrelid) in a merged list, as a range.
std::pair<CatalogAttributeRowList::const_iterator, CatalogAttributeRowList::const_iterator>
table_columns(const CatalogAttributeRowList& merged, std::uint32_t database_oid,
              std::uint32_t attrelid) {
    // The two comparators look at database and attrelid but not at attnum, so all columns of a
    // table count as equal to the key and the two searches enclose them. The list must be sorted
    // as merge_catalog_attribute_rows leaves it. A table without columns gives an empty range.
    const auto before = [](const CatalogAttributeRow& row,
                           std::pair<std::uint32_t, std::uint32_t> k) {
        return std::pair(row.database_oid, row.attrelid) < k;
    };
    const auto after = [](std::pair<std::uint32_t, std::uint32_t> k,
                          const CatalogAttributeRow& row) {
        return k < std::pair(row.database_oid, row.attrelid);
    };
    const std::pair key(database_oid, attrelid);
    return {std::lower_bound(merged.begin(), merged.end(), key, before),
            std::upper_bound(merged.begin(), merged.end(), key, after)};
}

// PostgreSQL names hold at most 63 bytes in a default build, and an embedded NUL would cut the
// name short wherever it is read as a C string.
bool storable_relation_name(const std::string& name) {
    return !name.empty() && name.size() <= 63 && name.find('\0') == std::string::npos;
}

// A NUL kind is printed as "?" so that no NUL byte ends up in a message.
std::string kind_text(char relkind) { return relkind == '\0' ? "?" : std::string(1, relkind); }

// A fragment-road check that does not end the rebuild is still reported.
void report_check(const std::string& text) { log_error(current_logger(), text); }

}  // namespace

// Keeps main-fork summaries that have pages and drops the rest, so an entry in holders_ is itself
// the evidence that a page exists. The provenance is stored with the tablespace because
// page_tablespaces filters on it.
void TablePageFacts::add(const CatalogRelationPageSummary& summary) {
    if (summary.fork != 0 || summary.page_count <= 0) return;
    holders_[{summary.database_oid, summary.relation_number}].emplace(
        summary.tablespace_oid, summary.source_identity, summary.source_generation,
        summary.materialization_generation);
}

// Adds to `out` without clearing it, which lets the caller combine these tablespaces with those
// from another source. All three provenance strings must match, and tablespace 0 is skipped
// because it stands for "unknown" in the callers.
void TablePageFacts::page_tablespaces(std::uint32_t database_oid, std::uint32_t relation_number,
                                      const std::string& source_identity,
                                      const std::string& source_generation,
                                      const std::string& materialization_generation,
                                      std::set<std::uint32_t>& out) const {
    const auto found = holders_.find({database_oid, relation_number});
    if (found == holders_.end()) return;
    for (const auto& [tablespace, identity, generation, materialization] : found->second) {
        if (tablespace != 0 && identity == source_identity && generation == source_generation &&
            materialization == materialization_generation)
            out.insert(tablespace);
    }
}

// Unlike page_tablespaces, this ignores provenance: a page of the relation in that tablespace from
// any source is enough.
bool TablePageFacts::has_pages(std::uint32_t tablespace_oid, std::uint32_t database_oid,
                               std::uint32_t relation_number) const {
    const auto found = holders_.find({database_oid, relation_number});
    if (found == holders_.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [&](const Holder& h) { return std::get<0>(h) == tablespace_oid; });
}

// Reduces the rows to one per key. An exact row beats an inexact one, two exact rows that differ
// mark the kept row as conflicted, and between two inexact rows the larger attlen wins. With
// inexact rows of attlen -1 and then 4, the second replaces the first; on equal attlen the earlier
// one stays.
void merge_catalog_attribute_rows(CatalogAttributeRowList& rows) {
    std::map<AttributeKey, CatalogAttributeRow> kept;
    for (CatalogAttributeRow& row : rows) {
        // try_emplace copies the row, so `row` is still intact for the comparisons and the moves
        // below.
        const auto [slot, inserted] = kept.try_emplace(key_of(row), row);
        if (inserted) continue;
        CatalogAttributeRow& old = slot->second;
        if (same_attribute(old, row)) {
            // Equal rows support each other: if either was decoded exactly, the kept one counts as
            // exact.
            old.exact_decode = old.exact_decode || row.exact_decode;
        } else if (old.exact_decode && row.exact_decode) {
            // The mark is final. An exact row is never replaced by the branches below, so a later
            // row that agrees with it does not clear the conflict.
            old.conflicted = true;
        } else if (row.exact_decode) {
            old = std::move(row);
        } else if (!old.exact_decode && row.attlen > old.attlen) {
            old = std::move(row);
        }
    }
    // The list is refilled from the map and so comes out in key order, which table_columns relies
    // on. Rows appended afterwards would break its searches until the list is merged again.
    rows.clear();
    rows.reserve(kept.size());
    for (auto& [key, row] : kept) rows.push_back(std::move(row));
}

// Conflicted columns and those numbered 0 or below are left out. Dropped columns still count, as
// they keep their number in the table.
std::size_t count_user_attributes(const CatalogAttributeRowList& merged, std::uint32_t database_oid,
                                  std::uint32_t attrelid) {
    const auto [first, last] = table_columns(merged, database_oid, attrelid);
    return static_cast<std::size_t>(std::count_if(
        first, last, [](const CatalogAttributeRow& r) { return !r.conflicted && r.attnum > 0; }));
}

// The wider of the two ways into the selection, for rows whose kind alone does not settle the
// matter. It asks for a plausible name and at least one usable column, as evidence that the row
// describes a table.
bool is_user_heap_candidate(const CatalogClassRow& row, const CatalogAttributeRowList& merged) {
    if (row.conflicted || row.oid < kFirstUserRelationOid) return false;
    if (is_default_database_name(row.relname) || !is_plausible_relation_name(row.relname))
        return false;
    // A decoded row is refused for the listed kinds, so 'r', 'p', 'm' and an absent kind go on.
    // For a row that was not decoded the kind is weaker evidence, and just 'r' or an absent kind
    // goes on.
    if (row.catalog_decoded) {
        if (row.relkind != '\0' &&
            std::string_view("IScfitv").find(row.relkind) != std::string_view::npos)
            return false;
    } else if (row.relkind != '\0' && row.relkind != 'r') {
        return false;
    }
    return count_user_attributes(merged, row.database_oid, row.oid) > 0;
}

// Stops at the first row that meets every condition. It is stricter than the selection below: it
// also asks for a verified proof, an exact decode and at least one column.
bool has_decoded_user_table_row(const CatalogClassIndex& index) {
    for (const auto& [key, row] : index.rows()) {
        if (row.oid >= kFirstUserRelationOid && (row.relkind == 'r' || row.relkind == 'p') &&
            row.tuple_accepted && row.catalog_decoded && row.proof_verified && row.exact_decode &&
            row.relnatts > 0)
            return true;
    }
    return false;
}

// Takes a row by its decoded kind or, failing that, as a heap candidate. The map receives copies,
// so the descriptor results written later do not reach the class index.
SelectedTableMap select_catalog_tables(const CatalogClassIndex& index,
                                       const CatalogAttributeRowList& merged) {
    SelectedTableMap selected;
    for (const auto& [key, row] : index.rows()) {
        // No column is required here. A table whose attribute rows are absent is still selected,
        // and the descriptor check then records what it lacks.
        const bool by_kind =
            !row.conflicted && row.catalog_decoded && row.oid >= kFirstUserRelationOid &&
            storable_relation_name(row.relname) && (row.relkind == 'r' || row.relkind == 'p');
        if (by_kind || is_user_heap_candidate(row, merged)) selected.emplace(key, row);
    }
    return selected;
}

// A table passes when its columns are exactly the numbers 1 to relnatts, each of them verified and
// free of conflict. A failing table stays in the map with a reason and is logged; nothing is
// removed and no error is returned.
void check_table_descriptors(SelectedTableMap& tables, const CatalogAttributeRowList& merged) {
    for (auto& [key, table] : tables) {
        bool ok = table.exact_decode && table.relnatts >= 0;
        std::set<std::int32_t> numbers;
        std::string reason;
        std::int32_t first_bad = 0;
        bool seen_bad = false;
        const auto [first, last] = table_columns(merged, table.database_oid, table.oid);
        for (auto it = first; it != last; ++it) {
            const CatalogAttributeRow& column = *it;
            // The insert stands last so that a column failing an earlier test never enters
            // `numbers`. As accepted numbers lie within 1 to relnatts and are distinct, comparing
            // the set's size with relnatts is enough to prove that none is absent.
            const bool bad = column.conflicted || !column.metadata_verified || column.attnum < 1 ||
                             column.attnum > table.relnatts ||
                             !numbers.insert(column.attnum).second;
            if (!bad) continue;
            ok = false;
            // Later bad columns change nothing more. The range is sorted by column number, so the
            // one reported is the lowest bad number.
            if (seen_bad) continue;
            seen_bad = true;
            first_bad = column.attnum;
            reason = column.atthasmissing && !column.missing_value_proven
                         ? "attribute_missing_value_unproven"
                         : "attribute_descriptor_unproven";
        }
        // With relnatts 3 and columns 1 and 3, the size is 2 and the reason becomes
        // "attribute_set_incomplete" with attnum=0. If column 2 is present but bad, the size is 2
        // as well, but the more precise reason found above is kept. The negative test comes first
        // because the cast would turn a negative count into a huge one.
        if (table.relnatts < 0 || numbers.size() != static_cast<std::size_t>(table.relnatts)) {
            ok = false;
            if (reason.empty()) reason = "attribute_set_incomplete";
        }
        if (ok) {
            table.descriptor_verified = true;
            table.descriptor_complete = true;
            table.descriptor_degradation_reason.clear();
            continue;
        }
        // Both flags are written on failure too, so the outcome does not depend on what the row
        // held before.
        table.descriptor_verified = false;
        table.descriptor_complete = false;
        // "descriptor_incomplete" remains for one case: the columns are all in order but the class
        // row itself was not decoded exactly.
        table.descriptor_degradation_reason =
            "db=" + std::to_string(table.database_oid) + " rel=" + std::to_string(table.oid) +
            " name=" + table.relname + " attnum=" + std::to_string(first_bad) +
            " reason=" + (reason.empty() ? std::string("descriptor_incomplete") : reason);
        log_warning(current_logger(), "verified table descriptor quarantined " +
                                          table.descriptor_degradation_reason +
                                          " relnatts=" + std::to_string(table.relnatts));
    }
}

// Tries the sources from strongest to weakest: the row's own reltablespace, the database's entry,
// then the places where the file is found. The last step needs a single answer, and 0 means the
// tablespace could not be determined.
std::uint32_t resolve_effective_tablespace(const TableCheckContext& context,
                                           const CatalogClassRow& row) {
    if (row.reltablespace != 0) return row.reltablespace;
    if (context.databases != nullptr) {
        const auto found = context.databases->tablespaces().find(row.database_oid);
        if (found != context.databases->tablespaces().end()) return found->second;
    }
    if (row.database_oid == 0 || row.relfilenode == 0) return 0;
    // Page facts and manifest rows go into one set, so they have to agree. If the pages name 1663
    // and a manifest names 1663 and 5000, the set has two entries and the result is 0.
    std::set<std::uint32_t> found;
    if (context.pages != nullptr)
        context.pages->page_tablespaces(row.database_oid, row.relfilenode, row.source_identity,
                                        row.source_generation, row.materialization_generation,
                                        found);
    if (context.store == nullptr) return found.size() == 1 ? *found.begin() : 0;
    // The query is restricted to main-fork files of an active, complete generation with the row's
    // own provenance, so a file from another source cannot decide the tablespace. A failed prepare
    // gives 0 even if the pages had named one.
    StatementGuard s;
    if (!s.prepare(context.store->connection(),
                   "SELECT DISTINCT m.tablespace_oid FROM relation_file_manifest m JOIN "
                   "relation_manifest_generation g ON g.source_identity=m.source_identity AND "
                   "g.generation=m.source_generation WHERE g.active=1 AND g.state='complete' AND "
                   "m.source_identity=? AND m.source_generation=? AND "
                   "m.materialization_generation=? AND m.database_oid=? AND "
                   "m.relation_number=? AND m.fork=0"))
        return 0;
    bind_text(s.get(), 1, row.source_identity);
    bind_text(s.get(), 2, row.source_generation);
    bind_text(s.get(), 3, row.materialization_generation);
    // Oids are unsigned 32-bit values, so they are bound as 64-bit integers; those above
    // 2147483647 would turn negative in a 32-bit bind.
    sqlite3_bind_int64(s.get(), 4, row.database_oid);
    sqlite3_bind_int64(s.get(), 5, row.relfilenode);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const std::int64_t value = sqlite3_column_int64(s.get(), 0);
        // One unusable value discards the whole answer. Without the range test, 4294967296 would
        // be cut to 0 by the cast.
        if (sqlite3_column_type(s.get(), 0) != SQLITE_INTEGER || value < 1 || value > 4294967295LL)
            return 0;
        found.insert(static_cast<std::uint32_t>(value));
    }
    // If the loop ended on an error, some tablespaces may not have been read, and a single entry
    // would then prove nothing.
    if (rc != SQLITE_DONE || found.size() != 1) return 0;
    return *found.begin();
}

// Asks the page facts first and turns to the store when they have no page. `binding` is written
// only in that second case, so callers consult it after a false result with a non-zero tablespace,
// to learn whether the manifest was absent.
bool main_fork_pages_available(const TableCheckContext& context, std::uint32_t database_oid,
                               std::uint32_t relfilenode, std::uint32_t tablespace_oid,
                               RelationPageBinding* binding) {
    if (tablespace_oid == 0) return false;
    if (context.pages != nullptr &&
        context.pages->has_pages(tablespace_oid, database_oid, relfilenode))
        return true;
    if (context.store == nullptr) return false;
    const RelationPageBinding& b =
        main_fork_binding(context, database_oid, relfilenode, tablespace_oid);
    if (binding != nullptr) *binding = b;
    return b.decided && b.bound && b.manifest_found;
}

// Without a set in the context, no table is set aside.
bool is_set_aside(const TableCheckContext& context, const CatalogClassRow& row) {
    return context.set_aside != nullptr &&
           context.set_aside->count({row.database_oid, row.oid}) != 0;
}

// Looks the binding up once per database, file and tablespace, and keeps it in the context for
// later calls. The cache is written even though the context is passed as const. Without a store, a
// default binding is cached and returned.
const RelationPageBinding& main_fork_binding(const TableCheckContext& context,
                                             std::uint32_t database_oid, std::uint32_t relfilenode,
                                             std::uint32_t tablespace_oid) {
    const auto key = std::tuple(database_oid, relfilenode, tablespace_oid);
    auto found = context.bindings.find(key);
    if (found == context.bindings.end()) {
        RelationPageBinding binding;
        if (context.store != nullptr)
            binding =
                context.store->bind_relation_pages(database_oid, relfilenode, 0, tablespace_oid);
        found = context.bindings.emplace(key, std::move(binding)).first;
    }
    return found->second;
}

// The two modes expect opposite flags: direct mode needs a verified "direct_file" row, fragment
// mode an unverified "verified_fragment" row. In fragment mode, source and materialization
// generation must both equal the context's one generation.
bool proof_matches_mode(const TableCheckContext& context, const CatalogClassRow& row) {
    if (!context.fragment_mode) return row.proof_verified && row.proof_kind == "direct_file";
    return !row.proof_verified && row.proof_kind == "verified_fragment" &&
           row.source_identity == context.fragment_source_identity &&
           row.source_generation == context.fragment_generation &&
           row.materialization_generation == context.fragment_generation;
}

// The first call for a database and oid wins and later ones are ignored, so a relation has at most
// one record. The record holds both the catalog's tablespace, which may be 0, and the resolved
// one.
void add_relation_internal(std::vector<RelationInternalRow>& rows,
                           std::set<std::pair<std::uint32_t, std::uint32_t>>& present,
                           const CatalogClassRow& row, std::uint32_t effective_tablespace) {
    if (!present.emplace(row.database_oid, row.oid).second) return;
    RelationInternalRow r;
    r.proof_kind = row.proof_kind;
    r.source_identity = row.source_identity;
    r.source_generation = row.source_generation;
    r.materialization_generation = row.materialization_generation;
    r.target_lsn = row.target_lsn;
    r.database_oid = row.database_oid;
    r.oid = row.oid;
    r.relnamespace = row.relnamespace;
    r.reltablespace = row.reltablespace;
    r.effective_tablespace_oid = effective_tablespace;
    r.relfilenode = row.relfilenode;
    r.reltoastrelid = row.reltoastrelid;
    r.relkind = row.relkind;
    r.proof_verified = row.proof_verified;
    rows.push_back(std::move(r));
}

// Checks the parents first and their TOAST relations second. In direct mode a broken relation ends
// the call with false and a text in `failure`; in fragment mode it is reported and left out. A
// TOAST relation with several parents ends the call in both modes. After false, `internals` may
// already hold some records.
bool link_selected_tables(const TableCheckContext& context, const CatalogClassIndex& index,
                          const SelectedTableMap& tables,
                          const std::set<std::uint32_t>& database_set,
                          std::vector<RelationInternalRow>& internals, std::string& failure) {
    internals.clear();
    std::set<std::pair<std::uint32_t, std::uint32_t>> present;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::int64_t> toast_parents;
    // (database, TOAST oid) -> the first selected table naming it, in map order.
    std::map<std::pair<std::uint32_t, std::uint32_t>, const CatalogClassRow*> first_parent;
    // This map holds pointers into `tables`, which therefore must not change while the function
    // runs. It is filled before any check, whereas toast_parents counts just the tables that pass.
    for (const auto& [key, table] : tables) {
        if (table.reltoastrelid != 0 && !is_set_aside(context, table))
            first_parent.emplace(std::pair(table.database_oid, table.reltoastrelid), &table);
    }

    for (const auto& [key, table] : tables) {
        // A table without storage (a partitioned parent) is judged, never a failure; so is one
        // whose catalog rows are in doubt.
        if (table.relfilenode == 0 || is_set_aside(context, table)) continue;
        // All four findings are gathered before the decision, because the branch below must know
        // whether the pages were the sole thing lacking.
        const std::uint32_t tablespace = resolve_effective_tablespace(context, table);
        RelationPageBinding binding;
        const bool in_set = table.database_oid != 0 && database_set.count(table.database_oid) != 0;
        const bool pages = main_fork_pages_available(context, table.database_oid, table.relfilenode,
                                                     tablespace, &binding);
        const bool proof = proof_matches_mode(context, table);
        // The TOAST relation is counted here and nowhere else, so one named solely by failing
        // tables is never looked up and cannot cause a failure.
        if (in_set && tablespace != 0 && pages && proof) {
            add_relation_internal(internals, present, table, tablespace);
            if (table.reltoastrelid != 0)
                ++toast_parents[{table.database_oid, table.reltoastrelid}];
            continue;
        }
        // A file the server removed (a TEMP table after a crash) or lost from the input.
        const bool only_manifest_missing = in_set && tablespace != 0 && proof && !pages &&
                                           binding.decided && !binding.manifest_found;
        // In direct mode such a table gets no internal record and its TOAST relation is not
        // counted, but the rebuild goes on. In fragment mode the same case is reported below.
        if (!context.fragment_mode && only_manifest_missing) continue;
        const std::string text =
            "internal catalog parent incomplete db=" + std::to_string(table.database_oid) +
            " oid=" + std::to_string(table.oid) + " filenode=" + std::to_string(table.relfilenode) +
            " catalog_tablespace=" + std::to_string(table.reltablespace) +
            " effective_tablespace=" + std::to_string(tablespace);
        if (!context.fragment_mode) {
            failure = text;
            return false;
        }
        report_check(text);
    }

    // This has to wait until all parents have been visited, since the uniqueness test needs the
    // final counts.
    for (const auto& [toast_key, count] : toast_parents) {
        const auto [database, toast_oid] = toast_key;
        // An entry is created by its first increment, so the count is at least 1 and this means
        // two or more tables claim the same TOAST relation. Its chunks could then not be assigned
        // to one table.
        if (count != 1) {
            failure = "internal catalog toast parent mapping is not unique db=" +
                      std::to_string(database) + " toast_oid=" + std::to_string(toast_oid) +
                      " parent_count=" + std::to_string(count);
            return false;
        }
        std::string text;
        const CatalogClassRow* toast = index.find(database, toast_oid);
        if (toast == nullptr) {
            text = "internal catalog toast pg_class row missing db=" + std::to_string(database) +
                   " toast_oid=" + std::to_string(toast_oid);
        } else {
            // The tablespace is resolved from the TOAST relation's own row, not taken over from
            // the parent.
            const std::uint32_t tablespace = resolve_effective_tablespace(context, *toast);
            RelationPageBinding binding;
            const bool shape_ok = !toast->conflicted && toast->catalog_decoded &&
                                  toast->relkind == 't' && toast->relfilenode != 0 &&
                                  tablespace != 0;
            // Pages are looked up just for a well-formed row. For any other, `binding` stays at
            // its default, which is why the test below asks for shape_ok before reading it.
            const bool pages =
                shape_ok && main_fork_pages_available(context, database, toast->relfilenode,
                                                      tablespace, &binding);
            const auto parent = first_parent.find(toast_key);
            if (!shape_ok || !pages) {
                if (!context.fragment_mode && shape_ok && binding.decided &&
                    !binding.manifest_found)
                    continue;  // judged as TOAST coverage incomplete
                text = "internal catalog toast relation incomplete db=" + std::to_string(database) +
                       " toast_oid=" + std::to_string(toast_oid) +
                       " filenode=" + std::to_string(toast->relfilenode) +
                       " kind=" + kind_text(toast->relkind) +
                       " effective_tablespace=" + std::to_string(tablespace);
            } else if (parent == first_parent.end()) {
                // Both parent loops skip set-aside tables, so a counted key should have an entry
                // in first_parent. The test protects the dereferences in the next branch.
                text = "internal catalog toast parent lookup failed";
            } else if (toast->source_identity != parent->second->source_identity ||
                       toast->source_generation != parent->second->source_generation ||
                       toast->materialization_generation !=
                           parent->second->materialization_generation ||
                       toast->target_lsn != parent->second->target_lsn ||
                       toast->proof_verified != parent->second->proof_verified) {
                // Parent and TOAST relation must share source, both generations, target LSN and
                // proof state. Otherwise a value could be assembled from a row and chunks that
                // belong to different states of the database.
                text = "internal catalog parent/toast lineage mismatch db=" +
                       std::to_string(database) +
                       " parent_oid=" + std::to_string(parent->second->oid) +
                       " toast_oid=" + std::to_string(toast_oid);
            } else {
                // Adding the record and continuing is the one path that does not leave a text
                // behind; the other cases that reach the end of the loop body do.
                add_relation_internal(internals, present, *toast, tablespace);
                continue;
            }
        }
        // `text` is set whenever this point is reached. Direct mode stops at the first such
        // relation, while fragment mode reports it and goes on to the next.
        if (!context.fragment_mode) {
            failure = text;
            return false;
        }
        report_check(text);
    }
    // In fragment mode true does not mean that every table was linked: those that failed are
    // absent from `internals` and were reported one by one.
    return true;
}

}  // namespace zediz::internal

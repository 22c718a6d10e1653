// The listing of the rescue tables and the user definitions applied to them. The row
// recoveries are in s2b_table_rows.cc.

#include "tasks/s2b_tables.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "catalog/s2b_catalog_candidates.h"
#include "foundation/logger.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/task_state.h"

namespace zediz::internal {

namespace {

// At most this many relation sets are listed, loaded in pages of at most kSetPage.
constexpr std::uint64_t kMaxRelationSets = 65536;
// When every page comes back full, the cap is reached after 65536 / 4096 = 16 pages.
constexpr std::uint64_t kSetPage = 4096;

constexpr const char* kPoolRelationName = "未归属页面抢救池";

// Branches of other kinds are passed over by the listing and get neither a tree entry nor a map
// entry. Of the three kinds let through, only confirmed_candidate_base gets the milder wording in
// the descriptors below; the other two are described as ambiguous.
bool is_listed_branch_kind(const std::string& kind) {
    return kind == "confirmed_candidate_base" || kind == "rescue_nonconflict_base" ||
           kind == "single_block_overlay";
}

// Pads to three digits and lets longer numbers grow: 7 gives candidate_007, 1000 gives
// candidate_1000. The size test must come first, because 3 - digits.size() is unsigned and would
// wrap to a huge count for four digits or more.
std::string running_name(std::uint64_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return "candidate_" + digits;
}

// A branch's bound pages and page count are the pages it holds; its expected pages stay the
// relation set's blocks, so the tables document shows what the branch lacks.
void set_held_pages(TableDescriptor& d, std::uint64_t held) {
    // Both counts are clamped before the cast, so a large unsigned value cannot turn negative. The
    // page count saturates far earlier than the bound pages: 3000000000 held pages give
    // bound_pages 3000000000 but page_count 2147483647.
    d.bound_pages = static_cast<std::int64_t>(std::min<std::uint64_t>(held, INT64_MAX));
    d.page_count = static_cast<std::int32_t>(std::min<std::uint64_t>(held, INT32_MAX));
}

// Starts from a copy of the recovered structure and overrides only the page counts, the id and the
// proof texts. The names, columns and database oid stay those of the candidate, so the branches of
// one set differ only in these overridden fields.
TableDescriptor bound_descriptor(const TableDescriptor& candidate, const S2bRelationSetRow& set,
                                 const S2bBranchRow& branch, std::uint64_t held) {
    TableDescriptor d = candidate;
    set_held_pages(d, held);
    // The id is built from the set and the branch because a binding belongs to the whole set. With
    // the candidate's own id, two branches of one set would overwrite each other in the table map.
    d.table_id = make_s2b_table_id(set.id, branch.id);
    // The branch kind is kept as a suffix, for example
    // scan_s2b_pg16_catalog:confirmed_candidate_base.
    d.schema_proof_kind = "scan_s2b_pg16_catalog:" + branch.kind;
    d.recovery_reason = branch.kind == "confirmed_candidate_base"
                            ? "wal_relation_unique_catalog_and_transaction_unproven"
                            : "wal_relation_or_page_version_ambiguous";
    return d;
}

// Describes a branch for which only the relation's numbers are known: database, tablespace and
// relfilenode come from the set, the name is a running number, and no columns are filled in.
// apply_user_ddl_to_s2b_branch_descriptor later supplies the names and columns on a copy.
TableDescriptor unbound_descriptor(const S2bRelationSetRow& set, const S2bBranchRow& branch,
                                   std::uint64_t held, std::uint64_t number) {
    const bool confirmed = branch.kind == "confirmed_candidate_base";
    TableDescriptor d;
    d.table_id = make_s2b_table_id(set.id, branch.id);
    d.schema_name = confirmed ? "confirmed" : "rescue";
    d.relation_name = running_name(number);
    d.database_oid = set.db;
    d.effective_tablespace_oid = set.spc;
    d.relfilenode = set.rel;
    // Taken from the set, not from the branch: a set of 100 assigned blocks with a branch holding
    // 60 gives expected_pages 100, bound_pages 60 and page_count 60.
    d.expected_pages =
        static_cast<std::int64_t>(std::min<std::uint64_t>(set.assigned_block_count, INT64_MAX));
    set_held_pages(d, held);
    // The descriptor stays incomplete, with a reason, until a user definition is applied, which
    // sets the flag and clears the reason.
    d.descriptor_complete = false;
    d.descriptor_degradation_reason = "user CREATE TABLE DDL required";
    d.proof_kind = "scan_s2b_rescue_first";
    d.schema_proof_kind = branch.kind;
    d.visibility_kind = "unproven";
    d.recovery_state = "rescue_candidate";
    d.recovery_reason =
        confirmed ? "relation_unique_transaction_unproven" : "relation_or_version_ambiguous";
    d.relation_mapping_source = confirmed ? "scan_s2b_confirmed_branch" : "scan_s2b_rescue_branch";
    d.sql_identity_source = "user_ddl_required";
    return d;
}

// The pool belongs to no relation, so no database, tablespace or relfilenode is set, and its id
// comes from the generation alone. That gives one pool table for each generation. The caller
// passes a positive source count, which is why only the upper bound is clamped.
TableDescriptor pool_descriptor(const std::string& generation, std::int64_t sources) {
    TableDescriptor d;
    d.table_id = make_s2b_pool_table_id(generation);
    d.relation_name = kPoolRelationName;
    d.expected_pages = sources;
    d.page_count = static_cast<std::int32_t>(std::min<std::int64_t>(sources, INT32_MAX));
    d.descriptor_complete = false;
    d.descriptor_degradation_reason = "one user CREATE TABLE DDL required";
    d.proof_kind = "scan_s2b_rescue_first";
    d.schema_proof_kind = "unattributed_page_pool";
    d.visibility_kind = "unproven";
    d.recovery_state = "rescue_candidate";
    d.recovery_reason = "unattributed_page_pool";
    d.relation_mapping_source = "scan_s2b_unattributed_pool";
    d.sql_identity_source = "user_ddl_required";
    return d;
}

// Oid 0 is never a real database in PostgreSQL, so this entry cannot collide with one that
// database_entry makes for a valid oid.
CatalogDatabaseEntry scan_results_entry() {
    CatalogDatabaseEntry e;
    e.oid = 0;
    e.name_known = false;
    e.display_name = "扫描恢复结果";
    e.name_source = "scan_s2b_rescue_first";
    return e;
}

// A database whose name was not recovered is still listed, under a made-up label: oid 16384
// without a name shows as "Database 16384". In that case name_known and datname are left as
// constructed, so the label is not passed off as a catalog name.
CatalogDatabaseEntry database_entry(std::uint32_t oid,
                                    const std::map<std::uint32_t, std::string>& names) {
    CatalogDatabaseEntry e;
    e.oid = oid;
    e.name_source = "scan_s2b_pg16_catalog";
    const auto known = names.find(oid);
    if (known != names.end()) {
        e.datname = known->second;
        e.display_name = known->second;
        e.name_known = true;
    } else {
        e.display_name = "Database " + std::to_string(oid);
    }
    return e;
}

// The relation sets of the generation in id order, at most kMaxRelationSets; false (with the
// store's text) when a page fails.
bool load_relation_sets(WorkStore& store, const std::string& generation,
                        std::vector<S2bRelationSetRow>& sets, std::string& error) {
    std::vector<S2bRelationSetRow> page;
    // Paging continues from the last id seen instead of counting an offset. On a failed page the
    // sets loaded so far stay in the output vector, and the caller discards them.
    std::int64_t after = 0;
    while (sets.size() < kMaxRelationSets) {
        page.clear();
        // The last request shrinks to what the cap still allows: with 65000 sets loaded it asks
        // for 536, not 4096.
        const std::uint64_t limit =
            std::min<std::uint64_t>(kSetPage, kMaxRelationSets - sets.size());
        if (!store.page_s2b_relation_sets(generation, after, limit, page, &error)) return false;
        // Only an empty page ends the list. A short page does not, so it is followed by one more
        // query.
        if (page.empty()) break;
        // The cursor must advance before the next request, otherwise the same page would be loaded
        // again until the cap is full of duplicates.
        after = page.back().id;
        for (S2bRelationSetRow& row : page) {
            if (sets.size() >= kMaxRelationSets) break;
            sets.push_back(std::move(row));
        }
    }
    return true;
}

}  // namespace

// Works in four steps: load the relation sets, collect the recovered structures, build the tree
// and map locally, then swap both in. An early return leaves the task's earlier tree and map in
// place. An answer of 0 can also follow a successful swap, when the tables listed are all unbound
// or the pool, so it does not mean that nothing is listed.
std::int64_t list_s2b_selectable_tables(TaskState& task, const std::string& scan_generation) {
    if (!task.store || !task.store->is_open() || scan_generation.empty()) return 0;
    WorkStore& store = *task.store;
    Logger* logger = task.logger.get();

    std::vector<S2bRelationSetRow> sets;
    std::string error;
    if (!load_relation_sets(store, scan_generation, sets, error)) {
        log_warning(logger, "s2b placeholder relation list failed: " + error);
        return 0;
    }

    S2bCatalogCandidates candidates;
    std::string candidate_error;
    // The pointers refer to descriptors inside candidates.bindings, so candidates must stay alive
    // and unchanged until the loop over the sets is done.
    std::map<std::int64_t, const TableDescriptor*> bindings;
    const bool recovered = collect_s2b_catalog_candidates(store, scan_generation, task.pg_version,
                                                          candidates, &candidate_error) &&
                           candidates.ok;
    // A failed catalog recovery does not end the listing. The bindings stay empty, and every
    // listed branch then goes to the scan results for a user definition.
    if (recovered) {
        store.set_task_metadata("scan_s2b_catalog_report_json", candidates.report_json);
        for (const auto& [set_id, descriptor] : candidates.bindings)
            bindings.emplace(set_id, &descriptor);  // a repeated id keeps its first binding
    } else {
        log_warning(logger, "s2b PG16 catalog recovery unavailable: " +
                                (candidate_error.empty() ? std::string("catalog_not_recovered")
                                                         : candidate_error));
    }

    // Built aside, swapped in under the data lock at the end. A branch without a recovered
    // structure is offered for a user definition whether or not other sets are bound: a
    // dropped table's pages are the commonest reason to recover, and its catalog rows are gone.
    TableMap tables;
    std::map<std::uint32_t, CatalogDatabaseEntry> databases;
    CatalogDatabaseEntry results = scan_results_entry();
    // Counts bound branches, not bound sets. It becomes the return value, on which the scan worker
    // picks the task's next state.
    std::int64_t bound = 0;
    std::uint64_t running = 0;
    std::vector<S2bBranchRow> branches;
    std::map<std::int64_t, std::uint64_t> held;
    for (const S2bRelationSetRow& set : sets) {
        // Fork 0 is PostgreSQL's main fork, which holds the table's rows. The free space and
        // visibility map forks hold none, so they are not offered as tables.
        if (set.fork != 0) continue;
        branches.clear();
        // A store failure here costs only this set; the others are still listed.
        if (!store.list_s2b_branches(set.id, branches, &error) ||
            !store.count_s2b_branch_pages(set.id, held, &error)) {
            log_warning(logger, "s2b placeholder branch list failed: " + error);
            continue;
        }
        const auto binding = bindings.find(set.id);
        for (const S2bBranchRow& branch : branches) {
            if (!is_listed_branch_kind(branch.kind)) continue;
            // A branch without an entry in the counts is listed with 0 pages instead of being
            // dropped.
            const std::uint64_t pages = held.count(branch.id) != 0 ? held[branch.id] : 0;
            TableDescriptor d;
            if (binding != bindings.end()) {
                d = bound_descriptor(*binding->second, set, branch, pages);
                auto entry = databases.find(d.database_oid);
                // A database entry is made when its first branch arrives, so a recovered database
                // without a listed branch does not appear in the tree.
                if (entry == databases.end()) {
                    entry = databases
                                .emplace(d.database_oid,
                                         database_entry(d.database_oid, candidates.database_names))
                                .first;
                }
                // The tree takes a copy because the descriptor itself is moved into the map below.
                entry->second.tables.push_back(d);
                ++bound;
            } else {
                // The number grows only for unbound branches and runs on across sets and schemas,
                // so confirmed.candidate_001 may be followed by rescue.candidate_002, but the same
                // number is not used twice in one listing.
                d = unbound_descriptor(set, branch, pages, ++running);
                results.tables.push_back(d);
            }
            // The key is read before the descriptor is emptied: std::move is only a cast, and the
            // move happens in the assignment, after the map slot has been found.
            tables[d.table_id] = std::move(d);
        }
    }

    S2bGenerationRow generation;
    std::string generation_error;
    const bool generation_read =
        store.read_s2b_generation(scan_generation, generation, &generation_error);
    // The pool is offered only for a complete, active generation of major 16 with at least one
    // unattributed source. When the read succeeds without an error text but a condition fails, the
    // pool is left out silently.
    const bool pool_offered = generation_read && generation.present &&
                              generation.state == "complete" && generation.active &&
                              generation.pg_major == 16 && generation.unattributed_sources > 0;
    if (pool_offered) {
        TableDescriptor pool = pool_descriptor(scan_generation, generation.unattributed_sources);
        results.tables.push_back(pool);
        tables[pool.table_id] = std::move(pool);
    } else if (!generation_error.empty()) {
        log_warning(logger, "s2b pool generation unavailable: " + generation_error);
    }

    // The databases in oid order, then the scan results (oid 0) when they hold a table.
    std::vector<CatalogDatabaseEntry> tree;
    for (auto& [oid, entry] : databases) tree.push_back(std::move(entry));
    if (!results.tables.empty()) tree.push_back(std::move(results));

    {
        // Both swaps happen under one exclusive lock, so a reader holding the shared lock cannot
        // see the tree of one listing with the map of another.
        std::unique_lock<std::shared_mutex> lock(task.data_mutex);
        task.catalog_tree.swap(tree);
        task.tables.swap(tables);
    }  // the old tree and map are destroyed outside the lock
    // The two numbers count different things: one bound set with two listed branches logs
    // bindings=1 and selectable_branches=2.
    log_info(logger, "s2b WAL/catalog bridge bindings=" + std::to_string(bindings.size()) +
                         " selectable_branches=" + std::to_string(bound));
    return bound;
}

// Replaces the names and the structure but keeps the id, the page counts, and the proof and
// recovery texts of the base, so the result still points at the same branch. It works on a copy,
// and the base stays as it was.
TableDescriptor apply_user_ddl_to_s2b_branch_descriptor(const ParsedDdlTable& table,
                                                        const TableDescriptor& base) {
    TableDescriptor d = base;
    d.schema_name = table.schema_name;
    d.relation_name = table.table_name;
    d.expected_natts = static_cast<std::int32_t>(table.columns.size());
    // The columns are the user's statement and are not compared with any page here, so the
    // descriptor is complete without being verified.
    d.descriptor_verified = false;
    d.descriptor_complete = true;
    d.descriptor_source = "user_ddl";
    d.descriptor_degradation_reason.clear();
    d.sql_identity_source = "user_ddl";
    d.relation_mapping_source = "scan_s2b_branch_user_ddl";
    d.columns = table.columns;
    return d;
}

// Reuses the branch version and then overrides what differs. The order matters, since the branch
// version writes its own relation_mapping_source. The visibility and recovery texts are set again,
// so they hold the pool's values whatever the base carried.
TableDescriptor apply_user_ddl_to_s2b_pool_descriptor(const ParsedDdlTable& table,
                                                      const TableDescriptor& base) {
    TableDescriptor d = apply_user_ddl_to_s2b_branch_descriptor(table, base);
    d.relation_mapping_source = "scan_s2b_unattributed_pool_user_ddl";
    d.visibility_kind = "unproven";
    d.recovery_state = "rescue_candidate";
    d.recovery_reason = "unattributed_page_pool";
    return d;
}

// Both failures return before the first write to the descriptor, which is how it stays unchanged
// on false.
bool descriptor_from_user_ddl(TableDescriptor& descriptor,
                              const std::vector<std::pair<std::string, std::string>>& known,
                              std::string_view ddl_path_utf8, std::string* error) {
    const std::string name = descriptor.schema_name + "." + descriptor.relation_name;
    std::string parse_error;
    // Only definitions of this table name can be chosen; the others are checked, not kept.
    const ParsedDdl parsed =
        parse_ddl_file(ddl_path_utf8, &parse_error, DdlParseScope::named(descriptor.relation_name));
    if (!parsed.ok) {
        if (error != nullptr) *error = "failed to parse DDL for " + name + ": " + parse_error;
        return false;
    }
    const std::optional<ParsedDdlTable> found =
        parsed.find_table(known, descriptor.schema_name, descriptor.relation_name);
    // The known pairs, the schema and the table name decide the choice. No result is treated as an
    // error, and no definition is picked by guesswork.
    if (!found) {
        if (error != nullptr)
            *error = "DDL does not contain one unambiguous definition for " + name;
        return false;
    }
    // Unlike the branch version, this one leaves the schema and relation names alone, since they
    // were the key of the search.
    descriptor.columns = found->columns;
    descriptor.expected_natts = static_cast<std::int32_t>(descriptor.columns.size());
    descriptor.descriptor_complete = true;
    descriptor.descriptor_source = "user_ddl";
    return true;
}

}  // namespace zediz::internal

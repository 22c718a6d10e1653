// Table candidates of a settled scope, database names from shared pg_database rows, and the
// finished result with its report.

#include "catalog/s2b_catalog_tables.h"

#include <limits>
#include <utility>

#include "pgformat/type_label.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kFirstUserOid = 16384;
constexpr const char* kCatalogSource = "scan_s2b_pg16_catalog";

// Points at the first row seen for a key inside the group's own vector, so that vector must not
// change while the map is in use. Once set, conflicting stays set, whatever later rows say.
template <typename Row>
struct MergedEntry {
    const Row* first = nullptr;
    bool conflicting = false;
};

// Rows for one oid that agree on these columns count as copies of one version. database_oid is not
// compared; the descriptor takes it from the first row.
bool class_rows_differ(const CatalogClassRow& a, const CatalogClassRow& b) {
    return a.relname != b.relname || a.relkind != b.relkind || a.relnamespace != b.relnamespace ||
           a.relfilenode != b.relfilenode || a.reltablespace != b.reltablespace ||
           a.reltoastrelid != b.reltoastrelid || a.relnatts != b.relnatts;
}

// Every column value but attstattarget, which ANALYZE settings change without changing the
// table's layout.
bool attribute_rows_differ(const CatalogAttributeRow& a, const CatalogAttributeRow& b) {
    // Rows that differ in attstattarget alone therefore merge, and column_of uses the value of the
    // row seen first.
    return a.attname != b.attname || a.atttypid != b.atttypid || a.attlen != b.attlen ||
           a.atttypmod != b.atttypmod || a.attndims != b.attndims ||
           a.attcollation != b.attcollation || a.attalign != b.attalign ||
           a.attstorage != b.attstorage || a.attcompression != b.attcompression ||
           a.attidentity != b.attidentity || a.attgenerated != b.attgenerated ||
           a.attbyval != b.attbyval || a.attnotnull != b.attnotnull ||
           a.atthasmissing != b.atthasmissing || a.attisdropped != b.attisdropped ||
           a.attmissingval_hex != b.attmissingval_hex ||
           a.missing_value_proven != b.missing_value_proven ||
           a.metadata_verified != b.metadata_verified;
}

// Groups rows by key and compares each repeat with the first row, not with the one before it. The
// result counts keys in conflict, not rows: oid 16400 seen with relnatts 3, 3, 4 and 5 adds one.
// No version is picked as the newer, so callers must leave conflicting keys out.
template <typename Key, typename Row, typename KeyOf, typename Differ>
std::uint64_t merge_rows(const std::vector<Row>& rows, std::map<Key, MergedEntry<Row>>& map,
                         KeyOf key_of, Differ differ) {
    for (const Row& row : rows) {
        auto [it, inserted] = map.try_emplace(key_of(row));
        if (inserted) {
            it->second.first = &row;
        } else if (differ(*it->second.first, row)) {
            it->second.conflicting = true;
        }
    }
    std::uint64_t conflicts = 0;
    // Counts over the whole map, so the map must be empty at the start or earlier conflicts would
    // be counted again.
    for (const auto& entry : map) conflicts += entry.second.conflicting ? 1 : 0;
    return conflicts;
}

// Copies the catalog values unchanged and adds the type label that later steps compare with
// type_oid and atttypmod.
ColumnDescriptor column_of(const CatalogAttributeRow& row) {
    ColumnDescriptor c;
    c.name = row.attname;
    c.type_oid = row.atttypid;
    c.attnum = row.attnum;
    c.attstattarget = row.attstattarget;
    c.attlen = row.attlen;
    c.atttypmod = row.atttypmod;
    c.attndims = row.attndims;
    c.attcollation = row.attcollation;
    c.attalign = row.attalign;
    c.attstorage = row.attstorage;
    c.attcompression = row.attcompression;
    c.attidentity = row.attidentity;
    c.attgenerated = row.attgenerated;
    c.attbyval = row.attbyval;
    c.attnotnull = row.attnotnull;
    c.atthasmissing = row.atthasmissing;
    c.attisdropped = row.attisdropped;
    c.attmissingval_hex = row.attmissingval_hex;
    c.missing_value_proven = row.missing_value_proven;
    c.metadata_verified = row.metadata_verified;
    c.descriptor_source = kCatalogSource;
    // DROP COLUMN sets atttypid to 0, so no label can be derived from it. The column keeps its
    // place because stored rows still count its attribute number.
    c.type = row.attisdropped ? std::string("dropped")
                              : type_label_for_oid(row.atttypid, row.attlen, row.atttypmod);
    return c;
}

}  // namespace

// Turns one settled scope into claims on relation sets. Claims from earlier scopes stay in
// claims_, which lets a set wanted by tables of different databases be noticed. A table that fails
// a step is counted under that step's reason and skipped without stopping the rest.
void S2bCatalogTableState::build_scope_tables(const std::vector<std::size_t>& positions,
                                              std::size_t class_group, std::size_t attribute_group,
                                              std::size_t namespace_group) {
    std::map<std::uint32_t, MergedEntry<CatalogClassRow>> classes;
    std::map<std::pair<std::uint32_t, std::int32_t>, MergedEntry<CatalogAttributeRow>> attributes;
    std::map<std::uint32_t, MergedEntry<NamespaceCandidateRow>> namespaces;
    out_.conflicting_class_rows += merge_rows(
        groups_[class_group].class_rows, classes, [](const CatalogClassRow& r) { return r.oid; },
        class_rows_differ);
    out_.conflicting_attribute_rows += merge_rows(
        groups_[attribute_group].attribute_rows, attributes,
        [](const CatalogAttributeRow& r) { return std::make_pair(r.attrelid, r.attnum); },
        attribute_rows_differ);
    out_.conflicting_namespace_rows += merge_rows(
        groups_[namespace_group].namespace_rows, namespaces,
        [](const NamespaceCandidateRow& r) { return r.oid; },
        [](const NamespaceCandidateRow& a, const NamespaceCandidateRow& b) {
            return a.nspname != b.nspname;
        });

    for (const auto& [oid, entry] : classes) {
        const CatalogClassRow& cls = *entry.first;
        // No relation initdb creates has an oid of 16384 or more, so a user table is told by
        // oid, kind and storage alone; its name never drops it.
        if (entry.conflicting || oid < kFirstUserOid ||
            (cls.relkind != 'r' && cls.relkind != 'p') || cls.relfilenode == 0 ||
            cls.relnatts <= 0) {
            continue;
        }
        auto nsp = namespaces.find(cls.relnamespace);
        // Without one agreed, nonempty schema name the table cannot be named, so it counts as
        // incomplete even when its columns are all there.
        if (nsp == namespaces.end() || nsp->second.conflicting ||
            nsp->second.first->nspname.empty()) {
            ++out_.incomplete_descriptors;
            continue;
        }
        // Looks for the main fork, fork 0, of the table's file among all sets of the scope, not
        // just the three catalog groups.
        const S2bRelationSetRow* matched = nullptr;
        std::size_t selected = 0;
        for (std::size_t position : positions) {
            const S2bRelationSetRow& set = groups_[position].relation_set;
            if (set.fork != 0 || set.rel != cls.relfilenode) continue;
            // A reltablespace of 0 means the database's default tablespace, which the class row
            // does not identify, so any tablespace is accepted. With file 16400 present in
            // tablespaces 1663 and 1700, a 0 gives two matches and the table stays unmapped, while
            // 1700 gives one.
            if (cls.reltablespace != 0 && set.spc != cls.reltablespace) continue;
            matched = &set;
            ++selected;
        }
        if (selected != 1) {
            ++out_.unmapped_user_relations;
            continue;
        }
        std::vector<ColumnDescriptor> columns;
        bool complete = true;
        // User columns are numbered from 1 without gaps, dropped ones included, so each number up
        // to relnatts needs its row. With relnatts 3 and no row for 2, the table is given up,
        // since a missing column would shift the decoding of those after it. System columns have
        // negative numbers and are not looked up.
        for (std::int32_t attnum = 1; attnum <= cls.relnatts; ++attnum) {
            auto att = attributes.find({oid, attnum});
            if (att == attributes.end() || att->second.conflicting ||
                !att->second.first->metadata_verified) {
                complete = false;
                break;
            }
            columns.push_back(column_of(*att->second.first));
        }
        if (!complete || columns.size() != static_cast<std::size_t>(cls.relnatts)) {
            ++out_.incomplete_descriptors;
            continue;
        }

        TableDescriptor d;
        d.schema_name = nsp->second.first->nspname;
        d.relation_name = cls.relname;
        d.database_oid = cls.database_oid;
        d.rel_oid = cls.oid;
        d.namespace_oid = cls.relnamespace;
        d.reltablespace = cls.reltablespace;
        // The stored reltablespace may be 0; this field keeps the tablespace in which the file was
        // actually found.
        d.effective_tablespace_oid = matched->spc;
        d.relfilenode = cls.relfilenode;
        d.reltoastrelid = cls.reltoastrelid;
        d.expected_natts = cls.relnatts;
        // Complete but not verified: all columns were found, yet nothing here checks whether the
        // transactions that wrote the catalog rows committed, so they may come from aborted or
        // outdated versions.
        d.descriptor_verified = false;
        d.descriptor_complete = true;
        d.descriptor_degradation_reason = "transaction_visibility_unproven";
        d.source_identity = "wal-system-" + std::to_string(matched->system_id) + "-timeline-" +
                            std::to_string(matched->timeline);
        d.source_generation = generation_;
        d.materialization_generation = generation_;
        d.target_lsn = 0;
        d.direct_proof = false;
        d.fragment_proof = false;
        d.proof_kind = kCatalogSource;
        d.encoding = -1;
        d.encoding_proven = false;
        d.byte_order = "little";
        d.byte_order_proven = false;
        d.schema_metadata_proven = false;
        d.schema_proof_kind = kCatalogSource;
        d.visibility_kind = "unproven";
        d.recovery_state = "rescue_candidate";
        d.recovery_reason = "catalog_tuple_transaction_unproven";
        // The block count is clamped to each field's width instead of wrapping to a negative
        // number. 3,000,000,000 blocks fit expected_pages as they are, while page_count becomes
        // 2147483647.
        const std::uint64_t blocks = matched->assigned_block_count;
        constexpr std::uint64_t kInt64Max =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        d.expected_pages = static_cast<std::int64_t>(blocks > kInt64Max ? kInt64Max : blocks);
        d.bound_pages = d.expected_pages;
        constexpr std::uint64_t kInt32Max = 2147483647;
        d.page_count = static_cast<std::int32_t>(blocks > kInt32Max ? kInt32Max : blocks);
        d.row_estimate = 0;
        d.has_catalog_schema = true;
        d.columns = std::move(columns);
        d.descriptor_source = kCatalogSource;
        d.relation_mapping_source = "scan_s2b_branch_catalog";
        d.sql_identity_source = "scan_s2b_catalog";

        // The first table to claim a set holds it for now. try_emplace leaves d untouched when the
        // id is taken, so its oids can still be compared; the same table claiming again changes
        // nothing.
        auto [claim, inserted] = claims_.try_emplace(matched->id);
        if (inserted) {
            claim->second = std::move(d);
        } else if (claim->second.database_oid != d.database_oid ||
                   claim->second.rel_oid != d.rel_oid) {
            // The disputed claim stays in the map until finish. Erasing it here would let a third
            // claimant take the set as if nobody else wanted it.
            doubly_claimed_.insert(matched->id);
        }
    }
}

// Finds, for each system and timeline, the one shared group whose rows mention a database that was
// actually seen, and takes names from it. It needs all scopes at once, because the names live
// outside the databases they describe.
void S2bCatalogTableState::collect_database_names(
    const std::map<CatalogScopeKey, std::vector<std::size_t>>& scopes) {
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::set<std::uint32_t>> clusters;
    for (const auto& entry : scopes) {
        const CatalogScopeKey& key = entry.first;
        // Database 0 stands for the shared relations and has no name to find.
        if (key.database_oid != 0) clusters[{key.system_id, key.timeline}].insert(key.database_oid);
    }
    for (const auto& [cluster, oids] : clusters) {
        const S2bCatalogScopeGroup* shared = nullptr;
        std::size_t qualifying = 0;
        for (const S2bCatalogScopeGroup& group : groups_) {
            const S2bRelationSetRow& set = group.relation_set;
            if (set.db != 0 || set.system_id != cluster.first || set.timeline != cluster.second) {
                continue;
            }
            for (const DecodedDatabaseRow& row : group.database_rows) {
                if (oids.count(row.oid) != 0) {
                    shared = &group;
                    ++qualifying;
                    // One known oid qualifies a group, and stopping there makes qualifying count
                    // groups instead of rows.
                    break;
                }
            }
        }
        // With two qualifying groups nothing says which is current, so the cluster's databases
        // stay unnamed.
        if (qualifying != 1) continue;
        std::map<std::uint32_t, MergedEntry<DecodedDatabaseRow>> rows;
        // The conflict count is dropped on purpose of the caller's needs: it reaches no report
        // field, and conflicting rows are simply skipped below.
        merge_rows(
            shared->database_rows, rows, [](const DecodedDatabaseRow& r) { return r.oid; },
            [](const DecodedDatabaseRow& a, const DecodedDatabaseRow& b) {
                return a.datname != b.datname || a.encoding != b.encoding ||
                       a.dattablespace != b.dattablespace;
            });
        for (const auto& [oid, entry] : rows) {
            if (entry.conflicting || oids.count(oid) == 0) continue;
            // Names are keyed by oid alone, across clusters. If oid 16384 is "app" in one cluster
            // and "test" in another, it is marked ambiguous and finish leaves it out; the same
            // name twice is accepted.
            auto [name, inserted] = names_.try_emplace(oid, entry.first->datname);
            if (!inserted && name->second != entry.first->datname) ambiguous_names_.insert(oid);
        }
    }
}

// Settles what could not be decided while scopes were still arriving. It moves the descriptors out
// of the state, so it is meant to run once, after the last build_scope_tables.
void S2bCatalogTableState::finish(std::uint64_t role_reuses, const std::string& scope_entries) {
    for (std::int64_t id : doubly_claimed_) {
        claims_.erase(id);
        // Adds one for each disputed set, not for each table that claimed it.
        ++out_.unmapped_user_relations;
    }
    out_.bindings.clear();
    out_.bindings.reserve(claims_.size());
    // The map's order makes bindings ascend by relation set id. The descriptors are moved from,
    // which is why claims_ is cleared next.
    for (auto& [id, descriptor] : claims_) out_.bindings.emplace_back(id, std::move(descriptor));
    claims_.clear();
    out_.database_names.clear();
    for (auto& [oid, name] : names_) {
        if (ambiguous_names_.count(oid) == 0) out_.database_names.emplace(oid, name);
    }

    auto number = [](std::uint64_t v) { return std::to_string(v); };
    // Built after the disputed claims are erased and the names filtered, so the counts match what
    // the result holds.
    std::string json = "{\"schema_version\":1,\"pg_major\":16";
    json += ",\"relation_sets_examined\":" + number(out_.relation_sets_examined);
    json += ",\"databases_examined\":" + number(out_.databases_examined);
    json += ",\"databases_with_catalog\":" + number(out_.databases_with_catalog);
    json += ",\"ambiguous_catalog_databases\":" + number(out_.ambiguous_catalog_databases);
    json += ",\"conflicting_class_rows\":" + number(out_.conflicting_class_rows);
    json += ",\"conflicting_attribute_rows\":" + number(out_.conflicting_attribute_rows);
    json += ",\"conflicting_namespace_rows\":" + number(out_.conflicting_namespace_rows);
    json += ",\"incomplete_descriptors\":" + number(out_.incomplete_descriptors);
    json += ",\"unmapped_user_relations\":" + number(out_.unmapped_user_relations);
    json += ",\"cross_database_catalog_role_reuses\":" + number(role_reuses);
    json += ",\"bindings\":" + number(out_.bindings.size());
    json += ",\"database_names\":" + number(out_.database_names.size());
    // Inserted as it stands, so the entries must already be valid JSON with their strings escaped.
    json += ",\"scope_candidates\":[" + scope_entries + "]";
    json += ",\"transaction_visibility_proven\":false} ";
    out_.report_json = std::move(json);
    out_.ok = true;
}

}  // namespace zediz::internal

// Unproven catalog rows: their keys, and the relations they set aside.
//
// Steps of set_aside_unproven_relations:
//   1. Map each TOAST relation of a selected table to that table.
//   2. Per unproven row, the tables it puts in doubt (direct road): the table it names or
//      whose TOAST relation it names (pg_class, pg_attribute), or every table of its
//      namespace (pg_namespace). Each is quarantined once, with the first row's reason.
//   3. Per unproven pg_class row of a user relation (oid 16384 or more, a table, partitioned
//      table or materialized view) without any visible row: a gap of its own (both roads).

#include "catalog/catalog_unproven_rows.h"

#include <map>

#include "catalog/catalog_rows.h"
#include "catalog/catalog_tuple_decode.h"

namespace zediz::internal {
namespace {

// Keeps what an undecided catalog tuple is about, and later turns that into quarantined tables and
// coverage gaps. The decoder reduces the tuple bytes to a small row of copied values, so nothing
// points back into the page buffer once the load moves on. The second function reads those rows
// after the visible classes and selected tables are known. The two agree through catalog_oid,
// which says how to read oid: a relation for pg_class and pg_attribute, a namespace for
// pg_namespace.
constexpr std::uint32_t kPgClassOid = 1259;
constexpr std::uint32_t kPgAttributeOid = 1249;
constexpr std::uint32_t kPgNamespaceOid = 2615;

using TableKey = std::pair<std::uint32_t, std::uint32_t>;

std::string doubt_text(const std::string& reason) {
    return "catalog_row_visibility_unproven detail=" + reason;
}

bool user_relation_kind(char relkind) { return relkind == 'r' || relkind == 'p' || relkind == 'm'; }

}  // namespace

bool decode_unproven_catalog_row(std::uint32_t catalog_oid, std::uint32_t database_oid,
                                 const std::uint8_t* tuple, std::size_t length,
                                 std::int32_t pg_major, const std::string& reason,
                                 UnprovenCatalogRow& row) {
    // The reset drops whatever a reused row held, so relname and relkind keep their defaults for
    // attribute and namespace tuples. A false return can leave the row partly filled.
    row = UnprovenCatalogRow{};
    row.database_oid = database_oid;
    row.catalog_oid = catalog_oid;
    row.reason = reason;
    if (catalog_oid == kPgAttributeOid) {
        const std::optional<DecodedCatalogTuple> decoded =
            decode_pg_attribute_tuple(tuple, length, pg_major);
        if (!decoded) return false;
        const std::optional<CatalogAttributeRow> column =
            catalog_attribute_row_from_tuple(database_oid, *decoded);
        if (!column || column->attrelid == 0) return false;
        // The column number is dropped on purpose of the key: doubt about one column counts
        // against its whole relation.
        row.oid = column->attrelid;
        return true;
    }
    if (catalog_oid == kPgNamespaceOid) {
        const std::optional<DecodedNamespaceRow> decoded = decode_pg_namespace_tuple(tuple, length);
        if (!decoded || decoded->oid == 0) return false;
        row.oid = decoded->oid;
        return true;
    }
    if (catalog_oid != kPgClassOid) return false;
    const std::optional<DecodedCatalogTuple> decoded =
        decode_pg_class_tuple(tuple, length, pg_major);
    if (!decoded || !decoded->get_uint32("oid", row.oid) || row.oid == 0) return false;
    const std::string* relname = decoded->find("relname");
    const std::string* relkind = decoded->find("relkind");
    // Name and kind are required here because the gap for a relation without a visible row has no
    // other source for them.
    if (relname == nullptr || relkind == nullptr || relkind->size() != 1) return false;
    row.relname = *relname;
    row.relkind = (*relkind)[0];
    return true;
}

void set_aside_unproven_relations(const std::vector<UnprovenCatalogRow>& unproven,
                                  bool fragment_mode, const CatalogClassIndex& classes,
                                  SelectedTableMap& tables, std::set<TableKey>& set_aside,
                                  std::vector<CatalogCoverageGap>& gaps) {
    // 1.
    std::map<TableKey, TableKey> toast_parents;
    // Example: table 16384 with reltoastrelid 16387 gives (db, 16387) -> (db, 16384), so doubt
    // about the TOAST relation can be led back to its owner. Zero means no TOAST relation and gets
    // no entry.
    for (const auto& [key, table] : tables)
        if (table.reltoastrelid != 0)
            toast_parents.emplace(TableKey{table.database_oid, table.reltoastrelid}, key);

    const auto quarantine = [&](const TableKey& key, const std::string& reason) {
        const auto found = tables.find(key);
        // The insert doubles as the once-only test, and a key the caller had already put in
        // set_aside is skipped too. An unselected table is left out of the set because the lookup
        // comes first.
        if (found == tables.end() || !set_aside.insert(key).second) return;
        // The table is changed in place and stays in the map, so the namespace loop below can call
        // this while iterating over tables.
        CatalogClassRow& table = found->second;
        table.descriptor_verified = false;
        table.descriptor_complete = false;
        table.descriptor_degradation_reason =
            "db=" + std::to_string(table.database_oid) + " rel=" + std::to_string(table.oid) +
            " name=" + table.relname + " reason=" + doubt_text(reason);
        CatalogCoverageGap gap;
        gap.database_oid = table.database_oid;
        gap.relation_oid = table.oid;
        gap.relation_name = table.relname;
        gap.reason = doubt_text(reason);
        gaps.push_back(std::move(gap));
    };

    for (const UnprovenCatalogRow& row : unproven) {
        const TableKey key{row.database_oid, row.oid};
        // 2.
        if (!fragment_mode) {
            if (row.catalog_oid == kPgNamespaceOid) {
                for (const auto& [table_key, table] : tables)
                    if (table.database_oid == row.database_oid && table.relnamespace == row.oid)
                        quarantine(table_key, row.reason);
                // The oid here is a namespace, so it must not reach the relation lookups below,
                // where an equal number would name an unrelated table.
                continue;
            }
            if (tables.count(key) != 0) {
                quarantine(key, row.reason);
            } else if (const auto parent = toast_parents.find(key); parent != toast_parents.end()) {
                quarantine(parent->second, row.reason);
            }
        }
        // 3.
        if (row.catalog_oid != kPgClassOid || row.oid < kFirstUserRelationOid ||
            !user_relation_kind(row.relkind) || classes.find(row.database_oid, row.oid) != nullptr)
            continue;
        // An index or TOAST relation, a system relation, or one that has a visible pg_class row
        // does not get this far.
        CatalogCoverageGap gap;
        gap.database_oid = row.database_oid;
        gap.relation_oid = row.oid;
        gap.relation_name = row.relname;
        gap.reason = doubt_text(row.reason);
        gaps.push_back(std::move(gap));
    }
}

}  // namespace zediz::internal

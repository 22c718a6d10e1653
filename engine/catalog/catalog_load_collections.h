#pragma once
// What every per-database catalog load shares: the physical files of one database's catalog,
// the pg_class index, the attribute row list, the namespace rows and their index, the tallies
// of a fragment run, and the conversion of oid texts. Plain values owned by the catalog
// rebuild; no locks (one thread fills them).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/catalog_rows.h"

namespace zediz::internal {

// The relfilenodes of one database's pg_class, pg_attribute and pg_namespace (0: not found).
struct CatalogRelationLocator {
    std::uint32_t pg_class_relfilenode = 0;
    std::uint32_t pg_attribute_relfilenode = 0;
    std::uint32_t pg_namespace_relfilenode = 0;
};

// Database oid -> its catalog files.
using CatalogLocatorMap = std::unordered_map<std::uint32_t, CatalogRelationLocator>;

// (database oid, relation oid) -> the first pg_class row seen for it. Rows enter only
// through add().
class CatalogClassIndex {
  public:
    using Key = std::pair<std::uint32_t, std::uint32_t>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const {
            return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(key.first) << 32 |
                                              key.second);
        }
    };
    using Map = std::unordered_map<Key, CatalogClassRow, KeyHash>;

    // Drops a row with oid 0, or a name that is empty, longer than 63 bytes or holds a NUL.
    // The first row of a key stays. A later row that differs from it in name, kind,
    // namespace, file node, tablespace, TOAST relation, column count, exact decoding or
    // provenance (source, generations, target LSN) marks it conflicted and is dropped;
    // proof kind, proof flag and descriptor fields are not compared. Never fails.
    void add(CatalogClassRow row);

    // Drops every row of the database (a database the run sets aside keeps nothing).
    void drop_database(std::uint32_t database_oid);

    const Map& rows() const { return rows_; }
    const CatalogClassRow* find(std::uint32_t database_oid, std::uint32_t oid) const {
        const auto found = rows_.find({database_oid, oid});
        return found == rows_.end() ? nullptr : &found->second;
    }

  private:
    Map rows_;
};

// Attribute rows in the order the tuples were read; not deduplicated.
using CatalogAttributeRowList = std::vector<CatalogAttributeRow>;

// The first relation oid of a user relation.
inline constexpr std::uint32_t kFirstUserRelationOid = 16384;

// Appends `row` when it is a user column (attnum above 0) of a user relation (attrelid
// 16384 or more); true when appended, false when dropped.
bool append_user_attribute_row(CatalogAttributeRowList& list, CatalogAttributeRow row);

struct CatalogNamespaceRow {
    std::uint32_t database_oid = 0;
    std::uint32_t oid = 0;
    std::string nspname;
    bool proof_verified = false;  // the row came from a proven direct page
    bool conflicted = false;      // two different names were seen for the key
};

// (database oid, namespace oid) -> row, ascending. Rows enter only through add().
class CatalogNamespaceIndex {
  public:
    using Key = std::pair<std::uint32_t, std::uint32_t>;

    // Drops a row without database or oid, or with an empty name or one holding a NUL. The
    // first row of a key stays; a later one with another name marks it conflicted and no
    // longer proof-verified; a later one with the same name adds its proof.
    void add(CatalogNamespaceRow row);

    // Drops every row of the database.
    void drop_database(std::uint32_t database_oid);

    const std::map<Key, CatalogNamespaceRow>& rows() const { return rows_; }

  private:
    std::map<Key, CatalogNamespaceRow> rows_;
};

// Tallies of one fragment catalog run, published under these names.
struct FragmentCatalogCounters {
    std::int64_t visible = 0;
    std::int64_t invisible = 0;
    std::int64_t unproven = 0;
    std::int64_t decode_unproven = 0;
    std::int64_t catalog_pages = 0;
    std::map<std::string, std::int64_t> reasons;
};

// A catalog tuple whose visibility stayed unproven but whose key decoded: what it says, so
// that the relation it describes can be set aside with a reason instead of the whole load.
struct UnprovenCatalogRow {
    std::uint32_t database_oid = 0;
    std::uint32_t catalog_oid = 0;  // 1259 pg_class, 1249 pg_attribute, 2615 pg_namespace
    std::uint32_t oid = 0;          // the relation's oid, attrelid, or the namespace's oid
    std::string relname;            // pg_class rows only
    char relkind = '\0';            // pg_class rows only
    std::string reason;             // the visibility classifier's
};

// What the loads could not read: whole databases (oid -> reason token, the first one kept)
// and the rows left unproven, in read order.
struct CatalogLoadGaps {
    std::map<std::uint32_t, std::string> databases;
    std::vector<UnprovenCatalogRow> unproven_rows;
    void skip_database(std::uint32_t database_oid, std::string reason) {
        databases.emplace(database_oid, std::move(reason));
    }
};

// The oid in a decoded oid or relfilenode text: accepted exactly as the C library's unsigned
// 64-bit decimal conversion accepts it (leading white space, one optional sign, a negative
// value wrapping modulo 2^64), using the whole text, and only 1..4294967295; 0 otherwise
// (no digits, beyond 64 bits, trailing characters, zero, anything above 32 bits). Uses no
// locale and no errno; never throws.
std::uint32_t parse_oid_text(std::string_view text);

}  // namespace zediz::internal

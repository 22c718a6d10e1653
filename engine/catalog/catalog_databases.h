#pragma once
// The databases of a rebuilt catalog: the collector of decoded pg_database rows (one name,
// tablespace and encoding per oid, conflicting oids dropped), the name plausibility rules the
// catalog code shares, the fragment road's read of pg_database from the global/ folders, the
// set of databases that are published and the values of each cat_database row.
//
// Plain values and pure functions, except read_fragment_pg_database, which reads files (never
// writes). One thread fills a collector; no locks.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_load_collections.h"
#include "catalog/catalog_source_proof.h"
#include "catalog/catalog_tuple_decode.h"
#include "catalog/catalog_tuple_lineage.h"

namespace zediz::internal {

class CatalogDatabaseCollector {
  public:
    // An oid whose name, tablespace or encoding differs from an earlier row's leaves the three
    // maps and becomes conflicting for good; later rows of a conflicting oid are dropped; an
    // identical second row changes nothing.
    void add(const DecodedDatabaseRow& row);

    const std::map<std::uint32_t, std::string>& names() const { return names_; }
    const std::map<std::uint32_t, std::uint32_t>& tablespaces() const { return tablespaces_; }
    const std::map<std::uint32_t, std::int32_t>& encodings() const { return encodings_; }
    const std::set<std::uint32_t>& conflicting() const { return conflicting_; }

  private:
    std::map<std::uint32_t, std::string> names_;
    std::map<std::uint32_t, std::uint32_t> tablespaces_;
    std::map<std::uint32_t, std::int32_t> encodings_;
    std::set<std::uint32_t> conflicting_;
};

// "template0", "template1" and "postgres".
bool is_default_database_name(std::string_view name);
// A plain identifier that does not look system-made and holds a lower-case letter or is at
// most 2 characters long.
bool is_plausible_relation_name(std::string_view name);
// The rules in order: a default name is plausible; "db" + digits is not; a name that is not
// a plain identifier or looks system-made is not; a reserved type / catalog / system column
// word is not; "pg_..." longer than 2 is not; an upper-case letter is not; otherwise
// is_plausible_relation_name.
bool is_plausible_database_name(std::string_view name);

// The pg_database rows of the fragment road, read without lease or visibility from the
// task's immutable copies below `global_folders` (in list order): every regular file whose
// name is a main-fork segment of `relfilenode`, sorted byte-wise, read block by block when
// its size is a positive multiple of 8192. Blocks that cannot be read or fail the heap-page
// or line-pointer checks are skipped; every item that decodes exactly goes to `collector`.
// A folder that cannot be listed gives nothing; an error while testing an entry throws
// std::filesystem::filesystem_error.
void read_fragment_pg_database(const std::vector<std::string>& global_folders,
                               std::uint32_t relfilenode, std::int32_t pg_major,
                               CatalogDatabaseCollector& collector);

// The pg_database rows of the direct road: the leased records of (1664, 0, `relfilenode`,
// fork 0) of `pages` in list order, each covered, proven by the snapshot, of a known block
// inside the relation and read once (entered in `seen`); every tuple's lineage checked
// (recorded in `tuples`); every visible tuple decoded exactly with an oid not seen before.
// False at the first fault with `failure` set (lineage failures also report their own text).
bool read_direct_pg_database(const std::vector<FilenodePageRecord>& pages,
                             std::uint32_t relfilenode, std::int32_t pg_major,
                             const CatalogVisibilitySnapshot* snapshot,
                             const CatalogCoverageMap& coverage, SeenCatalogBlockSet& seen,
                             PhysicalCatalogTupleMap& tuples, CatalogDatabaseCollector& collector,
                             std::string& failure);

// True for a name of 1 to 63 bytes without a NUL byte.
bool is_storable_database_name(std::string_view name);

// The databases to publish, ascending: every named oid of the collector (not 0, storable
// name) and every database whose catalogs were located (oid not 0). Empty: the rebuild ends
// with "no database candidates survived catalog proof".
std::set<std::uint32_t> build_catalog_database_set(const CatalogDatabaseCollector& collector,
                                                   const CatalogLocatorMap& locators);

// The values of one cat_database row.
struct CatalogDatabaseValues {
    std::uint32_t oid = 0;
    std::string datname;  // empty when not known
    bool name_known = false;
    std::string name_source = "unknown";  // or "pg_database"
    std::int32_t encoding = -1;
    bool encoding_proven = false;
};

// One row per oid of `database_set`, ascending. A name is known when the collector holds it
// and it is storable (direct road) or plausible (fragment road); the encoding is proven only
// on the direct road.
std::vector<CatalogDatabaseValues> catalog_database_values(
    const std::set<std::uint32_t>& database_set, const CatalogDatabaseCollector& collector,
    bool fragment_mode);

}  // namespace zediz::internal

#pragma once
// The two checks every catalog tuple read from the proven direct copy goes through: its
// lineage (a physical page of exactly the proven copy, at a known block and line pointer,
// with a proven visibility, recorded once) and the audit of the update chains recorded so.
// No state and no locks of their own; the map belongs to the caller's load.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "catalog/catalog_visibility_snapshot.h"
#include "catalog/tuple_visibility.h"

namespace zediz::internal {

class Logger;
struct FilenodePageRecord;
struct LinePointerItem;

// The physical place of a catalog tuple; ordered by tablespace, database, relation, block
// and line pointer.
struct CatalogTupleKey {
    std::uint16_t line_pointer = 0;
    std::uint32_t block_number = 0;
    std::uint32_t relation_number = 0;
    std::uint32_t database_oid = 0;
    std::uint32_t tablespace_oid = 0;

    friend bool operator<(const CatalogTupleKey& a, const CatalogTupleKey& b);
    friend bool operator==(const CatalogTupleKey&, const CatalogTupleKey&) = default;
};

struct CatalogTupleRecord {
    TupleHeaderSummary header;
    TupleVisibility verdict = TupleVisibility::unproven;
};

// Entries are only added, never changed or removed.
using PhysicalCatalogTupleMap = std::map<CatalogTupleKey, CatalogTupleRecord>;

// Proves and records one catalog tuple. True: recorded, and `visible` tells whether its
// verdict is visible (an invisible tuple is recorded too). False: the calling load must stop;
// the map is unchanged and the failure text goes to `logger` (when given) and to `failure`
// (when given): "catalog tuple generation or physical TID is unproven", "catalog tuple
// visibility unproven ts=<t> db=<d> rel=<r> block=<b> lp=<l> reason=<reason>" or
// "duplicate physical catalog tuple in active generation".
// With `unproven_reason` given, a tuple whose visibility is unproven no longer stops the load:
// it is recorded like the others, the result is true with `visible` false, and
// `unproven_reason` receives the classifier's reason (never empty; it is emptied for every
// other verdict), so the caller can set aside what the tuple describes.
bool check_catalog_tuple_lineage(const CatalogVisibilitySnapshot* snapshot,
                                 const FilenodePageRecord& page, std::uint32_t relation_pages,
                                 const LinePointerItem& item, const std::uint8_t* tuple,
                                 std::size_t length, PhysicalCatalogTupleMap& map, bool& visible,
                                 Logger* logger, std::string* failure = nullptr,
                                 std::string* unproven_reason = nullptr);

// "catalog tuple visibility unproven ts=<t> db=<d> rel=<r> block=<b> lp=<l> reason=<reason>"
// of the tuple at item `line_pointer` of `page`.
std::string catalog_tuple_unproven_text(const FilenodePageRecord& page, std::uint16_t line_pointer,
                                        const std::string& reason);

// Walks every update chain of the map (from each updated version whose ctid names another
// place, within its relation, while the next version's xmin is the updater). False when a
// chain loops ("catalog CTID descendant audit found a loop") or runs longer than the map
// ("catalog CTID descendant audit exceeded tuple bound"), reported as above. Changes nothing.
bool audit_catalog_ctid_chains(const PhysicalCatalogTupleMap& map, Logger* logger,
                               std::string* failure = nullptr);

}  // namespace zediz::internal

// Whether a relation map the caller parsed is the one recorded for the active generation.

#include <sqlite3.h>

#include <vector>

#include "pgformat/relmap.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

constexpr std::uint32_t kDefaultTablespace = 1663;
constexpr std::uint32_t kGlobalTablespace = 1664;
constexpr std::size_t kMaxRelmapEntries = 64;

}  // namespace

bool WorkStore::check_relmap_against_manifest(uint32_t tablespace_oid, uint32_t database_oid,
                                              uint32_t stored_crc,
                                              const std::vector<RelmapEntry>& entries) const {
    if (db == nullptr || entries.size() > kMaxRelmapEntries) return false;
    const bool database_map = tablespace_oid == kDefaultTablespace && database_oid != 0;
    const bool shared_map = tablespace_oid == kGlobalTablespace && database_oid == 0;
    if (!database_map && !shared_map) return false;

    {
        StatementGuard s;
        if (!s.prepare(db,
                       "SELECT f.entry_count,f.stored_crc FROM direct_relmap_file f JOIN "
                       "relation_manifest_generation g ON g.source_identity=f.source_identity AND "
                       "g.generation=f.source_generation WHERE g.active=1 AND g.state='complete' "
                       "AND g.enumeration_complete=1 AND f.parsed_complete=1 AND "
                       "f.tablespace_oid=?1 AND f.database_oid=?2"))
            return false;
        sqlite3_bind_int64(s.get(), 1, tablespace_oid);
        sqlite3_bind_int64(s.get(), 2, database_oid);
        if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
        const std::int64_t entry_count = sqlite3_column_int64(s.get(), 0);
        const std::int64_t crc = sqlite3_column_int64(s.get(), 1);
        if (entry_count != static_cast<std::int64_t>(entries.size()) ||
            crc != static_cast<std::int64_t>(stored_crc))
            return false;
        if (sqlite3_step(s.get()) != SQLITE_DONE) return false;  // a second row, or an error
    }

    StatementGuard s;
    if (!s.prepare(db,
                   "SELECT l.ordinal,l.catalog_oid,l.physical_filenode FROM "
                   "catalog_relation_locator l JOIN relation_manifest_generation g ON "
                   "g.source_identity=l.source_identity AND g.generation=l.source_generation "
                   "WHERE g.active=1 AND g.state='complete' AND g.enumeration_complete=1 AND "
                   "l.tablespace_oid=?1 AND l.database_oid=?2 ORDER BY l.ordinal"))
        return false;
    sqlite3_bind_int64(s.get(), 1, tablespace_oid);
    sqlite3_bind_int64(s.get(), 2, database_oid);
    std::size_t i = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        if (i >= entries.size()) return false;
        if (sqlite3_column_int64(s.get(), 0) != static_cast<std::int64_t>(i) ||
            sqlite3_column_int64(s.get(), 1) != static_cast<std::int64_t>(entries[i].catalog_oid) ||
            sqlite3_column_int64(s.get(), 2) != static_cast<std::int64_t>(entries[i].filenode))
            return false;
        ++i;
    }
    return rc == SQLITE_DONE && i == entries.size();
}

}  // namespace zediz::internal

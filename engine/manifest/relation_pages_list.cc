// Listings of the proven page rows of the task and of their image locations, and the leases
// of their copies.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <vector>

#include "manifest/relation_pages.h"
#include "manifest/relation_pages_sql.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

// Column positions are fixed by kPageColumns. Inserting or moving a column there without changing
// the numbers here would fill the wrong fields without an error, and would also shift the proof
// kind that callers expect at 21.
FilenodePageRecord read_page_record(sqlite3_stmt* s, int proof_kind_column) {
    FilenodePageRecord r;
    r.id = sqlite3_column_int64(s, 0);
    r.identity_kind = column_text(s, 1);
    r.authority_kind = column_text(s, 2);
    r.source_identity = column_text(s, 3);
    r.source_generation = column_text(s, 4);
    r.materialization_generation = column_text(s, 5);
    r.relation_manifest_id = sqlite3_column_int64(s, 6);
    r.latest_record_end_lsn = sqlite3_column_int64(s, 7);
    r.content_state = column_text(s, 8);
    r.locator_known = sqlite3_column_int64(s, 9) == 1;
    r.system_identifier = sqlite3_column_int64(s, 10);
    r.timeline = static_cast<std::uint32_t>(sqlite3_column_int64(s, 11));
    // Object ids are unsigned 32-bit values, so they are read as 64 bits and then narrowed;
    // 3000000000, for example, does not fit a signed int.
    r.tablespace_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 12));
    r.database_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s, 13));
    r.relation_number = static_cast<std::uint32_t>(sqlite3_column_int64(s, 14));
    r.fork = sqlite3_column_int(s, 15);
    r.block_known = sqlite3_column_int64(s, 16) == 1;
    r.absolute_block_number = sqlite3_column_int64(s, 17);
    r.img_path = column_text(s, 18);
    r.materialized_offset = sqlite3_column_int64(s, 19);
    r.score = sqlite3_column_int(s, 20);
    if (proof_kind_column >= 0) r.proof_kind = column_text(s, proof_kind_column);
    return r;
}

// EXISTS yields one row even when nothing matches, so the value decides and not the presence of a
// row. Enumeration is not tested here but is in kProvenPageFrom: a complete, active generation
// without it selects proven mode yet contributes no pages.
bool relation_pages_proven_mode(sqlite3* db) {
    StatementGuard s;
    if (!s.prepare(db,
                   "SELECT EXISTS(SELECT 1 FROM relation_manifest_generation WHERE active=1 AND "
                   "state='complete')"))
        return false;
    return sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) == 1;
}

// An empty result with `ok` true means there are no proven pages; with `ok` false it means the
// listing failed. Records carry their proof kind but no lease.
std::vector<FilenodePageRecord> WorkStore::list_filenode_pages(bool& ok) {
    ok = false;
    std::vector<FilenodePageRecord> pages;
    StatementGuard s;
    if (!s.prepare(db, std::string("SELECT ") + kPageColumns + ",m.proof_kind" + kProvenPageFrom +
                           " ORDER BY p.source_identity,p.source_generation,p.tablespace_oid,"
                           "p.database_oid,p.relation_number,p.fork,p.absolute_block_number,"
                           "p.identity_kind,p.id"))
        return pages;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        pages.push_back(read_page_record(s.get(), 21));
    // A listing cut short by an error is dropped whole, so a caller never works on a prefix.
    if (rc != SQLITE_DONE) return {};
    ok = true;
    return pages;
}

// All or nothing: one lease that cannot be opened discards the entire listing and turns `ok`
// false.
std::vector<FilenodePageRecord> WorkStore::list_verified_filenode_pages(bool& ok) {
    std::vector<FilenodePageRecord> pages = list_filenode_pages(ok);
    if (!ok) return {};
    ok = verify_page_manifest_leases(pages);
    if (!ok) return {};
    return pages;
}

// Works in place, so on false some records may already hold leases and others not; the callers
// here then abandon the whole set.
bool WorkStore::verify_page_manifest_leases(std::vector<FilenodePageRecord>& pages) {
    StatementGuard s;
    if (!s.prepare(db, "SELECT proof_kind FROM relation_file_manifest WHERE id=?1")) return false;
    // Each manifest row is leased once per call; the store's lease cache keeps the verified
    // copy across calls until the next seal.
    std::map<std::int64_t, std::shared_ptr<VerifiedFile>> leases;
    for (FilenodePageRecord& page : pages) {
        // Such a record names no manifest row and gets no lease; the lookup then reads its bytes
        // through img_path.
        if (page.relation_manifest_id <= 0) continue;
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset must come before the bind.
        sqlite3_reset(s.get());
        sqlite3_bind_int64(s.get(), 1, page.relation_manifest_id);
        if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
        page.proof_kind = column_text(s.get(), 0);
        if (page.proof_kind != "direct_file") continue;
        auto found = leases.find(page.relation_manifest_id);
        // The pages of one file share one lease: 100 pages of the same manifest row open it once
        // and hold 100 references to it.
        if (found == leases.end()) {
            std::shared_ptr<VerifiedFile> lease =
                open_relation_file_lease(page.relation_manifest_id, nullptr, {}, {});
            if (!lease) return false;
            found = leases.emplace(page.relation_manifest_id, std::move(lease)).first;
        }
        page.lease = found->second;
    }
    return true;
}

std::vector<PageImageLocation> WorkStore::list_page_image_locations() {
    std::vector<PageImageLocation> locations;
    StatementGuard s;
    const bool proven = relation_pages_proven_mode(db);
    // Both forms return the path in column 0 and the offset in column 1, so one loop reads either.
    // DISTINCT folds proven page rows that point at the same place in the same image.
    const std::string sql =
        proven ? std::string("SELECT DISTINCT p.img_path,p.materialized_offset") + kProvenPageFrom +
                     " ORDER BY p.img_path,p.materialized_offset"
               : std::string("SELECT img_path,offset FROM zediz_page ORDER BY img_path,offset");
    if (!s.prepare(db, sql)) return locations;
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        locations.push_back({column_text(s.get(), 0), sqlite3_column_int64(s.get(), 1)});
    return locations;
}

}  // namespace zediz::internal

// The one writer of cat_filenode_page. A row that is not consistent is refused; a row of a
// manifest generation has its page read and classified and is tied to the manifest row of the
// segment file that holds it, which must agree on block, offset, path and cluster.
//
// Steps:
//   1. Put the image path in lexical normal form.
//   2-6. Check the row's own consistency (kinds, locator, generations, LSN).
//   7. A row outside any generation is stored as it comes.
//   8-10. A generation-bound row: read its 8192 bytes and classify them (its data checksum
//      too, when the row asks).
//   11-12. Find the collecting generation's manifest row of the segment and check the row
//      against it.
//   13. Insert, or merge into the row with the same unique key.

#include <sqlite3.h>

#include <algorithm>

#include "foundation/paths.h"
#include "manifest/filenode_page_record.h"
#include "manifest/kept_statements.h"
#include "manifest/relation_manifest.h"
#include "pgformat/page_checksum.h"
#include "pgformat/page_header.h"
#include "sources/path_reads.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// The size test must come first, since the unsigned subtraction would wrap for a suffix longer
// than the text. An empty suffix matches everything, so the caller rules that out beforehand.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads and classifies the page of a generation-bound row; false refuses the row.
bool classify_page(FilenodePageRecord& r) {
    // A failed or short read refuses the row; it is not recorded as "corrupt", which is kept for
    // 8192 bytes that were read and found bad.
    std::vector<std::uint8_t> page;
    if (!read_path_range(r.img_path, static_cast<std::uint64_t>(r.materialized_offset),
                         static_cast<std::int32_t>(kPgBlockSize), page) ||
        page.size() != static_cast<std::size_t>(kPgBlockSize)) {
        return false;
    }
    const bool header_ok = has_valid_page_header(page.data(), page.size());
    // A logical page has no zero or corrupt state: it passes completely or the row is refused. The
    // page's LSN must equal the end of the record it is credited to, so an older or newer image of
    // the same block does not pass.
    if (r.identity_kind == "logical") {
        if (!header_ok || page_lsn(page.data(), page.size()) !=
                              static_cast<std::uint64_t>(r.latest_record_end_lsn)) {
            return false;
        }
        r.content_state = "logical_valid";
        return true;
    }
    const bool all_zero =
        std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0; });
    // PostgreSQL mixes the block number into the checksum, and it is the number within the
    // relation, not within the segment file. With the usual 131072 blocks per segment, block 5 of
    // segment 1 is checked as 131077. The range test keeps the cast to 32 bits from changing the
    // number.
    const bool checksum_ok =
        !r.verify_page_checksum ||
        (r.absolute_block_number >= 0 && r.absolute_block_number <= 0xFFFFFFFFLL &&
         page_checksum_matches(page.data(), static_cast<std::uint32_t>(r.absolute_block_number)));
    // Zero bytes are decided first, so an unwritten block is "new_zero" whatever the header and
    // checksum tests say. The caller's own content_state is overwritten.
    r.content_state = all_zero ? "new_zero" : header_ok && checksum_ok ? "valid_pg" : "corrupt";
    return true;
}

// Steps 11 and 12: the manifest row of the segment that holds the page.
bool bind_to_manifest_row(WorkStore& store, const std::string& task_folder, FilenodePageRecord& r) {
    // Only a generation that is still collecting and not yet active matches, the opposite of what
    // a lease asks for. Once a generation is complete, a bound row finds no manifest row here and
    // is refused.
    KeptStatement st(store,
                     "SELECT m.id,m.relative_path,m.expected_pages,m.materialization_generation,"
                     "g.system_identifier,g.timeline,m.proof_kind FROM relation_file_manifest m "
                     "JOIN relation_manifest_generation g ON g.source_identity=m.source_identity "
                     "AND g.generation=m.source_generation WHERE m.source_identity=? AND "
                     "m.source_generation=? AND m.tablespace_oid=? AND m.database_oid=? AND "
                     "m.relation_number=? AND m.fork=? AND m.segment_no=? AND "
                     "g.state='collecting' AND g.active=0");
    if (!st.valid()) return false;
    sqlite3_stmt* s = st.get();
    bind_text(s, 1, r.source_identity);
    bind_text(s, 2, r.source_generation);
    sqlite3_bind_int64(s, 3, r.tablespace_oid);
    sqlite3_bind_int64(s, 4, r.database_oid);
    sqlite3_bind_int64(s, 5, r.relation_number);
    sqlite3_bind_int64(s, 6, r.fork);
    // Block 131077 with 131072 blocks per segment gives segment 1; the remainder, 5, is checked
    // below.
    sqlite3_bind_int64(s, 7, r.absolute_block_number / kPgRelationSegmentBlocks);
    if (sqlite3_step(s) != SQLITE_ROW) return false;
    const std::int64_t id = sqlite3_column_int64(s, 0);
    const std::string relative_path = column_text(s, 1);
    const std::int64_t expected_pages = sqlite3_column_int64(s, 2);
    const std::string materialization_generation = column_text(s, 3);
    const std::int64_t system_identifier = sqlite3_column_int64(s, 4);
    const std::int64_t timeline = sqlite3_column_int64(s, 5);
    const std::string proof_kind = column_text(s, 6);
    // Exactly one manifest row must match. The texts were copied above because this step
    // invalidates them.
    if (sqlite3_step(s) != SQLITE_DONE) return false;

    const std::int64_t block = r.absolute_block_number % kPgRelationSegmentBlocks;
    // The offset counts from the start of the segment file: block 5 must lie at 5 * 8192 = 40960,
    // and the segment must have at least 6 expected pages.
    if (id <= 0 || block >= expected_pages || block * kPgBlockSize != r.materialized_offset ||
        materialization_generation != r.materialization_generation) {
        return false;
    }
    const bool logical = r.identity_kind == "logical";
    if (proof_kind == "direct_file") {
        // An empty task folder would make the expected path relative to the current folder.
        if (task_folder.empty() || relative_path.empty()) return false;
        // Both sides went through normalize_utf8_path, the record's path at the start of
        // insert_filenode_pages, so plain string equality is enough.
        const std::string expected_path = normalize_utf8_path(
            (std::filesystem::path(task_folder) / r.materialization_generation / relative_path)
                .string());
        if (r.img_path != expected_path) return false;
        // A physical page of a directly copied file must name the generation's cluster. Under
        // other proof kinds it is not compared, while logical pages are compared further down for
        // every kind.
        if (!logical && (r.system_identifier != system_identifier ||
                         static_cast<std::int64_t>(r.timeline) != timeline)) {
            return false;
        }
    } else {
        // For other proof kinds only the tail of the path is compared. The empty test matters
        // because an empty suffix would match any path.
        const std::string normal = normalize_utf8_path(relative_path);
        if (normal.empty() || !ends_with(r.img_path, normal)) return false;
    }
    if (logical && (r.system_identifier != system_identifier ||
                    static_cast<std::int64_t>(r.timeline) != timeline)) {
        return false;
    }
    // Zero means that the caller does not know the manifest row, and the id found is filled in. A
    // different non-zero id refuses the row.
    if (r.relation_manifest_id != 0 && r.relation_manifest_id != id) return false;
    r.relation_manifest_id = id;
    return true;
}

// The order of these twenty columns fixes the bind indexes 1 to 20 below. The trailing blank
// separates the text from the ON CONFLICT clause added to it.
constexpr const char* kInsertColumns =
    "INSERT INTO cat_filenode_page(identity_kind,authority_kind,source_identity,"
    "source_generation,materialization_generation,relation_manifest_id,latest_record_end_lsn,"
    "content_state,locator_known,system_identifier,timeline,tablespace_oid,database_oid,"
    "relation_number,fork,block_known,absolute_block_number,img_path,materialized_offset,score) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) ";

}  // namespace

// Works on a copy, since the checks fill in the source identity, content state and manifest id;
// the caller's record does not show them. False covers a refused row as well as a database error.
bool WorkStore::insert_filenode_pages(const FilenodePageRecord& record) {
    if (db == nullptr) return false;
    FilenodePageRecord r = record;
    // Done before any check because the path is part of the unique key of physical rows: two
    // spellings of one path would otherwise be stored as two rows.
    r.img_path = normalize_utf8_path(r.img_path);

    const bool logical = r.identity_kind == "logical";
    const bool physical = r.identity_kind == "physical";
    // The unsigned cast catches negative forks too: -1 becomes 4294967295 and fails the limit of
    // 3. The last condition ties the flag to the number, so an unknown block must be negative, as
    // in the default -1.
    if ((!logical && !physical) ||
        (r.authority_kind != "none" && r.authority_kind != "complete_fpi" &&
         r.authority_kind != "complete_replay") ||
        (physical && r.authority_kind != "none") || r.img_path.empty() ||
        r.materialized_offset < 0 || r.relation_number == 0 ||
        static_cast<std::uint32_t>(r.fork) > 3 || r.block_known != (r.absolute_block_number >= 0)) {
        return false;
    }
    // A physical page without a source is identified by its own path, which keeps this part of the
    // unique key filled. A logical page has no such fallback.
    if (r.source_identity.empty()) {
        if (logical) return false;
        r.source_identity = "path:" + r.img_path;
    }
    if (logical && (!r.locator_known || !r.block_known)) return false;
    // Source and materialization generation are both set or both empty, so testing one of them is
    // enough to tell a bound row.
    if (r.source_generation.empty() != r.materialization_generation.empty()) return false;
    const bool bound = !r.source_generation.empty();
    if (!bound && r.relation_manifest_id != 0) return false;
    // A logical row rests on WAL, so it needs a generation, a record end and a full cluster
    // identity. The reverse holds just below: a physical row may not claim a record end.
    if (logical && (!bound || r.latest_record_end_lsn == 0 || r.system_identifier == 0 ||
                    r.timeline == 0 || r.tablespace_oid == 0)) {
        return false;
    }
    if (physical && r.latest_record_end_lsn != 0) return false;

    if (bound) {
        // The highest block allowed is one below PostgreSQL's invalid block number. A database OID
        // of 0 is not refused, as shared relations have none.
        if (!r.locator_known || !r.block_known || r.tablespace_oid == 0 ||
            r.absolute_block_number < 0 || r.absolute_block_number > kPgInvalidBlockNumber - 1) {
            return false;
        }
        // Both calls change `r` and run before the INSERT, so a refused row leaves the table
        // untouched.
        if (!classify_page(r) || !bind_to_manifest_row(*this, task_folder(), r)) return false;
    }

    std::string sql = kInsertColumns;
    // The WHERE after each conflict target is needed for SQLite to match a partial unique index. A
    // logical row is keyed by its page, so a later write replaces path, offset and LSN. A physical
    // row is keyed by path and offset, which therefore stay. In both, the score never drops: 10
    // stored and 7 arriving leaves 10.
    sql += logical ? "ON CONFLICT(source_identity,source_generation,materialization_generation,"
                     "system_identifier,timeline,tablespace_oid,database_oid,relation_number,fork,"
                     "absolute_block_number) WHERE identity_kind='logical' DO UPDATE SET "
                     "img_path=excluded.img_path,materialized_offset=excluded.materialized_offset,"
                     "authority_kind=excluded.authority_kind,"
                     "relation_manifest_id=excluded.relation_manifest_id,"
                     "latest_record_end_lsn=excluded.latest_record_end_lsn,"
                     "content_state=excluded.content_state,score=max(score,excluded.score)"
                   : "ON CONFLICT(source_identity,source_generation,materialization_generation,"
                     "img_path,materialized_offset,database_oid,relation_number,fork,block_known,"
                     "absolute_block_number) WHERE identity_kind='physical' DO UPDATE SET "
                     "locator_known=max(locator_known,excluded.locator_known),"
                     "relation_manifest_id=excluded.relation_manifest_id,"
                     "content_state=excluded.content_state,score=max(score,excluded.score)";
    // Kept: an ingest writes one row per page.
    KeptStatement st(*this, sql.c_str());
    if (!st.valid()) return false;
    sqlite3_stmt* s = st.get();
    bind_text(s, 1, r.identity_kind);
    bind_text(s, 2, r.authority_kind);
    bind_text(s, 3, r.source_identity);
    bind_text(s, 4, r.source_generation);
    bind_text(s, 5, r.materialization_generation);
    sqlite3_bind_int64(s, 6, r.relation_manifest_id);
    sqlite3_bind_int64(s, 7, r.latest_record_end_lsn);
    bind_text(s, 8, r.content_state);
    sqlite3_bind_int(s, 9, r.locator_known ? 1 : 0);
    sqlite3_bind_int64(s, 10, r.system_identifier);
    sqlite3_bind_int64(s, 11, r.timeline);
    sqlite3_bind_int64(s, 12, r.tablespace_oid);
    sqlite3_bind_int64(s, 13, r.database_oid);
    sqlite3_bind_int64(s, 14, r.relation_number);
    sqlite3_bind_int64(s, 15, r.fork);
    sqlite3_bind_int(s, 16, r.block_known ? 1 : 0);
    sqlite3_bind_int64(s, 17, r.absolute_block_number);
    bind_text(s, 18, r.img_path);
    sqlite3_bind_int64(s, 19, r.materialized_offset);
    sqlite3_bind_int64(s, 20, r.score);
    // The statement returns no rows, so an insert and a merge both end in SQLITE_DONE; any other
    // result is a failure.
    return sqlite3_step(s) == SQLITE_DONE;
}

}  // namespace zediz::internal

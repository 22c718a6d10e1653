// Loader of the active base-fragment generation, re-proven from task.db.
//
// Steps:
//   1. Exactly one active generation, of the fragment form: named "ZeDIZ.fragment.", no
//      control-file facts, scope base_fragment, standard geometry, complete, enumerated and
//      without a snapshot proof.
//   2. Its manifest rows, per relation fork: direct copies of base/ files with full proof
//      flags and sizes, whose segments pass the segment check.
//   3. Page lineage per manifest row: exactly one fit page row per expected block, blocks
//      covering the segment without a gap.
// Reads only; every failure resets the output and names the first unmet condition.

#include "manifest/fragment_catalog_generation.h"

#include <sqlite3.h>

#include <tuple>
#include <vector>

#include "manifest/relation_manifest.h"
#include "pgformat/relation_file_name.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Decides whether the stored rows of the active generation agree with each other, and hands back
// its two names and two counts. Control runs straight through load_fragment_catalog_generation:
// the first query puts source_identity and generation into out, and the two later queries bind
// those strings, so the order of the steps is fixed. manifest_row_fit judges a manifest row on its
// own, validate_manifest_segments judges the segments of one relation fork together, and the last
// query lets SQLite judge the page rows. A refusal at any stage leaves through fail, so out is not
// left half filled.
constexpr std::int64_t kPageSize = 8192;
// 131072 blocks of 8192 bytes make a segment of 1 GiB. The page query repeats both numbers as
// literals, so a change here has to be made there too.
constexpr std::int64_t kSegmentBlocks = 131072;

// Gives back false so that a check can refuse in one statement. The reset also leaves refused
// false, so after a failed load the return value tells the outcome, not that flag.
bool fail(FragmentCatalogGeneration& out, std::string* error, const char* token) {
    out = FragmentCatalogGeneration{};
    if (error != nullptr) *error = token;
    return false;
}

// Judges one row without the database or the file itself: the columns must agree with each other
// and with the path they name.
bool manifest_row_fit(const RelationFileManifestEntry& e, const std::string& generation) {
    // 1663 is the OID of PostgreSQL's pg_default tablespace, whose files live under base/. Forks 0
    // to 3 are main, free space map, visibility map and init.
    if (e.proof_kind != "direct_file" || e.inode_identity.empty() || e.tablespace_oid != 1663 ||
        e.database_oid == 0 || e.relation_number == 0 || e.fork < 0 || e.fork > 3)
        return false;
    if (e.relative_path.compare(0, 5, "base/") != 0) return false;
    std::uint32_t database_oid = 0;
    RelationFileName parsed;
    if (!parse_relation_file_path(e.relative_path, database_oid, parsed)) return false;
    // The path and the columns state the same facts twice and must not differ: base/5/16384.1
    // needs database 5, relation 16384 and segment 1.
    if (database_oid != e.database_oid || parsed.relfilenode != e.relation_number ||
        static_cast<std::int32_t>(parsed.fork) != e.fork || parsed.segment != e.segment_no)
        return false;
    // Size and page count must match exactly: 16384 bytes need 2 pages, and an empty file with 0
    // pages passes.
    if (e.file_size < 0 || e.file_size % kPageSize != 0 || e.expected_pages < 0 ||
        e.file_size != e.expected_pages * kPageSize)
        return false;
    // extent_complete must be unset, unlike the flags after it. 64 characters is the length of a
    // SHA-256 digest in hex.
    return !e.extent_complete && e.checksum_ok && e.mapping_complete && e.source_snapshot_stable &&
           e.full_read_complete && e.content_sha256.size() == 64 &&
           e.materialization_generation == generation &&
           e.materialization_status == "materialized_complete";
}

}  // namespace

// On success out holds the names and both counts, and error, which may be null, is cleared.
bool WorkStore::load_fragment_catalog_generation(FragmentCatalogGeneration& out,
                                                 std::string* error) const {
    out = FragmentCatalogGeneration{};
    if (db == nullptr) return fail(out, error, "fragment_catalog_db_closed");

    // 1. The active generation.
    {
        StatementGuard s;
        // The filter is on active alone, so an active generation of another form is found and
        // refused rather than overlooked. The checks below read columns by position; the proof
        // count is column 14.
        if (!s.prepare(db,
                       "SELECT g.source_identity,g.generation,g.system_identifier,g.timeline,"
                       "g.catalog_version_no,g.database_state,g.checkpoint_redo,"
                       "g.xlog_block_size,g.xlog_segment_size,g.proof_scope,g.block_size,"
                       "g.relation_segment_blocks,g.state,g.enumeration_complete,(SELECT "
                       "COUNT(*) FROM direct_catalog_snapshot_proof p WHERE "
                       "p.source_identity=g.source_identity AND p.source_generation=g.generation) "
                       "FROM relation_manifest_generation g WHERE g.active=1"))
            return fail(out, error, "fragment_catalog_generation_query_failed");
        int rows = 0;
        bool fit = false;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            // A second active row already decides the refusal. Leaving here keeps rc at
            // SQLITE_ROW, which is why the check after the loop accepts that value and the row
            // count then gives the unproven token.
            if (++rows > 1) break;
            sqlite3_stmt* st = s.get();
            out.source_identity = column_text(st, 0);
            out.generation = column_text(st, 1);
            bool facts_zero = true;
            // Columns 2 to 8 run from system_identifier to xlog_segment_size.
            for (int c = 2; c <= 8; ++c)
                facts_zero = facts_zero && sqlite3_column_int64(st, c) == 0;
            fit = !out.source_identity.empty() && out.generation.size() >= 15 &&
                  out.generation.compare(0, 15, "ZeDIZ.fragment.") == 0 && facts_zero &&
                  column_text(st, 9) == "base_fragment" && sqlite3_column_int64(st, 10) == 8192 &&
                  sqlite3_column_int64(st, 11) == kSegmentBlocks &&
                  column_text(st, 12) == "complete" && sqlite3_column_int64(st, 13) == 1 &&
                  sqlite3_column_int64(st, 14) == 0;
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return fail(out, error, "fragment_catalog_generation_query_failed");
        if (rows != 1 || !fit) return fail(out, error, "fragment_catalog_generation_unproven");
    }

    // 2. Manifest rows, grouped by relation fork.
    struct Row {
        std::int64_t id;
        RelationFileManifestEntry entry;
    };
    std::vector<Row> rows;
    {
        StatementGuard s;
        // The sort order carries the grouping below: rows of one relation fork must arrive next to
        // each other, with their segments ascending.
        if (!s.prepare(db,
                       "SELECT id,proof_kind,inode_identity,tablespace_oid,database_oid,"
                       "relation_number,fork,segment_no,relative_path,file_size,expected_pages,"
                       "extent_complete,checksum_ok,mapping_complete,source_snapshot_stable,"
                       "full_read_complete,content_sha256,materialization_generation,"
                       "materialization_status,disk_identity,partition_identity,"
                       "filesystem_identity FROM relation_file_manifest WHERE "
                       "source_identity=?1 AND source_generation=?2 ORDER BY tablespace_oid,"
                       "database_oid,relation_number,fork,segment_no"))
            return fail(out, error, "fragment_catalog_manifest_query_failed");
        bind_text(s.get(), 1, out.source_identity);
        bind_text(s.get(), 2, out.generation);
        std::vector<RelationFileManifestEntry> group;
        // segment_no is left out of the key, so segments 0, 1 and 2 of one fork form a single
        // group.
        auto group_key = [](const RelationFileManifestEntry& e) {
            return std::make_tuple(e.tablespace_oid, e.database_oid, e.relation_number, e.fork);
        };
        bool sound = true;
        int rc;
        // sound is tested before the step, so a refused group stops the reading at once. It starts
        // true, so rc is set before it is read after the loop.
        while (sound && (rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            sqlite3_stmt* st = s.get();
            Row row;
            row.id = sqlite3_column_int64(st, 0);
            RelationFileManifestEntry& e = row.entry;
            e.source_identity = out.source_identity;
            e.source_generation = out.generation;
            e.proof_kind = column_text(st, 1);
            e.inode_identity = column_text(st, 2);
            // OIDs are unsigned and can exceed 2147483647, hence the 64-bit read before narrowing.
            e.tablespace_oid = static_cast<std::uint32_t>(sqlite3_column_int64(st, 3));
            e.database_oid = static_cast<std::uint32_t>(sqlite3_column_int64(st, 4));
            e.relation_number = static_cast<std::uint32_t>(sqlite3_column_int64(st, 5));
            e.fork = sqlite3_column_int(st, 6);
            e.segment_no = static_cast<std::uint32_t>(sqlite3_column_int64(st, 7));
            e.relative_path = column_text(st, 8);
            e.file_size = sqlite3_column_int64(st, 9);
            e.expected_pages = sqlite3_column_int64(st, 10);
            e.extent_complete = sqlite3_column_int64(st, 11) == 1;
            // Just the value 1 counts as set. SQL NULL reads as 0, so a missing flag here refuses
            // the row.
            e.checksum_ok = sqlite3_column_int64(st, 12) == 1;
            e.mapping_complete = sqlite3_column_int64(st, 13) == 1;
            e.source_snapshot_stable = sqlite3_column_int64(st, 14) == 1;
            e.full_read_complete = sqlite3_column_int64(st, 15) == 1;
            e.content_sha256 = column_text(st, 16);
            e.materialization_generation = column_text(st, 17);
            e.materialization_status = column_text(st, 18);
            e.disk_identity = column_text(st, 19);
            e.partition_identity = column_text(st, 20);
            e.filesystem_identity = column_text(st, 21);
            if (!manifest_row_fit(e, out.generation)) {
                sound = false;
                break;
            }
            // A changed key means the previous fork is complete, so its group is checked and
            // emptied before this row starts the next one.
            if (!group.empty() && group_key(group.back()) != group_key(e)) {
                sound = validate_manifest_segments(group).ok;
                group.clear();
            }
            group.push_back(e);
            ++out.manifest_count;
            rows.push_back(std::move(row));
        }
        if (sound && rc != SQLITE_DONE) sound = false;
        // No key change follows the last fork, so its group is checked here.
        if (sound && !group.empty()) sound = validate_manifest_segments(group).ok;
        if (!sound || out.manifest_count == 0)
            return fail(out, error, "fragment_catalog_manifest_unproven");
    }

    // 3. Page lineage of every manifest row, in id order.
    StatementGuard s;
    // The left join keeps a manifest row without pages, giving count 0, bounds -1 and unfit 0. A
    // page with a NULL in a compared column does not satisfy the WHEN and so counts as unfit. The
    // block number is derived from the offset: segment 1 at offset 16384 must be block 131072 + 2
    // = 131074.
    if (!s.prepare(db,
                   "SELECT m.id,m.segment_no,m.expected_pages,COUNT(p.id),"
                   "COUNT(DISTINCT p.absolute_block_number),"
                   "COALESCE(MIN(p.absolute_block_number),-1),"
                   "COALESCE(MAX(p.absolute_block_number),-1),"
                   "COALESCE(SUM(CASE WHEN p.id IS NULL THEN 0 WHEN p.identity_kind='physical' AND "
                   "p.authority_kind='none' AND p.locator_known=1 AND p.block_known=1 AND "
                   "p.system_identifier=0 AND p.timeline=0 AND p.latest_record_end_lsn=0 AND "
                   "p.source_identity=m.source_identity AND "
                   "p.source_generation=m.source_generation AND "
                   "p.materialization_generation=m.materialization_generation AND "
                   "p.tablespace_oid=m.tablespace_oid AND p.database_oid=m.database_oid AND "
                   "p.relation_number=m.relation_number AND p.fork=m.fork AND "
                   "p.materialized_offset>=0 AND p.materialized_offset%8192=0 AND "
                   "p.materialized_offset<m.expected_pages*8192 AND "
                   "p.absolute_block_number=m.segment_no*131072+p.materialized_offset/8192 "
                   "THEN 0 ELSE 1 END),0) FROM relation_file_manifest m LEFT JOIN "
                   "cat_filenode_page p ON p.relation_manifest_id=m.id WHERE "
                   "m.source_identity=?1 AND m.source_generation=?2 GROUP BY m.id ORDER BY m.id"))
        return fail(out, error, "fragment_catalog_page_query_failed");
    bind_text(s.get(), 1, out.source_identity);
    bind_text(s.get(), 2, out.generation);
    std::int64_t page_count = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        sqlite3_stmt* st = s.get();
        const std::int64_t segment = sqlite3_column_int64(st, 1);
        const std::int64_t expected = sqlite3_column_int64(st, 2);
        const std::int64_t pages = sqlite3_column_int64(st, 3);
        const std::int64_t distinct = sqlite3_column_int64(st, 4);
        const std::int64_t smallest = sqlite3_column_int64(st, 5);
        const std::int64_t largest = sqlite3_column_int64(st, 6);
        const std::int64_t unfit = sqlite3_column_int64(st, 7);
        const std::int64_t first = segment * kSegmentBlocks;
        // Segment 1 with 3 pages must span blocks 131072 to 131074. An empty segment has no
        // bounds, so both must be the -1 of the query.
        const bool span = pages > 0 ? (smallest == first && largest == first + expected - 1)
                                    : (smallest == -1 && largest == -1);
        // The counts and the span work together: blocks 0, 1, 1 fail on the distinct count, and
        // blocks 0, 1, 3 fail on the largest block.
        if (expected < 0 || pages != expected || distinct != expected || unfit != 0 || !span)
            return fail(out, error, "fragment_catalog_page_lineage_unproven");
        page_count += pages;
    }
    // A generation whose files are all empty has no pages to show and is refused too.
    if (rc != SQLITE_DONE || page_count <= 0)
        return fail(out, error, "fragment_catalog_page_lineage_unproven");
    out.page_count = page_count;
    out.refused = false;
    if (error != nullptr) error->clear();
    return true;
}

}  // namespace zediz::internal

// The verdict whether one relation's active manifest segments and its proven pages match
// exactly: counts, block numbers, lineage and provenance.
//
// Steps:
//   1. The relation's manifest rows in active, complete, enumerated generations of the
//      standard geometry; none means the relation has no proven file (decided, not bound).
//   2. The segment check of those rows gives the expected page count.
//   3. The pages looked up pinned to the first row's lineage must number exactly that many
//      and, segment by segment, carry the expected block, manifest row, lineage and place.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "foundation/paths.h"
#include "manifest/kept_statements.h"
#include "manifest/relation_manifest.h"
#include "manifest/relation_pages.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// 131072 blocks of 8192 bytes make segments of 1 GiB. The query below admits only generations with
// these same two numbers written as literals, so the constants and the SQL must change together or
// the block arithmetic no longer fits the rows.
constexpr std::int64_t kSegmentBlocks = 131072;
constexpr std::int64_t kPageSize = 8192;

// Keeps the row id beside the entry: the segment check takes bare entries, while the page walk
// needs the id to compare it with each page's relation_manifest_id.
struct ManifestRow {
    std::int64_t id = 0;
    RelationFileManifestEntry entry;
};

// The size test comes first because the subtraction would wrap for a suffix longer than the text.
// An empty suffix matches every text, which is why the caller tests for an empty relative path
// before calling.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Ends an attempt without a verdict. Lineage and counts already stored in the binding stay there,
// so a caller sees how far the comparison got.
RelationPageBinding refuse(RelationPageBinding& binding, const char* reason) {
    binding.decided = false;
    binding.bound = false;
    binding.reason = reason;
    return binding;
}

}  // namespace

// Has three outcomes: decided and bound on an exact match, decided alone when no manifest row
// exists, and undecided with a reason for every failure or mismatch. A caller must therefore read
// `decided` before `bound`.
RelationPageBinding WorkStore::bind_relation_pages(uint32_t database_oid, uint32_t relation_number,
                                                   int32_t fork, uint32_t tablespace_oid) {
    RelationPageBinding binding;
    if (db == nullptr || relation_number == 0) return refuse(binding, "invalid relation locator");

    // Rows are copied out in full, so the statement's scope ends before the page walk runs queries
    // of its own.
    std::vector<ManifestRow> rows;
    {
        // Kept per store: a rebuild binds every table, and preparing this join costs more than
        // running it.
        KeptStatement s(*this,
                       "SELECT m.id,m.source_generation,m.source_identity,m.segment_no,"
                       "m.relative_path,m.file_size,m.expected_pages,m.proof_kind,"
                       "m.inode_identity,m.extent_complete,m.checksum_ok,m.mapping_complete,"
                       "m.source_snapshot_stable,m.full_read_complete,m.content_sha256,"
                       "m.materialization_generation,m.materialization_status,m.disk_identity,"
                       "m.partition_identity,m.filesystem_identity FROM relation_file_manifest m "
                       "JOIN relation_manifest_generation g ON g.generation=m.source_generation "
                       "AND g.source_identity=m.source_identity AND "
                       "g.disk_identity=m.disk_identity AND "
                       "g.partition_identity=m.partition_identity AND "
                       "g.filesystem_identity=m.filesystem_identity WHERE g.state='complete' AND "
                       "g.enumeration_complete=1 AND g.active=1 AND g.block_size=8192 AND "
                       "g.relation_segment_blocks=131072 AND m.database_oid=?1 AND "
                       "m.relation_number=?2 AND m.fork=?3 AND m.tablespace_oid=?4 ORDER BY "
                       "m.source_generation,m.source_identity,m.segment_no,m.id");
        if (!s.valid()) return refuse(binding, "relation manifest query failed");
        sqlite3_bind_int64(s.get(), 1, database_oid);
        sqlite3_bind_int64(s.get(), 2, relation_number);
        sqlite3_bind_int(s.get(), 3, fork);
        sqlite3_bind_int64(s.get(), 4, tablespace_oid);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            sqlite3_stmt* st = s.get();
            ManifestRow row;
            row.id = sqlite3_column_int64(st, 0);
            RelationFileManifestEntry& e = row.entry;
            e.source_generation = column_text(st, 1);
            e.source_identity = column_text(st, 2);
            e.segment_no = static_cast<std::uint32_t>(sqlite3_column_int64(st, 3));
            // The page's image path goes through the same normalization before the suffix test, so
            // both sides are compared in one form.
            e.relative_path = normalize_utf8_path(column_text(st, 4));
            e.file_size = sqlite3_column_int64(st, 5);
            e.expected_pages = sqlite3_column_int64(st, 6);
            e.proof_kind = column_text(st, 7);
            e.inode_identity = column_text(st, 8);
            // Only a stored 1 counts as proof. SQLite reads NULL as 0, so a flag that was never
            // set comes out false.
            e.extent_complete = sqlite3_column_int64(st, 9) == 1;
            e.checksum_ok = sqlite3_column_int64(st, 10) == 1;
            e.mapping_complete = sqlite3_column_int64(st, 11) == 1;
            e.source_snapshot_stable = sqlite3_column_int64(st, 12) == 1;
            e.full_read_complete = sqlite3_column_int64(st, 13) == 1;
            e.content_sha256 = column_text(st, 14);
            e.materialization_generation = column_text(st, 15);
            e.materialization_status = column_text(st, 16);
            e.disk_identity = column_text(st, 17);
            e.partition_identity = column_text(st, 18);
            e.filesystem_identity = column_text(st, 19);
            // The locator is not selected: the WHERE clause has already made these four columns
            // equal to the arguments.
            e.tablespace_oid = tablespace_oid;
            e.database_oid = database_oid;
            e.relation_number = relation_number;
            e.fork = fork;
            rows.push_back(std::move(row));
        }
        // Without this test, a read error after some rows would pass for a shorter manifest with
        // fewer segments.
        if (rc != SQLITE_DONE) return refuse(binding, "relation manifest iteration failed");
    }
    // Absence is an answer and not a failure, so this exit sets `decided`, unlike refuse().
    if (rows.empty()) {
        binding.decided = true;
        binding.reason = "relation manifest is missing";
        return binding;
    }
    binding.manifest_found = true;
    // These values pin the page lookup and are compared again with each page. If one is empty, or
    // the tablespace is 0, visit_relation_pages drops that filter and demands a single lineage
    // instead.
    binding.source_identity = rows.front().entry.source_identity;
    binding.source_generation = rows.front().entry.source_generation;
    binding.materialization_generation = rows.front().entry.materialization_generation;
    binding.tablespace_oid = tablespace_oid;

    std::vector<RelationFileManifestEntry> entries;
    entries.reserve(rows.size());
    for (const ManifestRow& row : rows) entries.push_back(row.entry);
    const ManifestSegmentCheck check = validate_manifest_segments(entries);
    // Stored before the verdict is tested, so a refusal by the segment check still reports the
    // total.
    binding.expected_pages = check.total_pages;
    if (!check.ok) return refuse(binding, check.reason.c_str());

    // The pages are walked one at a time (a relation can hold millions); the first page that
    // does not match its manifest row is remembered, and reported only once the lookup and
    // the page count have passed, as their failures come first.
    std::size_t row = 0;
    // Together with `row` this is the walk's cursor: `row` is the manifest row in hand and `k` the
    // number of its pages already consumed.
    std::int64_t k = 0;
    std::int64_t visited = 0;
    const char* page_fault = nullptr;
    const bool walked = visit_relation_pages(
        database_oid, relation_number, fork, tablespace_oid, binding.source_identity,
        binding.source_generation, binding.materialization_generation,
        [&](FilenodePageRecord& page) {
            ++visited;
            // A loop and not a single step, so rows that expect zero pages are passed over. With
            // segments of 131072 and 5 pages, the 131073rd page finds k at 131072, moves to the
            // second row and restarts at k = 0.
            while (row < rows.size() && k >= rows[row].entry.expected_pages) {
                ++row;
                k = 0;
            }
            // Returning true keeps the count running after a fault; false would make the walk
            // itself fail and hide the real reason. Pages beyond the last row are only counted
            // here, and the count test rejects them.
            if (page_fault != nullptr || row >= rows.size()) return true;
            const ManifestRow& m = rows[row];
            const RelationFileManifestEntry& e = m.entry;
            const std::int64_t offset = k++;
            // The relation-wide block number follows from the segment and the offset in it: offset
            // 5 in segment 2 must be block 2 * 131072 + 5 = 262149.
            if (page.absolute_block_number !=
                std::int64_t{e.segment_no} * kSegmentBlocks + offset) {
                page_fault = "bound block numbers do not exactly match the relation manifest";
            } else if (page.relation_manifest_id != m.id ||
                       page.source_identity != binding.source_identity ||
                       page.source_generation != binding.source_generation ||
                       page.materialization_generation != binding.materialization_generation ||
                       page.tablespace_oid != binding.tablespace_oid) {
                page_fault = "page lineage does not match the active manifest generation";
            } else if (page.identity_kind == "physical") {
                // The offset is relative to the segment file, not to the relation: block 131077 is
                // offset 5 of segment 1 and must lie at byte 40960.
                if (e.relative_path.empty() ||
                    !ends_with(normalize_utf8_path(page.img_path), e.relative_path) ||
                    page.materialized_offset != offset * kPageSize)
                    page_fault =
                        "physical page provenance does not match the manifest path and offset";
            } else if (page.authority_kind != "complete_fpi" &&
                       page.authority_kind != "complete_replay") {
                // The lookup already demands these authorities of "logical" pages but treats any
                // other kind as physical, so a kind that is neither is held to the WAL proof here.
                page_fault = "logical page lacks an authoritative WAL proof";
            }
            return true;
        });
    // The visitor above never returns false, so a false result can only come from the lookup.
    if (!walked)
        return refuse(binding, "relation page lookup is ambiguous, discontinuous, or unreadable");
    binding.bound_pages = visited;
    // Needed beside the per-page test, which cannot see a missing tail because those pages are
    // never visited.
    if (binding.bound_pages != binding.expected_pages)
        return refuse(binding, "bound page count does not match the relation manifest");
    if (page_fault != nullptr) return refuse(binding, page_fault);
    binding.decided = true;
    binding.bound = true;
    // A relation whose manifest expects no pages is bound too: the walk succeeds with no
    // candidates and both counts are 0.
    binding.empty = binding.expected_pages == 0;
    binding.reason.clear();
    return binding;
}

}  // namespace zediz::internal

// Settling of the page identity index.
//
// Steps:
//   1. Read the index state and the usable WAL page tags (the tag table may be absent).
//   2. Begin a write transaction unless the caller holds one.
//   3. Every tag must name exactly one proven logical page.
//   4. Count the image locations that resolve to exactly one proven physical main-fork page.
//   5. Every recoverable user table must bind to its exact main-fork manifest coverage.
//   6. Move the state: complete coverage from unindexed, wal_rebind_required or ready gives
//      ready; incomplete coverage from ready gives incomplete; anything else stays.
//   7. Commit; on any failure roll back and record the state "failed".

#include "manifest/page_identity_index.h"

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/current_logger.h"
#include "foundation/paths.h"
#include "manifest/page_image_location_stream.h"
#include "manifest/relation_pages.h"
#include "pgformat/relation_file_name.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Sent with ok set: the run itself succeeded, but the index is not ready.
constexpr const char* kIncompleteMessage =
    "page identity index is incomplete; rescan the original PostgreSQL files or disk image";
// The text the caller gets for a failure once the database is open; the SQLite detail goes to the
// log only.
constexpr const char* kFailedMessage =
    "page identity rebuild failed; rescan the original PostgreSQL files or disk image";

struct WalPageTag {
    std::int64_t system_identifier = 0;
    std::int64_t timeline = 0;
    std::int64_t tablespace_oid = 0;
    std::int64_t database_oid = 0;
    std::int64_t relation_number = 0;
    std::int64_t fork = 0;
    std::int64_t block_number = 0;
    std::int64_t latest_record_end = 0;
    std::string materialized_path;
    std::int64_t materialized_offset = 0;
    std::string status;
};

// 0 = read, 1 = no table (prepare failed), 2 = iteration error.
int read_wal_page_tags(sqlite3* db, std::vector<WalPageTag>& tags) {
    StatementGuard s;
    // Only tags with one of the two complete statuses and a materialized path are read. Other tags
    // are not bound and cannot make the run fail.
    if (!s.prepare(db,
                   "SELECT system_identifier,timeline,tablespace_oid,database_oid,"
                   "relation_number,fork,block_number,latest_record_end,materialized_path,"
                   "materialized_offset,status FROM wal_page_tag WHERE status IN "
                   "('complete_fpi','complete_replay') AND materialized_path<>''"))
        return 1;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        sqlite3_stmt* st = s.get();
        WalPageTag t;
        t.system_identifier = sqlite3_column_int64(st, 0);
        t.timeline = sqlite3_column_int64(st, 1);
        t.tablespace_oid = sqlite3_column_int64(st, 2);
        t.database_oid = sqlite3_column_int64(st, 3);
        t.relation_number = sqlite3_column_int64(st, 4);
        t.fork = sqlite3_column_int64(st, 5);
        t.block_number = sqlite3_column_int64(st, 6);
        t.latest_record_end = sqlite3_column_int64(st, 7);
        t.materialized_path = column_text(st, 8);
        t.materialized_offset = sqlite3_column_int64(st, 9);
        t.status = column_text(st, 10);
        tags.push_back(std::move(t));
    }
    // Ending on anything but SQLITE_DONE is an error, even after some rows were read; the tags
    // gathered so far stay in the vector.
    return rc == SQLITE_DONE ? 0 : 2;
}

// Every tag must match exactly one proven logical page row.
bool bind_wal_tags(sqlite3* db, const std::vector<WalPageTag>& tags, std::int32_t& bound) {
    StatementGuard s;
    // A page row counts only when its generation is active, complete and fully enumerated, and its
    // manifest row agrees on source and both generations. Rows left from an inactive generation
    // therefore neither satisfy a tag nor make it ambiguous.
    if (!s.prepare(db,
                   "SELECT COUNT(*) FROM cat_filenode_page p JOIN relation_manifest_generation g "
                   "ON g.source_identity=p.source_identity AND g.generation=p.source_generation "
                   "JOIN relation_file_manifest m ON m.id=p.relation_manifest_id AND "
                   "m.source_identity=p.source_identity AND "
                   "m.source_generation=p.source_generation AND "
                   "m.materialization_generation=p.materialization_generation WHERE "
                   "g.active=1 AND g.state='complete' AND g.enumeration_complete=1 AND "
                   "p.identity_kind='logical' AND p.content_state='logical_valid' AND "
                   "p.authority_kind=?1 AND p.source_identity=?2 AND p.system_identifier=?3 AND "
                   "p.timeline=?4 AND p.tablespace_oid=?5 AND p.database_oid=?6 AND "
                   "p.relation_number=?7 AND p.fork=?8 AND p.absolute_block_number=?9 AND "
                   "p.latest_record_end_lsn=?10 AND p.img_path=?11 AND "
                   "p.materialized_offset=?12"))
        return false;
    for (const WalPageTag& t : tags) {
        // The statement is prepared once and reused. SQLite refuses new bindings on a statement
        // that has been stepped and not reset, so the reset comes first.
        sqlite3_reset(s.get());
        sqlite3_clear_bindings(s.get());
        // The status of the tag is matched against authority_kind, so a complete_fpi tag cannot be
        // satisfied by a complete_replay page.
        bind_text(s.get(), 1, t.status);
        // The source identity is rebuilt from the tag: system identifier 7 on timeline 1 gives
        // "wal:7:1".
        bind_text(s.get(), 2,
                  "wal:" + std::to_string(t.system_identifier) + ":" + std::to_string(t.timeline));
        sqlite3_bind_int64(s.get(), 3, t.system_identifier);
        sqlite3_bind_int64(s.get(), 4, t.timeline);
        sqlite3_bind_int64(s.get(), 5, t.tablespace_oid);
        sqlite3_bind_int64(s.get(), 6, t.database_oid);
        sqlite3_bind_int64(s.get(), 7, t.relation_number);
        sqlite3_bind_int64(s.get(), 8, t.fork);
        sqlite3_bind_int64(s.get(), 9, t.block_number);
        sqlite3_bind_int64(s.get(), 10, t.latest_record_end);
        // The path is compared as text in the query, so it is brought to normal form first.
        bind_text(s.get(), 11, normalize_utf8_path(t.materialized_path));
        sqlite3_bind_int64(s.get(), 12, t.materialized_offset);
        // COUNT(*) yields one row even when nothing matches, so the value decides: 0 is a missing
        // page, 2 an ambiguous one, and either ends the whole binding.
        if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_int64(s.get(), 0) != 1)
            return false;
        ++bound;
    }
    return true;
}

}  // namespace

// The count is usable only when ok comes back true. It is cleared first, so the early return on a
// failed prepare also reports failure.
std::int32_t WorkStore::count_path_index(bool& ok) {
    ok = false;
    StatementGuard s;
    // LIMIT 2 is enough to tell one match from several without reading the rest. The block number
    // and the offset must both match, so a page recorded at the right place under another block is
    // not counted.
    if (!s.prepare(db,
                   "SELECT p.id FROM cat_filenode_page p JOIN relation_file_manifest m ON "
                   "m.id=p.relation_manifest_id AND m.source_identity=p.source_identity AND "
                   "m.source_generation=p.source_generation AND "
                   "m.materialization_generation=p.materialization_generation JOIN "
                   "relation_manifest_generation g ON g.source_identity=m.source_identity AND "
                   "g.generation=m.source_generation WHERE g.state='complete' AND "
                   "g.enumeration_complete=1 AND g.active=1 AND p.identity_kind='physical' AND "
                   "p.locator_known=1 AND p.block_known=1 AND p.fork=0 AND p.database_oid=?1 AND "
                   "p.relation_number=?2 AND p.absolute_block_number=?3 AND p.img_path=?4 AND "
                   "p.materialized_offset=?5 AND p.source_generation<>'' AND "
                   "p.source_generation=p.materialization_generation LIMIT 2"))
        return 0;
    // The locations are streamed: one at a time in memory, however many pages the task holds.
    std::int32_t count = 0;
    const bool listed = stream_page_image_locations(*this, [&](const PageImageLocation& location) {
        std::uint32_t database_oid = 0, relfilenode = 0, block = 0;
        // A location that does not resolve to a relation block is skipped, and the listing goes
        // on.
        if (!relation_block_at_offset(location.img_path, location.offset, database_oid, relfilenode,
                                      block))
            return true;
        sqlite3_bind_int64(s.get(), 1, database_oid);
        sqlite3_bind_int64(s.get(), 2, relfilenode);
        sqlite3_bind_int64(s.get(), 3, block);
        bind_text(s.get(), 4, normalize_utf8_path(location.img_path));
        sqlite3_bind_int64(s.get(), 5, location.offset);
        int rows = 0;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) ++rows;
        // rc and rows are already saved, so the statement can be reset before they are judged,
        // leaving it ready for the next location on every path.
        sqlite3_reset(s.get());
        sqlite3_clear_bindings(s.get());
        // No match is only left uncounted, while two matches or a query error stop the listing and
        // so fail the count.
        if (rc != SQLITE_DONE || rows > 1) return false;
        if (rows == 1) ++count;
        return true;
    });
    // A location of two pages, or a listing that fails part-way, is a failed count, never a
    // complete one.
    ok = listed;
    return count;
}

// There are three outcomes: ok false means the check could not be carried out, ok true without
// complete means coverage is lacking, and complete means every table found is bound. The caller
// treats the first as a failure and the second as an ordinary result.
UserTableCoverage check_user_table_coverage(WorkStore& store) {
    UserTableCoverage coverage;
    StatementGuard s;
    // The EXISTS clause leaves out relations whose columns were not recovered; attnum above 0
    // keeps system columns from counting as such.
    if (!s.prepare(store.connection(),
                   "SELECT c.db_oid,c.oid,c.relfilenode,c.relname FROM cat_class c WHERE "
                   "c.oid>=16384 AND EXISTS(SELECT 1 FROM cat_attribute a WHERE "
                   "a.db_oid=c.db_oid AND a.attrelid=c.oid AND a.attnum>0) ORDER BY "
                   "c.db_oid,c.oid")) {
        coverage.ok = false;
        coverage.reason = "cannot enumerate recoverable user tables";
        return coverage;
    }
    bool all_bound = true;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        coverage.tables_found = true;
        const auto database_oid = static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 0));
        const auto relfilenode = static_cast<std::uint32_t>(sqlite3_column_int64(s.get(), 2));
        // Without a file number there is nothing to bind, so this ends the check as a failure, not
        // as incomplete coverage.
        if (relfilenode == 0) {
            coverage.ok = false;
            coverage.reason = "catalog relation has no authoritative physical filenode";
            return coverage;
        }
        const RelationPageBinding binding =
            store.bind_relation_pages(database_oid, relfilenode, 0, 1663);
        // An undecided binding means the question has no final answer, so it must not pass for
        // missing coverage.
        if (!binding.decided) {
            coverage.ok = false;
            coverage.reason =
                binding.reason.empty() ? "relation manifest coverage query failed" : binding.reason;
            return coverage;
        }
        // A decided but unbound table does not end the loop, because a later table may still turn
        // the result into a failure.
        if (!binding.bound) all_bound = false;
    }
    if (rc != SQLITE_DONE) {
        coverage.ok = false;
        coverage.reason = "user-table page coverage query failed";
        return coverage;
    }
    // With no table found, all_bound is still true, so this case is tested first; otherwise an
    // empty catalog would count as complete.
    if (!coverage.tables_found) {
        coverage.reason = "no recoverable user table catalog is available";
    } else if (!all_bound) {
        coverage.reason =
            "one or more recoverable user tables lack exact MAIN relation manifest "
            "coverage";
    } else {
        coverage.complete = true;
    }
    return coverage;
}

// Each step either passes or leaves through fail(), so the state is moved only after tags, path
// index and coverage have all been checked.
FilenodeBindResult bind_filenode_pages(WorkStore& store, BindProgress progress) {
    FilenodeBindResult result;
    sqlite3* db = store.connection();
    if (db == nullptr) {
        result.message = "task database is not open";
        return result;
    }
    // Read before any step can change it; the transitions below depend on the state at entry.
    const std::string state_before = store.filenode_index_state();
    bool began = false;

    // The order matters. The SQLite message is copied before later calls replace it, and the
    // rollback comes before the state is marked, since it would otherwise undo the mark. When the
    // caller owns the transaction nothing is rolled back here, and the mark becomes part of that
    // transaction.
    auto fail = [&]() {
        const std::string sqlite_message = sqlite3_errmsg(db);
        if (began) exec_sql(db, "ROLLBACK;");
        store.mark_filenode_index_incomplete("failed");
        log_error(current_logger(),
                  "page identity rebuild failed; transaction rolled back: " + sqlite_message);
        // A fresh result keeps partial counts from reaching the caller.
        FilenodeBindResult failed;
        failed.message = kFailedMessage;
        return failed;
    };

    std::vector<WalPageTag> tags;
    const int tag_read = read_wal_page_tags(db, tags);
    // A failed prepare is only a warning: tags stays empty and the run continues with the path
    // index.
    if (tag_read == 1) {
        log_warning(current_logger(),
                    std::string("WAL page-tag identity query unavailable: ") + sqlite3_errmsg(db));
    } else if (tag_read == 2) {
        return fail();
    }

    // A non-zero autocommit means no transaction is open. BEGIN IMMEDIATE takes the write lock at
    // once, so a competing writer is met here and not halfway through the work.
    if (sqlite3_get_autocommit(db) != 0) {
        if (!exec_sql(db, "BEGIN IMMEDIATE;")) return fail();
        // Set only after BEGIN succeeded, so a failed BEGIN does not lead to a ROLLBACK.
        began = true;
    }

    std::int32_t bound = 0;
    if (!tags.empty()) {
        if (progress) progress(0.0, "binding pages from WAL tags");
        if (!bind_wal_tags(db, tags, bound)) return fail();
    }
    bool path_ok = false;
    const std::int32_t path_count = store.count_path_index(path_ok);
    // The total covers both sources: 3 tags and 10 locations give 13.
    bound += path_count;
    if (path_count > 0)
        log_info(current_logger(),
                 "bind_filenode_pages path_index bound=" + std::to_string(path_count));
    if (!path_ok) return fail();

    if (progress) progress(95.0, "verifying page coverage");
    const UserTableCoverage coverage = check_user_table_coverage(store);
    // Incomplete coverage passes this test and is handled by the state change below.
    if (!coverage.ok) return fail();

    // From "failed", even complete coverage leaves the state as it was. Incomplete coverage lowers
    // only "ready", so "unindexed" stays "unindexed".
    if (coverage.complete && (state_before == "unindexed" ||
                              state_before == "wal_rebind_required" || state_before == "ready")) {
        if (!store.mark_filenode_index_ready()) return fail();
    } else if (!coverage.complete && state_before == "ready") {
        if (!store.mark_filenode_index_incomplete("incomplete")) return fail();
    }

    if (began) {
        // began is still true here, so a failed COMMIT is rolled back by fail().
        if (!exec_sql(db, "COMMIT;")) return fail();
        began = false;
        // The checkpoint must wait for the commit, as it cannot run inside a write transaction.
        // Its result is ignored because the data is already committed.
        exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    result.ok = true;
    result.bound_count = bound;
    // Complete coverage alone is not enough: the store is asked again after the state change, and
    // its answer can still withhold ready.
    result.ready = coverage.complete && !store.filenode_reindex_needed();
    if (!result.ready) result.message = kIncompleteMessage;
    return result;
}

}  // namespace zediz::internal

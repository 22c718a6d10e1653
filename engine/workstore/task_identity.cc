// Task PostgreSQL identity: the once-and-for-ever binding of a task to PostgreSQL 16 and the
// way that version was chosen, and the version records of its scan generations.
#include <sqlite3.h>

#include <string>

#include "foundation/sha256.h"
#include "workstore/sql_helpers.h"
#include "workstore/task_pg_identity.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// A single row, singleton=1, ties the task to major version 16 and an origin text, with a
// fingerprint over both so that a later read can detect a changed row. lock_task_pg_identity
// inserts that row or confirms an equal one, and read_task_pg_identity recomputes the fingerprint
// from the stored columns before accepting it. Recording a scan generation needs a valid identity
// first; it then inserts the version row and has check_scan_generation_version compare it with the
// identity row. Lock and read both fetch this query's columns by position, so their order must
// stay as it is.
constexpr const char* kIdentityQuery =
    "SELECT pg_major_version,selection_origin,locked,identity_fingerprint FROM task_pg_identity "
    "WHERE singleton=1";

}  // namespace

// Stored fingerprints are compared with a fresh result of this function, so a change to the label,
// the field order or the integer width would make existing identity rows fail. A major of 16
// contributes seven zero bytes and then 0x10.
std::string compute_task_identity_fingerprint(int64_t pg_major, const std::string& origin) {
    std::string bytes = "ZeDIZ.task.pg_identity.v1";
    append_u64_be(bytes, static_cast<uint64_t>(pg_major));
    append_length_prefixed_text(bytes, origin);
    return sha256_hex(bytes);
}

// Repeating the call with the same origin succeeds without writing; a different origin fails with
// "task_version_mismatch" and leaves the stored row alone.
bool WorkStore::lock_task_pg_identity(int32_t pg_major, const std::string& selection_origin,
                                      std::string* error) {
    if (pg_major != 16) return fail_with(error, "unsupported_pg_major");
    if (selection_origin.empty()) return fail_with(error, "task_version_selection_origin_missing");
    const std::string fingerprint = compute_task_identity_fingerprint(16, selection_origin);
    // The write lock is taken before the lookup, so no other connection can insert the row between
    // the SELECT and the INSERT below. A failed begin leaves nothing to roll back, hence the plain
    // fail_with.
    if (db == nullptr || !exec_begin_immediate(db)) {
        return fail_with(error, "task_identity_transaction_failed");
    }
    {
        StatementGuard query;
        if (!query.prepare(db, kIdentityQuery)) {
            return rollback_and_set_error(*this, "task_identity_query_failed", error);
        }
        const int rc = sqlite3_step(query.get());
        if (rc == SQLITE_ROW) {
            // The type test matters because sqlite3_column_int64 converts: a stored text '16'
            // would otherwise read as 16 and pass.
            const bool matches = sqlite3_column_type(query.get(), 0) == SQLITE_INTEGER &&
                                 sqlite3_column_int64(query.get(), 0) == 16 &&
                                 column_text(query.get(), 1) == selection_origin &&
                                 sqlite3_column_int64(query.get(), 2) == 1 &&
                                 column_text(query.get(), 3) == fingerprint;
            // The columns are unreadable once the statement is finalized, so the verdict is
            // computed first; finalizing then ends the read before the commit or rollback.
            query.finalize_statement();
            if (!matches) return rollback_and_set_error(*this, "task_version_mismatch", error);
            if (!exec_commit(db)) {
                return rollback_and_set_error(*this, "task_identity_commit_failed", error);
            }
            return true;
        }
        // SQLITE_DONE means that no identity exists yet, and control goes on to the insert inside
        // the same transaction.
        if (rc != SQLITE_DONE) {
            return rollback_and_set_error(*this, "task_identity_query_failed", error);
        }
    }
    StatementGuard insert;
    if (!insert.prepare(db, "INSERT INTO task_pg_identity(singleton,pg_major_version,"
                            "selection_origin,locked,identity_fingerprint) VALUES(1,16,?,1,?)")) {
        return rollback_and_set_error(*this, "task_identity_insert_prepare_failed", error);
    }
    bind_text(insert.get(), 1, selection_origin);
    bind_text(insert.get(), 2, fingerprint);
    const bool inserted = sqlite3_step(insert.get()) == SQLITE_DONE;
    insert.finalize_statement();
    if (!inserted || !exec_commit(db)) {
        return rollback_and_set_error(*this, "task_identity_insert_failed", error);
    }
    return true;
}

// A missing row is a success with `present` false, so callers must test that flag. When the row
// fails its proof, the call returns false but `identity` still holds the values read.
bool WorkStore::read_task_pg_identity(TaskPgIdentity& identity, std::string* error) const {
    identity = TaskPgIdentity{};
    StatementGuard query;
    if (db == nullptr || !query.prepare(db, kIdentityQuery)) {
        return fail_with(error, "task_identity_query_failed");
    }
    const int rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) return fail_with(error, "task_identity_query_failed");
    identity.present = true;
    // The full 64-bit value is kept for the proof below: a stored 4294967312 would narrow to 16 in
    // the int32_t field, yet fails major == 16.
    const int64_t major = sqlite3_column_int64(query.get(), 0);
    identity.pg_major_version = static_cast<int32_t>(major);
    identity.selection_origin = column_text(query.get(), 1);
    identity.locked = sqlite3_column_int64(query.get(), 2) == 1;
    identity.identity_fingerprint = column_text(query.get(), 3);
    const bool proves_itself =
        major == 16 && identity.locked && !identity.selection_origin.empty() &&
        identity.identity_fingerprint.size() == 64 &&
        identity.identity_fingerprint ==
            compute_task_identity_fingerprint(major, identity.selection_origin);
    if (!proves_itself) return fail_with(error, "task_identity_invalid");
    return true;
}

// The caller's fingerprint must equal that of the locked identity before anything is written. This
// method opens no transaction of its own.
bool WorkStore::record_scan_generation_version(const std::string& scan_generation,
                                               const std::string& task_identity_fingerprint,
                                               std::string* error) {
    TaskPgIdentity identity;
    if (!read_task_pg_identity(identity, error)) return false;
    if (!identity.present) return fail_with(error, "legacy_task_version_missing");
    if (identity.identity_fingerprint != task_identity_fingerprint) {
        return fail_with(error, "task_version_mismatch");
    }
    {
        StatementGuard insert;
        if (db == nullptr ||
            !insert.prepare(db, "INSERT OR IGNORE INTO scan_generation_version(scan_generation,"
                                "pg_major,task_identity_fingerprint) VALUES(?,16,?)")) {
            return fail_with(error, "scan_generation_version_prepare_failed");
        }
        bind_text(insert.get(), 1, scan_generation);
        bind_text(insert.get(), 2, task_identity_fingerprint);
        // SQLITE_DONE is also returned when OR IGNORE skips a conflicting row, so it does not
        // prove that this call's values were stored. The check below reads back what the table
        // really holds.
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            return fail_with(error, "scan_generation_version_insert_failed");
        }
    }
    std::string recorded;
    if (!check_scan_generation_version(scan_generation, recorded, error)) return false;
    if (recorded != task_identity_fingerprint) return fail_with(error, "task_version_mismatch");
    return true;
}

// The output is emptied on entry and filled only after every comparison passes, so it stays empty
// on failure. Because of the inner join, a missing identity row also yields no result and is
// reported as "scan_generation_version_missing".
bool WorkStore::check_scan_generation_version(const std::string& scan_generation,
                                              std::string& task_identity_fingerprint,
                                              std::string* error) const {
    task_identity_fingerprint.clear();
    StatementGuard query;
    if (db == nullptr ||
        !query.prepare(db, "SELECT v.pg_major,v.task_identity_fingerprint,i.pg_major_version,"
                           "i.locked,i.identity_fingerprint FROM scan_generation_version v JOIN "
                           "task_pg_identity i ON i.singleton=1 WHERE v.scan_generation=?")) {
        return fail_with(error, "scan_generation_version_query_failed");
    }
    bind_text(query.get(), 1, scan_generation);
    const int rc = sqlite3_step(query.get());
    if (rc == SQLITE_DONE) return fail_with(error, "scan_generation_version_missing");
    if (rc != SQLITE_ROW) return fail_with(error, "scan_generation_version_query_failed");
    const std::string version_fingerprint = column_text(query.get(), 1);
    // The version row and the identity row must both say 16, the identity must be locked, and
    // their fingerprints must be equal. The hash is not recomputed here; read_task_pg_identity
    // does that.
    const bool matches = sqlite3_column_int64(query.get(), 0) == 16 &&
                         sqlite3_column_int64(query.get(), 2) == 16 &&
                         sqlite3_column_int64(query.get(), 3) == 1 &&
                         version_fingerprint.size() == 64 &&
                         version_fingerprint == column_text(query.get(), 4);
    if (!matches) return fail_with(error, "task_version_mismatch");
    task_identity_fingerprint = version_fingerprint;
    return true;
}

}  // namespace zediz::internal

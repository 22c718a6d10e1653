// The atomic catalog publication.
//
// Steps, in one transaction (any failure rolls everything back):
//   1. BEGIN IMMEDIATE, with the commit guard installed.
//   2. Fragment road: delete the unreferenced-relation observations of every relation a
//      pg_class row names, then mark the ones still pending as without catalog reference.
//   3. Clear cat_attribute, cat_class, cat_namespace and cat_database.
//   4. Replace the internal relation records.
//   5. Per database of the set: its cat_database row, its namespaces that are not conflicted,
//      and the cat_class row of each selected table that has a file, an effective tablespace
//      and main-fork pages (the written set).
//   6. The user columns of the written tables.
//   7. Bind the page identity index (its progress rescaled to 88..100).
//   8. Judge availability and readiness.
//   9. Store the coverage report (task_metadata catalog_coverage_report).
//   10. COMMIT.

#include "catalog/catalog_publication.h"

#include <sqlite3.h>

#include "catalog/catalog_availability.h"
#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "foundation/test_hooks.h"
#include "manifest/page_identity_index.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Replaces the stored catalog inside one SQLite transaction held by a PublicationTransaction on
// the stack of publish_catalog. Each stage returns false with a text in failure, and the early
// return lets the destructor roll back. After a write the code asks tx.alive(), because a
// statement can succeed in autocommit once SQLite has dropped the transaction. The set named
// written carries control between stages: the class rows fill it, and the column and availability
// stages read it, so their order is fixed.
constexpr const char* kTransactionEnded = "catalog atomic publication transaction ended early";

// The reset makes the statement ready for the next row's bindings, and the step result is saved
// first because it decides the answer. Only SQLITE_DONE counts as success, so a statement that
// returned a row would be reported as failed.
bool step_done(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE;
}

// Fragment road: settles the ingest observations the rebuilt catalog can now answer.
bool reconcile_fragment_observations(const CatalogPublication& p, const PublicationTransaction& tx,
                                     std::string& failure) {
    sqlite3* db = p.context.store->connection();
    const std::string& s = p.context.fragment_source_identity;
    const std::string& g = p.context.fragment_generation;
    StatementGuard del;
    if (!del.prepare(db,
                     "DELETE FROM fragment_ingest_observation WHERE source_identity=? AND "
                     "source_generation=? AND category='unreferenced_relation' AND "
                     "database_oid=? AND relation_number=? AND fork=0")) {
        failure = "fragment ingest reference reconciliation prepare failed";
        return false;
    }
    // One prepared delete serves all rows. A delete that matches nothing still ends with
    // SQLITE_DONE, so a class row without an observation is no error.
    for (const auto& [key, row] : p.class_index->rows()) {
        // Rows of another source or generation must not settle observations of this one, and a
        // zero database or file number cannot name an observation to remove.
        if (row.database_oid == 0 || row.relfilenode == 0 || row.source_identity != s ||
            row.source_generation != g)
            continue;
        bind_text(del.get(), 1, s);
        bind_text(del.get(), 2, g);
        sqlite3_bind_int64(del.get(), 3, row.database_oid);
        sqlite3_bind_int64(del.get(), 4, row.relfilenode);
        if (test_hook_fails(kPublicationWritePoint) || !step_done(del.get()) || !tx.alive()) {
            failure = "fragment ingest reference reconciliation failed";
            return false;
        }
    }
    // Has to follow the deletes, since it marks whatever they left. With pending observations for
    // relations 16390 and 16400 and a class row naming only 16390, the first is deleted and the
    // second gets the new reason. Observations with a different reason are not touched.
    StatementGuard update;
    bool ok = update.prepare(db,
                             "UPDATE fragment_ingest_observation SET "
                             "reason='no_catalog_relation_reference' WHERE source_identity=? "
                             "AND source_generation=? AND category='unreferenced_relation' "
                             "AND reason='catalog_reference_pending'");
    if (ok) {
        bind_text(update.get(), 1, s);
        bind_text(update.get(), 2, g);
        ok = !test_hook_fails(kPublicationWritePoint) && step_done(update.get());
    }
    if (!ok || !tx.alive()) {
        failure = "fragment ingest reference reconciliation failed";
        return false;
    }
    return true;
}

// Steps 3 to 6; `written` receives the tables given a cat_class row.
bool write_catalog_rows(const CatalogPublication& p, const PublicationTransaction& tx,
                        std::set<std::pair<std::uint32_t, std::uint32_t>>& written,
                        std::string& failure) {
    WorkStore& store = *p.context.store;
    // The argument is evaluated before the body runs, so alive() sees the transaction as the write
    // left it.
    const auto wrote = [&](bool ok) {
        return !test_hook_fails(kPublicationWritePoint) && ok && tx.alive();
    };
    if (!wrote(exec_sql(store.connection(),
                        "DELETE FROM cat_attribute;DELETE FROM cat_class;"
                        "DELETE FROM cat_namespace;DELETE FROM cat_database;"))) {
        failure = "public catalog snapshot clear failed";
        return false;
    }
    if (test_hook_fails(kPublicationWritePoint) || !store.replace_relation_internals(p.internals) ||
        !tx.alive()) {
        failure = "internal catalog atomic snapshot write failed rows=" +
                  std::to_string(p.internals.size());
        return false;
    }
    for (const CatalogDatabaseValues& database : p.databases) {
        if (!wrote(store.upsert_cat_database(database.oid, database.datname, database.name_known,
                                             database.name_source, database.encoding,
                                             database.encoding_proven))) {
            failure = "catalog database row write failed db=" + std::to_string(database.oid);
            return false;
        }
        // The rows are ordered by database and then oid, so lower_bound finds the first row of
        // this database and the loop stops at the next one. With keys (5,2200), (16384,2200),
        // (16384,16390) and (16385,2200), database 16384 visits the middle two.
        const auto first = p.namespaces->rows().lower_bound({database.oid, 0});
        for (auto it = first; it != p.namespaces->rows().end() && it->first.first == database.oid;
             ++it) {
            const CatalogNamespaceRow& n = it->second;
            // Only the namespace row is left out; the class loop below does not look at this flag,
            // so tables in such a namespace can still be written.
            if (n.conflicted) continue;
            if (!wrote(store.upsert_cat_namespace(n.database_oid, n.oid, n.nspname,
                                                  n.proof_verified))) {
                failure =
                    "catalog namespace row write failed db=" + std::to_string(n.database_oid) +
                    " oid=" + std::to_string(n.oid);
                return false;
            }
        }
        const auto table_first = p.tables->lower_bound({database.oid, 0});
        for (auto it = table_first; it != p.tables->end() && it->first.first == database.oid;
             ++it) {
            const CatalogClassRow& t = it->second;
            if (t.relfilenode == 0) continue;
            const std::uint32_t tablespace = resolve_effective_tablespace(p.context, t);
            // Tablespace 0 means none was resolved, and the short circuit then skips the page
            // lookup. A table skipped here never enters written, so its columns are skipped as
            // well.
            if (tablespace == 0 ||
                !main_fork_pages_available(p.context, t.database_oid, t.relfilenode, tablespace))
                continue;
            if (!wrote(store.upsert_cat_class(t.database_oid, t.oid, t.relnamespace, t.relname,
                                              t.relfilenode, t.relnatts, t.descriptor_verified,
                                              t.descriptor_complete,
                                              t.descriptor_degradation_reason))) {
                failure = "catalog class row write failed db=" + std::to_string(t.database_oid) +
                          " oid=" + std::to_string(t.oid);
                return false;
            }
            // Added only after the write succeeded, so membership means that the class row exists
            // in this transaction.
            written.emplace(t.database_oid, t.oid);
        }
    }
    for (const CatalogAttributeRow& a : *p.merged_attributes) {
        // Runs after the loop over the databases because written must be complete by then. Numbers
        // of 0 and below are not user columns; PostgreSQL gives its system columns negative ones.
        if (a.conflicted || a.attrelid < kFirstUserRelationOid || a.attnum <= 0 ||
            written.count({a.database_oid, a.attrelid}) == 0)
            continue;
        if (!wrote(store.upsert_cat_attribute(cat_attribute_row_of(a)))) {
            failure = "catalog attribute row write failed db=" + std::to_string(a.database_oid) +
                      " rel=" + std::to_string(a.attrelid) + " attnum=" + std::to_string(a.attnum);
            return false;
        }
    }
    return true;
}

}  // namespace

PublicationTransaction::~PublicationTransaction() {
    if (db_ == nullptr) return;
    // Autocommit is on again if SQLite has already ended the transaction, and then there is
    // nothing to roll back.
    if (open_ && sqlite3_get_autocommit(db_) == 0) exec_sql(db_, "ROLLBACK;");
    // The hook holds a pointer to this object, so it must be gone before the object is.
    if (open_ || committing_) sqlite3_commit_hook(db_, nullptr, nullptr);
}

int PublicationTransaction::guard_commit(void* self) {
    // A nonzero answer makes SQLite turn the commit into a rollback. If the transaction is lost
    // and a helper then writes in autocommit, committing_ is false, the answer is 1 and that write
    // is undone.
    return static_cast<PublicationTransaction*>(self)->committing_ ? 0 : 1;
}

bool PublicationTransaction::begin() {
    // Autocommit off means that a transaction is already open on the connection. It belongs to
    // someone else, so it is neither joined nor rolled back.
    if (db_ == nullptr || open_ || sqlite3_get_autocommit(db_) == 0) return false;
    if (!exec_sql(db_, "BEGIN IMMEDIATE;")) return false;
    // A connection has a single commit hook, so this replaces one set earlier, and the later
    // removal leaves none. open_ is set last, so after a failed BEGIN the destructor does nothing.
    sqlite3_commit_hook(db_, &PublicationTransaction::guard_commit, this);
    open_ = true;
    return true;
}

bool PublicationTransaction::alive() const {
    return open_ && db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

bool PublicationTransaction::commit() {
    if (!alive() || test_hook_fails(kPublicationCommitPoint)) return false;
    // Raised for the COMMIT alone, so the guard lets exactly this statement through. If it fails,
    // open_ stays true and the destructor rolls back what is still open.
    committing_ = true;
    const bool committed = exec_sql(db_, "COMMIT;") && sqlite3_get_autocommit(db_) != 0;
    committing_ = false;
    sqlite3_commit_hook(db_, nullptr, nullptr);
    if (committed) open_ = false;
    return committed;
}

bool publish_catalog(const CatalogPublication& p, const CatalogProgress& progress,
                     std::string& failure) {
    const auto report = [&](double percent, const std::string& text) {
        if (progress) progress(percent, text);
    };
    WorkStore* store = p.context.store;
    if (store == nullptr || store->connection() == nullptr || p.class_index == nullptr ||
        p.merged_attributes == nullptr || p.namespaces == nullptr || p.tables == nullptr) {
        failure = "catalog atomic publication transaction failed to start";
        return false;
    }
    // Declared before the first write so that every later return without a commit undoes the work
    // through the destructor.
    PublicationTransaction tx(store->connection());
    if (!tx.begin()) {
        failure = "catalog atomic publication transaction failed to start";
        return false;
    }
    if (p.context.fragment_mode && !reconcile_fragment_observations(p, tx, failure)) return false;

    std::set<std::pair<std::uint32_t, std::uint32_t>> written;
    if (!write_catalog_rows(p, tx, written, failure)) return false;

    report(88.0, "binding pages");
    // The binder's own 0 to 100 is squeezed into the last twelve points: its 50 is reported as 88
    // + 0.12 * 50 = 94.
    const FilenodeBindResult bound = bind_filenode_pages(
        *store,
        [&](double percent, const std::string& text) { report(88.0 + 0.12 * percent, text); });
    // Tested before bound.ok so that a lost transaction is reported as such and not as an
    // incomplete page index.
    if (!tx.alive()) {
        failure = kTransactionEnded;
        return false;
    }
    if (test_hook_fails(kPublicationWritePoint) || !bound.ok) {
        failure =
            "page identity index is incomplete; rescan the original PostgreSQL files or disk image";
        return false;
    }

    TableAvailabilityCounts counts;
    if (!write_table_availability(p, written, tx, counts, failure)) return false;

    // Stored inside the transaction, so the report commits or vanishes together with the rows it
    // describes.
    if (test_hook_fails(kPublicationWritePoint) ||
        !store->set_task_metadata(kCatalogCoverageReportKey,
                                  catalog_coverage_report_json(p.coverage)) ||
        !tx.alive()) {
        failure = "catalog coverage report write failed";
        return false;
    }

    // The transaction is still open when the callback gets 100; only the return value tells that
    // the catalog was committed.
    report(100.0, "catalog");
    log_info(current_logger(),
             "build_catalog_from_scan done tables=" + std::to_string(written.size()));
    if (!tx.commit()) {
        failure = "catalog atomic publication commit failed";
        return false;
    }
    return true;
}

}  // namespace zediz::internal

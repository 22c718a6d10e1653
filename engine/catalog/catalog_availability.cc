// Table recovery availability and readiness.
//
// Steps:
//   1. Clear table_recovery_availability; prepare its insert and the topology-gap query.
//   2. For every selected table in key order: its effective tablespace and main binding, the
//      proof of its catalog row, the first rule that gives its state and reason (a table set
//      aside for doubtful catalog rows first), then the TOAST coverage of a table that is not
//      quarantined; count and insert its row.
//   3. When some table is recoverable or degraded: mark the page identity index ready (every
//      table recoverable and the catalog complete) or partial, and write the readiness and the
//      three counts.
//   4. No such table, or a failed insert: the publication fails.

#include "catalog/catalog_availability.h"

#include <sqlite3.h>

#include "foundation/current_logger.h"
#include "foundation/logger.h"
#include "foundation/test_hooks.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

// Runs a write statement and makes it ready for the next row whatever the outcome. The step's
// result is kept before the reset, and the bindings are cleared so that no value of one row can
// carry over to the next.
bool step_done_once(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE;
}

// Starts as quarantined, so a rule that sets only a reason quarantines the table. Only the rule
// for a written table with complete main pages raises the state.
struct Verdict {
    std::string state = "quarantined";
    std::string reason;
};

// All three must match: pages of another source or generation say nothing about the table that
// this catalog row describes.
bool same_provenance(const RelationPageBinding& b, const CatalogClassRow& row) {
    return b.source_identity == row.source_identity &&
           b.source_generation == row.source_generation &&
           b.materialization_generation == row.materialization_generation;
}

// True when the TOAST relation of `table` has a catalog row of the same provenance, a tablespace,
// a file number and every expected main fork page bound. A TOAST oid without a catalog row counts
// as not covered. The caller asks only for tables with a nonzero reltoastrelid.
bool toast_covered(const CatalogPublication& p, const CatalogClassRow& table) {
    const CatalogClassRow* toast = p.class_index->find(table.database_oid, table.reltoastrelid);
    if (toast == nullptr) return false;
    const std::uint32_t tablespace = resolve_effective_tablespace(p.context, *toast);
    if (tablespace == 0 || toast->relfilenode == 0 ||
        toast->source_identity != table.source_identity ||
        toast->source_generation != table.source_generation ||
        toast->materialization_generation != table.materialization_generation)
        return false;
    const RelationPageBinding& b =
        main_fork_binding(p.context, table.database_oid, toast->relfilenode, tablespace);
    // Comparing with `table` is as good as comparing with the TOAST row, since the two were found
    // equal above.
    return b.decided && b.bound && b.bound_pages == b.expected_pages && same_provenance(b, table);
}

// The topology-gap reason of the table's file, empty when none.
std::string topology_reason(sqlite3_stmt* query, const CatalogClassRow& table) {
    bind_text(query, 1, table.source_identity);
    bind_text(query, 2, table.source_generation);
    sqlite3_bind_int64(query, 3, table.database_oid);
    sqlite3_bind_int64(query, 4, table.relfilenode);
    std::string reason;
    // No row and a NULL reason both leave the text empty, which the caller reads as no gap.
    if (sqlite3_step(query) == SQLITE_ROW && sqlite3_column_type(query, 0) != SQLITE_NULL)
        reason = column_text(query, 0);
    // The text is copied out before the reset, which ends the life of the column's buffer. The
    // bindings may stay, because each call binds all four again.
    sqlite3_reset(query);
    return reason;
}

}  // namespace

// Judges and stores each table in one pass, then writes the readiness from the totals. All writes
// belong to the caller's transaction, so `tx.alive()` is asked after each of them: SQLite can roll
// a transaction back by itself on some errors, and later statements would then commit on their
// own.
bool write_table_availability(const CatalogPublication& p,
                              const std::set<std::pair<std::uint32_t, std::uint32_t>>& written_set,
                              const PublicationTransaction& tx, TableAvailabilityCounts& counts,
                              std::string& failure) {
    WorkStore& store = *p.context.store;
    sqlite3* db = store.connection();
    counts = {};
    if (test_hook_fails(kPublicationWritePoint) ||
        !exec_sql(db, "DELETE FROM table_recovery_availability;") || !tx.alive()) {
        failure = "table availability snapshot clear failed";
        return false;
    }
    StatementGuard insert;
    if (!insert.prepare(db,
                        "INSERT INTO table_recovery_availability(db_oid,rel_oid,state,reason,"
                        "proof_kind,visibility_kind,source_identity,source_generation,"
                        "materialization_generation,tablespace_oid,relfilenode,"
                        "expected_pages,bound_pages,descriptor_complete,"
                        "transaction_visibility_proven) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)")) {
        failure = "table availability insert prepare failed";
        return false;
    }
    StatementGuard topology;
    // The order with LIMIT 1 makes the choice repeatable: of several gaps for one file, the reason
    // of the first path is reported.
    if (!topology.prepare(db,
                          "SELECT reason FROM fragment_ingest_observation WHERE "
                          "source_identity=? AND source_generation=? AND database_oid=? AND "
                          "relation_number=? AND fork=0 AND category='relation_topology_gap' "
                          "ORDER BY relative_path LIMIT 1")) {
        failure = "topology gap availability query prepare failed";
        return false;
    }

    bool inserts_ok = true;
    for (const auto& [key, table] : *p.tables) {
        const bool written = written_set.count(key) != 0;
        const std::uint32_t tablespace = resolve_effective_tablespace(p.context, table);
        // Stays at its defaults when no tablespace was resolved; the rules below test the
        // tablespace before they rely on complete pages.
        RelationPageBinding binding;
        if (tablespace != 0)
            binding =
                main_fork_binding(p.context, table.database_oid, table.relfilenode, tablespace);
        const bool provenance = binding.decided && same_provenance(binding, table);
        // Needs every expected page, so 119 of 120 fails while 0 of 0 passes for a bound empty
        // table. The test for a negative count is needed because two equal negative counts would
        // otherwise pass as complete.
        const bool main_complete = tablespace != 0 && provenance && binding.bound &&
                                   binding.expected_pages >= 0 &&
                                   binding.bound_pages == binding.expected_pages;
        // The two proofs exclude each other through `fragment_mode`, so at most one of them holds
        // for a table.
        const bool direct_proven =
            !p.context.fragment_mode && table.proof_verified && table.proof_kind == "direct_file";
        const bool fragment_proven =
            p.context.fragment_mode && proof_matches_mode(p.context, table);
        // The rules below compare this text, so "unverified" must stay the value for a table with
        // neither proof.
        const char* proof_kind = direct_proven     ? "verified_direct"
                                 : fragment_proven ? "verified_fragment"
                                                   : "unverified";
        const char* visibility_kind = direct_proven     ? "clean_mvcc"
                                      : fragment_proven ? "fragment_hint"
                                                        : "unproven";

        // The first matching rule decides, so the order of the branches is part of the result.
        // Doubtful rows and gaps come before the page checks: a table with all its pages bound is
        // still quarantined when its file has a topology gap.
        Verdict v;
        const std::string gap = topology_reason(topology.get(), table);
        if (is_set_aside(p.context, table)) {
            // Its catalog rows are in doubt: nothing else about it can be trusted.
            v.reason = table.descriptor_degradation_reason;
        } else if (!gap.empty()) {
            v.reason = gap;
        } else if (written && !table.descriptor_complete) {
            v.reason = table.descriptor_degradation_reason.empty()
                           ? "descriptor_incomplete"
                           : table.descriptor_degradation_reason;
        } else if (written && std::string(proof_kind) == "unverified") {
            v.reason = "catalog_identity_unverified";
        } else if (written && tablespace == 0) {
            v.reason = "effective_tablespace_unavailable";
        } else if (written && main_complete) {
            // Unverified tables were caught above, so a table without direct proof here has the
            // fragment proof. Its pages are complete but its row visibility is not proven, hence
            // degraded.
            v.state = direct_proven ? "recoverable" : "degraded";
            v.reason = direct_proven ? "clean_mvcc" : "transaction_visibility_unproven";
        } else if (written) {
            v.reason =
                binding.reason.empty() ? "main_relation_coverage_incomplete" : binding.reason;
        } else if (table.relfilenode == 0) {
            // From here on the table has no cat_class row and stays quarantined even if its pages
            // are all bound. The reasons name the first thing lacking: file number, tablespace,
            // manifest, then binding.
            v.reason = "main_relfilenode_unavailable";
        } else if (tablespace == 0) {
            v.reason = "effective_tablespace_unavailable";
        } else if (!binding.manifest_found) {
            v.reason = "main_manifest_missing";
        } else {
            v.reason = binding.reason.empty() ? "main_relation_not_bound" : binding.reason;
        }
        // TOAST coverage can only lower a verdict. A recoverable table becomes degraded with
        // "clean_mvcc;toast_coverage_incomplete"; a quarantined one keeps its own reason.
        if (v.state != "quarantined" && table.reltoastrelid != 0 && !toast_covered(p, table)) {
            v.state = "degraded";
            v.reason = v.reason.empty() ? "toast_coverage_incomplete"
                                        : v.reason + ";toast_coverage_incomplete";
        }
        // Counted before the insert, so after a failed insert the totals include the table whose
        // row was not stored.
        if (v.state == "recoverable")
            ++counts.recoverable;
        else if (v.state == "degraded")
            ++counts.degraded;
        else
            ++counts.quarantined;

        sqlite3_stmt* s = insert.get();
        sqlite3_bind_int64(s, 1, table.database_oid);
        sqlite3_bind_int64(s, 2, table.oid);
        bind_text(s, 3, v.state);
        bind_text(s, 4, v.reason);
        bind_text(s, 5, proof_kind);
        bind_text(s, 6, visibility_kind);
        bind_text(s, 7, table.source_identity);
        bind_text(s, 8, table.source_generation);
        bind_text(s, 9, table.materialization_generation);
        sqlite3_bind_int64(s, 10, tablespace);
        sqlite3_bind_int64(s, 11, table.relfilenode);
        // Negative counts are stored as 0, so a 0 in these columns does not by itself mean an
        // empty table; the state and reason have to be read with it.
        sqlite3_bind_int64(s, 12, binding.expected_pages < 0 ? 0 : binding.expected_pages);
        sqlite3_bind_int64(s, 13, binding.bound_pages < 0 ? 0 : binding.bound_pages);
        sqlite3_bind_int64(s, 14, table.descriptor_complete ? 1 : 0);
        // Follows the direct proof alone, not the state: a table quarantined for missing pages can
        // still carry 1 here.
        sqlite3_bind_int64(s, 15, direct_proven ? 1 : 0);
        const bool inserted = !test_hook_fails(kPublicationWritePoint) && step_done_once(s);
        // Tested before `inserted`, so that a lost transaction is reported as such and not under
        // the general text at the end.
        if (!tx.alive()) {
            failure = "catalog atomic publication transaction ended early";
            return false;
        }
        if (!inserted) {
            // Leaves the loop without returning: the totals are still logged, no readiness is
            // written, and the last check turns this into a failure.
            inserts_ok = false;
            break;
        }
    }

    if (inserts_ok && counts.recoverable + counts.degraded > 0) {
        // A catalog with gaps left something out, so it is never ready as a whole.
        const bool partial =
            counts.degraded > 0 || counts.quarantined > 0 || !p.coverage.complete();
        // The argument is evaluated before the call, so the store's write has already run when the
        // hook and the transaction are checked. The && chain below stops at the first false, and
        // the later writes are then not made.
        const auto wrote = [&](bool ok) {
            return !test_hook_fails(kPublicationWritePoint) && ok && tx.alive();
        };
        // Eight recoverable tables and one quarantined give "partial_ready"; the same eight alone
        // with complete coverage give "ready". The index mark and the metadata use the same flag,
        // so they cannot disagree.
        const bool marked = wrote(partial ? store.mark_filenode_index_partial_ready()
                                          : store.mark_filenode_index_ready()) &&
                            wrote(store.set_task_metadata("recovery_readiness",
                                                          partial ? "partial_ready" : "ready")) &&
                            wrote(store.set_task_metadata("recoverable_table_count",
                                                          std::to_string(counts.recoverable))) &&
                            wrote(store.set_task_metadata("degraded_table_count",
                                                          std::to_string(counts.degraded))) &&
                            wrote(store.set_task_metadata("quarantined_table_count",
                                                          std::to_string(counts.quarantined)));
        if (!marked) {
            failure = "table availability metadata publication failed";
            return false;
        }
    }
    log_info(current_logger(),
             "table availability recoverable=" + std::to_string(counts.recoverable) +
                 " degraded=" + std::to_string(counts.degraded) +
                 " quarantined=" + std::to_string(counts.quarantined));
    // Covers both a stopped loop and a run in which every table was quarantined; in either case no
    // readiness was written above.
    if (!inserts_ok || counts.recoverable + counts.degraded == 0) {
        failure = "no table has safe recovery availability";
        return false;
    }
    return true;
}

}  // namespace zediz::internal

/*
 * Proves which relation holds a parent table's TOAST data and that its pages belong to the same
 * state as the parent. A self-join of the catalog table yields at most one TOAST row for the
 * context, and that row becomes the yardstick for everything after it. The settling step then
 * compares the page binding, the context, the parent lineage and finally each page with the row,
 * and hands the pages over sorted by block. One mismatch refuses the whole relation, with an empty
 * page list and a reason code. The steps use no shared mutable state of their own.
 */
#include "recovery/toast_relation.h"

#include <sqlite3.h>

#include <algorithm>

#include "pgformat/toast_context.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Parent p and TOAST row t must agree on database, three generation texts and target_lsn, so a
// TOAST row left by another generation cannot join. The order of the placeholders and of the
// selected columns is fixed by the numbered binds and column reads in query_toast_relation; change
// them together.
constexpr const char* kToastRelationSql =
    "SELECT t.relfilenode,t.effective_tablespace_oid,t.source_identity,t.source_generation,"
    "t.materialization_generation,t.target_lsn,t.proof_verified,t.proof_kind FROM "
    "cat_relation_internal p JOIN cat_relation_internal t ON t.database_oid=p.database_oid AND "
    "t.oid=p.reltoastrelid AND t.source_identity=p.source_identity AND "
    "t.source_generation=p.source_generation AND "
    "t.materialization_generation=p.materialization_generation AND t.target_lsn=p.target_lsn "
    "WHERE p.database_oid=? AND p.oid=? AND p.relnamespace=? AND p.reltablespace=? AND "
    "p.effective_tablespace_oid=? AND p.reltoastrelid=? AND p.relkind<>'t' AND t.relkind='t' AND "
    "p.source_identity=? AND p.source_generation=? AND p.materialization_generation=? AND "
    "p.target_lsn=? AND p.proof_verified=? AND t.proof_verified=? AND p.proof_kind=? AND "
    "t.proof_kind=?";

// The range of a nonzero 32-bit unsigned number: 0 and 4294967296 both fail, so a value that
// passes can be narrowed without loss.
bool is_oid(std::int64_t value) { return value >= 1 && value <= 4294967295LL; }

// One sign of WAL origin is enough, whatever the other fields say.
bool wal_only(const FilenodePageRecord& page) {
    return page.latest_record_end_lsn != 0 || page.identity_kind == "logical" ||
           page.content_state == "logical_valid" || page.authority_kind == "complete_fpi" ||
           page.authority_kind == "complete_replay";
}

bool no_authority(const FilenodePageRecord& page) {
    return page.authority_kind.empty() || page.authority_kind == "none";
}

// The resolved flag keeps its default of false and the page list stays empty, so a refusal carries
// nothing but its reason.
ToastRelationLineage unresolved(std::string reason) {
    ToastRelationLineage lineage;
    lineage.reason = std::move(reason);
    return lineage;
}

}  // namespace

std::optional<ToastRelationRow> query_toast_relation(WorkStore& store,
                                                     const ToastRecoveryContext& c,
                                                     std::uint32_t toast_relation_oid) {
    sqlite3* db = store.connection();
    if (db == nullptr || c.database_oid == 0 || c.relation_oid == 0 || c.reltoastrelid == 0 ||
        c.reltoastrelid != toast_relation_oid) {
        return std::nullopt;
    }
    StatementGuard statement;
    if (!statement.prepare(db, kToastRelationSql)) return std::nullopt;
    sqlite3_stmt* s = statement.get();
    // A fragment source searches for proof_verified=0 even when the context's flag is set, because
    // its rows are told apart by proof_kind instead. The same value is bound for parent and TOAST
    // row, so a mixed pair never matches.
    const bool proven = c.proof_verified && !c.fragment_source;
    const std::string kind = c.fragment_source ? "verified_fragment" : "direct_file";
    sqlite3_bind_int64(s, 1, c.database_oid);
    sqlite3_bind_int64(s, 2, c.relation_oid);
    sqlite3_bind_int64(s, 3, c.relnamespace);
    sqlite3_bind_int64(s, 4, c.reltablespace);
    sqlite3_bind_int64(s, 5, c.effective_tablespace_oid);
    sqlite3_bind_int64(s, 6, toast_relation_oid);
    bind_text(s, 7, c.source_identity);
    bind_text(s, 8, c.source_generation);
    bind_text(s, 9, c.materialization_generation);
    sqlite3_bind_int64(s, 10, c.target_lsn);
    sqlite3_bind_int64(s, 11, proven ? 1 : 0);
    sqlite3_bind_int64(s, 12, proven ? 1 : 0);
    bind_text(s, 13, kind);
    bind_text(s, 14, kind);
    std::optional<ToastRelationRow> found;
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // A second row makes the link ambiguous, so the first one is dropped too rather than
        // picked by row order.
        if (++rows > 1) return std::nullopt;
        const std::int64_t relfilenode = sqlite3_column_int64(s, 0);
        const std::int64_t tablespace = sqlite3_column_int64(s, 1);
        const std::int64_t target_lsn = sqlite3_column_int64(s, 5);
        // Tested while still 64 bits wide: after the cast, 4294967297 would have become 1 and
        // passed for a valid number.
        if (!is_oid(relfilenode) || !is_oid(tablespace) || target_lsn < 0) return std::nullopt;
        ToastRelationRow row;
        row.relfilenode = static_cast<std::uint32_t>(relfilenode);
        row.effective_tablespace_oid = static_cast<std::uint32_t>(tablespace);
        row.source_identity = column_text(s, 2);
        row.source_generation = column_text(s, 3);
        row.materialization_generation = column_text(s, 4);
        row.target_lsn = target_lsn;
        row.proof_verified = sqlite3_column_int64(s, 6) != 0;
        row.proof_kind = column_text(s, 7);
        found = std::move(row);
    }
    // The loop also ends on an error, possibly after one good row. Only SQLITE_DONE shows that no
    // second row exists; with no rows at all, the empty optional is returned.
    if (rc != SQLITE_DONE) return std::nullopt;
    return found;
}

bool parent_lineage_covers_page(const ParentTupleLineage& l, const FilenodePageRecord& p,
                                std::uint32_t page_count) {
    // The page count is widened to a signed 64-bit value so that a negative block number fails
    // instead of wrapping; with page_count 3, blocks 0 to 2 pass. The page's system identifier is
    // cast to unsigned to be compared with the lineage's.
    return l.proven && !l.as_of && !l.source_identity.empty() && !l.source_generation.empty() &&
           l.source_generation == l.materialization_generation && l.system_identifier != 0 &&
           l.timeline != 0 && p.lease != nullptr && p.proof_kind == "direct_file" &&
           p.identity_kind == "physical" && no_authority(p) && p.latest_record_end_lsn == 0 &&
           p.locator_known && p.block_known && p.absolute_block_number >= 0 &&
           p.absolute_block_number < static_cast<std::int64_t>(page_count) && p.fork == 0 &&
           p.database_oid == l.database_oid && p.source_identity == l.source_identity &&
           p.source_generation == l.source_generation &&
           p.materialization_generation == l.materialization_generation &&
           static_cast<std::uint64_t>(p.system_identifier) == l.system_identifier &&
           p.timeline == l.timeline;
}

std::string toast_relation_parent_refusal(const ToastRecoveryContext& c) {
    // Comes before the split by source, so a nonzero target_lsn gives the as-of reason on both
    // roads, even if the fragment fields would fail as well.
    if (c.target_lsn != 0) return "toast_asof_visibility_unproven";
    if (c.fragment_source) {
        if (!c.fragment_proof_verified || !c.parent_tuple_visible || c.source_identity.empty() ||
            c.source_generation.empty() || c.source_generation != c.materialization_generation) {
            return "toast_fragment_parent_lineage_unproven";
        }
    } else if (c.parent_lineage.as_of) {
        return "toast_asof_visibility_unproven";
    }
    return {};
}

ToastRelationLineage settle_toast_relation(const ToastRecoveryContext& c,
                                           const ToastRelationRow& row,
                                           const ToastPageBindingView& binding, bool lookup_ok,
                                           std::vector<FilenodePageRecord> pages,
                                           const FragmentPageCoverage& covers,
                                           const std::function<std::string()>& load_proof) {
    // The binding: decided and bound, of the row's proof, current state, a page count that
    // fits a relation and matches, and the same generation texts all the way to the parent.
    const bool proof_matches = c.fragment_source
                                   ? (!row.proof_verified && row.proof_kind == "verified_fragment")
                                   : (row.proof_verified && row.proof_kind == "direct_file");
    // Everything is compared with the row, so texts that pass here are also equal to one another
    // across binding, context, lineage and pages.
    const auto same_texts = [&](const std::string& si, const std::string& sg,
                                const std::string& mg) {
        return si == row.source_identity && sg == row.source_generation &&
               mg == row.materialization_generation;
    };
    const ParentTupleLineage& l = c.parent_lineage;
    if (!binding.decided || !binding.bound || !proof_matches || row.target_lsn != 0 ||
        binding.expected_pages < 1 || binding.expected_pages > 4294967295LL ||
        binding.expected_pages != binding.bound_pages ||
        !same_texts(binding.source_identity, binding.source_generation,
                    binding.materialization_generation) ||
        !same_texts(c.source_identity, c.source_generation, c.materialization_generation) ||
        (!c.fragment_source &&
         !same_texts(l.source_identity, l.source_generation, l.materialization_generation))) {
        // An as-of row takes precedence in the reason, even when other conditions failed with it.
        return unresolved(row.target_lsn != 0 ? "toast_asof_visibility_unproven"
                                              : "toast_relation_lineage_unproven");
    }
    // Lossless, since expected_pages was just held between 1 and 4294967295.
    const auto count = static_cast<std::uint32_t>(binding.expected_pages);
    // Equal sizes keep pages[i] in bounds in the loop below, and a wrong count is refused before
    // the sort and the proof load are paid for.
    if (!lookup_ok || pages.size() != count) return unresolved("toast_relation_coverage_unproven");
    // Puts block i at index i, which the loop relies on. With count 3, blocks 2,0,1 become 0,1,2
    // and pass; blocks 0,1,1 leave block 1 at index 2 and are refused, so one comparison catches
    // both gaps and duplicates.
    std::sort(pages.begin(), pages.end(), [](const FilenodePageRecord& a, const FilenodePageRecord& b) {
        return a.absolute_block_number < b.absolute_block_number;
    });
    if (load_proof) {
        if (std::string reason = load_proof(); !reason.empty()) return unresolved(std::move(reason));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const FilenodePageRecord& p = pages[i];
        // Tested before coverage, which would also reject such a page on the direct road but under
        // the lineage reason.
        if (wal_only(p)) return unresolved("toast_asof_visibility_unproven");
        // An empty covers function counts as no coverage; calling it unchecked would throw.
        const bool covered = c.fragment_source ? (covers && covers(p))
                                               : parent_lineage_covers_page(l, p, count);
        // The physical conditions are repeated because a fragment page has been judged only by the
        // caller's function. Tablespace and relation number are compared here for both roads, as
        // parent_lineage_covers_page looks at neither.
        if (!covered || p.lease == nullptr || p.proof_kind != "direct_file" ||
            p.identity_kind != "physical" || !no_authority(p) || !p.locator_known ||
            !p.block_known || p.absolute_block_number != static_cast<std::int64_t>(i) ||
            p.database_oid != c.database_oid || p.tablespace_oid != row.effective_tablespace_oid ||
            p.relation_number != row.relfilenode || p.fork != 0 ||
            !same_texts(p.source_identity, p.source_generation, p.materialization_generation)) {
            return unresolved("toast_relation_lineage_unproven");
        }
    }
    ToastRelationLineage resolved;
    resolved.resolved = true;
    resolved.database_oid = c.database_oid;
    resolved.tablespace_oid = row.effective_tablespace_oid;
    resolved.relation_number = row.relfilenode;
    resolved.page_count = count;
    resolved.pages = std::move(pages);
    return resolved;
}

}  // namespace zediz::internal

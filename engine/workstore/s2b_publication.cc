// Publication of one rescue generation:
//   1-5. before any transaction: the row's fields, the task version, both parent
//        fingerprints, the pack entries and the counters against the lists;
//   6-7. an equal stored generation (complete, active, same algorithm and parents) that
//        passes the audit is re-used: nothing is written, no transaction is opened;
//   8-10. BEGIN IMMEDIATE, then the re-use decision again on what the transaction sees;
//   11. the stored generation, if any, is deleted with all its rows (pack files stay);
//   12-13. the row as 'collecting', then the twelve lists, local ids mapped to row ids
//        (branches parents first);
//   14-15. the three fingerprints, activation, task metadata, COMMIT.
// From BEGIN on every failure rolls back, so tables and task_metadata stay as they were.

#include <list>
#include <unordered_map>

#include "workstore/s1_sql.h"
#include "workstore/s2b_rescue_records.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Stores one rescue generation in a single transaction, or keeps the stored one when it still
// matches and passes the audit. publish_s2b_generation checks the input first, then hands the
// writing to an S2bPublication, whose insert methods share maps from the caller's local ids to new
// row ids. A list can therefore be written only after the lists it refers to. Once the transaction
// is open, a failing step goes through fail(), which rolls back and sets the error, so callers
// just return. The row becomes active last, after the fingerprints have been computed from the
// inserted rows.
constexpr int64_t kPageSize = 8192;
// 2^28 bytes, or 32768 pages of 8192; the audit's pack rule uses the same limit.
constexpr int64_t kMaxPackBytes = 268435456;

using IdMap = std::unordered_map<int64_t, int64_t>;

// An empty list is valid. Repeated ids are not looked for here; insert_packs refuses them.
bool packs_valid(const std::vector<S2bPackRow>& packs) {
    for (const S2bPackRow& pack : packs) {
        // The page count is capped at 32768 before the multiplication, so the product stays within
        // 2^28 and cannot overflow. A pack of 3 pages must have exactly 24576 bytes.
        if (pack.id <= 0 || pack.page_count < 1 || pack.byte_size < 1 || pack.byte_size > kMaxPackBytes ||
            pack.byte_size % kPageSize != 0 || pack.page_count > kMaxPackBytes / kPageSize ||
            pack.byte_size != pack.page_count * kPageSize || pack.sha256.size() != 64 || pack.state != "complete") {
            return false;
        }
    }
    return true;
}

// Compares the nine counters that follow directly from list sizes, pack bytes and branch kinds.
// The other seven, such as conflict_blocks, are not compared here. Call it after packs_valid,
// which bounds the values summed below.
bool counters_match(const S2bGenerationRow& row, const S2bRescueCollections& c) {
    const auto n = [](size_t size) { return static_cast<int64_t>(size); };
    const int64_t sources = n(c.page_sources.size());
    const int64_t contents = n(c.contents.size());
    int64_t pack_bytes = 0;
    for (const S2bPackRow& pack : c.packs) pack_bytes += pack.byte_size;  // each at most 2^28, checked before
    int64_t overlays = 0;
    for (const S2bBranchRow& branch : c.branches) overlays += branch.kind == "single_block_overlay" ? 1 : 0;
    // Saved bytes are the occurrences beyond the first of each content: 10 sources with 7 contents
    // save 3*8192=24576. The min makes the expected saving 0, not negative, when there are more
    // contents than sources.
    return row.valid_page_occurrences == sources && row.unique_contents == contents &&
           row.dedup_saved_bytes == (sources - std::min(contents, sources)) * kPageSize &&
           row.pack_count == n(c.packs.size()) && row.pack_bytes == pack_bytes &&
           row.assignment_count == n(c.assignments.size()) && row.relation_sets == n(c.relation_sets.size()) &&
           row.missing_ranges == n(c.missing_ranges.size()) && row.overlay_count == overlays;
}

// Needs an open transaction and does not end it on success; there is no destructor that rolls
// back, so the caller must finish with a commit or fail(). Use one object per publication, because
// the id maps fill up during the inserts and are not emptied.
class S2bPublication {
public:
    S2bPublication(WorkStore& store, sqlite3* db, std::string* error) : store_(store), db_(db), error_(error) {}

    // Ends the transaction, so no further insert may follow. The result is returned straight up as
    // the failure of the calling method.
    bool fail(const char* token) { return rollback_and_set_error(store_, token, error_); }

    // Deletes children before parents. Several tables have no generation column in these queries
    // and are found through a subselect on their parent: with scan_s2b_v2_relation_set emptied
    // first, the branch and variant deletes would match nothing and leave their rows behind. A new
    // table with such a dependency belongs above its parent.
    bool clear(const std::string& g) {
        static const char* const kDeletes[] = {
            "DELETE FROM scan_s2b_v2_missing_range WHERE relation_set_id IN (SELECT id FROM scan_s2b_v2_relation_set "
            "WHERE scan_generation=?)",
            "DELETE FROM scan_s2b_v2_branch_page WHERE branch_id IN (SELECT b.id FROM scan_s2b_v2_branch b JOIN "
            "scan_s2b_v2_relation_set r ON r.id=b.relation_set_id WHERE r.scan_generation=?)",
            "DELETE FROM scan_s2b_v2_branch WHERE relation_set_id IN (SELECT id FROM scan_s2b_v2_relation_set WHERE "
            "scan_generation=?)",
            "DELETE FROM scan_s2b_v2_variant_assignment WHERE variant_id IN (SELECT v.id FROM "
            "scan_s2b_v2_block_variant v JOIN scan_s2b_v2_relation_set r ON r.id=v.relation_set_id WHERE "
            "r.scan_generation=?)",
            "DELETE FROM scan_s2b_v2_block_variant WHERE relation_set_id IN (SELECT id FROM scan_s2b_v2_relation_set "
            "WHERE scan_generation=?)",
            "DELETE FROM scan_s2b_v2_relation_set WHERE scan_generation=?",
            "DELETE FROM scan_s2b_v2_assignment_ref WHERE assignment_id IN (SELECT id FROM "
            "scan_s2b_v2_page_assignment WHERE scan_generation=?)",
            "DELETE FROM scan_s2b_v2_page_assignment WHERE scan_generation=?",
            "DELETE FROM scan_s2b_v2_page_source WHERE scan_generation=?",
            "DELETE FROM scan_s2b_v2_page_content WHERE scan_generation=?",
            "DELETE FROM scan_s2b_v2_pack WHERE scan_generation=?",
            "DELETE FROM scan_s2b_v2_observation WHERE scan_generation=?",
            "DELETE FROM scan_s2b_v2_generation WHERE scan_generation=?",
        };
        for (const char* sql : kDeletes) {
            ScanStatement statement(db_, sql);
            if (!statement.ok()) return fail("s2b_v2_clear_prepare_failed");
            // A delete that matches no row still succeeds, so an incomplete generation can be
            // cleared too.
            if (!statement.text(1, g) || !statement.run()) return fail("s2b_v2_clear_failed");
        }
        return true;
    }

    // Writes the row as inactive with empty fingerprints, whatever the caller's row says in those
    // fields. The three parent fingerprints are the values recomputed by the publication, not
    // copies taken from the row.
    bool insert_row(const std::string& g, const S2bGenerationRow& row, const std::string& identity,
                    const std::string& inventory, const std::string& evidence) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_generation(scan_generation,schema_version,pg_major,state,active,"
                        "algorithm_version,task_identity_fingerprint,inventory_fingerprint,s2a_evidence_fingerprint,"
                        "content_fingerprint,assignment_fingerprint,branch_fingerprint,materialization_generation,"
                        "report_json,valid_page_occurrences,unique_contents,dedup_saved_bytes,pack_count,pack_bytes,"
                        "assignment_count,unattributed_sources,multiple_assignment_sources,relation_sets,"
                        "missing_ranges,confirmed_candidate_pages,rescue_nonconflict_pages,conflict_blocks,"
                        "conflict_variants,overlay_count,version_mismatch_suspected) VALUES(?,2,16,'collecting',0,?,?,"
                        "?,?,'','','',?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_generation_prepare_failed");
        // Must keep the order of the counter columns in the INSERT; a swap would still bind and
        // run, but store values under the wrong names.
        const int64_t counters[16] = {row.valid_page_occurrences,    row.unique_contents,
                                      row.dedup_saved_bytes,         row.pack_count,
                                      row.pack_bytes,                row.assignment_count,
                                      row.unattributed_sources,      row.multiple_assignment_sources,
                                      row.relation_sets,             row.missing_ranges,
                                      row.confirmed_candidate_pages, row.rescue_nonconflict_pages,
                                      row.conflict_blocks,           row.conflict_variants,
                                      row.overlay_count,             row.version_mismatch_suspected};
        bool ok = s.text(1, g) && s.text(2, row.algorithm_version) && s.text(3, identity) && s.text(4, inventory) &&
                  s.text(5, evidence) && s.text(6, row.materialization_generation) && s.text(7, row.report_json);
        // Parameters 1 to 7 are the text values, so counter 0 goes to parameter 8 and counter 15
        // to parameter 23. The loop stops at the first failed bind.
        for (int i = 0; i < 16 && ok; ++i) ok = s.integer(8 + i, counters[i]);
        if (!ok || !s.run()) return fail("s2b_v2_generation_insert_failed");
        return true;
    }

    // The && chain fixes the order: contents need packs, sources need contents, assignments need
    // sources, variants need relation sets and contents, branches need variants, and pages and
    // missing ranges need branches. Observations come last because they may point at several of
    // these. Lists called without the generation name reach it through their parent rows.
    bool insert_lists(const std::string& g, const S2bRescueCollections& c) {
        return insert_packs(g, c) && insert_contents(g, c) && insert_sources(g, c) && insert_assignments(g, c) &&
               insert_assignment_refs(c) && insert_relation_sets(g, c) && insert_variants(c) &&
               insert_variant_assignments(c) && insert_branches(c) && insert_branch_pages(c) &&
               insert_missing_ranges(c) && insert_observations(g, c);
    }

private:
    // Checked before each at() on a mandatory reference, since at() throws on an absent key and
    // would leave this code without a rollback.
    static bool known(const IdMap& map, int64_t id) { return map.count(id) != 0; }
    // Call it right after a successful insert: SQLite keeps one last row id per connection, and
    // the next insert replaces it. An existing entry would be overwritten, which is why callers
    // refuse duplicate local ids first.
    bool record(IdMap& map, int64_t local_id) {
        map[local_id] = sqlite3_last_insert_rowid(db_);
        return true;
    }

    // Pack rows come first because contents store the pack's row id. A repeated local id is
    // reported with the insert token, as the check is part of the same chain.
    bool insert_packs(const std::string& g, const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_pack(scan_generation,ordinal,relative_path,page_count,byte_size,"
                        "sha256,state) VALUES(?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_pack_prepare_failed");
        for (const S2bPackRow& e : c.packs) {
            const bool ok = !known(packs_, e.id) && s.text(1, g) && s.integer(2, e.ordinal) &&
                            s.text(3, e.relative_path) && s.integer(4, e.page_count) && s.integer(5, e.byte_size) &&
                            s.text(6, e.sha256) && s.text(7, e.state) && s.run();
            if (!ok) return fail("s2b_v2_pack_insert_failed");
            record(packs_, e.id);
            // A stepped statement must be reset before SQLite accepts new bindings; the other list
            // inserts reuse their statement in the same way.
            s.reset();
        }
        return true;
    }

    bool insert_contents(const std::string& g, const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_page_content(scan_generation,sha256,pack_id,pack_offset,page_length,"
                        "pd_lsn_hi,pd_lsn_lo,validation_state,header_fingerprint) VALUES(?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_content_prepare_failed");
        for (const RescuedPage& e : c.contents) {
            // Rejects non-positive or repeated ids and a pack that is not in the bundle, before
            // anything is bound.
            if (e.id <= 0 || known(contents_, e.id) || !known(packs_, e.pack_id)) {
                return fail("s2b_v2_content_reference_invalid");
            }
            // The pack id is translated to its row id. An LSN is stored as two 32-bit halves:
            // 0x100000020 becomes high 1 and low 32, so neither half can run into the sign bit of
            // SQLite's 64-bit integer.
            const bool ok = s.text(1, g) && s.text(2, e.sha256) && s.integer(3, packs_.at(e.pack_id)) &&
                            s.integer(4, e.pack_offset) && s.integer(5, e.page_length) &&
                            s.integer(6, high_half(e.pd_lsn)) && s.integer(7, low_half(e.pd_lsn)) &&
                            s.text(8, e.validation_state) && s.text(9, e.header_fingerprint) && s.run();
            if (!ok) return fail("s2b_v2_content_insert_failed");
            record(contents_, e.id);
            s.reset();
        }
        return true;
    }

    // Only the content id is local to the bundle. Candidate, artifact and source ids belong to
    // rows of the earlier scan tables and are bound unchanged.
    bool insert_sources(const std::string& g, const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_page_source(scan_generation,candidate_id,artifact_id,source_id,"
                        "virtual_sector,content_id,artifact_sha256,lineage_fingerprint,assignment_state,reason_token) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_source_prepare_failed");
        for (const S2bPageSourceRow& e : c.page_sources) {
            if (e.id <= 0 || known(sources_, e.id) || !known(contents_, e.content_id)) {
                return fail("s2b_v2_source_reference_invalid");
            }
            const bool ok = s.text(1, g) && s.integer(2, e.candidate_id) && s.integer(3, e.artifact_id) &&
                            s.integer(4, e.source_id) && s.integer(5, e.virtual_sector) &&
                            s.integer(6, contents_.at(e.content_id)) && s.text(7, e.artifact_sha256) &&
                            s.text(8, e.lineage_fingerprint) && s.text(9, e.assignment_state) &&
                            s.text(10, e.reason_token) && s.run();
            if (!ok) return fail("s2b_v2_source_insert_failed");
            record(sources_, e.id);
            s.reset();
        }
        return true;
    }

    // An assignment carries the relation's keys by value and holds no relation set id. The match
    // with a relation set is therefore by equal keys, which the audit checks, and relation sets
    // can be inserted later.
    bool insert_assignments(const std::string& g, const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_page_assignment(scan_generation,page_source_id,record_end_hi,"
                        "record_end_lo,system_hi,system_lo,timeline,spc,db,rel,fork,absolute_block,assignment_kind) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_assignment_prepare_failed");
        for (const S2bAssignmentRow& e : c.assignments) {
            // The source must have been inserted already; its row id replaces the local one below.
            if (e.id <= 0 || known(assignments_, e.id) || !known(sources_, e.page_source_id)) {
                return fail("s2b_v2_assignment_reference_invalid");
            }
            const bool ok = s.text(1, g) && s.integer(2, sources_.at(e.page_source_id)) &&
                            s.integer(3, high_half(e.record_end)) && s.integer(4, low_half(e.record_end)) &&
                            s.integer(5, high_half(e.system_id)) && s.integer(6, low_half(e.system_id)) &&
                            s.integer(7, e.timeline) && s.integer(8, e.spc) && s.integer(9, e.db) &&
                            s.integer(10, e.rel) && s.integer(11, e.fork) && s.integer(12, e.absolute_block) &&
                            s.text(13, e.assignment_kind) && s.run();
            if (!ok) return fail("s2b_v2_assignment_insert_failed");
            record(assignments_, e.id);
            s.reset();
        }
        return true;
    }

    // The assignment id is translated, while block_ref_id already is the row id of a
    // scan_wal_block_ref row and is kept. These pairs get no map entry, as no other list refers to
    // them.
    bool insert_assignment_refs(const S2bRescueCollections& c) {
        ScanStatement s(db_, "INSERT INTO scan_s2b_v2_assignment_ref(assignment_id,block_ref_id) VALUES(?,?)");
        if (!s.ok()) return fail("s2b_v2_assignment_ref_prepare_failed");
        for (const S2bAssignmentRef& e : c.assignment_refs) {
            if (!known(assignments_, e.assignment_id)) return fail("s2b_v2_assignment_ref_invalid");
            const bool ok = s.integer(1, assignments_.at(e.assignment_id)) && s.integer(2, e.block_ref_id) && s.run();
            if (!ok) return fail("s2b_v2_assignment_ref_insert_failed");
            s.reset();
        }
        return true;
    }

    // Relation sets depend on no earlier list, but variants, branches and missing ranges need
    // their row ids. The table takes upper_bound_known as 0 or 1; a stored 1 counts as a violation
    // of the audit's block count rule.
    bool insert_relation_sets(const std::string& g, const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_relation_set(scan_generation,system_hi,system_lo,timeline,spc,db,rel,"
                        "fork,observed_min_block,observed_max_block,assigned_block_count,upper_bound_known,state,"
                        "reason_token) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_relation_prepare_failed");
        for (const S2bRelationSetRow& e : c.relation_sets) {
            if (e.id < 1 || known(relation_sets_, e.id)) return fail("s2b_v2_relation_id_invalid");
            // A count beyond the signed range is bound as its bit pattern and refused by the
            // table's own check (> 0).
            const bool ok = s.text(1, g) && s.integer(2, high_half(e.system_id)) && s.integer(3, low_half(e.system_id)) &&
                            s.integer(4, e.timeline) && s.integer(5, e.spc) && s.integer(6, e.db) &&
                            s.integer(7, e.rel) && s.integer(8, e.fork) && s.integer(9, e.observed_min_block) &&
                            s.integer(10, e.observed_max_block) &&
                            s.integer(11, static_cast<int64_t>(e.assigned_block_count)) &&
                            s.integer(12, e.upper_bound_known ? 1 : 0) && s.text(13, e.state) &&
                            s.text(14, e.reason_token) && s.run();
            if (!ok) return fail("s2b_v2_relation_insert_failed");
            record(relation_sets_, e.id);
            s.reset();
        }
        return true;
    }

    bool insert_variants(const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_block_variant(relation_set_id,absolute_block,content_id,min_lsn_hi,"
                        "min_lsn_lo,max_lsn_hi,max_lsn_lo,assignment_count,source_count,structural_state,txn_state) "
                        "VALUES(?,?,?,?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_variant_prepare_failed");
        for (const S2bBlockVariantRow& e : c.block_variants) {
            // A variant joins two maps, so both its relation set and its content must be in the
            // bundle. Its local id is recorded for the links, branches and pages that follow.
            if (e.id <= 0 || known(variants_, e.id) || !known(relation_sets_, e.relation_set_id) ||
                !known(contents_, e.content_id)) {
                return fail("s2b_v2_variant_reference_invalid");
            }
            const bool ok = s.integer(1, relation_sets_.at(e.relation_set_id)) && s.integer(2, e.absolute_block) &&
                            s.integer(3, contents_.at(e.content_id)) && s.integer(4, high_half(e.min_lsn)) &&
                            s.integer(5, low_half(e.min_lsn)) && s.integer(6, high_half(e.max_lsn)) &&
                            s.integer(7, low_half(e.max_lsn)) && s.integer(8, e.assignment_count) &&
                            s.integer(9, e.source_count) && s.text(10, e.structural_state) &&
                            s.text(11, e.txn_state) && s.run();
            if (!ok) return fail("s2b_v2_variant_insert_failed");
            record(variants_, e.id);
            s.reset();
        }
        return true;
    }

    // Both ends are translated. Whether variant and assignment agree on block, content and
    // relation is not compared here; s2b_v2_variant_assignment_cross_reference counts pairs that
    // do not.
    bool insert_variant_assignments(const S2bRescueCollections& c) {
        ScanStatement s(db_, "INSERT INTO scan_s2b_v2_variant_assignment(variant_id,assignment_id) VALUES(?,?)");
        if (!s.ok()) return fail("s2b_v2_variant_assignment_prepare_failed");
        for (const S2bVariantAssignment& e : c.variant_assignments) {
            if (!known(variants_, e.variant_id) || !known(assignments_, e.assignment_id)) {
                return fail("s2b_v2_variant_assignment_invalid");
            }
            const bool ok = s.integer(1, variants_.at(e.variant_id)) && s.integer(2, assignments_.at(e.assignment_id)) &&
                            s.run();
            if (!ok) return fail("s2b_v2_variant_assignment_insert_failed");
            s.reset();
        }
        return true;
    }

    // Parents first: passes over the pending entries in bundle order until none is left; a
    // pass that inserts nothing means a cycle or a parent that no entry carries.
    bool insert_branches(const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_branch(relation_set_id,kind,parent_branch_id,overlay_block,"
                        "overlay_variant_id,final_confirmation,branch_key,branch_fingerprint) VALUES(?,?,?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_branch_prepare_failed");
        // Holds pointers into the caller's list, which stays unchanged meanwhile. A linked list
        // lets an entry be erased during the walk without disturbing the other iterators.
        std::list<const S2bBranchRow*> pending;
        for (const S2bBranchRow& e : c.branches) pending.push_back(&e);
        while (!pending.empty()) {
            // With an overlay listed before its base, the first pass skips the overlay and inserts
            // the base, and the second inserts the overlay. With the base first, one pass is
            // enough.
            bool inserted_any = false;
            for (auto it = pending.begin(); it != pending.end();) {
                const S2bBranchRow& e = **it;
                // Tested ahead of the parent, so a bad relation set, variant or id fails at once
                // and is not mistaken for a parent that has yet to come.
                if (!known(relation_sets_, e.relation_set_id) || e.id <= 0 || known(branches_, e.id) ||
                    (e.has_overlay_variant && !known(variants_, e.overlay_variant_id))) {
                    return fail("s2b_v2_branch_reference_invalid");
                }
                // The entry stays pending for the next pass; the iterator must be advanced by hand
                // because the loop header does not do it.
                if (e.has_parent && !known(branches_, e.parent_branch_id)) {
                    ++it;
                    continue;
                }
                bool ok = s.integer(1, relation_sets_.at(e.relation_set_id)) && s.text(2, e.kind);
                // Absent parent, overlay block and overlay variant are stored as NULL, not 0, so
                // that joins on them find no row.
                ok = ok && (e.has_parent ? s.integer(3, branches_.at(e.parent_branch_id)) : s.null(3));
                ok = ok && (e.has_overlay_block ? s.integer(4, e.overlay_block) : s.null(4));
                ok = ok && (e.has_overlay_variant ? s.integer(5, variants_.at(e.overlay_variant_id)) : s.null(5));
                ok = ok && s.text(6, e.final_confirmation) && s.text(7, e.branch_key) &&
                     s.text(8, e.branch_fingerprint) && s.run();
                if (!ok) return fail("s2b_v2_branch_insert_failed");
                // From here on, children later in the same pass can find this branch.
                record(branches_, e.id);
                s.reset();
                it = pending.erase(it);
                inserted_any = true;
            }
            // A pass either shortens the list or ends here, so the loop terminates. A branch that
            // names itself as parent ends here too, since its id is never known beforehand.
            if (!inserted_any) return fail("s2b_v2_branch_parent_cycle");
        }
        return true;
    }

    // The block number is bound as given. s2b_v2_branch_page_cross_relation counts pages whose
    // block or relation differs from that of their variant.
    bool insert_branch_pages(const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_branch_page(branch_id,absolute_block,variant_id,role) VALUES(?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_branch_page_prepare_failed");
        for (const S2bBranchPageRow& e : c.branch_pages) {
            if (!known(branches_, e.branch_id) || !known(variants_, e.variant_id)) {
                return fail("s2b_v2_branch_page_invalid");
            }
            const bool ok = s.integer(1, branches_.at(e.branch_id)) && s.integer(2, e.absolute_block) &&
                            s.integer(3, variants_.at(e.variant_id)) && s.text(4, e.role) && s.run();
            if (!ok) return fail("s2b_v2_branch_page_insert_failed");
            s.reset();
        }
        return true;
    }

    // The relation set is mandatory, the branch optional. A range without a branch is stored with
    // NULL, and the fingerprint query keeps it through its LEFT JOIN.
    bool insert_missing_ranges(const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_missing_range(relation_set_id,branch_id,start_block,end_block,"
                        "reason_token) VALUES(?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_missing_prepare_failed");
        for (const S2bMissingRangeRow& e : c.missing_ranges) {
            // An optional branch still has to exist when it is given; it is not quietly turned
            // into NULL.
            if (!known(relation_sets_, e.relation_set_id) || (e.has_branch && !known(branches_, e.branch_id))) {
                return fail("s2b_v2_missing_reference_invalid");
            }
            bool ok = s.integer(1, relation_sets_.at(e.relation_set_id));
            ok = ok && (e.has_branch ? s.integer(2, branches_.at(e.branch_id)) : s.null(2));
            ok = ok && s.integer(3, e.start_block) && s.integer(4, e.end_block) && s.text(5, e.reason_token) &&
                 s.run();
            if (!ok) return fail("s2b_v2_missing_insert_failed");
            s.reset();
        }
        return true;
    }

    // More lenient than the other lists: an observation of an unlisted kind, or with an id the
    // maps do not hold, is stored with the id it came with and does not fail the publication.
    bool insert_observations(const std::string& g, const S2bRescueCollections& c) {
        ScanStatement s(db_,
                        "INSERT INTO scan_s2b_v2_observation(scan_generation,entity_kind,entity_id,reason_token,count,"
                        "small_details) VALUES(?,?,?,?,?,?)");
        if (!s.ok()) return fail("s2b_v2_observation_prepare_failed");
        for (const S2bObservationRow& e : c.observations) {
            // Kinds are matched by exact text. Packs and contents have maps but no kind here, so
            // ids given under any other name stay untranslated.
            const IdMap* map = e.entity_kind == "page_source"    ? &sources_
                               : e.entity_kind == "assignment"   ? &assignments_
                               : e.entity_kind == "relation_set" ? &relation_sets_
                               : e.entity_kind == "variant"      ? &variants_
                               : e.entity_kind == "branch"       ? &branches_
                                                                 : nullptr;
            int64_t entity_id = e.entity_id;
            if (map != nullptr) {
                const auto found = map->find(e.entity_id);
                if (found != map->end()) entity_id = found->second;
            }
            const bool ok = s.text(1, g) && s.text(2, e.entity_kind) && s.integer(3, entity_id) &&
                            s.text(4, e.reason_token) && s.integer(5, e.count) && s.text(6, e.small_details) && s.run();
            if (!ok) return fail("s2b_v2_observation_insert_failed");
            s.reset();
        }
        return true;
    }

    WorkStore& store_;
    // Borrowed, like the store and the error pointer; the inserts and the row ids read in record()
    // must use the same connection.
    sqlite3* db_;
    std::string* error_;
    // Local id to row id, one map per list that others refer to. The lists number their entries
    // separately, so the same local id may occur in several maps.
    IdMap packs_, contents_, sources_, assignments_, relation_sets_, variants_, branches_;
};

}  // namespace

// True means that the generation is stored and active, either freshly written or kept; reused,
// which may be null, tells the two apart. A false result leaves reused false as well.
bool WorkStore::publish_s2b_generation(const std::string& generation, const S2bGenerationRow& row,
                                       const S2bRescueCollections& collections, bool* reused, std::string* error) {
    if (reused != nullptr) *reused = false;
    // The fingerprints must have the 64 hex digits of a SHA-256. The row's state, active flag and
    // own three digests are not looked at, because publication sets them itself.
    if (generation.empty() || row.schema_version != 2 || row.pg_major != 16 || row.algorithm_version.empty() ||
        row.task_identity_fingerprint.size() != 64 || row.inventory_fingerprint.size() != 64 ||
        row.s2a_evidence_fingerprint.size() != 64 || row.materialization_generation.empty() ||
        row.report_json.empty()) {
        return set_scan_error(error, "s2b_v2_generation_input_invalid");
    }
    std::string identity;
    // The inner error is dropped so that a failed check and a differing identity both report the
    // same token.
    if (!check_scan_generation_version(generation, identity, nullptr) || identity != row.task_identity_fingerprint) {
        return set_scan_error(error, "task_version_mismatch");
    }
    std::string inventory;
    std::string evidence;
    // Recomputes both parents from the tables: a bundle built before they changed no longer
    // describes them and is refused.
    if (!compute_s1_inventory_fingerprint(generation, inventory, nullptr) ||
        !compute_s2a_evidence_fingerprint(generation, evidence, nullptr) || inventory != row.inventory_fingerprint ||
        evidence != row.s2a_evidence_fingerprint) {
        return set_scan_error(error, "s2b_v2_parent_fingerprint_changed");
    }
    if (!packs_valid(collections.packs)) return set_scan_error(error, "s2b_v2_pack_input_invalid");
    // Runs after the pack check, because the sum of pack sizes relies on each size being within
    // its limit.
    if (!counters_match(row, collections)) return set_scan_error(error, "s2b_v2_generation_count_mismatch");

    // Compares cheap fields first and runs the audit only when they agree. The lists and the
    // report are not compared with the stored ones: equal parents and an equal algorithm version
    // are taken to mean an equal result. An output change therefore needs a new algorithm_version,
    // or the old rows stay.
    const auto reusable = [&](const S2bGenerationRow& stored) {
        if (!stored.present || stored.state != "complete" || !stored.active ||
            stored.algorithm_version != row.algorithm_version || stored.task_identity_fingerprint != identity ||
            stored.inventory_fingerprint != inventory || stored.s2a_evidence_fingerprint != evidence) {
            return false;
        }
        std::string stored_report;
        return audit_s2b_generation(generation, stored_report, nullptr);
    };

    S2bGenerationRow stored;
    // A generation that is not stored yet also reads successfully, and reusable then rejects it
    // because present is false.
    if (!read_s2b_generation(generation, stored, error)) return false;
    if (reusable(stored)) {
        if (reused != nullptr) *reused = true;
        return true;
    }

    // BEGIN IMMEDIATE takes the write lock right away, so no other connection can change the
    // tables between the second decision and the commit.
    if (!exec_begin_immediate(db)) return set_scan_error(error, "s2b_v2_publish_transaction_failed");
    S2bPublication publication(*this, db, error);
    if (!read_s2b_generation(generation, stored, nullptr)) return publication.fail("s2b_v2_generation_query_failed");
    // Another writer may have published the same generation after the first look. In that case the
    // transaction has written nothing, and the commit just releases the lock.
    if (reusable(stored)) {
        if (!exec_commit(db)) return publication.fail("s2b_v2_reuse_commit_failed");
        if (reused != nullptr) *reused = true;
        return true;
    }
    {
        // A row found here was not reusable: it may be unfinished, of another algorithm or parent,
        // or fail the audit. It has to go first, as its replacement uses the same generation name.
        ScanStatement exists(db, "SELECT 1 FROM scan_s2b_v2_generation WHERE scan_generation=?");
        if (!exists.ok() || !exists.text(1, generation)) return publication.fail("s2b_v2_generation_query_failed");
        const int rc = exists.step();
        if (rc == SQLITE_ROW) {
            // clear() has already rolled back and set the error when it fails, so calling fail()
            // again would be wrong; the two insert calls below follow the same rule.
            if (!publication.clear(generation)) return false;
        } else if (rc != SQLITE_DONE) {
            return publication.fail("s2b_v2_generation_query_failed");
        }
    }
    if (!publication.insert_row(generation, row, identity, inventory, evidence)) return false;
    if (!publication.insert_lists(generation, collections)) return false;

    std::string content;
    std::string assignment;
    std::string branch;
    // Must come after all lists and before the commit: the same connection sees its own
    // uncommitted rows, and a failure can still undo them.
    if (!compute_s2b_fingerprints(db, generation, content, assignment, branch)) {
        return publication.fail("s2b_v2_fingerprint_failed");
    }
    {
        // The condition on 'collecting' and active=0 ties the update to the row inserted above.
        ScanStatement activate(db,
                               "UPDATE scan_s2b_v2_generation SET state='complete',active=1,content_fingerprint=?,"
                               "assignment_fingerprint=?,branch_fingerprint=? WHERE scan_generation=? AND "
                               "state='collecting' AND active=0");
        if (!activate.ok()) return publication.fail("s2b_v2_activate_prepare_failed");
        // sqlite3_changes reports on the latest statement, so it has to be read straight after
        // run(). Zero changed rows would otherwise pass as a successful activation.
        const bool ok = activate.text(1, content) && activate.text(2, assignment) && activate.text(3, branch) &&
                        activate.text(4, generation) && activate.run() && sqlite3_changes(db) == 1;
        if (!ok) return publication.fail("s2b_v2_activate_failed");
    }
    // Written before the commit, so the metadata and the active generation become visible
    // together. The two reuse paths return earlier and leave these entries as they are.
    const bool metadata = set_task_metadata("scan_s2b_state", "complete") &&
                          set_task_metadata("scan_s2b_generation", generation) &&
                          set_task_metadata("scan_s2b_algorithm", row.algorithm_version) &&
                          set_task_metadata("scan_s2b_report_json", row.report_json);
    if (!metadata || !exec_commit(db)) return publication.fail("s2b_v2_activate_failed");
    return true;
}

}  // namespace zediz::internal

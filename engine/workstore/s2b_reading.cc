// Readers of a complete rescue generation: relation sets and unassigned sources paged by row
// id, a relation set's variants and branches listed whole, a branch resolved into its pages,
// and single pages read out of the pack files with their integrity proven.
//
// Page reads prove each pack file whole once per store life (verified_pack_cache, keyed by
// full path, byte size and stored digest; failures are remembered too) and every page
// against its own digest. Thread-safety: the cache is guarded by pack_cache_mutex; the
// whole-file hash runs under it, so concurrent first reads of one pack hash it once.

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/contained_paths.h"
#include "foundation/sha256.h"
#include "sources/path_reads.h"
#include "workstore/s1_sql.h"
#include "workstore/s2b_rescue_records.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Inclusive ceiling on the rows one call may ask for, shared by the relation set, unassigned
// source and branch page readers. It also keeps the later casts of the limit to int64_t exact.
constexpr uint64_t kMaxPageLimit = 4096;

// Out-of-range limits are refused, not clamped: 1 and 4096 pass, 0 and 4097 fail. A limit of 0
// would give an empty page that looks like the end of the data, and a huge unsigned value could
// turn negative in the cast, which SQLite takes as no limit at all.
bool limit_valid(uint64_t limit) { return limit >= 1 && limit <= kMaxPageLimit; }

// Runs an already bound query to its end and appends one Row per result row, with fill mapping
// columns by position. The result is all or nothing: on failure the vector comes back empty. It
// does not clear the vector at the start, so callers do that first.
template <typename Row, typename Fill>
bool collect_rows(ScanStatement& query, std::vector<Row>& out, Fill fill) {
    int rc = SQLITE_ROW;
    while ((rc = query.step()) == SQLITE_ROW) {
        // A fresh Row for each step matters because a fill may leave fields unset when a column is
        // null. A reused Row would carry the previous row's value into them.
        Row row;
        fill(query, row);
        out.push_back(std::move(row));
    }
    // Only SQLITE_DONE means the whole result was seen. Any other code ends the loop early, for
    // example a busy or corrupt database, so the rows gathered so far are dropped rather than
    // passed off as a full answer.
    if (rc == SQLITE_DONE) return true;
    out.clear();
    return false;
}

// The column numbers follow the SELECT list in page_s2b_relation_sets. A column added or moved
// there must be moved here too, since nothing checks the match.
void fill_relation_set(const ScanStatement& q, S2bRelationSetRow& r) {
    r.id = q.column_int(0);
    r.system_id = join_halves(q.column_int(1), q.column_int(2));
    r.timeline = static_cast<uint32_t>(q.column_int(3));
    r.spc = static_cast<uint32_t>(q.column_int(4));
    r.db = static_cast<uint32_t>(q.column_int(5));
    r.rel = static_cast<uint32_t>(q.column_int(6));
    r.fork = static_cast<uint8_t>(q.column_int(7));
    r.observed_min_block = static_cast<uint32_t>(q.column_int(8));
    r.observed_max_block = static_cast<uint32_t>(q.column_int(9));
    r.assigned_block_count = static_cast<uint64_t>(q.column_int(10));
    // Only a stored 1 counts as known; any other value reads as unknown.
    r.upper_bound_known = q.column_int(11) == 1;
    r.state = q.column_string(12);
    r.reason_token = q.column_string(13);
}

// The column numbers follow the SELECT list in page_s2b_unassigned_sources, and the two must
// change together.
void fill_source(const ScanStatement& q, S2bPageSourceRow& s) {
    s.id = q.column_int(0);
    s.candidate_id = q.column_int(1);
    s.artifact_id = q.column_int(2);
    s.source_id = q.column_int(3);
    s.virtual_sector = q.column_int(4);
    s.content_id = q.column_int(5);
    s.artifact_sha256 = q.column_string(6);
    s.lineage_fingerprint = q.column_string(7);
    s.assignment_state = q.column_string(8);
    s.reason_token = q.column_string(9);
}

}  // namespace

// Pages by id instead of by offset: the caller passes the last id it received as after_id. With
// rows 5, 9 and 12 and a limit of 2, after_id 0 gives 5 and 9, then after_id 9 gives 12. An empty
// vector with a true result means no rows are left, or that the generation has none.
bool WorkStore::page_s2b_relation_sets(const std::string& generation, int64_t after_id, uint64_t limit,
                                       std::vector<S2bRelationSetRow>& out, std::string* error) {
    out.clear();
    if (!limit_valid(limit)) return set_scan_error(error, "s2b_v2_page_limit_invalid");
    ScanStatement query(db,
                        "SELECT id,system_hi,system_lo,timeline,spc,db,rel,fork,observed_min_block,"
                        "observed_max_block,assigned_block_count,upper_bound_known,state,reason_token FROM "
                        "scan_s2b_v2_relation_set WHERE scan_generation=? AND id>? ORDER BY id LIMIT ?");
    // The chain stops at the first failed bind, so the query never runs with a parameter missing.
    // SQLite would treat an unbound parameter as NULL, match nothing, and make the failure look
    // like an empty page.
    if (!query.ok() || !query.text(1, generation) || !query.integer(2, after_id) ||
        !query.integer(3, static_cast<int64_t>(limit)) || !collect_rows(query, out, fill_relation_set)) {
        return set_scan_error(error, "s2b_v2_relation_set_query_failed");
    }
    return true;
}

// Uses the same id cursor as the relation set reader. Filtering on assignment_state leaves gaps
// between the returned ids, which is harmless because the cursor is the last id itself and not a
// row count.
bool WorkStore::page_s2b_unassigned_sources(const std::string& generation, int64_t after_id, uint64_t limit,
                                            std::vector<S2bPageSourceRow>& out, std::string* error) {
    out.clear();
    if (!limit_valid(limit)) return set_scan_error(error, "s2b_v2_page_limit_invalid");
    ScanStatement query(db,
                        "SELECT id,candidate_id,artifact_id,source_id,virtual_sector,content_id,artifact_sha256,"
                        "lineage_fingerprint,assignment_state,reason_token FROM scan_s2b_v2_page_source WHERE "
                        "scan_generation=? AND assignment_state='none' AND id>? ORDER BY id LIMIT ?");
    if (!query.ok() || !query.text(1, generation) || !query.integer(2, after_id) ||
        !query.integer(3, static_cast<int64_t>(limit)) || !collect_rows(query, out, fill_source)) {
        return set_scan_error(error, "s2b_v2_source_query_failed");
    }
    return true;
}

// Returns the whole list without a limit. The CASE puts the confirmed base first, the rescue base
// second and every other kind after them, so a caller meets base branches before overlays. The
// trailing id settles ties, which keeps the order repeatable.
bool WorkStore::list_s2b_branches(int64_t relation_set_id, std::vector<S2bBranchRow>& out, std::string* error) {
    out.clear();
    ScanStatement query(db,
                        "SELECT id,relation_set_id,kind,parent_branch_id,overlay_block,overlay_variant_id,"
                        "final_confirmation,branch_key,branch_fingerprint FROM scan_s2b_v2_branch WHERE "
                        "relation_set_id=? ORDER BY CASE kind WHEN 'confirmed_candidate_base' THEN 0 WHEN "
                        "'rescue_nonconflict_base' THEN 1 ELSE 2 END,overlay_block,overlay_variant_id,id");
    const auto fill = [](const ScanStatement& q, S2bBranchRow& b) {
        b.id = q.column_int(0);
        b.relation_set_id = q.column_int(1);
        b.kind = q.column_string(2);
        // Each nullable column gets a flag, and its value is read only when present. Without the
        // flag, a null overlay block could not be told from block 0, which is a real block number.
        b.has_parent = !q.column_is_null(3);
        if (b.has_parent) b.parent_branch_id = q.column_int(3);
        b.has_overlay_block = !q.column_is_null(4);
        if (b.has_overlay_block) b.overlay_block = static_cast<uint32_t>(q.column_int(4));
        b.has_overlay_variant = !q.column_is_null(5);
        if (b.has_overlay_variant) b.overlay_variant_id = q.column_int(5);
        b.final_confirmation = q.column_string(6);
        b.branch_key = q.column_string(7);
        b.branch_fingerprint = q.column_string(8);
    };
    if (!query.ok() || !query.integer(1, relation_set_id) || !collect_rows(query, out, fill)) {
        return set_scan_error(error, "s2b_v2_branch_query_failed");
    }
    return true;
}

// Works in two passes: the query collects each branch's own page count and its parent, then the
// parents' counts are added. The query has no ORDER BY, so a parent's row may arrive after its
// overlay's, and adding during the scan could miss it.
bool WorkStore::count_s2b_branch_pages(int64_t relation_set_id, std::map<int64_t, uint64_t>& held,
                                       std::string* error) {
    held.clear();
    ScanStatement query(db,
                        "SELECT b.id,b.parent_branch_id,(SELECT COUNT(*) FROM scan_s2b_v2_branch_page bp "
                        "WHERE bp.branch_id=b.id) FROM scan_s2b_v2_branch b WHERE b.relation_set_id=?");
    if (!query.ok() || !query.integer(1, relation_set_id)) {
        return set_scan_error(error, "s2b_v2_branch_query_failed");
    }
    std::map<int64_t, int64_t> parent_of;
    int rc;
    while ((rc = query.step()) == SQLITE_ROW) {
        held[query.column_int(0)] = static_cast<uint64_t>(query.column_int(2));
        if (!query.column_is_null(1)) parent_of[query.column_int(0)] = query.column_int(1);
    }
    if (rc != SQLITE_DONE) {
        held.clear();
        return set_scan_error(error, "s2b_v2_branch_query_failed");
    }
    // An overlay holds its parent's pages besides its own.
    for (const auto& [branch, parent] : parent_of) {
        // A parent outside this relation set has no entry in held, and the branch then keeps just
        // its own count. As an example, an overlay with 1 page of its own over a base with 100
        // ends at 101.
        const auto base = held.find(parent);
        if (base != held.end()) held[branch] += base->second;
    }
    return true;
}

// Sorting by block first places competing variants of one block next to each other, so a caller
// can group them in a single pass.
bool WorkStore::list_s2b_block_variants(int64_t relation_set_id, std::vector<S2bBlockVariantRow>& out,
                                        std::string* error) {
    out.clear();
    ScanStatement query(db,
                        "SELECT id,relation_set_id,absolute_block,content_id,min_lsn_hi,min_lsn_lo,max_lsn_hi,"
                        "max_lsn_lo,assignment_count,source_count,structural_state,txn_state FROM "
                        "scan_s2b_v2_block_variant WHERE relation_set_id=? ORDER BY absolute_block,content_id,id");
    const auto fill = [](const ScanStatement& q, S2bBlockVariantRow& v) {
        v.id = q.column_int(0);
        v.relation_set_id = q.column_int(1);
        v.absolute_block = static_cast<uint32_t>(q.column_int(2));
        v.content_id = q.column_int(3);
        v.min_lsn = join_halves(q.column_int(4), q.column_int(5));
        v.max_lsn = join_halves(q.column_int(6), q.column_int(7));
        v.assignment_count = q.column_int(8);
        v.source_count = q.column_int(9);
        v.structural_state = q.column_string(10);
        v.txn_state = q.column_string(11);
    };
    if (!query.ok() || !query.integer(1, relation_set_id) || !collect_rows(query, out, fill)) {
        return set_scan_error(error, "s2b_v2_variant_query_failed");
    }
    return true;
}

// Checks a branch in two steps, first the shape of its row and then the uniqueness of its blocks.
// The verdict is written only after both succeed, so on failure the caller's verdict stays as it
// was. resolve_s2b_branch_pages relies on the page set recorded here.
bool WorkStore::prove_s2b_branch(int64_t branch_id, S2bBranchVerdict& verdict, std::string* error) {
    std::string kind;
    int64_t relation_set_id = 0;
    bool has_parent = false;
    bool has_overlay_block = false;
    bool has_overlay_variant = false;
    int64_t parent_id = 0;
    int64_t own_pages = 0;
    int64_t parent_relation_set_id = 0;
    {
        // The LEFT JOIN keeps the branch row even when its parent is absent. The COALESCE then
        // gives the parent's relation set if the parent exists, the branch's own if it names no
        // parent, and NULL if it names one that is not there.
        ScanStatement query(db,
                            "SELECT b.kind,b.relation_set_id,b.parent_branch_id,b.overlay_block,b.overlay_variant_id,"
                            "(SELECT COUNT(*) FROM scan_s2b_v2_branch_page bp WHERE bp.branch_id=b.id),"
                            "COALESCE(p.relation_set_id,CASE WHEN b.parent_branch_id IS NULL THEN b.relation_set_id "
                            "END) FROM scan_s2b_v2_branch b LEFT JOIN scan_s2b_v2_branch p ON p.id=b.parent_branch_id "
                            "WHERE b.id=?");
        if (!query.ok() || !query.integer(1, branch_id)) {
            return set_scan_error(error, "s2b_v2_branch_resolve_query_failed");
        }
        if (query.step() != SQLITE_ROW) return set_scan_error(error, "s2b_v2_branch_missing");
        kind = query.column_string(0);
        relation_set_id = query.column_int(1);
        has_parent = !query.column_is_null(2);
        parent_id = query.column_int(2);
        has_overlay_block = !query.column_is_null(3);
        has_overlay_variant = !query.column_is_null(4);
        own_pages = query.column_int(5);
        // NULL when the named parent does not exist: it then belongs to no relation set.
        parent_relation_set_id = query.column_is_null(6) ? -1 : query.column_int(6);
    }
    const bool overlay = kind == "single_block_overlay";
    if (overlay) {
        // An overlay must name its parent, block and variant, hold exactly one page of its own,
        // and share its parent's relation set. Otherwise the combined page set could mix blocks of
        // different relations.
        if (!has_parent || !has_overlay_block || !has_overlay_variant || own_pages != 1 ||
            parent_relation_set_id != relation_set_id) {
            return set_scan_error(error, "s2b_v2_branch_invariant_failed");
        }
    } else if (kind != "confirmed_candidate_base" && kind != "rescue_nonconflict_base") {
        // Unknown kinds are refused, so a new branch kind has to be added here before its pages
        // can be resolved.
        return set_scan_error(error, "s2b_v2_branch_invariant_failed");
    }
    // The page set: a base branch's own pages; an overlay's own page plus its parent's pages.
    const int64_t parent_for_set = overlay ? parent_id : branch_id;
    {
        // Counts the blocks that occur more than once in the combined set. With base blocks 0, 1
        // and 3, an overlay on block 2 passes and one on block 1 is refused: an overlay fills a
        // gap and does not replace a base page. The block cursor in resolve_s2b_branch_pages needs
        // this, as a repeated block split across two pages would lose its second row.
        ScanStatement query(db,
                            "SELECT COUNT(*) FROM (SELECT absolute_block FROM scan_s2b_v2_branch_page WHERE "
                            "branch_id IN (?1,?2) GROUP BY absolute_block HAVING COUNT(*)>1)");
        if (!query.ok() || !query.integer(1, branch_id) || !query.integer(2, parent_for_set)) {
            return set_scan_error(error, "s2b_v2_branch_resolve_query_failed");
        }
        if (query.step() != SQLITE_ROW) return set_scan_error(error, "s2b_v2_branch_resolve_query_failed");
        if (query.column_int(0) != 0) return set_scan_error(error, "s2b_v2_branch_duplicate_block");
    }
    verdict = S2bBranchVerdict{branch_id, true, relation_set_id, parent_for_set};
    return true;
}

// Pages through a branch in block order. A caller that passes the same verdict object on each call
// pays for the proof once; without one, every call proves the branch again. A kept verdict is not
// compared with the database again, so it must be dropped if the branch's rows change.
bool WorkStore::resolve_s2b_branch_pages(int64_t branch_id, uint32_t after_block, bool has_after_block,
                                         uint64_t limit, std::vector<S2bBranchPageRef>& out, std::string* error,
                                         S2bBranchVerdict* verdict) {
    out.clear();
    if (!limit_valid(limit)) return set_scan_error(error, "s2b_v2_page_limit_invalid");
    S2bBranchVerdict proven;
    // The branch id must match as well, so a verdict left over from another branch is proved anew
    // and overwritten.
    if (verdict != nullptr && verdict->proven && verdict->branch_id == branch_id) {
        proven = *verdict;
    } else {
        if (!prove_s2b_branch(branch_id, proven, error)) return false;
        if (verdict != nullptr) *verdict = proven;
    }
    // has_after_block binds ?4, and 0 there switches the cursor off. The first page needs this
    // because after_block 0 would mean "after block 0" and skip that block. For blocks 0 to 4 and
    // a limit of 2, the calls give 0 and 1, then 2 and 3 after block 1, then 4.
    ScanStatement query(db,
                        "SELECT bp.absolute_block,bp.variant_id,v.content_id,bp.role FROM scan_s2b_v2_branch_page bp "
                        "JOIN scan_s2b_v2_block_variant v ON v.id=bp.variant_id WHERE bp.branch_id IN (?1,?2) AND "
                        "v.relation_set_id=?3 AND (?4=0 OR bp.absolute_block>?5) ORDER BY bp.absolute_block LIMIT ?6");
    const bool bound = query.ok() && query.integer(1, branch_id) && query.integer(2, proven.parent_for_set) &&
                       query.integer(3, proven.relation_set_id) && query.integer(4, has_after_block ? 1 : 0) &&
                       query.integer(5, after_block) && query.integer(6, static_cast<int64_t>(limit));
    if (!bound) return set_scan_error(error, "s2b_v2_branch_resolve_query_failed");
    const auto fill = [](const ScanStatement& q, S2bBranchPageRef& page) {
        page.absolute_block = q.column_int(0);
        page.variant_id = q.column_int(1);
        page.content_id = q.column_int(2);
        page.role = q.column_string(3);
    };
    if (!collect_rows(query, out, fill)) return set_scan_error(error, "s2b_v2_branch_resolve_query_failed");
    return true;
}

// Turns a pack path stored in the database into a full path under the task folder, or refuses it.
// Both slash styles count as separators on every platform. full_path stays empty unless all checks
// pass.
bool WorkStore::check_pack_relative_path(const std::string& relative_path, std::filesystem::path& full_path) {
    full_path.clear();
    // The empty test has to come first, because the tests after it read the first character.
    if (relative_path.empty() || relative_path[0] == '/' || relative_path[0] == '\\') return false;
    const char first = relative_path[0];
    if (relative_path.size() >= 3 && ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) &&
        relative_path[1] == ':' && (relative_path[2] == '/' || relative_path[2] == '\\')) {
        return false;  // a drive letter with a separator: absolute
    }
    std::vector<std::string> elements;
    std::string current;
    // The loop runs one step past the end so that the last element goes through the same checks as
    // the others. The length test comes first in the condition and keeps that extra step from
    // being read as a character. "packs/a.bin" yields "packs" and "a.bin".
    for (size_t i = 0; i <= relative_path.size(); ++i) {
        if (i == relative_path.size() || relative_path[i] == '/' || relative_path[i] == '\\') {
            // An empty element means a doubled or trailing separator, as in "a//b" or "a/".
            // Refusing ".." here stops a stored path from climbing out of the folder before it is
            // resolved.
            if (current.empty() || current == "." || current == "..") return false;
            elements.push_back(current);
            current.clear();
        } else {
            current.push_back(relative_path[i]);
        }
    }
    if (elements.empty()) return false;
    std::filesystem::path resolved;
    if (!resolve_contained_path(std::filesystem::path(task_folder()), elements, resolved, nullptr, false)) {
        return false;
    }
    full_path = std::move(resolved);
    return true;
}

// The steps run from cheap to costly: the database row, the offset and path checks, the digest of
// the whole pack, the slice, and last the page's own digest. Bytes reach the caller only when both
// digests match.
bool WorkStore::read_rescued_page(const std::string& generation, int64_t content_id, RescuedPage& page,
                                  std::vector<uint8_t>& bytes, std::string* error) {
    page = RescuedPage{};
    bytes.clear();
    if (db == nullptr) return set_scan_error(error, "s2b_v2_content_query_failed");
    std::string pack_path;
    int64_t pack_size = 0;
    std::string pack_sha256;
    {
        // The inner joins make several cases look alike: an unknown id, a content row of another
        // generation, a pack that is not complete, or a generation that is not complete and
        // active. Each gives no row and is reported as missing content.
        ScanStatement query(db,
                            "SELECT c.id,c.sha256,c.pack_id,c.pack_offset,c.page_length,c.pd_lsn_hi,c.pd_lsn_lo,"
                            "c.validation_state,c.header_fingerprint,p.relative_path,p.byte_size,p.sha256 FROM "
                            "scan_s2b_v2_page_content c JOIN scan_s2b_v2_pack p ON p.id=c.pack_id AND "
                            "p.state='complete' JOIN scan_s2b_v2_generation g ON g.scan_generation=c.scan_generation "
                            "AND g.state='complete' AND g.active=1 WHERE c.id=?1 AND c.scan_generation=?2");
        if (!query.ok() || !query.integer(1, content_id) || !query.text(2, generation)) {
            return set_scan_error(error, "s2b_v2_content_query_failed");
        }
        if (query.step() != SQLITE_ROW) return set_scan_error(error, "s2b_v2_content_missing");
        page.id = query.column_int(0);
        page.sha256 = query.column_string(1);
        page.pack_id = query.column_int(2);
        page.pack_offset = query.column_int(3);
        page.page_length = query.column_int(4);
        page.pd_lsn = join_halves(query.column_int(5), query.column_int(6));
        page.validation_state = query.column_string(7);
        page.header_fingerprint = query.column_string(8);
        pack_path = query.column_string(9);
        pack_size = query.column_int(10);
        pack_sha256 = query.column_string(11);
    }
    // Every failure from here on leaves the page at its defaults and the vector empty.
    const auto fail = [&](const char* token) {
        page = RescuedPage{};
        bytes.clear();
        return set_scan_error(error, token);
    };
    std::filesystem::path full_path;
    // The order matters: pack_size is known to be at least 8192 before it is reduced, and
    // subtracting there avoids the overflow that adding to a huge offset could cause. In a pack of
    // 24576 bytes, offset 16384 is the last one accepted and 16385 fails.
    if (page.page_length != 8192 || page.pack_offset < 0 || pack_size < 8192 ||
        page.pack_offset > pack_size - 8192 ||
        !check_pack_relative_path(pack_path, full_path)) {
        return fail("s2b_v2_pack_path_invalid");
    }
    {
        // Size and digest are part of the key, so a pack whose stored values change is hashed
        // again instead of inheriting an old result.
        const std::string key = full_path.string() + "|" + std::to_string(pack_size) + "|" + pack_sha256;
        // The lock covers the lookup and the hash but is released before the slice is read, so
        // reads from packs already proven overlap. While a new pack is being hashed, readers of
        // other packs wait here too.
        std::lock_guard<std::mutex> lock(pack_cache_mutex);
        auto known = verified_pack_cache.find(key);
        if (known == verified_pack_cache.end()) {
            std::string digest;
            uint64_t hashed = 0;
            // A file that cannot be hashed, has another length than recorded, or has another
            // digest all count as not proven.
            const bool proven = sha256_of_file(full_path.string(), digest, hashed) &&
                                hashed == static_cast<uint64_t>(pack_size) && digest == pack_sha256;
            known = verified_pack_cache.emplace(key, proven).first;
        }
        if (!known->second) return fail("s2b_v2_pack_integrity_failed");
    }
    // The size is checked as well as the result, so a short read never reaches the digest step.
    if (!read_path_range(full_path.string(), static_cast<uint64_t>(page.pack_offset), 8192, bytes) ||
        bytes.size() != 8192) {
        return fail("s2b_v2_pack_slice_read_failed");
    }
    // This check runs on every read, even when the pack result came from the cache. It catches a
    // slice that changed on disk after the pack was hashed, and a row whose offset points at a
    // different page's bytes.
    if (sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) != page.sha256) {
        return fail("s2b_v2_content_hash_mismatch");
    }
    return true;
}

}  // namespace zediz::internal

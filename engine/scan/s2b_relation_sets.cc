/*
 * Turns the flat list of assignments into relation sets, block variants, branches and missing
 * ranges, all inside the shared collections. Assignments are first grouped by relation, block and
 * content; each relation is then written out in turn, and the branch fingerprints are computed
 * last from the finished rows. It needs the complete page sources, contents and assignments
 * beforehand, because the lookups are built once. Ordered maps drive the output, so ids do not
 * depend on hash order.
 */
#include "scan/s2b_relation_sets.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scan/s2b_fingerprints.h"

namespace zediz::internal {

namespace {

using BlockContents = std::map<int64_t, std::vector<int64_t>>;  // content id -> assignment ids
using RelationBlocks = std::map<uint32_t, BlockContents>;

// The member order must match the key's declaration, since the values are passed by position.
S2bRelationKey key_of(const S2bAssignmentRow& a) {
    return {a.system_id, a.timeline, a.spc, a.db, a.rel, a.fork};
}
S2bRelationKey key_of(const S2bRelationSetRow& r) {
    return {r.system_id, r.timeline, r.spc, r.db, r.rel, r.fork};
}

// Maps ids to positions rather than pointers, so an index survives growth of its vector, though
// rows added later are not in it. For a repeated id the first row wins.
template <typename Row>
std::unordered_map<int64_t, size_t> index_by_id(const std::vector<Row>& rows) {
    std::unordered_map<int64_t, size_t> index;
    index.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);
    return index;
}

// Covers the two base branches, which have no parent; the parent and overlay fields keep their
// defaults.
S2bBranchRow base_branch(int64_t id, int64_t relation_set_id, const char* kind, const char* key) {
    S2bBranchRow branch;
    branch.id = id;
    branch.relation_set_id = relation_set_id;
    branch.kind = kind;
    branch.branch_key = key;
    return branch;
}

// Resolves each branch through its set, pages, variants and contents, and fails on the first id
// that leads nowhere. It must run after all branches and branch pages are added, because its
// indexes are built at the start.
bool fingerprint_branches(S2bRescueCollections& c,
                          const std::unordered_map<int64_t, std::string>& content_sha,
                          std::string& error) {
    const auto relation_sets = index_by_id(c.relation_sets);
    const auto variants = index_by_id(c.block_variants);
    const auto branches = index_by_id(c.branches);
    // Groups the page rows by branch in one pass, which avoids scanning the whole list again for
    // every branch.
    std::unordered_map<int64_t, std::vector<size_t>> pages_of;
    for (size_t i = 0; i < c.branch_pages.size(); ++i)
        pages_of[c.branch_pages[i].branch_id].push_back(i);
    for (S2bBranchRow& branch : c.branches) {
        const auto set = relation_sets.find(branch.relation_set_id);
        if (set == relation_sets.end()) {
            error = "s2b_v2_branch_relation_missing";
            return false;
        }
        // The entries only view the digests and roles, which live in the content map and the page
        // rows, so neither may change before the hash is taken.
        std::vector<S2bBranchFingerprintPage> pages;
        const auto listed = pages_of.find(branch.id);
        if (listed != pages_of.end()) {
            pages.reserve(listed->second.size());
            for (const size_t at : listed->second) {
                const S2bBranchPageRow& page = c.branch_pages[at];
                const auto variant = variants.find(page.variant_id);
                if (variant == variants.end()) {
                    error = "s2b_v2_branch_variant_missing";
                    return false;
                }
                const auto sha = content_sha.find(c.block_variants[variant->second].content_id);
                if (sha == content_sha.end()) {
                    error = "s2b_v2_branch_variant_missing";
                    return false;
                }
                pages.push_back({page.absolute_block, sha->second, page.role});
            }
        }
        // The parent enters the hash by its key text and not by its local id, so renumbering the
        // branches does not alter the fingerprint.
        const std::string* parent_key = nullptr;
        if (branch.has_parent) {
            const auto parent = branches.find(branch.parent_branch_id);
            if (parent == branches.end()) {
                error = "s2b_v2_branch_relation_missing";
                return false;
            }
            parent_key = &c.branches[parent->second].branch_key;
        }
        branch.branch_fingerprint =
            compute_s2b_branch_fingerprint(key_of(c.relation_sets[set->second]), branch.kind,
                                           parent_key, branch.branch_key, std::move(pages));
    }
    return true;
}

}  // namespace

// Joins neighbouring blocks into inclusive ranges: 3, 4, 5 and 9 give 3 to 5 and 9 to 9. An empty
// set adds nothing. Without a branch id the range belongs to the relation set itself.
void build_missing_ranges(const std::set<uint32_t>& blocks, int64_t relation_set_id,
                          std::optional<int64_t> branch_id, const std::string& reason,
                          std::vector<S2bMissingRangeRow>& ranges) {
    auto it = blocks.begin();
    while (it != blocks.end()) {
        const uint32_t first = *it;
        uint32_t last = first;
        ++it;
        // At the highest block number last + 1 would wrap to 0, so the limit is tested first.
        while (it != blocks.end() && last != UINT32_MAX && *it == last + 1) {
            last = *it;
            ++it;
        }
        ranges.push_back(
            {relation_set_id, branch_id.has_value(), branch_id.value_or(0), first, last, reason});
    }
}

// On failure the rows added so far stay in the collections, so the caller must not use them as a
// finished result.
bool build_s2b_relation_sets(S2bRescueCollections& c, std::string& error) {
    const auto sources = index_by_id(c.page_sources);
    std::map<S2bRelationKey, RelationBlocks> tree;
    for (const S2bAssignmentRow& a : c.assignments) {
        const auto source = sources.find(a.page_source_id);
        if (source == sources.end()) {
            error = "s2b_v2_source_map_failed";
            return false;
        }
        // The content comes from the page source, not the assignment. Two sources with the same
        // bytes therefore meet under one content id and become one variant.
        tree[key_of(a)][a.absolute_block][c.page_sources[source->second].content_id].push_back(
            a.id);
    }
    const auto assignments = index_by_id(c.assignments);
    std::unordered_map<int64_t, std::string> content_sha;
    content_sha.reserve(c.contents.size());
    for (const RescuedPage& page : c.contents) content_sha.emplace(page.id, page.sha256);

    // The ids run on across all relations, so they are unique within the whole result.
    int64_t next_relation_set = 1;
    int64_t next_variant = 1;
    int64_t next_branch = 1;
    for (const auto& [key, blocks] : tree) {
        S2bRelationSetRow set;
        set.id = next_relation_set++;
        set.system_id = key.system_id;
        set.timeline = key.timeline;
        set.spc = key.spc;
        set.db = key.db;
        set.rel = key.rel;
        set.fork = key.fork;
        // A relation enters the tree together with a block, so the first and last entries exist.
        set.observed_min_block = blocks.begin()->first;
        set.observed_max_block = blocks.rbegin()->first;
        set.assigned_block_count = blocks.size();
        set.upper_bound_known = false;
        set.state = "rescue_first";
        set.reason_token = "all_assignments_retained";
        c.relation_sets.push_back(set);

        // This relation's block sets, dropped when it is done.
        std::map<uint32_t, std::vector<std::pair<int64_t, int64_t>>>
            conflict;  // block -> (variant, content)
        // Blocks with exactly one content, whatever the kind of their assignments.
        std::map<uint32_t, int64_t> single;
        // The part of the single blocks whose assignments are all "sole".
        std::map<uint32_t, int64_t> confirmed;
        for (const auto& [block, contents] : blocks) {
            // Number of different contents seen for the block; two or more is a conflict.
            const size_t n = contents.size();
            for (const auto& [content_id, ids] : contents) {
                S2bBlockVariantRow variant;
                variant.id = next_variant++;
                variant.relation_set_id = set.id;
                variant.absolute_block = block;
                variant.content_id = content_id;
                // Starts at the opposite extreme so that the first assignment sets both bounds.
                variant.min_lsn = UINT64_MAX;
                variant.max_lsn = 0;
                std::unordered_set<int64_t> distinct_sources;
                bool all_sole = true;
                for (const int64_t id : ids) {
                    const auto found = assignments.find(id);
                    if (found == assignments.end()) {
                        error = "s2b_v2_assignment_map_failed";
                        return false;
                    }
                    const S2bAssignmentRow& a = c.assignments[found->second];
                    variant.min_lsn = std::min(variant.min_lsn, a.record_end);
                    variant.max_lsn = std::max(variant.max_lsn, a.record_end);
                    // One source can reach a variant through more than one row, so sources are
                    // counted as distinct ids.
                    distinct_sources.insert(a.page_source_id);
                    all_sole = all_sole && a.assignment_kind == "sole";
                    c.variant_assignments.push_back({variant.id, id});
                }
                variant.assignment_count = static_cast<int64_t>(ids.size());
                variant.source_count = static_cast<int64_t>(distinct_sources.size());
                variant.txn_state = "not_evaluated";
                // A block with two contents is a conflict even if every assignment is "sole". With
                // one content, a single "alternative" assignment is enough to lower it from
                // confirmed to nonconflict.
                variant.structural_state = n >= 2     ? "rescue_conflict"
                                           : all_sole ? "confirmed_candidate"
                                                      : "rescue_nonconflict";
                c.block_variants.push_back(variant);
                if (n >= 2) {
                    conflict[block].emplace_back(variant.id, content_id);
                } else {
                    single[block] = variant.id;
                    if (all_sole) confirmed[block] = variant.id;
                }
            }
            if (n >= 2) {
                c.observations.push_back({"relation_set", set.id, "multi_hash_block",
                                          static_cast<int64_t>(n),
                                          "absolute_block=" + std::to_string(block)});
            }
        }

        // Both base ids are taken before any overlay, since each overlay names the rescue base as
        // its parent. The two branches are made even when they end up without pages.
        const int64_t confirmed_base = next_branch++;
        const int64_t rescue_base = next_branch++;
        c.branches.push_back(
            base_branch(confirmed_base, set.id, "confirmed_candidate_base", "confirmed_candidate"));
        c.branches.push_back(
            base_branch(rescue_base, set.id, "rescue_nonconflict_base", "rescue_nonconflict"));
        for (const auto& [block, variant] : confirmed)
            c.branch_pages.push_back({confirmed_base, block, variant, "base"});
        // Includes the confirmed blocks as well, so this base holds every page of the confirmed
        // one. Conflicting blocks are in neither.
        for (const auto& [block, variant] : single)
            c.branch_pages.push_back({rescue_base, block, variant, "base"});
        // Each variant of a conflicting block gets its own overlay of one page: a block with three
        // contents yields three branches, each replacing nothing but filling that one block.
        for (const auto& [block, variant_ids] : conflict) {
            for (const auto& [variant_id, content_id] : variant_ids) {
                S2bBranchRow overlay;
                overlay.id = next_branch++;
                overlay.relation_set_id = set.id;
                overlay.kind = "single_block_overlay";
                overlay.has_parent = true;
                overlay.parent_branch_id = rescue_base;
                overlay.has_overlay_block = true;
                overlay.overlay_block = block;
                overlay.has_overlay_variant = true;
                overlay.overlay_variant_id = variant_id;
                const auto sha = content_sha.find(content_id);
                // Block and digest make the key unique within the relation. A content without a
                // digest leaves the end empty here and makes the fingerprint step fail later.
                overlay.branch_key = "overlay_" + std::to_string(block) + "_" +
                                     (sha != content_sha.end() ? sha->second : std::string());
                c.branches.push_back(overlay);
                c.branch_pages.push_back({overlay.id, block, variant_id, "overlay"});
            }
        }

        // Reports the gaps below and between assigned blocks: blocks 2, 3 and 7 give 0 to 1 and 4
        // to 6. Nothing is reported after the highest block, as the relation's real length is not
        // known. The cursor is 64 bits wide so that stepping past the last possible block cannot
        // wrap.
        uint64_t cursor = 0;
        for (const auto& entry : blocks) {
            const uint32_t x = entry.first;
            if (cursor < x)
                c.missing_ranges.push_back(
                    {set.id, false, 0, static_cast<uint32_t>(cursor), x - 1, "no_assignment"});
            cursor = uint64_t{x} + 1;
        }
        // Only blocks that have an assignment are collected here, so a gap reported above is not
        // repeated for the branches.
        std::set<uint32_t> not_confirmed;
        std::set<uint32_t> unresolved;
        for (const auto& entry : blocks) {
            if (confirmed.count(entry.first) == 0) not_confirmed.insert(entry.first);
            if (conflict.count(entry.first) != 0) unresolved.insert(entry.first);
        }
        build_missing_ranges(not_confirmed, set.id, confirmed_base, "not_confirmed",
                             c.missing_ranges);
        build_missing_ranges(unresolved, set.id, rescue_base, "variant_unresolved",
                             c.missing_ranges);
    }

    // Runs after all relations are done, giving one observation per range. Both ends are
    // inclusive, so 4 to 6 counts 3; widening to 64 bits first keeps the subtraction from
    // wrapping.
    for (const S2bMissingRangeRow& range : c.missing_ranges) {
        c.observations.push_back(
            {range.has_branch ? "branch" : "relation_set",
             range.has_branch ? range.branch_id : range.relation_set_id, "missing_range",
             static_cast<int64_t>(range.end_block) - static_cast<int64_t>(range.start_block) + 1,
             range.reason_token});
    }
    return fingerprint_branches(c, content_sha, error);
}

}  // namespace zediz::internal

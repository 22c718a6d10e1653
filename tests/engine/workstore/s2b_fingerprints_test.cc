// The three chained rescue-generation fingerprints against canonical bytes rebuilt here from
// the bundle, section by section, and hashed with sha256sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/scan_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::be64;
using zediz::testing::build_published_scan_world;
using zediz::testing::build_rescue_world;
using zediz::testing::cint;
using zediz::testing::cnull;
using zediz::testing::ctext;
using zediz::testing::ltext;
using zediz::testing::RescueWorld;
using zediz::testing::ScanTask;
using zediz::testing::ScanWorld;
using zediz::testing::sha256sum_bytes;

std::string row(const std::vector<std::string>& values) {
    std::string out = be64(values.size());
    for (const std::string& v : values) out += v;
    return out;
}
std::string section(const std::string& label, std::vector<std::vector<std::string>> rows) {
    std::string out = ltext(label);
    for (const auto& r : rows) out += row(r);
    return out + be64(rows.size());
}
std::string hi(uint64_t v) { return cint(static_cast<int64_t>(v >> 32)); }
std::string lo(uint64_t v) { return cint(static_cast<int64_t>(v & 0xffffffff)); }

struct Expected {
    std::string content, assignment, branch;
};

Expected expected_fingerprints(const RescueWorld& r, const std::map<int, int64_t>& block_ref_local_of_assignment) {
    const S2bRescueCollections& c = r.collections;
    const S2bGenerationRow& g = r.row;
    std::map<int64_t, std::string> content_sha;
    for (const RescuedPage& p : c.contents) content_sha[p.id] = p.sha256;

    std::vector<std::vector<std::string>> contents;
    for (const RescuedPage& p : c.contents) {
        contents.push_back({ctext(p.sha256), cint(p.pack_offset), cint(8192), hi(p.pd_lsn), lo(p.pd_lsn),
                            ctext("pg16_relation_page"), ctext(p.header_fingerprint)});
    }
    std::sort(contents.begin(), contents.end());  // by the sha256 text: same prefix, same length
    std::string content_bytes =
        "ZeDIZ.scan.s2b.rescue_first.content.v2" +
        section("identity", {{ctext(g.task_identity_fingerprint), ctext(g.inventory_fingerprint),
                              ctext(g.s2a_evidence_fingerprint)}}) +
        section("pack", {{cint(0), cint(4), cint(32768), ctext(c.packs[0].sha256), ctext("complete")}}) +
        section("content", contents);
    Expected e;
    e.content = sha256sum_bytes(content_bytes);

    const S2bRelationSetRow& set = c.relation_sets[0];
    const std::vector<std::string> keys = {hi(set.system_id), lo(set.system_id), cint(set.timeline), cint(set.spc),
                                           cint(set.db),      cint(set.rel),     cint(set.fork)};
    const auto with_keys = [&](std::vector<std::string> tail) {
        std::vector<std::string> out = keys;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    std::map<int64_t, int64_t> candidate_of_source;
    std::vector<std::vector<std::string>> sources;
    for (const S2bPageSourceRow& s : c.page_sources) {
        candidate_of_source[s.id] = s.candidate_id;
        sources.push_back({cint(s.candidate_id), cint(s.artifact_id), cint(s.source_id), cint(s.virtual_sector),
                           ctext(content_sha[s.content_id]), ctext(s.artifact_sha256), ctext(s.lineage_fingerprint),
                           ctext(s.assignment_state), ctext(s.reason_token)});
    }
    std::vector<std::vector<std::string>> assignments;
    std::vector<std::vector<std::string>> refs;
    std::map<int64_t, std::vector<std::string>> assignment_key;  // candidate + eight key columns
    for (const S2bAssignmentRow& a : c.assignments) {
        const std::vector<std::string> key = {cint(candidate_of_source[a.page_source_id]), hi(a.system_id),
                                              lo(a.system_id), cint(a.timeline), cint(a.spc), cint(a.db),
                                              cint(a.rel), cint(a.fork), cint(a.absolute_block)};
        assignment_key[a.id] = key;
        assignments.push_back({key[0], hi(a.record_end), lo(a.record_end), key[1], key[2], key[3], key[4], key[5],
                               key[6], key[7], key[8], ctext(a.assignment_kind)});
        std::vector<std::string> ref = key;
        ref.push_back(cint(block_ref_local_of_assignment.at(static_cast<int>(a.id))));
        refs.push_back(ref);
    }
    // Candidate ids ascend with the list; one assignment each.
    std::string assignment_bytes = "ZeDIZ.scan.s2b.rescue_first.assignment.v2" + ltext(e.content) +
                                   section("source", sources) + section("assignment", assignments) +
                                   section("ref", refs);
    e.assignment = sha256sum_bytes(assignment_bytes);

    std::map<int64_t, const S2bBlockVariantRow*> variant;
    for (const S2bBlockVariantRow& v : c.block_variants) variant[v.id] = &v;
    const auto variant_order = [&](int64_t a, int64_t b) {
        return std::make_pair(variant[a]->absolute_block, content_sha[variant[a]->content_id]) <
               std::make_pair(variant[b]->absolute_block, content_sha[variant[b]->content_id]);
    };
    std::vector<int64_t> variant_ids;
    for (const auto& [id, v] : variant) variant_ids.push_back(id);
    std::sort(variant_ids.begin(), variant_ids.end(), variant_order);
    std::vector<std::vector<std::string>> variants;
    std::vector<std::vector<std::string>> variant_assignments;
    for (int64_t id : variant_ids) {
        const S2bBlockVariantRow& v = *variant[id];
        variants.push_back(with_keys({cint(v.absolute_block), ctext(content_sha[v.content_id]), hi(v.min_lsn),
                                      lo(v.min_lsn), hi(v.max_lsn), lo(v.max_lsn), cint(v.assignment_count),
                                      cint(v.source_count), ctext(v.structural_state), ctext(v.txn_state)}));
        for (const S2bVariantAssignment& va : c.variant_assignments) {
            if (va.variant_id != id) continue;
            std::vector<std::string> tail = {cint(v.absolute_block), ctext(content_sha[v.content_id])};
            const auto& key = assignment_key[va.assignment_id];
            tail.insert(tail.end(), key.begin(), key.end());
            variant_assignments.push_back(with_keys(tail));
        }
    }
    std::map<int64_t, const S2bBranchRow*> branch;
    for (const S2bBranchRow& b : c.branches) branch[b.id] = &b;
    std::vector<const S2bBranchRow*> by_key;
    for (const auto& [id, b] : branch) by_key.push_back(b);
    std::sort(by_key.begin(), by_key.end(), [](auto* a, auto* b) { return a->branch_key < b->branch_key; });
    std::vector<std::vector<std::string>> branches;
    std::vector<std::vector<std::string>> branch_pages;
    for (const S2bBranchRow* b : by_key) {
        branches.push_back(with_keys(
            {ctext(b->kind), b->has_parent ? ctext(branch[b->parent_branch_id]->branch_key) : cnull(),
             b->has_overlay_block ? cint(b->overlay_block) : cnull(),
             b->has_overlay_variant ? ctext(content_sha[variant[b->overlay_variant_id]->content_id]) : cnull(),
             ctext(b->final_confirmation), ctext(b->branch_key), ctext(b->branch_fingerprint)}));
        std::vector<S2bBranchPageRow> pages;
        for (const S2bBranchPageRow& p : c.branch_pages) {
            if (p.branch_id == b->id) pages.push_back(p);
        }
        std::sort(pages.begin(), pages.end(), [](auto& x, auto& y) { return x.absolute_block < y.absolute_block; });
        for (const S2bBranchPageRow& p : pages) {
            branch_pages.push_back(with_keys({ctext(b->branch_key), cint(p.absolute_block),
                                              ctext(content_sha[variant[p.variant_id]->content_id]), ctext(p.role)}));
        }
    }
    // NULL branch keys sort first.
    std::vector<std::vector<std::string>> missing = {with_keys({cnull(), cint(0), cint(6), ctext("no_assignment")}),
                                                     with_keys({ctext("base:confirmed"), cint(8), cint(8),
                                                                ctext("variant_unresolved")})};
    std::string branch_bytes =
        "ZeDIZ.scan.s2b.rescue_first.branch.v2" + ltext(e.assignment) +
        section("relation", {with_keys({cint(set.observed_min_block), cint(set.observed_max_block),
                                        cint(static_cast<int64_t>(set.assigned_block_count)), cint(0),
                                        ctext(set.state), ctext(set.reason_token)})}) +
        section("variant", variants) + section("variant_assignment", variant_assignments) +
        section("branch", branches) + section("branch_page", branch_pages) + section("missing", missing);
    e.branch = sha256sum_bytes(branch_bytes);
    return e;
}

TEST(S2bFingerprints, SectionsAndChainMatchBytesRebuiltFromTheBundle) {
    ScanTask task;
    ScanWorld scan = build_published_scan_world(task);
    RescueWorld rescue = build_rescue_world(task, scan);
    std::string error;
    ASSERT_TRUE(task.store().publish_s2b_generation("G1", rescue.row, rescue.collections, nullptr, &error)) << error;
    const Expected e = expected_fingerprints(rescue, {{1, 1}, {2, 2}, {3, 3}, {4, 4}});
    EXPECT_EQ(task.cli("SELECT content_fingerprint FROM scan_s2b_v2_generation"), e.content + "\n");
    EXPECT_EQ(task.cli("SELECT assignment_fingerprint FROM scan_s2b_v2_generation"), e.assignment + "\n");
    EXPECT_EQ(task.cli("SELECT branch_fingerprint FROM scan_s2b_v2_generation"), e.branch + "\n");

    std::string content, assignment, branch;
    ASSERT_TRUE(WorkStore::compute_s2b_fingerprints(task.store().connection(), "G1", content, assignment, branch));
    EXPECT_EQ(branch, e.branch);
    EXPECT_FALSE(WorkStore::compute_s2b_fingerprints(nullptr, "G1", content, assignment, branch));
}

TEST(S2bReadGeneration, DefaultRowWhenAbsentAndEveryColumnWhenPresent) {
    ScanTask task;
    S2bGenerationRow row;
    row.present = true;
    row.pack_count = 9;
    std::string error;
    ASSERT_TRUE(task.store().read_s2b_generation("G1", row, &error));
    EXPECT_FALSE(row.present);
    EXPECT_EQ(row.pack_count, 0);
    ScanWorld scan = build_published_scan_world(task);
    RescueWorld rescue = build_rescue_world(task, scan);
    ASSERT_TRUE(task.store().publish_s2b_generation("G1", rescue.row, rescue.collections, nullptr, &error)) << error;
    ASSERT_TRUE(task.store().read_s2b_generation("G1", row, &error));
    EXPECT_TRUE(row.present && row.active);
    EXPECT_EQ(row.state, "complete");
    EXPECT_EQ(row.materialization_generation, "ZeDIZ_v2_1_1");
    EXPECT_EQ(row.conflict_variants, 2);
    EXPECT_EQ(row.overlay_count, 2);
    EXPECT_EQ(row.content_fingerprint.size(), 64u);
}

}  // namespace
}  // namespace zediz::internal

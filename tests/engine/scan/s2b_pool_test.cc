// The pool side of the rescue stage on hand-built collections: page sources and their
// assignments, relation sets with their variants, branches and ranges, the two fingerprints
// against sha256sum over bytes built here, and the counters and report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "scan/s2b_fingerprints.h"
#include "scan/s2b_page_sources.h"
#include "scan/s2b_relation_sets.h"
#include "scan/s2b_report.h"
#include "support/s2b_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Equals 1/01000028 in PostgreSQL notation. It is not zero, so a page without links gets
// endrecptr_not_found and not page_lsn_zero.
constexpr uint64_t kLsn = (1ULL << 32) | 0x01000028ULL;

// ---- Page sources -----------------------------------------------------------------------

S2bCandidateLink link(int64_t ref, uint32_t block, uint8_t fork = 0, uint32_t spc = 1663) {
    S2bCandidateLink l;
    l.block_ref_id = ref;
    l.system_id = 42;
    l.timeline = 1;
    l.spc = spc;
    l.db = 5;
    l.rel = 16384;
    l.fork = fork;
    l.block_number = block;
    // The flag is derived here, not passed in: link(1, 3, 0, 0) is incomplete because spc is 0,
    // and link(2, 3, 4) because fork 4 is above 3.
    l.complete = spc != 0 && fork <= 3;
    return l;
}

// One candidate's LSN and links with the rows expected from them. The keys stand in output order,
// which can differ from the order of the links.
struct SourceCase {
    const char* name;
    uint64_t lsn;
    std::vector<S2bCandidateLink> links;
    const char* state;
    const char* reason;
    std::vector<std::pair<uint32_t, uint8_t>> keys;  // assignments: block, fork, in order
    const char* kind;
    size_t refs;
    std::vector<std::string> observations;  // reason:count:details
    uint32_t zero_lsn;
};

// Only complete links count towards the state: no distinct key gives none, one gives single, more
// give multiple. A candidate with incomplete links alone is therefore treated like one with no
// links, and repeated links to one key stay single.
TEST(S2bPageSources, StatesReasonsAssignmentsAndObservations) {
    const SourceCase cases[] = {
        {"no links",
         kLsn,
         {},
         "none",
         "endrecptr_not_found",
         {},
         "",
         0,
         {"unattributed:1:endrecptr_not_found"},
         0},
        {"no links, LSN 0",
         0,
         {},
         "none",
         "page_lsn_zero",
         {},
         "",
         0,
         {"unattributed:1:page_lsn_zero"},
         1},
        {"only incomplete links",
         kLsn,
         {link(1, 3, 0, 0), link(2, 3, 4)},
         "none",
         "endrecptr_not_found",
         {},
         "",
         0,
         {"unattributed:1:endrecptr_not_found"},
         0},
        {"one key",
         kLsn,
         {link(1, 3)},
         "single",
         "one_complete_assignment",
         {{3, 0}},
         "sole",
         1,
         {},
         0},
        {"one key twice",
         kLsn,
         {link(1, 3), link(2, 3)},
         "single",
         "one_complete_assignment",
         {{3, 0}},
         "sole",
         2,
         {},
         0},
        {"three links, two keys",
         kLsn,
         {link(1, 9), link(2, 4), link(3, 9)},
         "multiple",
         "multiple_complete_assignments",
         {{4, 0}, {9, 0}},
         "alternative",
         3,
         {"multiple_assignments:2:all complete keys retained"},
         0},
        {"keys differing in fork",
         kLsn,
         {link(1, 3, 1), link(2, 3, 0)},
         "multiple",
         "multiple_complete_assignments",
         {{3, 0}, {3, 1}},
         "alternative",
         2,
         {"multiple_assignments:2:all complete keys retained"},
         0},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        S2bCandidate candidate;
        candidate.candidate_id = 11;
        candidate.artifact_id = 12;
        candidate.source_id = 13;
        candidate.virtual_sector = 14;
        candidate.page_lsn = c.lsn;
        candidate.artifact_sha256 = std::string(64, 'a');
        candidate.links = c.links;
        // Collections and counters are new for each case, so the page source id is 1 every time.
        S2bRescueCollections collections;
        S2bRescueResult result;
        S2bPageSourceCounters counters;
        // Starting at 5 separates the counter from the position in the vector: two keys must get
        // ids 5 and 6, not 1 and 2.
        counters.next_assignment_id = 5;
        add_s2b_page_source("G", candidate, 3, collections, result, counters);
        ASSERT_EQ(collections.page_sources.size(), 1u);
        const S2bPageSourceRow& s = collections.page_sources[0];
        EXPECT_EQ(s.id, 1);
        EXPECT_EQ(s.content_id, 3);
        EXPECT_EQ(s.assignment_state, c.state);
        EXPECT_EQ(s.reason_token, c.reason);
        // The lineage covers the generation, candidate, artifact, source, sector, content id and
        // artifact hash. The four candidate numbers differ from each other, so swapped arguments
        // would give another fingerprint.
        EXPECT_EQ(s.lineage_fingerprint,
                  compute_page_source_id("G", 11, 12, 13, 14, 3, candidate.artifact_sha256));
        ASSERT_EQ(collections.assignments.size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            const S2bAssignmentRow& a = collections.assignments[i];
            // Assignments are ordered by block and then fork, whatever the link order: links to
            // blocks 9, 4, 9 give block 4 id 5 and block 9 id 6.
            EXPECT_EQ(a.id, static_cast<int64_t>(5 + i));
            EXPECT_EQ(a.page_source_id, 1);
            EXPECT_EQ(a.absolute_block, c.keys[i].first);
            EXPECT_EQ(a.fork, c.keys[i].second);
            EXPECT_EQ(a.assignment_kind, c.kind);
            // The assignment takes the page's own LSN as its record end.
            EXPECT_EQ(a.record_end, c.lsn);
        }
        // Refs are counted per complete link and not per key, so three links on two keys leave
        // three refs, while incomplete links leave none.
        EXPECT_EQ(collections.assignment_refs.size(), c.refs);
        std::vector<std::string> observed;
        for (const S2bObservationRow& o : collections.observations) {
            EXPECT_EQ(o.entity_kind, "page_source");
            EXPECT_EQ(o.entity_id, 1);
            observed.push_back(o.reason_token + ":" + std::to_string(o.count) + ":" +
                               o.small_details);
        }
        // A single state records no observation. For multiple, the count is the number of distinct
        // keys, so three links on two keys report 2.
        EXPECT_EQ(observed, c.observations);
        EXPECT_EQ(result.zero_lsn_sources, c.zero_lsn);
        // The page source id advances even when the candidate yields no assignment.
        EXPECT_EQ(counters.next_page_source_id, 2);
    }
}

// Feeds two candidates through the same collections and counters. They share content 1, but the
// second has another candidate id and no links.
TEST(S2bPageSources, RefsFollowTheirKeysAndRepeatsGetTheirOwnLineage) {
    S2bCandidate candidate;
    candidate.page_lsn = kLsn;
    candidate.candidate_id = 1;
    candidate.links = {link(7, 9), link(8, 4), link(9, 9)};
    S2bRescueCollections collections;
    S2bRescueResult result;
    S2bPageSourceCounters counters;
    add_s2b_page_source("G", candidate, 1, collections, result, counters);
    // Only the candidate id and the links change. The links are not part of the lineage, so the
    // differing fingerprints checked below come from the candidate id.
    candidate.candidate_id = 2;
    candidate.links.clear();
    add_s2b_page_source("G", candidate, 1, collections, result, counters);
    // All three refs come from the first candidate; the second still gets a page source but adds
    // no ref.
    ASSERT_EQ(collections.assignment_refs.size(), 3u);
    // Key order: block 4 (ref 8) is assignment 1; block 9 (refs 7, 9) is assignment 2.
    EXPECT_EQ(collections.assignment_refs[0].assignment_id, 1);
    EXPECT_EQ(collections.assignment_refs[0].block_ref_id, 8);
    EXPECT_EQ(collections.assignment_refs[1].assignment_id, 2);
    // Within one key the refs keep link order, so 7 comes before 9.
    EXPECT_EQ(collections.assignment_refs[1].block_ref_id, 7);
    EXPECT_EQ(collections.assignment_refs[2].block_ref_id, 9);
    EXPECT_EQ(collections.page_sources[1].content_id, collections.page_sources[0].content_id);
    EXPECT_NE(collections.page_sources[1].lineage_fingerprint,
              collections.page_sources[0].lineage_fingerprint);
}

// ---- Relation sets, variants and branches ---------------------------------------------

// Collections with one content per `contents` entry and one page source per claim.
struct Claim {
    uint32_t timeline;
    uint32_t block;
    // A 1-based content id. claims() does not check it against the number of contents, which lets
    // a test name a content that does not exist.
    int64_t content;
    // Decides the variant state: a block with one content is confirmed_candidate when its claim is
    // sole and rescue_nonconflict when it is alternative.
    const char* kind;
};
// Builds by hand the rows the relation step reads. The n-th claim gives page source n and
// assignment n, so ids can be read off the list. The assignment_state of the sources is left
// unset; a test that needs it must fill it in.
S2bRescueCollections claims(const std::vector<Claim>& list, int contents) {
    S2bRescueCollections c;
    for (int i = 1; i <= contents; ++i) {
        RescuedPage page;
        page.id = i;
        // Gives 64 characters ending in the id's digit, so hash order equals id order. This holds
        // up to 9 contents; beyond that the last character is no longer a digit.
        page.sha256 = std::string(63, 'a') + static_cast<char>('0' + i);
        c.contents.push_back(page);
    }
    int64_t id = 1;
    for (const Claim& claim : list) {
        S2bPageSourceRow s;
        s.id = id;
        s.content_id = claim.content;
        c.page_sources.push_back(s);
        S2bAssignmentRow a;
        a.id = id;
        a.page_source_id = id;
        // Each claim gets its own record end, kLsn plus its id, so the minimum and maximum LSN of
        // a variant show which claims went into it.
        a.record_end = kLsn + static_cast<uint64_t>(id);
        // Every claim names the same system, tablespace, database and relation, so only the
        // timeline can split claims into several relation sets.
        a.system_id = 42;
        a.timeline = claim.timeline;
        a.spc = 1663;
        a.db = 5;
        a.rel = 16384;
        a.absolute_block = claim.block;
        a.assignment_kind = claim.kind;
        c.assignments.push_back(a);
        ++id;
    }
    return c;
}

// Writes each range as set, optional branch, blocks and reason. "1:0-2:no_assignment" belongs to
// relation set 1 itself, "1/b2:4-4:variant_unresolved" to its branch 2.
std::vector<std::string> ranges_of(const S2bRescueCollections& c) {
    std::vector<std::string> out;
    for (const S2bMissingRangeRow& r : c.missing_ranges) {
        out.push_back(std::to_string(r.relation_set_id) +
                      (r.has_branch ? "/b" + std::to_string(r.branch_id) : "") + ":" +
                      std::to_string(r.start_block) + "-" + std::to_string(r.end_block) + ":" +
                      r.reason_token);
    }
    return out;
}

// Writes each row as branch, block, variant and role: "3:4:v1:overlay" is branch 3 showing variant
// 1 at block 4.
std::vector<std::string> pages_of(const S2bRescueCollections& c) {
    std::vector<std::string> out;
    for (const S2bBranchPageRow& p : c.branch_pages) {
        out.push_back(std::to_string(p.branch_id) + ":" + std::to_string(p.absolute_block) + ":v" +
                      std::to_string(p.variant_id) + ":" + p.role);
    }
    return out;
}

// Claims with the expected rows in text form. Order matters in all three lists, since they are
// compared as whole vectors.
struct RelationCase {
    const char* name;
    std::vector<Claim> claims;
    int contents;
    std::vector<std::string> states;  // per variant in order
    std::vector<std::string> pages;
    std::vector<std::string> ranges;
    size_t branches;
    size_t relation_sets;
};

// Each relation set gets two base branches, the first holding confirmed variants only, the second
// also nonconflict ones. A conflict block is in neither: each base records a range for it, and
// each of its variants gets an overlay. So one block with two contents makes 2 + 2 = 4 branches.
// Branch and variant ids run on across relation sets.
TEST(S2bRelationSets, VariantsBranchesAndRanges) {
    const RelationCase cases[] = {
        {"three confirmed blocks",
         {{1, 0, 1, "sole"}, {1, 1, 2, "sole"}, {1, 2, 3, "sole"}},
         3,
         {"confirmed_candidate", "confirmed_candidate", "confirmed_candidate"},
         {"1:0:v1:base", "1:1:v2:base", "1:2:v3:base", "2:0:v1:base", "2:1:v2:base", "2:2:v3:base"},
         {},
         2,
         1},
        {"blocks 3 and 5",
         {{1, 3, 1, "sole"}, {1, 5, 2, "sole"}},
         2,
         {"confirmed_candidate", "confirmed_candidate"},
         {"1:3:v1:base", "1:5:v2:base", "2:3:v1:base", "2:5:v2:base"},
         {"1:0-2:no_assignment", "1:4-4:no_assignment"},
         2,
         1},
        {"block 4 with two contents",
         {{1, 4, 2, "sole"}, {1, 4, 1, "sole"}},
         2,
         {"rescue_conflict", "rescue_conflict"},
         {"3:4:v1:overlay", "4:4:v2:overlay"},
         {"1:0-3:no_assignment", "1/b1:4-4:not_confirmed", "1/b2:4-4:variant_unresolved"},
         4,
         1},
        {"a page that also claims another key",
         {{1, 0, 1, "alternative"}, {1, 1, 2, "sole"}},
         2,
         {"rescue_nonconflict", "confirmed_candidate"},
         {"1:1:v2:base", "2:0:v1:base", "2:1:v2:base"},
         {"1/b1:0-0:not_confirmed"},
         2,
         1},
        {"timelines stay apart, the lower first",
         {{2, 0, 1, "sole"}, {1, 0, 2, "sole"}},
         2,
         {"confirmed_candidate", "confirmed_candidate"},
         {"1:0:v1:base", "2:0:v1:base", "3:0:v2:base", "4:0:v2:base"},
         {},
         4,
         2},
        {"no assignments", {}, 0, {}, {}, {}, 0, 0},
    };
    for (const RelationCase& t : cases) {
        SCOPED_TRACE(t.name);
        // The builder adds its rows to the collections it is given, so each case needs its own.
        S2bRescueCollections c = claims(t.claims, t.contents);
        std::string error;
        ASSERT_TRUE(build_s2b_relation_sets(c, error)) << error;
        ASSERT_EQ(c.relation_sets.size(), t.relation_sets);
        std::vector<std::string> states;
        for (const S2bBlockVariantRow& v : c.block_variants) states.push_back(v.structural_state);
        EXPECT_EQ(states, t.states);
        EXPECT_EQ(pages_of(c), t.pages);
        EXPECT_EQ(ranges_of(c), t.ranges);
        EXPECT_EQ(c.branches.size(), t.branches);
        for (const S2bBranchRow& b : c.branches) {
            // Only the length of the hex digest is checked here; the hashed bytes have their own
            // test.
            EXPECT_EQ(b.branch_fingerprint.size(), 64u);
            EXPECT_EQ(b.final_confirmation, "pending");
        }
        size_t range_observations = 0;
        // The comparison adds 0 or 1, so this counts the missing_range observations, of which
        // there must be one per range row.
        for (const S2bObservationRow& o : c.observations)
            range_observations += o.reason_token == "missing_range";
        EXPECT_EQ(range_observations, c.missing_ranges.size());
    }
}

// Block 4 has one claim on content 2 and two on content 1, and block 6 has one on content 3.
// Repeated claims on the same content must merge into one variant.
TEST(S2bRelationSets, AConflictBlockGetsOneOverlayPerContent) {
    S2bRescueCollections c =
        claims({{1, 4, 2, "sole"}, {1, 4, 1, "sole"}, {1, 4, 1, "sole"}, {1, 6, 3, "sole"}}, 3);
    std::string error;
    ASSERT_TRUE(build_s2b_relation_sets(c, error)) << error;
    ASSERT_EQ(c.relation_sets.size(), 1u);
    EXPECT_EQ(c.relation_sets[0].observed_min_block, 4u);
    EXPECT_EQ(c.relation_sets[0].observed_max_block, 6u);
    // Counts distinct blocks, here 4 and 6, and not the four assignments.
    EXPECT_EQ(c.relation_sets[0].assigned_block_count, 2u);
    EXPECT_EQ(c.relation_sets[0].state, "rescue_first");
    EXPECT_EQ(c.relation_sets[0].reason_token, "all_assignments_retained");
    // Content 1 comes first at block 4 although content 2 was claimed first; block 6 supplies the
    // third variant.
    ASSERT_EQ(c.block_variants.size(), 3u);
    const S2bBlockVariantRow& a = c.block_variants[0];  // content 1: two page sources
    EXPECT_EQ(a.content_id, 1);
    EXPECT_EQ(a.assignment_count, 2);
    EXPECT_EQ(a.source_count, 2);
    // Content 1 is named by claims 2 and 3, whose record ends are kLsn + 2 and kLsn + 3.
    EXPECT_EQ(a.min_lsn, kLsn + 2);
    EXPECT_EQ(a.max_lsn, kLsn + 3);
    EXPECT_EQ(a.txn_state, "not_evaluated");
    ASSERT_EQ(c.branches.size(), 4u);
    // Indexes 2 and 3 are the overlays, with branch ids 3 and 4, because the two bases come first.
    for (int i = 2; i < 4; ++i) {
        const S2bBranchRow& overlay = c.branches[i];
        EXPECT_EQ(overlay.kind, "single_block_overlay");
        EXPECT_TRUE(overlay.has_parent);
        // Overlays hang on the second base, whose only lack among the assigned blocks is the
        // conflict itself.
        EXPECT_EQ(overlay.parent_branch_id, 2);
        EXPECT_EQ(overlay.overlay_block, 4u);
        // Index 2 pairs with contents[0] and variant 1, index 3 with contents[1] and variant 2.
        // The content hash in the key keeps overlays of the same block apart.
        EXPECT_EQ(overlay.branch_key, "overlay_4_" + c.contents[static_cast<size_t>(i - 2)].sha256);
        EXPECT_EQ(overlay.overlay_variant_id, i - 1);
    }
    const S2bObservationRow& multi = c.observations.at(0);
    EXPECT_EQ(multi.reason_token, "multi_hash_block");
    EXPECT_EQ(multi.entity_kind, "relation_set");
    // Counts the different contents of the block, not its three assignments.
    EXPECT_EQ(multi.count, 2);
    EXPECT_EQ(multi.small_details, "absolute_block=4");
    // Overlays record no ranges: only the relation's, the first base's and the second base's.
    for (const S2bMissingRangeRow& r : c.missing_ranges)
        EXPECT_TRUE(!r.has_branch || r.branch_id <= 2);
    // Block 5 is a gap between the observed blocks 4 and 6, and 0 to 3 lie below the first.
    // Nothing is recorded above block 6, the highest one seen.
    EXPECT_EQ(ranges_of(c),
              (std::vector<std::string>{"1:0-3:no_assignment", "1:5-5:no_assignment",
                                        "1/b1:4-4:not_confirmed", "1/b2:4-4:variant_unresolved"}));
    // One row per assignment: two for content 1 at block 4 and one for each of the other two
    // variants.
    EXPECT_EQ(c.variant_assignments.size(), 4u);
}

// Rows that point to missing rows make the build return false with a fixed token, and nothing is
// skipped silently.
TEST(S2bRelationSets, InconsistentCollectionsAreRefused) {
    S2bRescueCollections c = claims({{1, 0, 1, "sole"}}, 1);
    // No page source has id 99, so the assignment cannot be traced to a content.
    c.assignments[0].page_source_id = 99;
    std::string error;
    EXPECT_FALSE(build_s2b_relation_sets(c, error));
    EXPECT_EQ(error, "s2b_v2_source_map_failed");
    S2bRescueCollections d = claims({{1, 0, 1, "sole"}}, 0);  // a page source of no content
    EXPECT_FALSE(build_s2b_relation_sets(d, error));
    EXPECT_EQ(error, "s2b_v2_branch_variant_missing");
}

TEST(S2bRelationSets, MissingRangesOfRuns) {
    std::vector<S2bMissingRangeRow> ranges;
    // No blocks means no range, not an empty one.
    build_missing_ranges({}, 1, std::nullopt, "r", ranges);
    EXPECT_TRUE(ranges.empty());
    // Consecutive blocks merge into runs: 5 alone, 7 to 9, and the last two. The final block is
    // the largest uint32_t, where adding one wraps to 0, so the last run must be closed without
    // relying on a next block number.
    build_missing_ranges({5, 7, 8, 9, 4294967294u, 4294967295u}, 3, 8, "r", ranges);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].start_block, 5u);
    EXPECT_EQ(ranges[0].end_block, 5u);
    EXPECT_EQ(ranges[1].start_block, 7u);
    EXPECT_EQ(ranges[1].end_block, 9u);
    EXPECT_EQ(ranges[2].end_block, 4294967295u);
    // The branch id passed in marks the rows as belonging to that branch; with nullopt they would
    // belong to the relation set.
    EXPECT_TRUE(ranges[2].has_branch);
    EXPECT_EQ(ranges[2].branch_id, 8);
}

// Scattered conflict blocks: the rows grow linearly with the conflict blocks (overlays keep
// no ranges of their own).
TEST(S2bRelationSets, ScatteredConflictBlocksStayLinear) {
    // The same formulas must hold at both sizes, so ten times the blocks may give only about ten
    // times the rows.
    for (const uint32_t blocks : {1000u, 10000u}) {
        SCOPED_TRACE(blocks);
        std::vector<Claim> list;
        for (uint32_t i = 0; i < blocks; ++i) {
            // A stride of 3 leaves two unassigned blocks after each conflict block, so no two
            // conflict blocks touch and no ranges can merge.
            list.push_back({1, 3 * i, 1, "sole"});
            list.push_back({1, 3 * i, 2, "sole"});
        }
        S2bRescueCollections c = claims(list, 2);
        std::string error;
        ASSERT_TRUE(build_s2b_relation_sets(c, error)) << error;
        EXPECT_EQ(c.block_variants.size(), 2u * blocks);
        // The two bases, plus one overlay for each of the two variants of a block.
        EXPECT_EQ(c.branches.size(), 2u + 2u * blocks);
        // All of these are overlay pages, one per overlay. The bases hold none, because every
        // assigned block is in conflict.
        EXPECT_EQ(c.branch_pages.size(), 2u * blocks);
        // Gaps below every block but the first, and one range per block for each base.
        EXPECT_EQ(c.missing_ranges.size(), (blocks - 1) + 2u * blocks);
        // One multi_hash_block observation per block and one missing_range per range: for 1000
        // blocks, 1000 + 999 + 2000 = 3999.
        EXPECT_EQ(c.observations.size(), blocks + c.missing_ranges.size());
    }
}

// ---- Fingerprints ---------------------------------------------------------------------

TEST(S2bFingerprints, PageSourceIdAndBranchFingerprintFollowTheirBytes) {
    const std::string sha(64, 'e');
    // The sector -1 is hashed as its 64-bit two's complement, all bits set.
    EXPECT_EQ(compute_page_source_id("G1", 2, 3, 4, -1, 9, sha),
              sha256sum_bytes("ZeDIZ.scan.s2b.page_source.v2" + ltext("G1") + be64(2) + be64(3) +
                              be64(4) + be64(~0ULL) + be64(9) + ltext(sha)));
    // The key's six values are hashed in this order, each widened to 64 bits; the zero in fourth
    // place is written like the others.
    const S2bRelationKey key{7000000000000000001ULL, 1, 1663, 0, 16384, 2};
    const std::string head = "ZeDIZ.scan.s2b.branch.v2" + be64(key.system_id) + be64(1) +
                             be64(1663) + be64(0) + be64(16384) + be64(2);
    // No parent: an empty parent key; no pages: the buffer ends after the own key.
    EXPECT_EQ(compute_s2b_branch_fingerprint(key, "rescue_nonconflict_base", nullptr,
                                             "rescue_nonconflict", {}),
              sha256sum_bytes(head + ltext("rescue_nonconflict_base") + be64(0) +
                              ltext("rescue_nonconflict")));
    const std::string parent = "rescue_nonconflict";
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    // The pages are passed as 9, 4294967295, 3 but hashed in ascending block order, so the
    // caller's order does not matter. The largest block comes last, so the sort has to be
    // unsigned; as a signed number it would be -1 and come first.
    EXPECT_EQ(compute_s2b_branch_fingerprint(
                  key, "single_block_overlay", &parent, "overlay_9_" + b,
                  {{9, b, "overlay"}, {4294967295u, a, "base"}, {3, a, "base"}}),
              sha256sum_bytes(head + ltext("single_block_overlay") + ltext(parent) +
                              ltext("overlay_9_" + b) + be64(3) + ltext(a) + ltext("base") +
                              be64(9) + ltext(b) + ltext("overlay") + be64(4294967295u) + ltext(a) +
                              ltext("base")));
}

// ---- Counters and report --------------------------------------------------------------

TEST(S2bReport, CountersFollowTheirDefinitions) {
    S2bRescueCollections c =
        claims({{1, 4, 2, "sole"}, {1, 4, 1, "alternative"}, {1, 6, 1, "sole"}}, 2);
    // claims() leaves these states unset. With one source of each state, the unattributed and
    // multiple counters must both come out as 1.
    c.page_sources[0].assignment_state = "single";
    c.page_sources[1].assignment_state = "multiple";
    c.page_sources[2].assignment_state = "none";
    c.packs.push_back({1, 0, "p", 2, 16384, std::string(64, 'a'), "complete"});
    std::string error;
    // Must run before the counters are filled, since variants, ranges and overlays are counted
    // from the rows it adds.
    ASSERT_TRUE(build_s2b_relation_sets(c, error));
    append_s2b_generation_observation(c, 5);
    S2bGenerationRow row;
    fill_s2b_generation_counters(c, 5, row);
    EXPECT_EQ(row.valid_page_occurrences, 3);
    EXPECT_EQ(row.unique_contents, 2);
    // Three page sources share two contents, so one page of 8192 bytes did not have to be stored
    // again.
    EXPECT_EQ(row.dedup_saved_bytes, 8192);
    EXPECT_EQ(row.pack_count, 1);
    EXPECT_EQ(row.pack_bytes, 16384);
    EXPECT_EQ(row.assignment_count, 3);
    EXPECT_EQ(row.unattributed_sources, 1);
    EXPECT_EQ(row.multiple_assignment_sources, 1);
    EXPECT_EQ(row.relation_sets, 1);
    EXPECT_EQ(row.missing_ranges, static_cast<int64_t>(c.missing_ranges.size()));
    EXPECT_EQ(row.confirmed_candidate_pages, 1);  // block 6
    EXPECT_EQ(row.rescue_nonconflict_pages, 1);   // block 6
    EXPECT_EQ(row.conflict_blocks, 1);
    EXPECT_EQ(row.conflict_variants, 2);
    EXPECT_EQ(row.overlay_count, 2);
    // This number cannot be counted from the collections; it is the 5 passed in.
    EXPECT_EQ(row.version_mismatch_suspected, 5);
    const S2bObservationRow& last = c.observations.back();
    EXPECT_EQ(last.entity_kind, "generation");
    // The observation concerns the whole generation, so it has no row id and uses 0.
    EXPECT_EQ(last.entity_id, 0);
    EXPECT_EQ(last.reason_token, "version_mismatch_suspected");
    EXPECT_EQ(last.count, 5);
    EXPECT_EQ(last.small_details, "structurally valid PG15/PG17 WAL pages skipped");
    // A count of zero still leaves an observation, with a different detail text.
    append_s2b_generation_observation(c, 0);
    EXPECT_EQ(c.observations.back().small_details, "PostgreSQL 16 evidence only");
}

// Compares the whole string, so member order, spacing and the fixed true and false flags are all
// part of the format. A default row must print 0 for every counter.
TEST(S2bReport, EmptyGenerationReport) {
    S2bGenerationRow row;
    std::string counters;
    for (const char* name :
         {"valid_page_occurrences", "unique_contents", "dedup_saved_bytes", "pack_count",
          "pack_bytes", "assignment_count", "unattributed_sources", "multiple_assignment_sources",
          "relation_sets", "missing_ranges", "confirmed_candidate_pages",
          "rescue_nonconflict_pages", "conflict_blocks", "conflict_variants", "overlay_count",
          "version_mismatch_suspected"}) {
        // The names are listed in the order the report prints them, each with its leading comma.
        counters += std::string(",\"") + name + "\":0";
    }
    EXPECT_EQ(
        build_s2b_report_json(row),
        "{\"schema_version\":2,\"pg_major\":16,\"mode\":\"rescue_first\",\"state\":\"complete\"" +
            counters +
            ",\"old_lsn_retained\":true,\"cartesian_expansion\":false,\"bootable_pgdata\":false,"
            "\"tuple_decode\":false,\"final_confirmation\":false,\"catalog_built\":false,"
            "\"recovery_run\":false,"
            "\"preview_available\":false,\"sql_available\":false,\"fpi_materialized\":false,"
            "\"page_repair_performed\":false,\"rmgr_redo_applied\":false}");
    // Counters are signed and printed as they are, without clamping to zero.
    row.conflict_blocks = -3;
    EXPECT_NE(build_s2b_report_json(row).find("\"conflict_blocks\":-3,"), std::string::npos);
}

// Whitespace around the colon is accepted; signs, quoted numbers and a member without a value are
// refused. The limit is that of int64_t although the result is unsigned: 9223372036854775807
// passes and one more fails. The first occurrence of the name decides, so a bad value followed by
// a good duplicate still fails.
TEST(S2bReport, UnsignedMemberReader) {
    const struct {
        const char* json;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"{\"known_non_pg16_wal_pages\" : 12}", true, 12},
        {"{\"known_non_pg16_wal_pages\":\t\n7,\"x\":1}", true, 7},
        {"{\"known_non_pg16_wal_pages\":-1}", false, 0},
        {"{\"known_non_pg16_wal_pages\":\"12\"}", false, 0},
        {"{\"other\":12}", false, 0},
        {"{\"known_non_pg16_wal_pages\":9223372036854775808}", false, 0},
        {"{\"known_non_pg16_wal_pages\":99999999999999999999}", false, 0},
        {"{\"known_non_pg16_wal_pages\":9223372036854775807}", true, 9223372036854775807ULL},
        {"{\"known_non_pg16_wal_pages\"}", false, 0},
        {"{\"known_non_pg16_wal_pages\":x,\"known_non_pg16_wal_pages\":3}", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The start value 99 is in none of the cases, so the expected 0 shows that a failed read
        // resets the output and does not leave it untouched.
        uint64_t value = 99;
        EXPECT_EQ(json_uint64_field(c.json, "known_non_pg16_wal_pages", value), c.ok);
        EXPECT_EQ(value, c.value);
    }
}

}  // namespace
}  // namespace zediz::internal

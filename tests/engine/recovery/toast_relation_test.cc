// Resolution of a parent's TOAST relation: the catalog link between the parent row and its
// TOAST row of the same generation and proof, the coverage of a page by the parent's lineage,
// and the checks of the binding and the looked-up pages.

#include "recovery/toast_relation.h"

#include <gtest/gtest.h>

#include "pgformat/toast_context.h"
#include "support/manifest_fixtures.h"
#include "workstore/relation_internal_row.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Builds a parent context, a TOAST row, a page binding and pages that all agree, then spoils one
// fact at a time and checks the reason that comes back. The query test goes through a real
// WorkStore, while the settle and parent tests pass their values straight in and need no store.
// The builders share one set of numbers: parent 16400 links to TOAST relation 16403, whose file is
// 16405, in tablespace 1663 of database 16384, under system 42 and timeline 1. A value changed in
// one builder must be changed in the others too, or cases start to fail for a reason other than
// the one they name.
constexpr const char* kSource = "fragment:source";
constexpr const char* kGeneration = "ZeDIZ.direct.1.0";

// Source and materialization generation are set to the same text. A 't' row gets namespace 99 and
// any other kind 2200, which is the relnamespace that parent_context gives the parent.
RelationInternalRow relation(std::uint32_t oid, std::uint32_t filenode, std::uint32_t toast,
                             char kind, const char* proof_kind, bool verified) {
    RelationInternalRow r;
    r.proof_kind = proof_kind;
    r.source_identity = kSource;
    r.source_generation = r.materialization_generation = kGeneration;
    r.database_oid = 16384;
    r.oid = oid;
    r.relnamespace = kind == 't' ? 99 : 2200;
    r.effective_tablespace_oid = 1663;
    r.relfilenode = filenode;
    r.reltoastrelid = toast;
    r.relkind = kind;
    r.proof_verified = verified;
    return r;
}

// The flag picks one of two separate kinds of proof: a direct parent has only proof_verified, a
// fragment parent has the three fragment fields and leaves proof_verified false. The lineage is
// proven in both, so a test that wants a refusal has to spoil something itself.
ToastRecoveryContext parent_context(WorkStore* store, bool fragment) {
    (void)store;  // the store is handed to the resolution itself
    ToastRecoveryContext c;
    c.database_oid = 16384;
    c.relation_oid = 16400;
    c.relation_number = 16400;
    c.relnamespace = 2200;
    c.effective_tablespace_oid = 1663;
    c.reltoastrelid = 16403;
    c.source_identity = kSource;
    c.source_generation = c.materialization_generation = kGeneration;
    c.proof_verified = !fragment;
    c.fragment_source = fragment;
    c.fragment_proof_verified = fragment;
    c.parent_tuple_visible = fragment;
    c.parent_lineage.source_identity = kSource;
    c.parent_lineage.source_generation = c.parent_lineage.materialization_generation = kGeneration;
    c.parent_lineage.system_identifier = 42;
    c.parent_lineage.timeline = 1;
    c.parent_lineage.database_oid = 16384;
    c.parent_lineage.proven = true;
    return c;
}

TEST(ToastRelationQuery, FindsTheLinkedToastRowOfTheSameProof) {
    TaskFolderStore task;
    // The TOAST row's oid (16403) and relfilenode (16405) differ on purpose, so a lookup that
    // returned the link in place of the file number would be noticed.
    ASSERT_TRUE(task.store().replace_relation_internals(
        {relation(16400, 16400, 16403, 'r', "direct_file", true),
         relation(16403, 16405, 0, 't', "direct_file", true)}));
    ToastRecoveryContext c = parent_context(&task.store(), false);
    const auto row = query_toast_relation(task.store(), c, 16403);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->relfilenode, 16405u);
    EXPECT_EQ(row->effective_tablespace_oid, 1663u);
    EXPECT_EQ(row->proof_kind, "direct_file");
    EXPECT_TRUE(row->proof_verified);

    // Another link than the parent's, another generation, or the other road's proof: nothing.
    EXPECT_FALSE(query_toast_relation(task.store(), c, 16404).has_value());
    // Only source_generation changes here; materialization_generation still matches, so one
    // differing half is enough to find nothing.
    ToastRecoveryContext other_generation = c;
    other_generation.source_generation = "ZeDIZ.direct.2.0";
    EXPECT_FALSE(query_toast_relation(task.store(), other_generation, 16403).has_value());
    // The oids and the generation still match the stored rows; what differs is the kind of proof,
    // since the store holds only direct_file rows at this point.
    ToastRecoveryContext as_fragment = parent_context(&task.store(), true);
    EXPECT_FALSE(query_toast_relation(task.store(), as_fragment, 16403).has_value());
    // The store holds one catalog state at a time: now the fragment road's.
    ASSERT_TRUE(task.store().replace_relation_internals(
        {relation(16500, 16500, 16503, 'r', "verified_fragment", false),
         relation(16503, 16505, 0, 't', "verified_fragment", false)}));
    // The replacement dropped the rows of 16400, so the context has to move to the new parent and
    // its link before the lookup can match.
    as_fragment.relation_oid = as_fragment.relation_number = 16500;
    as_fragment.reltoastrelid = 16503;
    const auto fragment_row = query_toast_relation(task.store(), as_fragment, 16503);
    ASSERT_TRUE(fragment_row.has_value());
    EXPECT_EQ(fragment_row->relfilenode, 16505u);
    // A fragment row is stored with proof_verified false and is still found: the flag belongs to
    // the direct proof and its absence does not hide the row.
    EXPECT_FALSE(fragment_row->proof_verified);
}

// A lease that is never read here: the checks only ask whether a page has one.
class UnreadFile : public VerifiedFile {
  public:
    // The read fails and leaves no bytes, so a check that began to read page content could not
    // pass on leftover data.
    bool read_at(std::int64_t, std::int32_t, std::vector<std::uint8_t>& bytes, std::string*) override {
        bytes.clear();
        return false;
    }
    std::int64_t size() const override { return 0; }
    std::int64_t manifest_id() const override { return 1; }
};

// A page that agrees with direct_row() and bound(). Its identity_kind and record end keep their
// defaults; the cases that set them are expected to be refused as replayed state.
FilenodePageRecord page(std::int64_t block) {
    FilenodePageRecord p;
    p.source_identity = kSource;
    p.source_generation = p.materialization_generation = kGeneration;
    p.relation_manifest_id = 1;
    p.content_state = "valid_pg";
    p.locator_known = p.block_known = true;
    p.system_identifier = 42;
    p.timeline = 1;
    p.tablespace_oid = 1663;
    p.database_oid = 16384;
    p.relation_number = 16405;
    p.absolute_block_number = block;
    p.proof_kind = "direct_file";
    // Each page has its own lease, and the pointer is shared, so resetting it in one record leaves
    // the other pages as they were.
    p.lease = std::make_shared<UnreadFile>();
    return p;
}

ToastRelationRow direct_row() {
    ToastRelationRow r;
    r.relfilenode = 16405;
    r.effective_tablespace_oid = 1663;
    r.source_identity = kSource;
    r.source_generation = r.materialization_generation = kGeneration;
    r.proof_verified = true;
    r.proof_kind = "direct_file";
    return r;
}

// Expected and bound counts start equal; the counts_differ case lowers only the bound one, giving
// 1 of 2.
ToastPageBindingView bound(std::int64_t pages) {
    ToastPageBindingView b;
    b.decided = b.bound = true;
    b.expected_pages = b.bound_pages = pages;
    b.tablespace_oid = 1663;
    b.source_identity = kSource;
    b.source_generation = b.materialization_generation = kGeneration;
    return b;
}

struct SettleCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture anything. Each changes
    // its arguments in place, after the test has filled them with good values.
    void (*damage)(ToastRecoveryContext&, ToastRelationRow&, ToastPageBindingView&, bool&,
                   std::vector<FilenodePageRecord>&);
    const char* reason;  // empty: resolved
};

// Two cases look alike but differ in reason. With block_missing_from_lookup one page is left for a
// binding of two, which is a coverage failure. With block_gap there are still two pages, numbered
// 0 and 2, so the count agrees and only the block numbers show the fault, which is a lineage
// failure.
const SettleCase kSettleCases[] = {
    {"bound_pages_in_any_order", [](auto&, auto&, auto&, bool&, auto& pages) { std::swap(pages[0], pages[1]); }, ""},
    {"binding_not_bound", [](auto&, auto&, auto& b, bool&, auto&) { b.bound = false; }, "toast_relation_lineage_unproven"},
    {"row_as_of", [](auto&, auto& r, auto&, bool&, auto&) { r.target_lsn = 5; }, "toast_asof_visibility_unproven"},
    {"row_of_fragment_proof", [](auto&, auto& r, auto&, bool&, auto&) { r.proof_kind = "verified_fragment"; }, "toast_relation_lineage_unproven"},
    {"counts_differ", [](auto&, auto&, auto& b, bool&, auto&) { b.bound_pages = 1; }, "toast_relation_lineage_unproven"},
    {"lineage_of_other_generation", [](auto& c, auto&, auto&, bool&, auto&) { c.parent_lineage.source_generation = "x"; }, "toast_relation_lineage_unproven"},
    {"lookup_failed", [](auto&, auto&, auto&, bool& ok, auto&) { ok = false; }, "toast_relation_coverage_unproven"},
    {"block_missing_from_lookup", [](auto&, auto&, auto&, bool&, auto& pages) { pages.pop_back(); }, "toast_relation_coverage_unproven"},
    {"page_written_by_replay", [](auto&, auto&, auto&, bool&, auto& pages) { pages[1].identity_kind = "logical"; }, "toast_asof_visibility_unproven"},
    {"page_with_record_end", [](auto&, auto&, auto&, bool&, auto& pages) { pages[0].latest_record_end_lsn = 9; }, "toast_asof_visibility_unproven"},
    {"page_without_lease", [](auto&, auto&, auto&, bool&, auto& pages) { pages[1].lease.reset(); }, "toast_relation_lineage_unproven"},
    {"page_of_other_system", [](auto&, auto&, auto&, bool&, auto& pages) { pages[1].system_identifier = 43; }, "toast_relation_lineage_unproven"},
    {"page_of_other_relation", [](auto&, auto&, auto&, bool&, auto& pages) { pages[1].relation_number = 1; }, "toast_relation_lineage_unproven"},
    {"block_gap", [](auto&, auto&, auto&, bool&, auto& pages) { pages[1].absolute_block_number = 2; }, "toast_relation_lineage_unproven"},
};

class ToastRelationSettle : public ::testing::TestWithParam<SettleCase> {};

TEST_P(ToastRelationSettle, ChecksBindingAndPages) {
    ToastRecoveryContext c = parent_context(nullptr, false);
    ToastRelationRow row = direct_row();
    ToastPageBindingView binding = bound(2);
    bool ok = true;
    std::vector<FilenodePageRecord> pages = {page(0), page(1)};
    GetParam().damage(c, row, binding, ok, pages);
    // The last argument, the coverage check for fragment pages, is left empty: a direct proof must
    // resolve without it.
    const ToastRelationLineage l = settle_toast_relation(c, row, binding, ok, pages, {});
    EXPECT_EQ(l.reason, GetParam().reason);
    EXPECT_EQ(l.resolved, std::string(GetParam().reason).empty());
    if (l.resolved) {
        ASSERT_EQ(l.pages.size(), 2u);
        // In the first case the pages arrive as 1, 0, so block 0 in front shows that the result is
        // put in block order.
        EXPECT_EQ(l.pages[0].absolute_block_number, 0);
        EXPECT_EQ(l.relation_number, 16405u);
        EXPECT_EQ(l.page_count, 2u);
    }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ToastRelationSettle, ::testing::ValuesIn(kSettleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToastRelationSettle, FragmentPagesNeedTheProofsCoverage) {
    ToastRecoveryContext c = parent_context(nullptr, true);
    ToastRelationRow row = direct_row();
    // Turns the direct row into a fragment one. The page itself keeps direct_file as its
    // proof_kind and still has to resolve when the callback accepts it.
    row.proof_verified = false;
    row.proof_kind = "verified_fragment";
    std::vector<FilenodePageRecord> pages = {page(0)};
    EXPECT_TRUE(settle_toast_relation(c, row, bound(1), true, pages,
                                      [](const FilenodePageRecord&) { return true; }).resolved);
    // Same context, row, binding and page as above; the callback's answer alone turns the result
    // into a refusal.
    EXPECT_EQ(settle_toast_relation(c, row, bound(1), true, pages,
                                    [](const FilenodePageRecord&) { return false; }).reason,
              "toast_relation_lineage_unproven");
}

TEST(ToastRelationParent, AsOfAndUnprovenFragmentParentsAreRefusedFirst) {
    ToastRecoveryContext c = parent_context(nullptr, false);
    // An empty string means that the parent is not refused.
    EXPECT_EQ(toast_relation_parent_refusal(c), "");
    c.parent_lineage.as_of = true;
    EXPECT_EQ(toast_relation_parent_refusal(c), "toast_asof_visibility_unproven");
    ToastRecoveryContext f = parent_context(nullptr, true);
    EXPECT_EQ(toast_relation_parent_refusal(f), "");
    f.parent_tuple_visible = false;
    EXPECT_EQ(toast_relation_parent_refusal(f), "toast_fragment_parent_lineage_unproven");
    // Built afresh, because the visibility cleared above would otherwise still be in the context
    // and could give the refusal instead of the target.
    f = parent_context(nullptr, true);
    // A target position alone is enough for the as-of reason; the lineage's as_of flag stays unset
    // here.
    f.target_lsn = 77;
    EXPECT_EQ(toast_relation_parent_refusal(f), "toast_asof_visibility_unproven");
}

}  // namespace
}  // namespace zediz::internal

// A rescue branch longer than one read batch decodes exactly as one decoding of its whole
// page list would: rows, tuple identities, counters, issues (order, counts, first samples)
// and the decoding progress, for row limits below, at and across the batch boundary. The
// branch is a hand-built rescue generation of 600 blocks of one relation: real pages of the
// scan_source cluster's heap_rows and refilled tables (the latter one column short) and pages
// of random bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "recovery/explicit_pair.h"
#include "recovery/user_ddl.h"
#include "scan/s2b_stage.h"
#include "support/pg16_fixtures.h"
#include "support/s2b_fixtures.h"
#include "support/test_support.h"
#include "tasks/s2b_table_ids.h"
#include "tasks/s2b_tables.h"
#include "tasks/task_state.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// The page list below is asked for with a maximum of kBlocks + 1, so a branch holding one page too
// many would show as 601 references instead of passing unnoticed.
constexpr std::uint32_t kBlocks = 600;

// Finds the table's data file through the oracle's relations.tsv (column 1 schema, 2 name, 6 path
// below data) and cuts it into 8192-byte pages. A shorter tail is dropped because the read then
// fails. An unknown name leaves the path at the data folder, which yields no page, so the caller
// asserts that the result is not empty.
std::vector<std::string> table_pages(const std::string& relname) {
    const fs::path cluster = pg16_cluster("scan_source");
    std::string file;
    for (const TsvRow& r : read_tsv(cluster / "oracle" / "16384" / "relations.tsv"))
        if (*r[1] == "public" && *r[2] == relname) file = *r[6];
    std::vector<std::string> pages;
    std::ifstream in(cluster / "data" / file, std::ios::binary);
    std::string page(8192, '\0');
    while (in.read(page.data(), 8192)) pages.push_back(page);
    return pages;
}

// Works on its own copy and overwrites the first eight bytes, where PostgreSQL keeps the page LSN
// as two 32-bit halves, high half first. For 0x100100008 it writes 1 and then 0x00100008. The
// remaining header bytes, the checksum field among them, stay as they were.
std::string with_lsn(std::string page, std::uint64_t lsn) {
    const auto high = static_cast<std::uint32_t>(lsn >> 32);
    const auto low = static_cast<std::uint32_t>(lsn);
    std::memcpy(&page[0], &high, 4);
    std::memcpy(&page[4], &low, 4);
    return page;
}

// Keeps the progress reports that both roads must share. Reports about reading are dropped because
// the branch road sends them while it loads pages, whereas the whole-list decoding is handed pages
// already in memory.
struct Progress {
    std::vector<std::pair<double, std::string>> decoding;  // "recovering data" only
    // The returned function holds a pointer to this object, so the object must outlive the
    // decoding that calls it.
    PairProgressFunction function() {
        return [this](double p, const std::string& m) {
            if (m != "reading rescue pages") decoding.emplace_back(p, m);
        };
    }
};

// A failed ASSERT leaves this helper but not the test that called it, so the size checks protect
// the indexing below while the caller goes on to its next check.
void expect_same(const PairRowsResult& a, const PairRowsResult& b) {
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_EQ(a.error, b.error);
    ASSERT_EQ(a.rows.size(), b.rows.size());
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
        ASSERT_EQ(a.rows[i].size(), b.rows[i].size());
        for (std::size_t c = 0; c < a.rows[i].size(); ++c) {
            EXPECT_EQ(a.rows[i][c].name, b.rows[i][c].name);
            EXPECT_EQ(a.rows[i][c].value, b.rows[i][c].value);
        }
        // Identities run parallel to the rows: entry i describes row i in both results.
        const PairTupleIdentity& x = a.tuple_identities[i];
        const PairTupleIdentity& y = b.tuple_identities[i];
        EXPECT_EQ(std::tie(x.block, x.item, x.xmin, x.xmax, x.ctid_block, x.ctid_item, x.infomask,
                           x.infomask2),
                  std::tie(y.block, y.item, y.xmin, y.xmax, y.ctid_block, y.ctid_item, y.infomask,
                           y.infomask2));
    }
    // Comparing the formatted reports covers the counters and the issues, including the order of
    // the issues, in one step.
    EXPECT_EQ(format_pair_report_json(a.report), format_pair_report_json(b.report));
}

TEST(S2bBranchBatches, ABranchOfManyBatchesDecodesAsItsWholePageList) {
    const std::vector<std::string> heap_rows = table_pages("heap_rows");
    const std::vector<std::string> refilled = table_pages("refilled");
    ASSERT_FALSE(heap_rows.empty());
    ASSERT_FALSE(refilled.empty());

    ScanTask scan;
    std::vector<S2bPageSpec> specs;
    // Steps of 8 give every block an LSN of its own, from base for block 0 to base + 4792 for
    // block 599, although the page bodies repeat.
    const std::uint64_t base = (1ULL << 32) | 0x100000ULL;
    for (std::uint32_t block = 0; block < kBlocks; ++block) {
        const std::uint64_t lsn = base + 8ULL * block;
        // Blocks 5, 102, 199 and so on up to 587 (7 in all) get random bytes, blocks 7, 38 up to
        // 596 (20) a refilled page, and the other 573 a heap_rows page. No block below 600 meets
        // both conditions.
        std::string bytes = block % 97 == 5   ? s2b_page(lsn, block)  // not a heap page
                            : block % 31 == 7 ? with_lsn(refilled[block % refilled.size()], lsn)
                                              : with_lsn(heap_rows[block % heap_rows.size()], lsn);
        S2bRefSpec ref;
        ref.block = block;
        specs.push_back({std::move(bytes), {ref}});
    }
    const S2bWorld world = build_s2b_world(scan, specs);
    ASSERT_TRUE(run_scan_stage_s2b(scan.store(), world.generation, {}, {}).ok);

    const std::shared_ptr<TaskState> task = make_task_state();
    task->store = std::make_unique<WorkStore>(scan.db_path());
    ASSERT_TRUE(task->store->open());
    // The recovery call takes no generation argument, so the generation just built is recorded in
    // the task as the active one first.
    ASSERT_TRUE(task->store->set_task_metadata("scan_active_generation", world.generation));

    // The confirmed branch and its whole page list, read as the store gives it.
    std::vector<S2bRelationSetRow> sets;
    std::vector<S2bBranchRow> branches;
    std::string error;
    ASSERT_TRUE(task->store->page_s2b_relation_sets(world.generation, 0, 16, sets, &error));
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_TRUE(task->store->list_s2b_branches(sets[0].id, branches, &error));
    // Zero stands for not found; the assertion after the loop relies on real branch ids being
    // positive.
    std::int64_t branch_id = 0;
    for (const S2bBranchRow& b : branches)
        if (b.kind == "confirmed_candidate_base") branch_id = b.id;
    ASSERT_GT(branch_id, 0);
    std::vector<S2bBranchPageRef> refs;
    ASSERT_TRUE(
        task->store->resolve_s2b_branch_pages(branch_id, 0, false, kBlocks + 1, refs, &error));
    ASSERT_EQ(refs.size(), kBlocks);
    std::vector<PairPage> pages(refs.size());
    RescuedPage content;
    // Pages are loaded in the order the store resolved them, since the comparison includes row
    // order and the issues' first samples.
    for (std::size_t i = 0; i < refs.size(); ++i) {
        pages[i].block = static_cast<std::uint64_t>(refs[i].absolute_block);
        ASSERT_TRUE(task->store->read_rescued_page(world.generation, refs[i].content_id, content,
                                                   pages[i].bytes, &error));
    }

    const ParsedDdl ddl =
        parse_create_table_statements("create table heap_rows (id int4, v text, w int4);");
    ASSERT_TRUE(ddl.ok);
    TableDescriptor base_descriptor;
    // The table id carries the relation set and the branch, which is how the recovery learns what
    // pages to read. The user's definition supplies the columns.
    base_descriptor.table_id = make_s2b_table_id(sets[0].id, branch_id);
    const TableDescriptor descriptor =
        apply_user_ddl_to_s2b_branch_descriptor(ddl.tables.front(), base_descriptor);

    // Zero means no row limit. The other values stop keeping rows at different points of the
    // branch, while the reports compared must still agree.
    for (const std::int32_t limit : {0, 1, 100, 256, 300, 5000}) {
        SCOPED_TRACE(limit);
        Progress whole_progress, branch_progress;
        PairRowsResult whole =
            decode_explicit_pair_pages(pages, descriptor, limit, {}, whole_progress.function());
        ASSERT_TRUE(whole.ok) << whole.error;
        // The branch recovery closes its report with this issue. The plain page decoder knows of
        // no branch, so the issue is added by hand, with the branch id in the sample block field,
        // before the two are compared.
        whole.report.issues.push_back(PairIssue{"S2B_BRANCH_VISIBILITY_UNPROVEN",
                                                whole.report.visibility_unproven_rows,
                                                static_cast<std::uint64_t>(branch_id), 0, ""});
        const PairRowsResult branch =
            recover_s2b_branch_rows(*task, descriptor, limit, branch_progress.function());
        expect_same(branch, whole);
        EXPECT_EQ(branch_progress.decoding, whole_progress.decoding);
        EXPECT_GE(whole.report.issues.size(), 4u);  // corrupt pages, old natts, two closing
        EXPECT_GT(whole.report.damaged_pages, 0u);
    }

    // A pack cut short: the read fails, and the recovery ends with the store's text and no rows.
    ASSERT_TRUE(run_command("chmod u+w " + shell_quote(scan.folder().string()) + " && find " +
                            shell_quote(scan.folder().string()) +
                            " -name '*.pack' -exec truncate -s 2457600 {} +")
                    .exit_code == 0);
    // 2457600 bytes are 300 pages of 8192, half of what 600 blocks take. Limit 0 asks for every
    // row. This step comes last because the cut packs can no longer serve the comparisons above.
    const PairRowsResult broken = recover_s2b_branch_rows(*task, descriptor, 0, {});
    EXPECT_FALSE(broken.ok);
    EXPECT_FALSE(broken.error.empty());
    EXPECT_TRUE(broken.rows.empty());
}

}  // namespace
}  // namespace zediz::internal

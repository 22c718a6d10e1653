// libFuzzer target: the rescue pool's arrangement of arbitrary assignments into relation
// sets, variants, branches and missing ranges, with the counters over the result. Every
// assignment must sit in exactly one variant, every conflict variant must have its one
// overlay, overlays hold one page and no range, and the rows stay linear in the claims.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scan/s2b_relation_sets.h"
#include "scan/s2b_report.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    S2bRescueCollections c;
    for (int64_t id = 1; id <= 8; ++id) {
        RescuedPage page;
        page.id = id;
        page.sha256 = std::string(63, 'a') + static_cast<char>('0' + id);
        c.contents.push_back(page);
    }
    // Four bytes per claim: timeline and fork, block (two bytes), content and kind.
    for (size_t at = 0; at + 4 <= size; at += 4) {
        const int64_t id = static_cast<int64_t>(c.assignments.size()) + 1;
        S2bPageSourceRow source;
        source.id = id;
        source.content_id = 1 + (data[at + 3] & 7);
        c.page_sources.push_back(source);
        S2bAssignmentRow a;
        a.id = id;
        a.page_source_id = id;
        a.record_end = data[at] * 977u + data[at + 2];
        a.system_id = 42;
        a.timeline = 1 + (data[at] & 1);
        a.spc = 1663;
        a.rel = 16384;
        a.fork = static_cast<uint8_t>((data[at] >> 1) & 3);
        a.absolute_block = (data[at + 1] & 0x80) != 0 ? 0xFFFFFF00u + data[at + 2]
                                                      : (data[at + 1] << 8 | data[at + 2]);
        a.assignment_kind = (data[at + 3] & 8) != 0 ? "alternative" : "sole";
        c.assignments.push_back(a);
    }
    std::string error;
    if (!build_s2b_relation_sets(c, error)) std::abort();
    S2bGenerationRow row;
    fill_s2b_generation_counters(c, 0, row);
    if (c.variant_assignments.size() != c.assignments.size()) std::abort();
    if (row.overlay_count != row.conflict_variants) std::abort();
    if (c.branches.size() != 2 * c.relation_sets.size() + static_cast<size_t>(row.overlay_count))
        std::abort();
    if (c.missing_ranges.size() > 3 * c.assignments.size()) std::abort();
    for (const S2bBranchRow& b : c.branches) {
        if (b.branch_fingerprint.size() != 64) std::abort();
    }
    for (const S2bMissingRangeRow& r : c.missing_ranges) {
        if (r.end_block < r.start_block) std::abort();
        if (r.has_branch && r.branch_id > static_cast<int64_t>(c.branches.size())) std::abort();
        if (r.has_branch &&
            c.branches[static_cast<size_t>(r.branch_id - 1)].kind == "single_block_overlay")
            std::abort();
    }
    return 0;
}

/*
 * Reduces the lists of a rescue generation to a row of totals and turns that row into a one-line
 * JSON report. The two steps meet only in the row: the report reads no list, so the counters have
 * to be filled before it is built. One table of names and member pointers drives the counter part
 * of the JSON. The reader at the end works the other way, picking a single number out of report
 * text by plain search, without parsing the JSON around it.
 */
#include "scan/s2b_report.h"

#include <set>
#include <utility>

namespace zediz::internal {

namespace {

// Ties a JSON member name to the row field it prints, so the report loop needs no code per
// counter.
struct Counter {
    const char* name;
    int64_t S2bGenerationRow::*member;
};

// Table order is the order of the counters in the JSON. The bound must match the entries: a
// shorter list would leave null names for the report loop to append.
constexpr Counter kCounters[16] = {
    {"valid_page_occurrences", &S2bGenerationRow::valid_page_occurrences},
    {"unique_contents", &S2bGenerationRow::unique_contents},
    {"dedup_saved_bytes", &S2bGenerationRow::dedup_saved_bytes},
    {"pack_count", &S2bGenerationRow::pack_count},
    {"pack_bytes", &S2bGenerationRow::pack_bytes},
    {"assignment_count", &S2bGenerationRow::assignment_count},
    {"unattributed_sources", &S2bGenerationRow::unattributed_sources},
    {"multiple_assignment_sources", &S2bGenerationRow::multiple_assignment_sources},
    {"relation_sets", &S2bGenerationRow::relation_sets},
    {"missing_ranges", &S2bGenerationRow::missing_ranges},
    {"confirmed_candidate_pages", &S2bGenerationRow::confirmed_candidate_pages},
    {"rescue_nonconflict_pages", &S2bGenerationRow::rescue_nonconflict_pages},
    {"conflict_blocks", &S2bGenerationRow::conflict_blocks},
    {"conflict_variants", &S2bGenerationRow::conflict_variants},
    {"overlay_count", &S2bGenerationRow::overlay_count},
    {"version_mismatch_suspected", &S2bGenerationRow::version_mismatch_suspected},
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int64_t count(size_t n) { return static_cast<int64_t>(n); }

}  // namespace

void fill_s2b_generation_counters(const S2bRescueCollections& c, uint64_t known_non_pg16_wal_pages,
                                  S2bGenerationRow& row) {
    row.valid_page_occurrences = count(c.page_sources.size());
    row.unique_contents = count(c.contents.size());
    // Bytes not stored again, at 8192 per page: 10 occurrences of 7 contents give 3 * 8192 =
    // 24576.
    row.dedup_saved_bytes = (row.valid_page_occurrences - row.unique_contents) * 8192;
    row.pack_count = count(c.packs.size());
    row.pack_bytes = 0;
    for (const S2bPackRow& pack : c.packs) row.pack_bytes += pack.byte_size;
    row.assignment_count = count(c.assignments.size());
    row.unattributed_sources = 0;
    row.multiple_assignment_sources = 0;
    for (const S2bPageSourceRow& source : c.page_sources) {
        row.unattributed_sources += source.assignment_state == "none" ? 1 : 0;
        row.multiple_assignment_sources += source.assignment_state == "multiple" ? 1 : 0;
    }
    row.relation_sets = count(c.relation_sets.size());
    row.missing_ranges = count(c.missing_ranges.size());
    // Branch pages carry only a branch id, so the ids of each base kind are gathered first.
    // Overlay pages match neither set and add nothing below.
    std::set<int64_t> confirmed_bases;
    std::set<int64_t> rescue_bases;
    row.overlay_count = 0;
    for (const S2bBranchRow& branch : c.branches) {
        if (branch.kind == "confirmed_candidate_base") confirmed_bases.insert(branch.id);
        if (branch.kind == "rescue_nonconflict_base") rescue_bases.insert(branch.id);
        row.overlay_count += branch.kind == "single_block_overlay" ? 1 : 0;
    }
    row.confirmed_candidate_pages = 0;
    row.rescue_nonconflict_pages = 0;
    for (const S2bBranchPageRow& page : c.branch_pages) {
        row.confirmed_candidate_pages += confirmed_bases.count(page.branch_id);
        row.rescue_nonconflict_pages += rescue_bases.count(page.branch_id);
    }
    std::set<std::pair<int64_t, uint32_t>> blocks;
    std::set<std::pair<int64_t, uint32_t>> conflict_blocks;
    row.conflict_variants = 0;
    for (const S2bBlockVariantRow& variant : c.block_variants) {
        const std::pair<int64_t, uint32_t> key{variant.relation_set_id, variant.absolute_block};
        // A failed insert means the block already has a variant in this relation set. A block with
        // three variants fails twice but enters conflict_blocks once; conflict_variants instead
        // counts rows by their state.
        if (!blocks.insert(key).second) conflict_blocks.insert(key);
        row.conflict_variants += variant.structural_state == "rescue_conflict" ? 1 : 0;
    }
    row.conflict_blocks = count(conflict_blocks.size());
    row.version_mismatch_suspected = static_cast<int64_t>(known_non_pg16_wal_pages);
}

void append_s2b_generation_observation(S2bRescueCollections& collections,
                                       uint64_t known_non_pg16_wal_pages) {
    // Appended for a zero count too, with the other text, so the generation carries this
    // observation either way.
    collections.observations.push_back({"generation", 0, "version_mismatch_suspected",
                                        static_cast<int64_t>(known_non_pg16_wal_pages),
                                        known_non_pg16_wal_pages != 0
                                            ? "structurally valid PG15/PG17 WAL pages skipped"
                                            : "PostgreSQL 16 evidence only"});
}

std::string build_s2b_report_json(const S2bGenerationRow& row) {
    std::string out =
        "{\"schema_version\":2,\"pg_major\":16,\"mode\":\"rescue_first\",\"state\":\"complete\"";
    for (const Counter& counter : kCounters) {
        out += ",\"";
        out += counter.name;
        out += "\":" + std::to_string(row.*counter.member);
    }
    // Fixed statements, the same for every generation; nothing in the row changes them.
    out +=
        ",\"old_lsn_retained\":true,\"cartesian_expansion\":false,\"bootable_pgdata\":false,"
        "\"tuple_decode\":false,"
        "\"final_confirmation\":false,\"catalog_built\":false,\"recovery_run\":false,\"preview_"
        "available\":false,"
        "\"sql_available\":false,\"fpi_materialized\":false,\"page_repair_performed\":false,"
        "\"rmgr_redo_applied\":false}";
    return out;
}

bool json_uint64_field(const std::string& json, const std::string& name, uint64_t& value) {
    value = 0;
    const size_t at = json.find("\"" + name + "\"");
    if (at == std::string::npos) return false;
    // Steps over the name and its two quotes.
    size_t i = at + name.size() + 2;
    while (i < json.size() && is_space(json[i])) ++i;
    if (i >= json.size() || json[i] != ':') return false;
    ++i;
    while (i < json.size() && is_space(json[i])) ++i;
    if (i >= json.size() || json[i] < '0' || json[i] > '9') return false;
    uint64_t number = 0;
    for (; i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(json[i] - '0');
        // Tests before multiplying, so the number cannot pass 2^63 - 1 and still fits the signed
        // row fields. With 922337203685477580 read so far, a digit 7 passes and gives the limit
        // itself; a digit 8 lowers the bound to ...579 and is refused.
        if (number > (9223372036854775807ULL - digit) / 10) return false;
        number = number * 10 + digit;
    }
    // Written only after the whole run of digits is accepted, so a refused number leaves 0.
    // Reading stops at the first other character: 12.5 gives 12.
    value = number;
    return true;
}

}  // namespace zediz::internal

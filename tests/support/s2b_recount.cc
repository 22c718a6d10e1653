/*
 * Cross-checks the counters stored for a rescue generation by counting the detail tables again in
 * SQL. One function writes a line "name=recount/stored" per counter, and the other parses those
 * lines and accepts them only if every pair matches and none is absent. Keeping the text between
 * them lets a failing test print the exact counter that differs.
 */
#include "support/s2b_recount.h"

#include <sstream>

namespace zediz::testing {

std::string s2b_counter_recount(const ScanTask& task, const std::string& g) {
    const std::string q = "'" + g + "'";
    // Serves the tables that are filtered by relation set instead of by generation.
    const std::string sets =
        "(SELECT id FROM scan_s2b_v2_relation_set WHERE scan_generation=" + q + ")";
    // The outer parenthesis is left open on purpose: users append a condition on the branch's kind
    // and then close it, so the kind filters branches, not pages.
    const std::string branches =
        "(SELECT id FROM scan_s2b_v2_branch WHERE relation_set_id IN " + sets;
    // Each name is also used as the column name in scan_s2b_v2_generation, so it must be spelled
    // the same there. For dedup_saved_bytes, 10 occurrences of 7 contents give 3*8192 = 24576. A
    // block with three variants adds one to conflict_blocks, while conflict_variants counts rows
    // by their state.
    const struct {
        const char* name;
        std::string sql;
    } counters[] = {
        {"valid_page_occurrences",
         "SELECT COUNT(*) FROM scan_s2b_v2_page_source WHERE scan_generation=" + q},
        {"unique_contents",
         "SELECT COUNT(*) FROM scan_s2b_v2_page_content WHERE scan_generation=" + q},
        {"dedup_saved_bytes",
         "SELECT ((SELECT COUNT(*) FROM scan_s2b_v2_page_source WHERE scan_generation=" + q +
             ")-(SELECT COUNT(*) FROM scan_s2b_v2_page_content WHERE scan_generation=" + q +
             "))*8192"},
        {"pack_count", "SELECT COUNT(*) FROM scan_s2b_v2_pack WHERE scan_generation=" + q},
        {"pack_bytes", "SELECT TOTAL(byte_size) FROM scan_s2b_v2_pack WHERE scan_generation=" + q},
        {"assignment_count",
         "SELECT COUNT(*) FROM scan_s2b_v2_page_assignment WHERE scan_generation=" + q},
        {"unattributed_sources",
         "SELECT COUNT(*) FROM scan_s2b_v2_page_source WHERE assignment_state='none' AND "
         "scan_generation=" +
             q},
        {"multiple_assignment_sources",
         "SELECT COUNT(*) FROM scan_s2b_v2_page_source WHERE assignment_state='multiple' AND "
         "scan_generation=" +
             q},
        {"relation_sets",
         "SELECT COUNT(*) FROM scan_s2b_v2_relation_set WHERE scan_generation=" + q},
        {"missing_ranges",
         "SELECT COUNT(*) FROM scan_s2b_v2_missing_range WHERE relation_set_id IN " + sets},
        {"confirmed_candidate_pages",
         "SELECT COUNT(*) FROM scan_s2b_v2_branch_page WHERE branch_id IN " + branches +
             " AND kind='confirmed_candidate_base')"},
        {"rescue_nonconflict_pages",
         "SELECT COUNT(*) FROM scan_s2b_v2_branch_page WHERE branch_id IN " + branches +
             " AND kind='rescue_nonconflict_base')"},
        {"conflict_blocks",
         "SELECT COUNT(*) FROM (SELECT relation_set_id,absolute_block FROM "
         "scan_s2b_v2_block_variant "
         "WHERE relation_set_id IN " +
             sets + " GROUP BY relation_set_id,absolute_block HAVING COUNT(*)>=2)"},
        {"conflict_variants",
         "SELECT COUNT(*) FROM scan_s2b_v2_block_variant WHERE structural_state='rescue_conflict' "
         "AND relation_set_id IN " +
             sets},
        {"overlay_count",
         "SELECT COUNT(*) FROM scan_s2b_v2_branch WHERE kind='single_block_overlay' AND "
         "relation_set_id IN " +
             sets},
        {"version_mismatch_suspected",
         "SELECT json_extract(report_json,'$.known_non_pg16_wal_pages') FROM scan_generation WHERE "
         "generation=" +
             q},
    };
    std::string lines;
    for (const auto& c : counters) {
        // TOTAL yields a floating-point number, 0.0 over no rows; the cast makes it print like the
        // stored integer, so that "0.0" doesn't differ from "0" as text.
        std::string recount = task.cli("SELECT CAST((" + c.sql + ") AS INTEGER);");
        std::string stored =
            task.cli(std::string("SELECT ") + c.name +
                     " FROM scan_s2b_v2_generation WHERE scan_generation=" + q + ";");
        // The newline that ends the command's output would otherwise split the pair over two lines
        // and break the parser.
        if (!recount.empty() && recount.back() == '\n') recount.pop_back();
        if (!stored.empty() && stored.back() == '\n') stored.pop_back();
        lines += std::string(c.name) + "=" + recount + "/" + stored + "\n";
    }
    return lines;
}

// Compares the two sides as text. In "pack_count=3/3" the '=' is at 10 and the slash at 12, so one
// character from 11 is compared with the rest after the slash.
bool s2b_recount_agrees(const std::string& lines) {
    std::istringstream in(lines);
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        const size_t slash = line.find('/');
        if (eq == std::string::npos || slash == std::string::npos) return false;
        // An empty recount fails even if the stored side is empty as well; otherwise two queries
        // without a result would count as agreement.
        if (line.substr(eq + 1, slash - eq - 1) != line.substr(slash + 1) || slash == eq + 1)
            return false;
        ++seen;
    }
    // Must equal the number of entries in the counters table, so adding a counter means raising
    // it. It also rejects empty or truncated input, which would pass the loop unchallenged.
    return seen == 16;
}

}  // namespace zediz::testing

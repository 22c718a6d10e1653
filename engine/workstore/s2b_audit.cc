// The full audit of a stored rescue generation, run before the generation is trusted. In
// order, the first failing check ends it with its token:
//   1. the row is complete, active, schema 2, PostgreSQL 16;
//   2. its task identity, stage-1 inventory and S2a evidence fingerprints still hold;
//   3. its three own fingerprints recompute to the stored ones;
//   4. twenty-one structural rules count no violation;
//   5. fourteen counters equal the rows, and the deduplication saving follows from two;
//   6. every pack file hashes whole to its digest (the verified-pack cache is not used);
//   7. every page content reads back and proves its page digest, header digest and LSN;
//   8. the report holds the fifteen fixed members.
// It writes nothing: not the database, not the cache, not the pack files.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "foundation/sha256.h"
#include "pgformat/page_header.h"
#include "sources/path_reads.h"
#include "workstore/json_member.h"
#include "workstore/s1_sql.h"
#include "workstore/s2b_audit_rules.h"
#include "workstore/s2b_rescue_records.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// The fifteen report members the audit requires, each as key and exact value text.
struct ReportMember {
    const char* key;
    // Compared as JSON text, so a string carries its own quotes, as "rescue_first" does, while
    // numbers and booleans stand bare.
    const char* value;
};
// The first two members repeat values the audit also demands of the generation row, so report and
// row have to agree on them. The size is fixed at 15: an extra entry fails to compile, but a
// removed one leaves null pointers in the last slot unless the size is lowered too.
constexpr ReportMember kReportMembers[15] = {
    {"schema_version", "2"},          {"pg_major", "16"},
    {"mode", "\"rescue_first\""},     {"old_lsn_retained", "true"},
    {"cartesian_expansion", "false"}, {"bootable_pgdata", "false"},
    {"tuple_decode", "false"},        {"final_confirmation", "false"},
    {"catalog_built", "false"},       {"recovery_run", "false"},
    {"preview_available", "false"},   {"sql_available", "false"},
    {"fpi_materialized", "false"},    {"page_repair_performed", "false"},
    {"rmgr_redo_applied", "false"},
};

// Maps the index carried by an audit counter to the stored field it is compared with. The order is
// a contract with kS2bAuditCounters: swapping two entries here makes a count check against the
// wrong field. `index` must lie between 0 and 15. The returned pointer refers into `row` and lives
// as long as it does.
int64_t* counter_at(S2bGenerationRow& row, int index) {
    int64_t* counters[16] = {&row.valid_page_occurrences,    &row.unique_contents,
                             &row.dedup_saved_bytes,         &row.pack_count,
                             &row.pack_bytes,                &row.assignment_count,
                             &row.unattributed_sources,      &row.multiple_assignment_sources,
                             &row.relation_sets,             &row.missing_ranges,
                             &row.confirmed_candidate_pages, &row.rescue_nonconflict_pages,
                             &row.conflict_blocks,           &row.conflict_variants,
                             &row.overlay_count,             &row.version_mismatch_suspected};
    return counters[index];
}

}  // namespace

// Succeeds only when the query yields exactly one row; a second row or an error after the first
// makes it false. By then `out` has already been written, so its value counts only when the result
// is true. `bind` goes to every parameter of the statement.
bool query_single_int64(sqlite3* connection, const std::string& bind, const char* sql, int64_t& out) {
    if (connection == nullptr) return false;
    ScanStatement query(connection, sql);
    if (!query.ok() || !query.text_everywhere(bind)) return false;
    if (query.step() != SQLITE_ROW) return false;
    out = query.column_int(0);
    return query.step() == SQLITE_DONE;
}

// Each check leaves through `fail` with its own token, and the helpers get a null error pointer so
// that their tokens do not replace it. The row is read once at the start, and all later
// comparisons, the report included, use that copy.
bool WorkStore::audit_s2b_generation(const std::string& generation, std::string& report_json, std::string* error) {
    report_json.clear();
    const auto fail = [&](const char* token) { return set_error_token(error, report_json, token); };

    S2bGenerationRow row;
    if (!read_s2b_generation(generation, row, nullptr) || !row.present || row.schema_version != 2 ||
        row.pg_major != 16 || row.state != "complete" || !row.active) {
        return fail("s2b_v2_generation_not_complete");
    }

    std::string identity;
    std::string inventory;
    std::string evidence;
    // These fingerprints are computed afresh from the stage-1 and S2a data as it stands now, while
    // the row holds the values recorded with the generation. A difference means the rescue rows no
    // longer belong to their inputs. The calls come before the comparisons because they fill the
    // strings being compared.
    if (!check_scan_generation_version(generation, identity, nullptr) ||
        !compute_s1_inventory_fingerprint(generation, inventory, nullptr) ||
        !compute_s2a_evidence_fingerprint(generation, evidence, nullptr) || identity != row.task_identity_fingerprint ||
        inventory != row.inventory_fingerprint || evidence != row.s2a_evidence_fingerprint) {
        return fail("s2b_v2_parent_fingerprint_changed");
    }

    std::string content;
    std::string assignment;
    std::string branch;
    // Covers the generation's own content, assignments and branches, apart from its inputs above,
    // so the token tells which side changed.
    if (!compute_s2b_fingerprints(db, generation, content, assignment, branch) || content != row.content_fingerprint ||
        assignment != row.assignment_fingerprint || branch != row.branch_fingerprint) {
        return fail("s2b_v2_fingerprint_mismatch");
    }

    // Each rule's SQL counts the rows that break it, so zero is the only passing value. A query
    // that fails to run is reported with the rule's token too.
    for (const S2bAuditRule& rule : kS2bAuditRules) {
        int64_t violations = -1;
        if (!query_single_int64(db, generation, rule.sql, violations) || violations != 0) return fail(rule.token);
    }

    for (const S2bAuditCounter& counter : kS2bAuditCounters) {
        int64_t value = -1;
        // The SQL recounts from the rows and the index picks the stored number: index 3, for
        // instance, is compared with pack_count.
        if (!query_single_int64(db, generation, counter.sql, value) || value != *counter_at(row, counter.index)) {
            return fail("s2b_v2_generation_count_mismatch");
        }
    }

    // Computed in unsigned arithmetic so that hostile stored counters cannot overflow.
    const int64_t occurrences_over_contents =
        row.valid_page_occurrences > row.unique_contents
            ? static_cast<int64_t>(static_cast<uint64_t>(row.valid_page_occurrences) -
                                   static_cast<uint64_t>(row.unique_contents))
            : 0;
    // Each repeated occurrence saves one 8192-byte page: 10 occurrences of 7 contents give 3, so
    // the stored saving must be 24576. When occurrences do not exceed contents the expected saving
    // is 0. The bound is tested first, and the || below skips the multiplication when the product
    // would not fit in int64_t.
    const bool dedup_representable = occurrences_over_contents <= INT64_MAX / 8192;
    if (!dedup_representable || row.dedup_saved_bytes != occurrences_over_contents * 8192) {
        return fail("s2b_v2_dedup_count_mismatch");
    }

    {
        ScanStatement packs(db,
                            "SELECT relative_path,byte_size,sha256 FROM scan_s2b_v2_pack WHERE scan_generation=? "
                            "ORDER BY ordinal");
        if (!packs.ok() || !packs.text(1, generation)) return fail("s2b_v2_pack_query_failed");
        int rc = SQLITE_ROW;
        while ((rc = packs.step()) == SQLITE_ROW) {
            std::filesystem::path full_path;
            std::string digest;
            uint64_t hashed = 0;
            // The order matters: the path check supplies full_path, and hashing supplies the
            // digest and length compared after it. A negative stored size turns into a huge
            // unsigned number and cannot equal the length of a real file.
            if (!check_pack_relative_path(packs.column_string(0), full_path) ||
                !sha256_of_file(full_path.string(), digest, hashed) ||
                hashed != static_cast<uint64_t>(packs.column_int(1)) || digest != packs.column_string(2)) {
                return fail("s2b_v2_pack_integrity_failed");
            }
        }
        if (rc != SQLITE_DONE) return fail("s2b_v2_pack_query_failed");
    }

    {
        // The LEFT JOIN keeps a content row whose pack row is missing. It then arrives with a null
        // path and fails the slice check; an inner join would drop it and the audit would pass
        // over it.
        ScanStatement contents(db,
                               "SELECT c.sha256,c.pack_offset,c.pd_lsn_hi,c.pd_lsn_lo,c.header_fingerprint,"
                               "p.relative_path,p.byte_size FROM scan_s2b_v2_page_content c LEFT JOIN "
                               "scan_s2b_v2_pack p ON p.id=c.pack_id WHERE c.scan_generation=? ORDER BY c.id");
        if (!contents.ok() || !contents.text(1, generation)) return fail("s2b_v2_content_query_failed");
        std::vector<uint8_t> page;
        int rc = SQLITE_ROW;
        while ((rc = contents.step()) == SQLITE_ROW) {
            const int64_t offset = contents.column_int(1);
            const int64_t pack_size = contents.column_int(6);
            std::filesystem::path full_path;
            // The pack size is tested before 8192 is subtracted from it, and the offset is
            // compared with the difference so that no sum can overflow. In a pack of 24576 bytes
            // the last accepted offset is 16384.
            if (offset < 0 || pack_size < 8192 || offset > pack_size - 8192 || contents.column_is_null(5) ||
                !check_pack_relative_path(contents.column_string(5), full_path) ||
                !read_path_range(full_path.string(), static_cast<uint64_t>(offset), 8192, page) ||
                page.size() != 8192) {
                return fail("s2b_v2_pack_slice_read_failed");
            }
            const std::string_view bytes(reinterpret_cast<const char*>(page.data()), page.size());
            // The LSN is stored as two 32-bit halves: high 1 and low 0x20 give 0x100000020.
            const uint64_t stored_lsn = (static_cast<uint64_t>(contents.column_int(2)) << 32) |
                                        static_cast<uint64_t>(contents.column_int(3));
            // The first 24 bytes are the fixed part of a PostgreSQL page header, which has its own
            // digest. The LSN is compared separately because it sits in its own columns: a wrong
            // value there would not show in either digest.
            if (sha256_hex(bytes) != contents.column_string(0) ||
                sha256_hex(bytes.substr(0, 24)) != contents.column_string(4) ||
                page_lsn(page.data(), page.size()) != stored_lsn) {
                return fail("s2b_v2_content_integrity_failed");
            }
        }
        // The loop also ends on a step error, and without this test the contents not yet reached
        // would count as verified.
        if (rc != SQLITE_DONE) return fail("s2b_v2_content_query_failed");
    }

    for (const ReportMember& member : kReportMembers) {
        if (!json_member_is(row.report_json, member.key, member.value))
            return fail("s2b_v2_report_invalid");
    }
    // The caller receives the report only here, after every check has passed.
    report_json = row.report_json;
    return true;
}

}  // namespace zediz::internal

/*
 * Builds the JSON text of an export generation by appending to strings, and checks the numbers
 * that go into it. A document is made in order: a begin function leaves an object and its array
 * open, the append functions add one object per table with the caller placing commas between them,
 * and the finish function closes both. Skip counts and reasons are merged before the manifest's
 * table object is written, because that object takes the merged result as input.
 */
#include "export/export_documents.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "workstore/row_skip_observation.h"

namespace zediz::internal {
namespace {

// The longest prefix of `text` of at most `limit` bytes that does not split a UTF-8
// sequence (continuation bytes at the cut are dropped with their lead byte).
std::string cut_on_character_boundary(const std::string& text, std::size_t limit) {
    // `text[limit]` is the first byte left out. If a three-byte character starts at byte 511 and
    // the limit is 512, that byte is a continuation byte, so the cut moves back to 511 and the
    // whole character goes.
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Only the first colon splits, so "a:b:c" gives "a" and "b:c". A text without a colon is all
// category with an empty reason.
std::pair<std::string, std::string> split_category(const std::string& text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return {text, std::string()};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Comparing the pairs differs from comparing whole strings: "a1:x" sorts before "a:x" as plain
// text, because '1' is below ':', but here category "a" comes before "a1".
bool category_order(const std::string& a, const std::string& b) {
    return split_category(a) < split_category(b);
}

// The limit is tested by subtraction before adding, so the sum itself never overflows. This relies
// on `count` being non-negative, which is tested first. On false the total is unchanged.
bool add_count(std::int64_t& total, std::int64_t count) {
    if (count < 0 || total > std::numeric_limits<std::int64_t>::max() - count) return false;
    total += count;
    return true;
}

// The key is written unescaped, so pass only plain literals.
void append_string_member(std::string& out, const char* key, std::string_view value) {
    out += '"';
    out += key;
    out += "\":\"";
    out += escape_export_json_string(value);
    out += '"';
}

void append_number_member(std::string& out, const char* key, std::uint64_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
}

}  // namespace

bool build_manifest_skip_members(const RowSkipSummary& summary, const ExportTableEntry& entry,
                                 ManifestSkipMembers& out) {
    // Cleared first, so the early failures below leave an empty result and not values from an
    // earlier table.
    out = ManifestSkipMembers{};
    if (summary.skipped_rows < 0) return false;
    if ((summary.skipped_rows == 0) != summary.reasons.empty()) return false;

    // One fixed reason per non-zero count, so at most four, which keeps the subtraction for `room`
    // below from wrapping.
    std::vector<std::string> own;
    if (entry.invalid_text_rows != 0) own.emplace_back("invalid_text:row_has_invalid_text");
    if (entry.unproven_tuples != 0) own.emplace_back("tuple_visibility_unproven:fragment_hint");
    if (entry.undecodable_tuples != 0) own.emplace_back("tuple_undecodable:malformed");
    if (entry.rescue_toast_rows != 0) {
        own.emplace_back("external_toast_unavailable:S2B_TOAST_CATALOG_LINK_UNPROVEN");
    }

    std::int64_t total = 0;
    if (!add_count(total, summary.skipped_rows) || !add_count(total, entry.invalid_text_rows) ||
        !add_count(total, entry.unproven_tuples) || !add_count(total, entry.undecodable_tuples) ||
        !add_count(total, entry.rescue_toast_rows)) {
        return false;
    }

    // Seeding the set with the entry's own reasons stops a store reason with the same text from
    // being listed twice. Its rows still count in the total.
    std::set<std::string> seen(own.begin(), own.end());
    std::vector<std::string> from_store;
    for (const std::string& reason : summary.reasons) {
        // Cutting comes before the duplicate test, so two long reasons that differ only after the
        // cut become one.
        std::string cut = cut_on_character_boundary(reason, kMaxSkipReasonBytes);
        if (cut.empty() || !seen.insert(cut).second) continue;
        from_store.push_back(std::move(cut));
    }
    // Sorted before trimming so that the reasons dropped are the last in order, whatever order the
    // store gave. With two own reasons there is room for 14, and a sorted list of 20 loses its
    // last six.
    std::sort(from_store.begin(), from_store.end(), category_order);
    const std::size_t room = kMaxSkipReasons - own.size();
    if (from_store.size() > room) from_store.resize(room);

    out.reasons = std::move(own);
    out.reasons.insert(out.reasons.end(), from_store.begin(), from_store.end());
    // Sorted again because the entry's own reasons were put in front of the store's.
    std::sort(out.reasons.begin(), out.reasons.end(), category_order);
    out.skipped_rows = total;
    // A positive count must come with at least one reason, and no reason without a count.
    return (out.skipped_rows == 0) == out.reasons.empty();
}

// Both counts come from the list sizes and so agree with the arrays. The keys differ from those of
// build_batch_report_json: a skip is named by "table_id" instead of "id", and "skipped_count" is
// added.
std::string build_export_batch_outcome_json(const ExportBatchOutcome& outcome) {
    std::string out = "{";
    append_number_member(out, "requested", outcome.requested);
    out += ',';
    append_number_member(out, "succeeded", outcome.succeeded_table_ids.size());
    out += ",\"succeeded_table_ids\":[";
    for (std::size_t i = 0; i < outcome.succeeded_table_ids.size(); ++i) {
        if (i != 0) out += ',';
        out += '"';
        out += escape_export_json_string(outcome.succeeded_table_ids[i]);
        out += '"';
    }
    out += "],";
    append_number_member(out, "skipped_count", outcome.skipped.size());
    out += ",\"skipped\":[";
    for (std::size_t i = 0; i < outcome.skipped.size(); ++i) {
        const TableSkipEntry& skip = outcome.skipped[i];
        if (i != 0) out += ',';
        out += '{';
        append_string_member(out, "table_id", skip.table_id);
        out += ',';
        append_number_member(out, "database_oid", skip.database_oid);
        out += ',';
        append_number_member(out, "relation_oid", skip.relation_oid);
        out += ',';
        append_string_member(out, "availability_state", skip.availability_state);
        out += ',';
        append_string_member(out, "reason", skip.reason);
        out += '}';
    }
    out += "]}";
    return out;
}

bool validate_export_batch_outcome(const ExportBatchOutcome& outcome,
                                   const std::vector<ExportTableEntry>& entries) {
    const std::uint64_t succeeded = outcome.succeeded_table_ids.size();
    const std::uint64_t skipped = outcome.skipped.size();
    // The size comparison must come first: the loop below indexes `entries` by the position of the
    // succeeded id.
    if (succeeded + skipped != outcome.requested || succeeded != entries.size()) return false;
    // One set serves both loops, so a table listed as succeeded and also as skipped is refused.
    std::set<std::string> seen;
    for (std::size_t i = 0; i < outcome.succeeded_table_ids.size(); ++i) {
        const std::string& id = outcome.succeeded_table_ids[i];
        if (id.empty() || id != entries[i].descriptor.table_id || !seen.insert(id).second) {
            return false;
        }
    }
    for (const TableSkipEntry& skip : outcome.skipped) {
        if (skip.table_id.empty() || skip.reason.empty() || !seen.insert(skip.table_id).second) {
            return false;
        }
    }
    return true;
}

// Task 7 with OIDs 5, 2200 and 16384 gives "ZeDIZ_task_7_export_db_5_nsp_2200_rel_16384.sql". Only
// numbers vary, so the name needs no JSON escaping.
std::string make_task_export_file_name(std::int64_t task_id, std::uint32_t database_oid,
                                       std::uint32_t namespace_oid, std::uint32_t relation_oid) {
    return "ZeDIZ_task_" + std::to_string(task_id) + "_export_db_" + std::to_string(database_oid) +
           "_nsp_" + std::to_string(namespace_oid) + "_rel_" + std::to_string(relation_oid) +
           ".sql";
}

void append_manifest_table_json(std::string& out, const ExportTableEntry& entry,
                                const ManifestSkipMembers& skips, const std::string& leaf,
                                std::uint64_t size, const std::string& sha256) {
    const TableDescriptor& d = entry.descriptor;
    out += '{';
    append_string_member(out, "table_id", d.table_id);
    out += ',';
    append_number_member(out, "database_oid", d.database_oid);
    out += ',';
    append_number_member(out, "namespace_oid", d.namespace_oid);
    out += ',';
    append_number_member(out, "relation_oid", d.rel_oid);
    out += ',';
    append_string_member(out, "schema_name", d.schema_name);
    out += ',';
    append_string_member(out, "relation_name", d.relation_name);
    out += ',';
    append_string_member(out, "result_group", entry.result_group);
    out += ',';
    append_string_member(out, "recovery_state", d.recovery_state);
    out += ',';
    append_string_member(out, "recovery_reason", d.recovery_reason);
    out += ',';
    append_string_member(out, "visibility_kind", d.visibility_kind);
    out += ',';
    // The cast needs a count that is not negative, which build_manifest_skip_members ensures; a
    // negative one would print as a huge number.
    append_number_member(out, "skipped_rows", static_cast<std::uint64_t>(skips.skipped_rows));
    out += ",\"skip_reasons\":[";
    for (std::size_t i = 0; i < skips.reasons.size(); ++i) {
        if (i != 0) out += ',';
        out += '"';
        out += escape_export_json_string(skips.reasons[i]);
        out += '"';
    }
    out += "],\"file\":\"";
    out += leaf;
    out += "\",";
    append_number_member(out, "size", size);
    out += ",\"sha256\":\"";
    // The digest is written unescaped, like the leaf name, so it must hold no character that JSON
    // would need escaped.
    out += sha256;
    out += "\"}";
}

void append_report_artifact_json(std::string& out, const ExportTableEntry& entry,
                                 const std::string& leaf) {
    const TableDescriptor& d = entry.descriptor;
    out += '{';
    append_string_member(out, "table_id", d.table_id);
    out += ',';
    append_string_member(out, "file", leaf);
    out += ',';
    append_string_member(out, "result_group", entry.result_group);
    out += ',';
    append_string_member(out, "table_name", d.relation_name);
    out += ',';
    append_string_member(out, "recovery_state", d.recovery_state);
    out += ',';
    append_string_member(out, "recovery_reason", d.recovery_reason);
    out += ',';
    append_string_member(out, "visibility_kind", d.visibility_kind);
    out += ",\"duplicate_risk\":";
    // Only the exact text "confirmed" gives false; any other group, an empty one included, is
    // reported as a duplicate risk.
    out += entry.result_group == "confirmed" ? "false" : "true";
    out += ",\"details\":";
    // Inserted as raw JSON, so malformed details would break the whole report.
    out += entry.details.empty() ? std::string("{}") : entry.details;
    out += '}';
}

std::string begin_export_manifest_json(std::int64_t task_id, const std::string& generation) {
    return "{\"software\":\"ZeDIZ\",\"manifest_version\":1,\"task_id\":" + std::to_string(task_id) +
           ",\"generation\":\"" + generation + "\",\"tables\":[";
}

std::string begin_recovery_report_json(std::int64_t task_id, const std::string& generation) {
    return "{\"software\":\"ZeDIZ\",\"report_version\":1,\"task_id\":" + std::to_string(task_id) +
           ",\"generation\":\"" + generation + "\",\"artifacts\":[";
}

// `batch_json` goes in unescaped and must be a complete JSON value. With no entries appended, the
// array closes as an empty one.
void finish_export_document_json(std::string& out, const std::string& batch_json) {
    out += ']';
    if (!batch_json.empty()) {
        out += ",\"batch\":";
        out += batch_json;
    }
    out += '}';
}

}  // namespace zediz::internal

#include "recovery/preview_page.h"

#include <algorithm>
#include <string_view>

#include "foundation/json_text.h"

namespace zediz::internal {

namespace {

void append_string(std::string& out, std::string_view text) {
    out += '"';
    out += escape_json_string(text);
    out += '"';
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_identity(std::string& out, const TableDescriptor& d) {
    out += "{\"database_oid\":";
    out += std::to_string(d.database_oid);
    out += ",\"namespace_oid\":";
    out += std::to_string(d.namespace_oid);
    out += ",\"relation_oid\":";
    out += std::to_string(d.rel_oid);
    out += ",\"schema_name\":";
    append_string(out, d.schema_name);
    out += ",\"relation_name\":";
    append_string(out, d.relation_name);
    out += ",\"schema_metadata_proven\":";
    append_bool(out, d.schema_metadata_proven);
    out += ",\"schema_proof_kind\":";
    append_string(out, d.schema_proof_kind);
    out += ",\"visibility_kind\":";
    append_string(out, d.visibility_kind);
    out += ",\"recovery_state\":";
    append_string(out, d.recovery_state);
    out += ",\"recovery_reason\":";
    append_string(out, d.recovery_reason);
    out += '}';
}

}  // namespace

// 1. Collect the live columns.
// 2. Write the identity object and the column names.
// 3. Clamp the page to the rows held.
// 4. Write each row of the page: per live column the first cell of that name (text or null);
//    a row without cells or without a cell for a live column gives no document at all.
// 5. Write the count of rows held and whether the selection's cap was reached.
std::string format_preview_page_json(const TableDescriptor& descriptor, const PreviewRows& rows,
                                     std::uint32_t offset, std::uint32_t limit) {
    std::vector<const std::string*> live;
    for (const ColumnDescriptor& column : descriptor.columns) {
        if (!column.attisdropped) live.push_back(&column.name);
    }

    std::string out = "{\"identity\":";
    append_identity(out, descriptor);
    out += ",\"columns\":[";
    for (std::size_t i = 0; i < live.size(); ++i) {
        if (i != 0) out += ',';
        append_string(out, *live[i]);
    }
    out += "],\"rows\":[";

    const std::uint64_t count = rows.size();
    const std::uint64_t start = std::min<std::uint64_t>(offset, count);
    const std::uint64_t end = std::min<std::uint64_t>(start + limit, count);
    for (std::uint64_t r = start; r < end; ++r) {
        const RecoveredRow& row = rows[r];
        if (row.empty()) return {};
        if (r != start) out += ',';
        out += '[';
        for (std::size_t c = 0; c < live.size(); ++c) {
            const auto cell = std::find_if(
                row.begin(), row.end(), [&](const RecoveredCell& x) { return x.name == *live[c]; });
            if (cell == row.end()) return {};
            if (c != 0) out += ',';
            if (cell->value) {
                append_string(out, *cell->value);
            } else {
                out += "null";
            }
        }
        out += ']';
    }
    out += "],\"total\":";
    out += std::to_string(count);
    out += ",\"truncated\":";
    append_bool(out, count >= 100);
    out += '}';
    return out;
}

}  // namespace zediz::internal

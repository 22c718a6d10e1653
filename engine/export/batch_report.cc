/*
 * Looks up the stored availability of a table left out of a batch, and writes a batch's result as
 * one line of JSON. The lookup fills a skip entry step by step, so every early return hands back
 * what is known so far instead of an error. The report builder reads lists of succeeded ids and
 * such entries and touches no database.
 */
#include "export/batch_report.h"

#include <sqlite3.h>

#include "catalog/table_id.h"
#include "foundation/json_text.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// The join matches both source identity and generation, so a row left from generation 3 stops
// counting once generation 4 of that source is the active one.
constexpr const char* kAvailabilitySql =
    "SELECT a.state,a.reason FROM table_recovery_availability a JOIN "
    "relation_manifest_generation g ON g.source_identity=a.source_identity AND "
    "g.generation=a.source_generation WHERE g.active=1 AND g.state='complete' AND a.db_oid=? "
    "AND a.rel_oid=?";

// The text is copied because SQLite's pointer dies with the next step or finalize. The byte count
// is asked for after the text, since fetching the text may convert the value and change its
// length. NULL becomes an empty string.
std::string column_text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    out += escape_json_string(text);
    out += '"';
}

}  // namespace

TableSkipEntry check_table_recovery_availability(WorkStore* store, std::string_view table_id,
                                                 std::string_view reason) {
    TableSkipEntry entry;
    entry.table_id = std::string(table_id);
    entry.reason = std::string(reason);
    std::uint32_t db = 0;
    std::uint32_t rel = 0;
    const bool parsed = parse_table_id(table_id, db, rel);
    if (!parsed) {
        entry.reason = "invalid_table_id";
        return entry;
    }
    entry.database_oid = db;
    entry.relation_oid = rel;
    sqlite3* connection = store == nullptr ? nullptr : store->connection();
    // From here on the entry already holds both OIDs and the caller's reason.
    if (connection == nullptr) return entry;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(connection, kAvailabilitySql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return entry;
    }
    // Bound as 64-bit because an OID is unsigned: 4000000000 passed as a 32-bit int would become
    // -294967296 and match no row.
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(db));
    sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(rel));
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        entry.availability_state = column_text(stmt, 0);
        // Other states are recorded too, but leave the caller's reason in place.
        if (entry.availability_state == "quarantined") {
            std::string stored = column_text(stmt, 1);
            entry.reason = stored.empty() ? std::string("table_quarantined") : std::move(stored);
        }
    }
    sqlite3_finalize(stmt);
    return entry;
}

// `requested` is written as given and not compared with the lists, while the succeeded count comes
// from the list itself.
std::string build_batch_report_json(const char* operation, std::uint64_t requested,
                                    const std::vector<std::string>& succeeded_ids,
                                    const std::vector<TableSkipEntry>& skipped) {
    std::string out = "{\"operation\":";
    append_quoted(out, operation == nullptr ? std::string_view() : std::string_view(operation));
    out += ",\"requested\":" + std::to_string(requested);
    out += ",\"succeeded\":" + std::to_string(succeeded_ids.size());
    out += ",\"succeeded_table_ids\":[";
    for (std::size_t i = 0; i < succeeded_ids.size(); ++i) {
        if (i != 0) out += ',';
        append_quoted(out, succeeded_ids[i]);
    }
    out += "],\"skipped\":[";
    for (std::size_t i = 0; i < skipped.size(); ++i) {
        const TableSkipEntry& s = skipped[i];
        if (i != 0) out += ',';
        out += "{\"id\":";
        append_quoted(out, s.table_id);
        out += ",\"database_oid\":" + std::to_string(s.database_oid);
        out += ",\"relation_oid\":" + std::to_string(s.relation_oid);
        out += ",\"availability_state\":";
        append_quoted(out, s.availability_state);
        out += ",\"reason\":";
        append_quoted(out, s.reason);
        out += '}';
    }
    out += "]}";
    return out;
}

}  // namespace zediz::internal

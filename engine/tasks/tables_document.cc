// The tables document.
//
// Document (TaskManager::get_tables_json), on the caller's thread:
//   1. Look the task up (1 "task not found").
//   2. Read its state once: AWAITING_SELECTION, FINISHED or SCAN_READY, else 10 "task not
//      ready".
//   3. The catalog part from the task's catalog tree, under the shared data lock.
//   4. With a work store, outside the lock: the fragment ingest report, the row-skip report,
//      the two stored batch reports and the catalog coverage report, appended in place of the
//      catalog part's closing brace.
//
// The catalog part groups each database's tables by (namespace oid, schema name) in an
// ordered map; the reports aggregate in SQL and cap their samples (24 and 64).

#include "tasks/tables_document.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "catalog/catalog_coverage_report.h"
#include "catalog/sql_type_name.h"
#include "foundation/json_text.h"
#include "recovery/sql_dump_writer.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "tasks/task_state.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Turns a task's in-memory catalog tree and the observations kept in its work store into one JSON
// text. The builders append front to back through a small writer that places the commas, so the
// order of their calls is the order of the document. The catalog part is finished as text while
// the shared lock is held, so no pointer into the tree outlives it. The report builders then query
// the store, and each returns a complete JSON value that get_tables_json splices in ahead of the
// final brace. Replacing the tree goes through the same mutex in exclusive mode.
constexpr const char* kActive =
    " JOIN relation_manifest_generation g ON g.source_identity=o.source_identity AND "
    "g.generation=o.source_generation WHERE g.active=1 AND g.state='complete'";

// The shared join keeps observations whose own generation is both active and complete, so those of
// a superseded or half-built manifest drop out. It expects the observation table under the alias o
// and already carries the WHERE, so whatever follows it must start at GROUP BY or ORDER BY.
const std::string kFragmentCountsSql =
    std::string("SELECT o.category,COUNT(*) FROM fragment_ingest_observation o") + kActive +
    " GROUP BY o.category ORDER BY o.category";
// The CASE ranks the categories so that, under the cap, topology gaps come first and unlisted
// categories last. With 30 gaps and 5 unattributed pages the 24 samples are all gaps; the counts
// still show both categories.
const std::string kFragmentSamplesSql =
    std::string(
        "SELECT o.database_oid,o.relation_number,o.fork,o.relative_path,o.file_size,"
        "o.content_sha256,o.category,o.reason,o.valid_page_count,o.total_pages FROM "
        "fragment_ingest_observation o") +
    kActive +
    " ORDER BY CASE o.category WHEN 'relation_topology_gap' THEN 0 WHEN "
    "'valid_page_unattributed' THEN 1 WHEN 'unreferenced_relation' THEN 2 WHEN "
    "'non_main_fork' THEN 3 ELSE 4 END,o.relative_path DESC LIMIT 24";
const std::string kSkipCountsSql =
    std::string("SELECT o.category,COUNT(*) FROM recovery_row_skip_observation o") + kActive +
    " GROUP BY o.category ORDER BY o.category";
// Observations are stored per column, so the inner GROUP BY folds them to one entry per block and
// item. A row with two skipped columns adds 1 here but 2 to the category counts, which is why the
// two figures need not agree.
const std::string kSkipRowsSql =
    std::string(
        "SELECT COUNT(*) FROM (SELECT o.source_identity,o.source_generation,o.database_oid,"
        "o.relation_oid,o.block_number,o.item_number FROM recovery_row_skip_observation o") +
    kActive +
    " GROUP BY o.source_identity,o.source_generation,o.database_oid,o.relation_oid,"
    "o.block_number,o.item_number)";
const std::string kSkipSamplesSql =
    std::string(
        "SELECT o.database_oid,o.relation_oid,o.relation_number,o.schema_name,o.relation_name,"
        "o.block_number,o.item_number,o.column_index,o.column_name,o.category,o.reason,"
        "o.external_value_id,o.external_expected_size,o.external_toast_relation_oid,"
        "o.source_identity,o.source_generation,o.materialization_generation FROM "
        "recovery_row_skip_observation o") +
    kActive +
    " ORDER BY o.database_oid,o.relation_oid,o.block_number,o.item_number,o.column_index "
    "LIMIT 64";

// One JSON text written front to back; `key` opens a member, with its comma when needed.
class Json {
  public:
    // Keeps a reference to the caller's string, which must therefore outlive the writer.
    explicit Json(std::string& out) : out_(out) {}
    Json& open(char bracket) {
        separate();
        out_ += bracket;
        // A fresh bracket has no members yet, so the next one goes without a comma; close() sets
        // the flag back, because the closed value is itself a member of the level around it. This
        // is how one flag serves any nesting depth.
        first_ = true;
        return *this;
    }
    Json& close(char bracket) {
        out_ += bracket;
        first_ = false;
        return *this;
    }
    Json& key(std::string_view name) {
        separate();
        out_ += '"';
        out_ += escape_json_string(name);
        out_ += "\":";
        // Tells the next separate() that a value follows its colon, where a comma would break the
        // JSON.
        pending_value_ = true;
        return *this;
    }
    Json& text(std::string_view value) {
        separate();
        out_ += '"';
        out_ += escape_json_string(value);
        out_ += '"';
        return *this;
    }
    Json& truth(bool value) { return raw(value ? "true" : "false"); }
    template <typename Number>
    Json& number(Number value) {
        return raw(std::to_string(value));
    }
    // Appends text without escaping it, so the caller must pass valid JSON. A whole prepared
    // member such as "counts":{...} is allowed too, since separate() puts the comma before it.
    Json& raw(std::string_view value) {
        separate();
        out_ += value;
        return *this;
    }

  private:
    // Runs before each key, value and opening bracket. For {"a":1,"b":2}: the brace sets first_,
    // key a writes no comma, 1 uses up pending_value_, key b finds both flags clear and writes the
    // comma.
    void separate() {
        if (pending_value_) {
            pending_value_ = false;
            first_ = false;
            return;
        }
        if (!first_) out_ += ',';
        first_ = false;
    }
    std::string& out_;
    bool first_ = true;
    bool pending_value_ = false;
};

// SQL NULL and an empty string both come back empty. The text is fetched before its byte count so
// that the count refers to the UTF-8 form, and the explicit length keeps embedded NUL bytes. The
// copy is needed because SQLite's pointer does not survive the next step.
std::string column_text_or_empty(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

// SQL NULL reads as 0 here; columns where that difference matters go through
// column_int64_or_null_text instead.
std::int64_t column_number(sqlite3_stmt* s, int column) { return sqlite3_column_int64(s, column); }

void write_columns(Json& json, const TableDescriptor& t) {
    json.key("columns").open('[');
    for (const ColumnDescriptor& c : t.columns) {
        // Skipping dropped columns leaves gaps in attnum: with column 2 dropped, the array holds 1
        // and 3. Readers must use attnum and not the array position.
        if (c.attisdropped) continue;
        json.open('{');
        json.key("name").text(c.name);
        json.key("type").text(c.type);
        json.key("type_oid").number(c.type_oid);
        json.key("attnum").number(c.attnum);
        json.close('}');
    }
    json.close(']');
}

void write_table(Json& json, const TableDescriptor& t) {
    const std::string ddl = render_create_table_ddl(t);
    // Clamped at zero: 10 expected and 7 bound pages give 3 missing, while 5 expected and 8 bound
    // give 0 and not -3.
    const std::int64_t missing =
        t.expected_pages - t.bound_pages > 0 ? t.expected_pages - t.bound_pages : 0;
    json.open('{');
    json.key("table_id").text(t.table_id);
    json.key("name").text(t.relation_name);
    json.key("database_oid").number(t.database_oid);
    json.key("namespace_oid").number(t.namespace_oid);
    json.key("rel_oid").number(t.rel_oid);
    json.key("schema_metadata_proven").truth(t.schema_metadata_proven);
    json.key("schema_proof_kind").text(t.schema_proof_kind);
    json.key("relfilenode").number(t.relfilenode);
    json.key("row_estimate").number(t.row_estimate);
    json.key("has_catalog_schema").truth(t.has_catalog_schema);
    json.key("descriptor_verified").truth(t.descriptor_verified);
    json.key("descriptor_complete").truth(t.descriptor_complete);
    json.key("descriptor_degradation_reason").text(t.descriptor_degradation_reason);
    json.key("relation_mapping_source").text(t.relation_mapping_source);
    json.key("sql_identity_source").text(t.sql_identity_source);
    json.key("visibility_kind").text(t.visibility_kind);
    json.key("recovery_state").text(t.recovery_state);
    json.key("recovery_reason").text(t.recovery_reason);
    json.key("expected_pages").number(t.expected_pages);
    json.key("bound_pages").number(t.bound_pages);
    json.key("missing_page_count").number(missing);
    json.key("page_count").number(t.page_count);
    json.key("ddl").text(ddl);
    write_columns(json, t);
    json.close('}');
}

// The map holds pointers into entry.tables, so the entry must not change until the writing is
// done; get_tables_json ensures this with its shared lock.
void write_database(Json& json, const CatalogDatabaseEntry& entry) {
    // Schemas by namespace oid (unsigned), then name bytes; tables keep the database's order.
    std::map<std::pair<std::uint32_t, std::string>, std::vector<const TableDescriptor*>> schemas;
    for (const TableDescriptor& t : entry.tables) {
        schemas[{t.namespace_oid, t.schema_name}].push_back(&t);
    }
    json.open('{');
    json.key("name").text(entry.display_name);
    json.key("oid").number(entry.oid);
    json.key("name_known").truth(entry.name_known);
    json.key("name_source").text(entry.name_source);
    json.key("schemas").open('[');
    for (const auto& [key, tables] : schemas) {
        json.open('{');
        json.key("name").text(key.second);
        json.key("namespace_oid").number(key.first);
        // Each group was created by pushing a table, so front() exists. The flag is that of the
        // group's first table; every table also writes its own.
        json.key("metadata_proven").truth(tables.front()->schema_metadata_proven);
        json.key("tables").open('[');
        for (const TableDescriptor* t : tables) write_table(json, *t);
        json.close(']');
        json.close('}');
    }
    json.close(']');
    json.close('}');
}

// Also false when the store has no connection, so callers handle a closed store and a failed
// prepare in the same way.
bool prepare(WorkStore& store, StatementGuard& statement, const std::string& sql) {
    sqlite3* db = store.connection();
    return db != nullptr && statement.prepare(db, sql.c_str());
}

// Writes {"<category>":count,...}; false when the stepping ended in an error.
bool write_counts(Json& json, sqlite3_stmt* s, std::int64_t* total) {
    json.key("counts").open('{');
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const std::int64_t count = column_number(s, 1);
        json.key(column_text_or_empty(s, 0)).number(count);
        if (total != nullptr) *total += count;
    }
    // Closed after an error as well, so the caller always has well-formed text and can choose to
    // keep the partial counts.
    json.close('}');
    return rc == SQLITE_DONE;
}

}  // namespace

std::string column_int64_or_null_text(sqlite3_stmt* statement, int column) {
    // The type is asked before the value is read, because the integer accessor turns NULL into 0.
    // The result is a bare token to be written with raw(), so that null stays unquoted.
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return "null";
    return std::to_string(sqlite3_column_int64(statement, column));
}

// Any part that cannot be rendered empties the whole statement, so a reader never gets a table
// that silently lacks a column.
std::string render_create_table_ddl(const TableDescriptor& d) {
    if (!d.descriptor_complete) return {};
    std::string name;
    const bool user_identity = has_user_ddl_sql_identity(d);
    // With a user-supplied identity and no schema, the bare relation name is quoted; every other
    // case goes through the qualified form, whose flag is set by exact recovery or by a user
    // identity.
    const bool quoted =
        user_identity && d.schema_name.empty()
            ? quote_sql_identifier(d.relation_name, name)
            : quote_qualified_table_name(d.schema_name, d.relation_name,
                                         allows_exact_recovery(d) || user_identity, name);
    if (!quoted) return {};
    std::string out = "CREATE TABLE " + name + " (";
    bool written = false;
    for (const ColumnDescriptor& c : d.columns) {
        if (c.attisdropped) continue;
        const std::string type = sql_type_for_column(c);
        if (type.empty()) return {};
        std::string column;
        if (!quote_sql_identifier(c.name, column)) return {};
        // The comma depends on columns already written, not on the index, so a dropped first
        // column leaves no leading comma. Without any live column the text becomes "CREATE TABLE
        // name ();", which PostgreSQL accepts.
        if (written) out += ',';
        out += "\n  " + column + " " + type;
        written = true;
    }
    if (written) out += '\n';
    out += ");";
    return out;
}

std::string build_tables_json(const std::vector<CatalogDatabaseEntry>& tree) {
    std::string out;
    Json json(out);
    json.open('{');
    json.key("databases").open('[');
    for (const CatalogDatabaseEntry& entry : tree) write_database(json, entry);
    json.close(']');
    json.close('}');
    return out;
}

std::string build_fragment_ingest_report_json(WorkStore& store) {
    static const std::string empty = R"({"total":0,"counts":{},"samples":[]})";
    StatementGuard counts;
    if (!prepare(store, counts, kFragmentCountsSql)) return empty;
    std::string counts_text;
    Json counts_json(counts_text);
    std::int64_t total = 0;
    // The counts go to a separate string because total must come first in the document but is
    // known only after the last row. If stepping fails, the counts read so far and their sum are
    // kept and the samples stay empty.
    const bool counted = write_counts(counts_json, counts.get(), &total);

    std::string out;
    Json json(out);
    json.open('{');
    json.key("total").number(total);
    json.raw(counts_text);
    json.key("samples").open('[');
    StatementGuard samples;
    if (counted && prepare(store, samples, kFragmentSamplesSql)) {
        sqlite3_stmt* s = samples.get();
        // An error while stepping ends the loop just as the last row does, so the samples read up
        // to then remain and the array is still closed.
        while (sqlite3_step(s) == SQLITE_ROW) {
            json.open('{');
            json.key("database_oid").number(column_number(s, 0));
            json.key("relation_number").number(column_number(s, 1));
            json.key("fork").number(static_cast<std::int32_t>(column_number(s, 2)));
            json.key("relative_path").text(column_text_or_empty(s, 3));
            json.key("file_size").number(column_number(s, 4));
            json.key("sha256").text(column_text_or_empty(s, 5));
            json.key("category").text(column_text_or_empty(s, 6));
            json.key("reason").text(column_text_or_empty(s, 7));
            json.key("valid_page_count").number(column_number(s, 8));
            json.key("total_pages").number(column_number(s, 9));
            json.close('}');
        }
    }
    json.close(']');
    json.close('}');
    return out;
}

std::string build_recovery_skip_report_json(WorkStore& store) {
    static const std::string empty = R"({"skipped_rows":0,"counts":{},"samples":[]})";
    StatementGuard counts;
    if (!prepare(store, counts, kSkipCountsSql)) return empty;
    std::string counts_text;
    Json counts_json(counts_text);
    // Unlike the fragment report, a failure in the counts discards everything and returns the
    // empty form.
    if (!write_counts(counts_json, counts.get(), nullptr)) return empty;

    std::int64_t skipped = 0;
    StatementGuard rows;
    // If this query fails, skipped_rows stays 0 while the counts and samples are still written.
    if (prepare(store, rows, kSkipRowsSql) && sqlite3_step(rows.get()) == SQLITE_ROW) {
        skipped = column_number(rows.get(), 0);
    }
    std::string out;
    Json json(out);
    json.open('{');
    json.key("skipped_rows").number(skipped);
    json.raw(counts_text);
    json.key("samples").open('[');
    StatementGuard samples;
    if (prepare(store, samples, kSkipSamplesSql)) {
        sqlite3_stmt* s = samples.get();
        while (sqlite3_step(s) == SQLITE_ROW) {
            json.open('{');
            json.key("database_oid").number(column_number(s, 0));
            json.key("relation_oid").number(column_number(s, 1));
            json.key("relation_number").number(column_number(s, 2));
            json.key("schema_name").text(column_text_or_empty(s, 3));
            json.key("relation_name").text(column_text_or_empty(s, 4));
            json.key("row_identity").open('{');
            json.key("block").number(column_number(s, 5));
            json.key("item").number(static_cast<std::int32_t>(column_number(s, 6)));
            json.close('}');
            json.key("column_index").number(static_cast<std::int32_t>(column_number(s, 7)));
            json.key("column_name").text(column_text_or_empty(s, 8));
            json.key("category").text(column_text_or_empty(s, 9));
            json.key("reason").text(column_text_or_empty(s, 10));
            // These three keep NULL apart from a real 0, so they are written as ready tokens and
            // not through number().
            json.key("external_value_id").raw(column_int64_or_null_text(s, 11));
            json.key("external_expected_size").raw(column_int64_or_null_text(s, 12));
            json.key("external_toast_relation_oid").raw(column_int64_or_null_text(s, 13));
            json.key("source_identity").text(column_text_or_empty(s, 14));
            json.key("source_generation").text(column_text_or_empty(s, 15));
            json.key("materialization_generation").text(column_text_or_empty(s, 16));
            json.close('}');
        }
    }
    json.close(']');
    json.close('}');
    return out;
}

std::string build_catalog_coverage_json(WorkStore& store) {
    const std::optional<CatalogCoverageReport> report =
        parse_catalog_coverage_report(store.get_task_metadata(kCatalogCoverageReportKey));
    // The result is spliced in as it stands, so the missing case has to be the JSON word null and
    // not an empty string.
    return report ? catalog_coverage_report_json(*report) : std::string("null");
}

void replace_task_catalog_tree(TaskState& task, std::vector<CatalogDatabaseEntry>&& tree) {
    // Declared outside the locked block on purpose: after the swap it owns the old tree, and its
    // destructor runs once the lock is gone. Readers then wait for a swap and not for the freeing
    // of a large tree.
    std::vector<CatalogDatabaseEntry> previous = std::move(tree);
    {
        std::unique_lock<std::shared_mutex> lock(task.data_mutex);
        task.catalog_tree.swap(previous);
    }
}

std::string TaskManager::get_tables_json(std::int64_t id) {
    // 1.
    const std::shared_ptr<TaskState> task = find_task(id);
    if (task == nullptr) {
        set_last_error(LastErrorCode::INVALID_ARGUMENT, "task not found");
        return {};
    }
    // 2.
    const TaskRunState state = task->state.load();
    if (state != TaskRunState::AWAITING_SELECTION && state != TaskRunState::FINISHED &&
        state != TaskRunState::SCAN_READY) {
        set_last_error(LastErrorCode::BUSY, "task not ready");
        return {};
    }
    // 3.
    std::string document;
    {
        std::shared_lock<std::shared_mutex> lock(task->data_mutex);
        document = build_tables_json(task->catalog_tree);
    }
    // 4.
    WorkStore* store = task->store.get();
    // The splice below removes the last character, so it must be the closing brace. Without a
    // store the catalog part is returned alone, without the report keys.
    if (store == nullptr || document.empty() || document.back() != '}') return document;
    const std::string fragments = build_fragment_ingest_report_json(*store);
    const std::string skips = build_recovery_skip_report_json(*store);
    const std::string selection = store->get_task_metadata("selection_batch_report_json");
    const std::string exported = store->get_task_metadata("export_batch_report_json");
    document.pop_back();
    // The batch reports go in as escaped strings, so a reader has to parse them a second time:
    // {"a":1} appears as "{\"a\":1}". The other reports are nested as plain JSON values.
    document += ",\"fragment_ingest_report\":" + fragments + ",\"recovery_skip_report\":" + skips +
                ",\"batch_report\":{\"selection_json\":\"" + escape_json_string(selection) +
                "\",\"export_json\":\"" + escape_json_string(exported) +
                "\"},\"catalog_coverage\":" + build_catalog_coverage_json(*store) + "}";
    return document;
}

}  // namespace zediz::internal

// The tables document: its exact text for small hand-made trees, the rules of schemas,
// columns and CREATE TABLE, jq as the peer that reads it, the DDL of every main_road table
// replayed on a live server, the reports over real observations, and the task lookups.

#include "tasks/tables_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "catalog/catalog_tree.h"
#include "engine/tasks/task_test_helpers.h"
#include "pgformat/type_label.h"
#include "recovery/fragment_table_rows.h"
#include "recovery/sql_dump_writer.h"
#include "support/direct_rows_fixtures.h"
#include "support/fragment_rows_fixtures.h"
#include "support/oracle_tables.h"
#include "support/pg16_fixtures.h"
#include "support/pg16_server.h"
#include "support/sql_round_trip.h"
#include "tasks/last_error.h"
#include "tasks/task_manager.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Makes a column that counts as verified, so a test has to change only the part it is about. The
// label is derived from the type oid, with -1 for no type modifier; a dropped column gets the
// label "dropped" instead but keeps its attnum, so the numbers of later columns have a gap.
ColumnDescriptor column(const std::string& name, std::uint32_t type_oid, std::int32_t attlen,
                        std::int32_t attnum, bool dropped = false) {
    ColumnDescriptor c;
    c.name = name;
    c.type_oid = type_oid;
    c.attlen = attlen;
    c.attnum = attnum;
    c.attisdropped = dropped;
    c.metadata_verified = true;
    c.type = dropped ? "dropped" : type_label_for_oid(type_oid, attlen, -1);
    return c;
}

// Sets each flag that CREATE TABLE depends on, so that the tests can switch off one at a time. The
// id follows from the oids: 16384 gives "db_5__rel_16384". The column count is taken from the
// descriptor after the move, because the parameter is empty by then, and it includes dropped
// columns.
TableDescriptor table(const std::string& schema, std::uint32_t nsp, const std::string& name,
                      std::uint32_t rel_oid, std::vector<ColumnDescriptor> columns) {
    TableDescriptor t;
    t.table_id = "db_5__rel_" + std::to_string(rel_oid);
    t.schema_name = schema;
    t.relation_name = name;
    t.database_oid = 5;
    t.rel_oid = rel_oid;
    t.namespace_oid = nsp;
    t.relfilenode = rel_oid;
    t.descriptor_verified = true;
    t.descriptor_complete = true;
    t.schema_metadata_proven = true;
    t.schema_proof_kind = "verified_direct";
    t.columns = std::move(columns);
    t.expected_natts = static_cast<std::int32_t>(t.columns.size());
    return t;
}

CatalogDatabaseEntry database(std::vector<TableDescriptor> tables) {
    CatalogDatabaseEntry e;
    e.datname = "Main\x01Road";
    e.display_name = e.datname;
    e.oid = 5;
    e.name_known = true;
    e.name_source = "pg_database";
    e.tables = std::move(tables);
    return e;
}

// The text jq gives for `filter` over `json` (raw output, one value a line).
CommandResult jq(const std::string& json, const std::string& filter) {
    // The document goes through a file, so its size and quoting do not touch the command line.
    // Errors of jq are merged into the output, so an unreadable document shows up as a mismatch
    // with its message. The file goes away when the function returns.
    TempDir dir;
    write_file(dir / "doc.json", json);
    return run_command("jq -r " + shell_quote(filter) + " " +
                       shell_quote((dir / "doc.json").string()) + " 2>&1");
}

TEST(TablesDocument, ExactTextOfATable) {
    // The dropped column in the middle must vanish from both the column list and the DDL, while
    // the column after it keeps attnum 3.
    TableDescriptor t = table(
        "s", 2200, "t\xc3\xa4", 16384,
        {column("a", 23, 4, 1), column("gone", 20, 8, 2, true), column("b \"q\"", 25, -1, 3)});
    t.expected_pages = 10;
    t.bound_pages = 12;  // more bound than expected: nothing is missing
    t.page_count = 12;
    t.row_estimate = -1;
    t.recovery_state = "recoverable";
    // Quotes are escaped in two layers. The column b "q" becomes "b ""q""" as an SQL identifier,
    // and then each of those quotes gets a backslash in the JSON string. The line ends of the DDL
    // are written as \n, while ä stays as UTF-8 bytes.
    const std::string want =
        R"({"databases":[{"name":"Main\u0001Road","oid":5,"name_known":true,)"
        R"("name_source":"pg_database","schemas":[{"name":"s","namespace_oid":2200,)"
        R"("metadata_proven":true,"tables":[{"table_id":"db_5__rel_16384","name":"tä",)"
        R"("database_oid":5,"namespace_oid":2200,"rel_oid":16384,"schema_metadata_proven":true,)"
        R"("schema_proof_kind":"verified_direct","relfilenode":16384,"row_estimate":-1,)"
        R"("has_catalog_schema":false,"descriptor_verified":true,"descriptor_complete":true,)"
        R"("descriptor_degradation_reason":"","relation_mapping_source":"",)"
        R"("sql_identity_source":"","visibility_kind":"unproven","recovery_state":"recoverable",)"
        R"("recovery_reason":"availability_not_evaluated","expected_pages":10,"bound_pages":12,)"
        R"("missing_page_count":0,"page_count":12,)"
        R"("ddl":"CREATE TABLE \"s\".\"tä\" (\n  \"a\" INTEGER,\n  \"b \"\"q\"\"\" TEXT\n);",)"
        R"("columns":[{"name":"a","type":"int4","type_oid":23,"attnum":1},)"
        R"({"name":"b \"q\"","type":"text","type_oid":25,"attnum":3}]}]}]}]})";
    const std::string got = build_tables_json({database({t})});
    EXPECT_EQ(got, want);
    // Reading the DDL back removes the JSON layer and leaves plain SQL. The last line end is added
    // by jq, not by the document.
    EXPECT_EQ(jq(got, ".databases[0].schemas[0].tables[0].ddl").output,
              "CREATE TABLE \"s\".\"tä\" (\n  \"a\" INTEGER,\n  \"b \"\"q\"\"\" TEXT\n);\n");
    // With 7 of 10 expected pages bound, 3 are missing. Together with the case above, where 12
    // bound pages give 0, this shows that the difference is never below zero.
    t.bound_pages = 7;
    EXPECT_EQ(jq(build_tables_json({database({t})}),
                 ".databases[0].schemas[0].tables[0]"
                 ".missing_page_count")
                  .output,
              "3\n");
    EXPECT_EQ(build_tables_json({}), R"({"databases":[]})");
}

TEST(TablesDocument, SchemasAreGroupedByOidTakenUnsignedThenNameBytes) {
    const auto t = [](const std::string& schema, std::uint32_t nsp, std::uint32_t oid) {
        return table(schema, nsp, "t" + std::to_string(oid), oid, {column("a", 23, 4, 1)});
    };
    // Tables in the database's order; schema "b" under two oids, oid 2200 under two names.
    const CatalogDatabaseEntry e =
        database({t("b", 0x80000000u, 1), t("b", 2200, 2), t("\xc3\xa4", 2200, 3), t("a", 2200, 4),
                  t("b", 2200, 5), t("", 7, 6)});
    // Sorted as unsigned numbers the oids are 7, 2200 and 2147483648; read as signed, the last
    // would be negative and come first. Within 2200 the names go by bytes, so ä, which starts with
    // 0xC3, follows b. Tables 2 and 5 share oid and name, so they form one group and keep their
    // input order.
    const std::string doc = build_tables_json({e});
    EXPECT_EQ(
        jq(doc,
           R"jq(.databases[0].schemas[] | "\(.namespace_oid) \(.name) \([.tables[].rel_oid])")jq")
            .output,
        "7  [6]\n2200 a [4]\n2200 b [2,5]\n2200 ä [3]\n2147483648 b [1]\n");
}

TEST(TablesDocument, CreateTableIsRenderedOnlyWhenEveryPartCanBe) {
    // Each case changes a fresh, fully valid table, so the expected DDL depends on that change
    // alone. An empty text means that no statement may be rendered, since a partial one would
    // create a different table.
    struct Case {
        const char* what;
        std::function<void(TableDescriptor&)> change;
        std::string ddl;
    };
    const std::vector<Case> cases = {
        {"plain", [](TableDescriptor&) {}, "CREATE TABLE \"s\".\"t\" (\n  \"a\" INTEGER\n);"},
        {"every column dropped",
         [](TableDescriptor& d) { d.columns = {column("x", 23, 4, 1, true)}; },
         "CREATE TABLE \"s\".\"t\" ();"},
        {"no column at all",
         [](TableDescriptor& d) {
             // The expected column count must fall to 0 together with the list. A table without
             // columns is then complete and gives an empty pair of brackets, not an empty text.
             d.columns.clear();
             d.expected_natts = 0;
         },
         "CREATE TABLE \"s\".\"t\" ();"},
        {"incomplete", [](TableDescriptor& d) { d.descriptor_complete = false; }, ""},
        {"unknown type", [](TableDescriptor& d) { d.columns.push_back(column("u", 600, 16, 2)); },
         ""},
        {"empty column name", [](TableDescriptor& d) { d.columns[0].name.clear(); }, ""},
        {"NUL in a column name",
         [](TableDescriptor& d) { d.columns[0].name = std::string("a\0b", 3); }, ""},
        {"schema unproven", [](TableDescriptor& d) { d.schema_metadata_proven = false; }, ""},
        {"no schema name", [](TableDescriptor& d) { d.schema_name.clear(); }, ""},
        {"user DDL without a schema",
         [](TableDescriptor& d) {
             // Here the missing schema is no obstacle, because both source fields say that the
             // definition came from the user. The name is written without a schema, whereas the
             // case before it, with the catalog as source, gives nothing.
             d.schema_name.clear();
             d.schema_metadata_proven = false;
             d.sql_identity_source = "user_ddl";
             d.relation_mapping_source = "user_explicit_pair";
         },
         "CREATE TABLE \"t\" (\n  \"a\" INTEGER\n);"},
    };
    for (const Case& c : cases) {
        // Built anew in each round, so no change carries over to the next case.
        TableDescriptor d = table("s", 2200, "t", 16384, {column("a", 23, 4, 1)});
        c.change(d);
        EXPECT_EQ(render_create_table_ddl(d), c.ddl) << c.what;
        // The document is written either way.
        EXPECT_EQ(
            jq(build_tables_json({database({d})}), ".databases[0].schemas[0].tables[0].ddl").output,
            c.ddl + "\n")
            << c.what;
    }
}

// ---------------------------------------------------------------------------------------------
// Tasks in the registry.

std::int64_t next_test_id() {
    // Each call gives an id not handed out here before. That keeps the registered tasks apart and
    // also supplies an id that belongs to no task.
    static std::int64_t id = 4500000000000000;
    return ++id;
}

// Keeps a task in the shared registry for the lifetime of this object, which lets a test reach it
// by id without running an engine. The fields are set before the task is entered, so a lookup
// cannot see it half filled, and both entry and removal hold the registry lock.
struct RegisteredTask {
    std::shared_ptr<TaskState> task = make_task_state();
    explicit RegisteredTask(TaskRunState state, std::unique_ptr<WorkStore> store = nullptr) {
        task->id = next_test_id();
        task->state.store(state);
        task->store = std::move(store);
        TaskManager& manager = TaskManager::instance();
        std::lock_guard<std::mutex> lock(manager.registry_mutex);
        manager.registry[task->id] = task;
    }
    ~RegisteredTask() {
        TaskManager& manager = TaskManager::instance();
        std::lock_guard<std::mutex> lock(manager.registry_mutex);
        manager.registry.erase(task->id);
    }
};

TEST(TablesDocument, OnlyAReadyTaskAnswers) {
    WorkRoot root;
    struct Case {
        TaskRunState state;
        bool answers;
    };
    const Case cases[] = {
        {TaskRunState::PENDING, false},
        {TaskRunState::RUNNING, false},
        {TaskRunState::AWAITING_SELECTION, true},
        {TaskRunState::PREVIEWING, false},
        {TaskRunState::EXPORTING, false},
        {TaskRunState::FINISHED, true},
        {TaskRunState::FAILED, false},
        {TaskRunState::CANCELLED, false},
        {TaskRunState::SCAN_READY, true},
    };
    for (const Case& c : cases) {
        // Lives for one round of the loop, so each task leaves the registry before the next is
        // entered.
        RegisteredTask t(c.state);
        // The tree is there in each state, so a refusal can only come from the state and not from
        // a lack of tables.
        replace_task_catalog_tree(*t.task, {database({})});
        set_last_error(77, "sentinel");
        char* text = zediz_task_get_tables_json(t.task->id);
        // The text is copied before it is handed back to be freed. After that the pointer is used
        // only in the refusal branch, where it must be null.
        const std::string doc = text == nullptr ? "" : text;
        zediz_free_string(text);
        const int state = static_cast<int>(c.state);
        if (c.answers) {
            // No work store: the catalog part alone; the last error untouched.
            EXPECT_EQ(doc, build_tables_json({database({})})) << state;
            EXPECT_EQ(zediz_last_error_code(), 77) << state;
        } else {
            EXPECT_EQ(text, nullptr) << state;
            EXPECT_EQ(zediz_last_error_code(), 10) << state;
            EXPECT_STREQ(zediz_last_error_message(), "task not ready") << state;
        }
    }
    // An id that was never registered gives code 1, which a caller can tell from code 10 for a
    // task that exists but is not ready.
    EXPECT_EQ(zediz_task_get_tables_json(next_test_id()), nullptr);
    EXPECT_EQ(zediz_last_error_code(), 1);
    EXPECT_STREQ(zediz_last_error_message(), "task not found");
}

TEST(TablesDocument, AStoreAddsItsReportsAndEmbedsTheBatchReportsAsText) {
    WorkRoot root;
    TempDir dir;
    TaskStore task_store = open_task_store(dir.path());
    // Declared after the folder and so destroyed before it, which lets go of the store while its
    // files still exist.
    RegisteredTask t(TaskRunState::FINISHED, std::move(task_store.store));
    // The leading and trailing commas let this text stand between the tree and the batch report. A
    // store with no observations still gives both reports, with zero totals and empty lists, and
    // does not leave them out.
    const std::string empty_reports =
        R"(,"fragment_ingest_report":{"total":0,"counts":{},"samples":[]},)"
        R"("recovery_skip_report":{"skipped_rows":0,"counts":{},"samples":[]},)";
    // Without a coverage report (a catalog rebuilt before it existed) the last member is null.
    EXPECT_EQ(TaskManager::instance().get_tables_json(t.task->id),
              R"({"databases":[])" + empty_reports +
                  R"("batch_report":{"selection_json":"","export_json":""},)"
                  R"("catalog_coverage":null})");
    // The selection report is placed in the document as a string, not as an object. Each quote
    // therefore gains a backslash, and the already escaped quote in a\"b becomes a\\\"b. A reader
    // has to parse it a second time, as the fromjson below does.
    ASSERT_TRUE(t.task->store->set_task_metadata("selection_batch_report_json",
                                                 R"({"ok":true,"why":"a\"b"})"));
    const std::string report =
        R"({"road":"base_fragment","direct_refused":"cluster_not_shut_down","complete":false,)"
        R"("gaps":[{"database_oid":16384,"database_name":"d\"b","relation_oid":0,)"
        R"("relation_name":"","reason":"catalog_relmap_unavailable"}]})";
    // The coverage report is treated the other way: it goes in unquoted as part of the document.
    // Any damage to it would damage the whole text, which is why only the exact form that the
    // rebuild writes is let through.
    ASSERT_TRUE(t.task->store->set_task_metadata("catalog_coverage_report", report));
    const std::string doc = TaskManager::instance().get_tables_json(t.task->id);
    EXPECT_EQ(doc, R"({"databases":[])" + empty_reports +
                       R"("batch_report":{"selection_json":"{\"ok\":true,\"why\":\"a\\\"b\"}",)"
                       R"("export_json":""},"catalog_coverage":)" + report + "}");
    EXPECT_EQ(jq(doc, ".batch_report.selection_json | fromjson | .why").output, "a\"b\n");
    EXPECT_EQ(jq(doc, ".catalog_coverage.gaps[0].database_name").output, "d\"b\n");
    // A stored text the rebuild did not write is never passed on: it reads as none.
    for (const std::string& tampered :
         {report + "x", std::string(R"({"road":"direct"}],"x":{)"),
          report.substr(0, report.size() - 2) + R"(},"x":1]})"}) {
        // The three texts break the form in different ways: a stray character after the end, an
        // object closed early with more text behind it, and brackets near the end that do not
        // match. Each replaces the value stored under the same key.
        ASSERT_TRUE(t.task->store->set_task_metadata("catalog_coverage_report", tampered));
        const std::string again = TaskManager::instance().get_tables_json(t.task->id);
        // Takes the last occurrence of the member and compares from there to the end, so the
        // closing brace is checked too and nothing can follow the null.
        EXPECT_EQ(again.substr(again.rfind(",\"catalog_coverage\":")), ",\"catalog_coverage\":null}")
            << tampered;
    }
}

// The reports over what a real ingest and a real recovery stored: the fragment_hints
// database ingested without its TOAST relation, and one table recovered from it.
TEST(TablesDocument, ReportsCountWhatTheStoreHolds) {
    WorkRoot root;
    const std::string cluster = "fragment_hints";
    const std::uint32_t db = fixture_database_oid(cluster);
    const OracleRelationFiles files = oracle_relation_files(cluster, db, "hinted");
    // Leaving out the TOAST relation is what makes rows fail later: values stored outside the
    // table have nothing to be read from.
    auto fragments = ingest_database_fragments(cluster, db, {files.toast_relfilenode});
    ASSERT_GT(fragments->ingest_result, 0);
    WorkStore& store = *fragments->task.store;
    publish_fragment_catalog(store, cluster, db);
    auto tree = load_catalog_tree(store);
    TableDescriptor hinted;
    // The descriptor is copied out, so marking it recoverable below does not change the tree,
    // which is moved into the task further on.
    for (const auto& e : tree)
        for (const auto& d : e.tables)
            if (d.relation_name == "hinted") hinted = d;
    hinted.recovery_state = "recoverable";
    ASSERT_TRUE(recover_fragment_table_rows(store, hinted, 0).ok);

    const std::string fragment_report = build_fragment_ingest_report_json(store);
    const std::string skip_report = build_recovery_skip_report_json(store);
    // Asks jq for the type first, so a report that is not valid JSON fails here with its text and
    // not later in a count.
    EXPECT_EQ(jq(fragment_report, "type").output, "object\n") << fragment_report;
    EXPECT_EQ(jq(skip_report, "type").output, "object\n") << skip_report;
    // The counts are the store's own.
    const std::string categories = sqlite_exec(
        fragments->db(),
        "SELECT category||' '||COUNT(*) FROM fragment_ingest_observation GROUP BY category "
        "ORDER BY category;");
    EXPECT_EQ(jq(fragment_report, R"jq(.counts | to_entries[] | "\(.key) \(.value)")jq").output,
              categories);
    // The total must equal the sum of the counts. In jq the sum of an empty list is null, so the
    // filter falls back to 0.
    EXPECT_EQ(jq(fragment_report, ".total == ([.counts[]] | add // 0)").output, "true\n");
    // At most 24 samples are kept: with 30 observations the list has 24 entries, with 5 it has 5.
    // The expected number is computed from the table, so it follows the fixture.
    EXPECT_EQ(
        jq(fragment_report, ".samples | length").output,
        std::to_string(std::min<long>(24, std::stol(sqlite_exec(fragments->db(),
                                                                "SELECT COUNT(*) FROM "
                                                                "fragment_ingest_observation;")))) +
            "\n");
    // Ten rows lost their external value once each.
    EXPECT_EQ(
        jq(skip_report,
           R"jq("\(.skipped_rows) \(.counts) \(.samples | length) \(.samples[0].row_identity | keys)")jq")
            .output,
        "10 {\"external_toast_unavailable\":10} 10 [\"block\",\"item\"]\n");
    // The fields are read from one sample as a line with tabs. The id of the lost value is checked
    // only for being a number, because its value depends on the fixture.
    EXPECT_EQ(jq(skip_report,
                 ".samples[0] | [.relation_name, .column_name, .column_index, "
                 "(.external_value_id | type)] | @tsv")
                  .output,
              "hinted\tbig\t3\tnumber\n");
    // Samples are in (database, relation, block, item) order.
    EXPECT_EQ(jq(skip_report, "[.samples[].row_identity | [.block, .item]] | . == sort").output,
              "true\n");

    // The whole document with the tree: jq reads it.
    RegisteredTask t(TaskRunState::AWAITING_SELECTION, std::move(fragments->task.store));
    replace_task_catalog_tree(*t.task, std::move(tree));
    const std::string doc = TaskManager::instance().get_tables_json(t.task->id);
    // This runs jq by itself to get a clear exit code: with -e it is 0 only if the document parses
    // and the result is neither null nor false.
    EXPECT_EQ(run_command("printf %s " + shell_quote(doc) + " | jq -e . >/dev/null").exit_code, 0);
    EXPECT_EQ(jq(doc, ".recovery_skip_report.skipped_rows").output, "10\n");
    fragments->task.store = std::move(t.task->store);  // closed before its folder goes
}

// Every CREATE TABLE of main_road's document, read back by jq and run on a fresh database,
// gives the source's format_type for each column.
TEST(TablesDocument, DdlOfEveryMainRoadTableReplaysToTheSourceTypes) {
    // The first name is the database in the cluster; the second is a plain ASCII form for the
    // oracle lookup and the target's name. The order must match the list given to the cluster
    // below, because the oids are taken by index.
    const std::vector<std::pair<std::string, std::string>> databases = {{"Main Road", "road"},
                                                                        {"dönnées", "donnees"}};
    DirectCluster road("main_road", {"Main Road", "dönnées"});
    const std::string doc = build_tables_json(road.tree);
    Pg16Server fresh("fresh");
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    std::size_t compared = 0;
    for (std::size_t i = 0; i < databases.size(); ++i) {
        const std::uint32_t oid = road.databases[i];
        const std::string target = "ddl " + databases[i].second;
        // Each source database gets a target of its own, so tables with the same name in both
        // cannot collide.
        ASSERT_TRUE(create_fresh_database(fresh, target));
        // The DDL contains CREATE TABLE and nothing else, so the schemas it names must exist
        // beforehand. A new source schema in the fixture has to be added here.
        ASSERT_EQ(
            fresh.query(target, "create schema \"My Schema\"; create schema \"ünï\";\n").exit_code,
            0);
        for (const OracleTable& source :
             load_oracle_tables("main_road", databases[i].first, databases[i].second)) {
            const std::string rel = std::to_string(source.descriptor.rel_oid);
            // The filter needs both oids, because a relation oid is unique only within its
            // database. The DDL comes out decoded and can be sent to the server as it is.
            const CommandResult ddl =
                jq(doc, ".databases[] | select(.oid == " + std::to_string(oid) +
                            ") | .schemas[].tables[] | select(.rel_oid == " + rel + ") | .ddl");
            ASSERT_EQ(ddl.exit_code, 0) << ddl.output;
            // For an empty DDL jq still prints a line end. That alone would run without an error,
            // so it is ruled out here.
            ASSERT_FALSE(ddl.output.empty() || ddl.output == "\n")
                << source.descriptor.relation_name;
            const CommandResult run = fresh.query(target, ddl.output);
            ASSERT_EQ(run.exit_code, 0) << ddl.output << run.output;
            std::string qualified;
            // The name is quoted twice, first as an identifier and then as a string literal: '"My
            // Schema"."t"'::regclass. Without the inner quotes the cast would fold the name to
            // lower case and split it at the space.
            quote_qualified_table_name(source.descriptor.schema_name,
                                       source.descriptor.relation_name, true, qualified);
            const CommandResult types = fresh.query(
                target,
                "select format_type(atttypid, atttypmod) from pg_attribute where "
                "attrelid = " +
                    quote_sql_literal(qualified) +
                    "::regclass and attnum > 0 and not attisdropped order by attnum;\n");
            std::vector<std::string> got;
            std::istringstream lines(types.output);
            // The server prints one type a line in attnum order, so the list lines up with the
            // source's columns. Line ends are dropped, and an empty result gives an empty list.
            for (std::string l; std::getline(lines, l);) got.push_back(l);
            EXPECT_EQ(got, source.format_types) << source.descriptor.relation_name;
            ++compared;
        }
    }
    // Guards against a loop that passes because it found few tables or none; the count covers both
    // databases.
    EXPECT_GE(compared, 27u);
}

}  // namespace
}  // namespace zediz::internal

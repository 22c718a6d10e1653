// The catalog rebuild on real PostgreSQL 16 clusters, ingested whole (direct road) or as
// base/ only (fragment road), against the server's own catalog (oracle files and a live copy
// of the cluster). Everything published is read back through the sqlite3 CLI or the tree
// loader; the input tree is compared before and after.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "catalog/catalog_build_report.h"
#include "catalog/catalog_databases.h"
#include "catalog/catalog_rebuild.h"
#include "catalog/catalog_tree.h"
#include "catalog/sql_type_name.h"
#include "catalog_cluster_items.h"
#include "support/pg16_server.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Both the DirectRebuild suite and the FragmentRebuild test use this cluster, so the two roads are
// measured against the same oracle files.
const std::string kCluster = "rebuild_shapes";

using Rows = std::vector<std::vector<std::string>>;

// std::stoul throws on empty or non-numeric text, so a blank oracle cell ends the test with an
// exception instead of passing as oid 0.
std::uint32_t u32(const std::string& text) { return static_cast<std::uint32_t>(std::stoul(text)); }

// The server's catalog of one cluster, from its oracle files.
struct ServerCatalog {
    // One pg_class row. PostgreSQL stores relfilenode 0 for mapped catalogs and for relations
    // without storage, so this field alone does not locate the file of such a relation; the
    // filenodes map below is filled from another oracle file.
    struct Class {
        std::uint32_t db = 0, oid = 0, relnamespace = 0, relfilenode = 0, reltoastrelid = 0;
        std::string relname;
        char relkind = 0;
        std::int32_t relnatts = 0;
    };
    std::map<std::uint32_t, std::string> databases;  // oid -> datname
    std::map<std::uint32_t, std::int32_t> encodings;
    // Keyed by (db, oid), as are the maps below, because a relation or namespace oid is unique
    // within one database only: the same catalog oids recur in template1 and in each database made
    // from it.
    std::map<std::pair<std::uint32_t, std::uint32_t>, Class> classes;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> namespaces;
    // (db, attrelid) -> (attnum, attname, atttypid, atthasmissing) in attnum order
    std::map<std::pair<std::uint32_t, std::uint32_t>,
             std::map<std::int32_t, std::vector<std::string>>>
        columns;
    // File numbers from relations.tsv, kept apart from Class::relfilenode so that a test can check
    // the two against each other.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> filenodes;  // by oid

    // The columns map is filled for attnum above 0 and for user relations only, so a table without
    // user columns has no entry at all and gives false here, as does a catalog table.
    bool has_user_columns(std::uint32_t db, std::uint32_t oid) const {
        const auto found = columns.find({db, oid});
        return found != columns.end() && !found->second.empty();
    }
    // The tables a rebuild selects and gives a cat_class row: user tables with storage and
    // the plausibly named materialized views.
    bool written(const Class& c) const {
        // 16384 is the first oid PostgreSQL gives to objects created after initdb; anything lower
        // belongs to the system catalogs.
        if (c.oid < 16384) return false;
        if (c.relkind == 'r') return true;
        // An ordinary table passes on its oid and relkind alone, while a materialized view must
        // also have a plausible name that is not a default database name and at least one user
        // column.
        return c.relkind == 'm' && !is_default_database_name(c.relname) &&
               is_plausible_relation_name(c.relname) && has_user_columns(c.db, c.oid);
    }
    // A partitioned parent has no storage, so it is judged in table_recovery_availability but gets
    // no cat_class row. Tests that count judged tables must use this predicate, and those that
    // compare cat_class must use written().
    bool selected(const Class& c) const {
        return written(c) || (c.oid >= 16384 && c.relkind == 'p');
    }
    // Looks at the fourth stored field, atthasmissing. PostgreSQL sets it when ADD COLUMN gives a
    // constant default without rewriting the table: older rows lack the value, and it is kept in
    // pg_attribute instead.
    bool has_missing_value(std::uint32_t db, std::uint32_t oid) const {
        const auto found = columns.find({db, oid});
        if (found == columns.end()) return false;
        for (const auto& [attnum, a] : found->second)
            if (a[3] == "true") return true;
        return false;
    }
};

// The database list is read first, since each oid in it names the directory that holds that
// database's other oracle files. The column numbers used below are positions in those TSV files,
// so a change to the oracle layout has to be followed here.
ServerCatalog server_catalog(const std::string& cluster) {
    ServerCatalog s;
    for (const TsvRow& d : read_tsv(oracle_dir(cluster) / "catalog_database.tsv")) {
        s.databases[u32(*d[1])] = *d[2];
        s.encodings[u32(*d[1])] = std::stoi(*d[4]);
    }
    for (const auto& [db, name] : s.databases) {
        const auto dir = oracle_dir(cluster) / std::to_string(db);
        for (const auto& [ctid, n] : rows_by_ctid(dir / "catalog_namespace.tsv"))
            s.namespaces[{db, u32(n[0])}] = n[1];
        for (const auto& [ctid, c] : rows_by_ctid(dir / "catalog_class.tsv")) {
            ServerCatalog::Class k;
            k.db = db;
            k.oid = u32(c[0]);
            k.relname = c[1];
            k.relnamespace = u32(c[2]);
            k.relfilenode = u32(c[7]);
            k.reltoastrelid = u32(c[12]);
            // An empty relkind cell becomes '\0', which matches none of the kinds tested by
            // written() or selected(), so such a row is left out of the expectations.
            k.relkind = c[16].empty() ? '\0' : c[16][0];
            k.relnatts = std::stoi(c[17]);
            s.classes[{db, k.oid}] = k;
        }
        for (const auto& [ctid, a] : rows_by_ctid(dir / "catalog_attribute.tsv")) {
            const std::int32_t attnum = std::stoi(a[4]);
            // System columns have negative attnums, and catalog tables lie below 16384; both are
            // dropped so that the map holds just what the published cat_attribute rows are
            // compared with.
            if (attnum > 0 && u32(a[0]) >= 16384)
                s.columns[{db, u32(a[0])}][attnum] = {a[4], a[1], a[2], a[14]};
        }
        // Covers the TOAST relations as well, which is why PublishesTheServersCatalog can look up
        // a reltoastrelid in this map with at().
        for (const TsvRow& r : read_tsv(dir / "relations.tsv"))
            s.filenodes[{db, u32(*r[0])}] = u32(*r[5]);
    }
    return s;
}

// The published tables and readiness keys, as text, to compare a store before and after.
std::string published_state(const std::filesystem::path& db) {
    // The .dump output carries the schema next to the rows, so a table that was dropped and
    // recreated differently would show up as a difference even with equal contents.
    const CommandResult dump = run_command(
        "sqlite3 " + shell_quote(db.string()) +
        " '.dump cat_database cat_namespace cat_class cat_attribute cat_relation_internal "
        "table_recovery_availability'");
    std::string state = dump.output;
    // Just the keys that describe the published catalog are read, so other metadata may change
    // between two runs without breaking the comparison. The ORDER BY makes the text independent of
    // the order in which the keys were written.
    for (const auto& row : sqlite_rows(db,
                                       "SELECT key,value FROM task_metadata WHERE key IN "
                                       "('recovery_readiness','recoverable_table_count',"
                                       "'degraded_table_count','quarantined_table_count',"
                                       "'filenode_index_state','filenode_reindex_required') "
                                       "ORDER BY key"))
        state += row[0] + "=" + row[1] + "\n";
    return state;
}

// What one ingest and rebuild leaves behind. The object owns the ingested cluster, and
// input_before is the state of its data directory after ingest and before the rebuild, so a later
// difference can be laid to the rebuild.
struct Rebuilt {
    std::unique_ptr<IngestedCluster> cluster;
    std::string input_before;
    bool ok = false;
    std::vector<std::pair<double, std::string>> progress;
};

// Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The object therefore comes back even after a failed rebuild, and callers must test ok
// before they read the store.
std::unique_ptr<Rebuilt> rebuild(const std::string& cluster, bool direct) {
    auto r = std::make_unique<Rebuilt>();
    r->cluster = direct ? ingest_direct(cluster) : ingest_fragments(cluster);
    EXPECT_GT(r->cluster->ingest_result, 0);
    r->input_before = tree_snapshot(r->cluster->pgdata);
    // The last load texts are kept outside the store and outlive a call, so they are cleared
    // first; otherwise the check for an empty error text could meet a message from an earlier
    // test.
    clear_last_catalog_load_texts();
    r->ok = build_catalog_from_scan(
        *r->cluster->task.store, 16,
        [&](double p, const std::string& t) { r->progress.emplace_back(p, t); });
    EXPECT_EQ(last_catalog_load_error_text(), "");
    return r;
}

// Ingest and rebuild run once for the whole suite, and the tests share the result. A test that
// writes to the store must therefore leave the published rows as they were, as
// ASecondRebuildGivesIdenticalRows demands of its own rebuild; the tests then do not depend on
// their order.
class DirectRebuild : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Ownership passes from the unique_ptr to the static pointer here, and TearDownTestSuite
        // deletes it.
        built = rebuild(kCluster, true).release();
        server = new ServerCatalog(server_catalog(kCluster));
    }
    static void TearDownTestSuite() {
        delete built;
        delete server;
    }
    static Rebuilt* built;
    static ServerCatalog* server;
    std::filesystem::path db() const { return built->cluster->db(); }
};
Rebuilt* DirectRebuild::built = nullptr;
ServerCatalog* DirectRebuild::server = nullptr;

// Expected rows are built from the oracle maps, whose numeric key order is the order the SQL asks
// for, so whole result sets can be compared. A surplus row fails the test just as a missing one
// does.
TEST_F(DirectRebuild, PublishesTheServersCatalog) {
    ASSERT_TRUE(built->ok);
    EXPECT_EQ(tree_snapshot(built->cluster->pgdata), built->input_before);

    Rows expected_databases;
    for (const auto& [oid, name] : server->databases)
        expected_databases.push_back(
            {std::to_string(oid), name, "1", std::to_string(server->encodings.at(oid))});
    // The filter on encoding_proven makes a database with an unproven encoding drop out of the
    // result, so it fails the comparison instead of passing with a right but unproven value. The
    // namespace query filters on proof_verified to the same end.
    EXPECT_EQ(sqlite_rows(db(),
                          "SELECT oid,datname,name_known,encoding FROM cat_database "
                          "WHERE encoding_proven=1 ORDER BY oid"),
              expected_databases);

    Rows expected_namespaces;
    for (const auto& [key, name] : server->namespaces)
        expected_namespaces.push_back(
            {std::to_string(key.first), std::to_string(key.second), name});
    EXPECT_EQ(sqlite_rows(db(),
                          "SELECT db_oid,oid,nspname FROM cat_namespace WHERE "
                          "proof_verified=1 ORDER BY db_oid,oid"),
              expected_namespaces);

    Rows expected_classes, expected_columns, expected_internals;
    std::set<std::pair<std::uint32_t, std::uint32_t>> toast;
    for (const auto& [key, c] : server->classes) {
        if (!server->written(c)) continue;
        const std::uint32_t filenode = server->filenodes.at(key);
        // For a table with its own storage the number in pg_class and the one from relations.tsv
        // must agree; if they did not, the expectation itself would be in doubt.
        EXPECT_EQ(c.relfilenode, filenode) << c.relname;
        expected_classes.push_back({std::to_string(c.db), std::to_string(c.oid),
                                    std::to_string(c.relnamespace), c.relname,
                                    std::to_string(filenode), std::to_string(c.relnatts)});
        expected_internals.push_back({std::to_string(c.db), std::to_string(c.oid),
                                      std::to_string(filenode), std::string(1, c.relkind)});
        // A reltoastrelid of 0 means the table has no TOAST relation. The set collects the others
        // so that their rows can be added after the loop with relkind "t".
        if (c.reltoastrelid != 0) toast.emplace(c.db, c.reltoastrelid);
        for (const auto& [attnum, a] : server->columns[key])
            expected_columns.push_back(
                {std::to_string(c.db), std::to_string(c.oid), a[0], a[1], a[2]});
    }
    for (const auto& key : toast)
        expected_internals.push_back({std::to_string(key.first), std::to_string(key.second),
                                      std::to_string(server->filenodes.at(key)), "t"});
    // TOAST rows were appended after the tables, and the sort compares text, not numbers: "16390"
    // comes before "5". The rows read from SQLite are sorted the same way below, so that both
    // sides share one order.
    std::sort(expected_internals.begin(), expected_internals.end());
    EXPECT_EQ(sqlite_rows(db(),
                          "SELECT db_oid,oid,relnamespace,relname,relfilenode,relnatts FROM "
                          "cat_class ORDER BY db_oid,oid"),
              expected_classes);
    EXPECT_EQ(sqlite_rows(db(),
                          "SELECT db_oid,attrelid,attnum,attname,atttypid FROM cat_attribute "
                          "ORDER BY db_oid,attrelid,attnum"),
              expected_columns);
    // The proof_kind and proof_verified conditions belong to the expectation: on the direct road
    // each internal relation must rest on a verified direct file, and a row with a weaker proof
    // would be missing from the result.
    Rows internals = sqlite_rows(db(),
                                 "SELECT database_oid,oid,relfilenode,relkind FROM "
                                 "cat_relation_internal WHERE proof_kind='direct_file' AND "
                                 "proof_verified=1");
    std::sort(internals.begin(), internals.end());
    EXPECT_EQ(internals, expected_internals);
    // The rewritten table and its TOAST relation live in new files.
    const auto rewritten =
        std::find_if(server->classes.begin(), server->classes.end(),
                     [](const auto& e) { return e.second.relname == "rewritten"; });
    ASSERT_NE(rewritten, server->classes.end());
    // A relation usually starts with a file number equal to its oid, and a rewrite gives it a new
    // one. The inequality proves that the fixture really exercises the case where the file cannot
    // be found by oid.
    EXPECT_NE(rewritten->second.relfilenode, rewritten->second.oid);
    EXPECT_NE(server->filenodes.at({rewritten->second.db, rewritten->second.reltoastrelid}),
              rewritten->second.reltoastrelid);
}

// Derives the verdict for each selected table from the server's catalog and compares it with the
// availability rows. The two counters gathered on the way must then reappear as the task's
// metadata counts.
TEST_F(DirectRebuild, JudgesEveryTableAndTheReadiness) {
    ASSERT_TRUE(built->ok);
    std::int64_t recoverable = 0, quarantined = 0;
    Rows expected;
    for (const auto& [key, c] : server->classes) {
        if (!server->selected(c)) continue;
        std::string state = "recoverable", reason = "clean_mvcc";
        // Tested before the missing-value case, so a partitioned parent is expected to be
        // quarantined for its lack of a main file even if one of its columns also has a missing
        // value.
        if (c.relkind == 'p') {
            state = "quarantined";
            reason = "main_relfilenode_unavailable";
        } else if (server->has_missing_value(c.db, c.oid)) {
            state = "quarantined";
            // A placeholder and not the published text: the real reason contains oids and a column
            // number, so the loop below matches it with a regular expression.
            reason = "missing";
        }
        (state == "recoverable" ? recoverable : quarantined)++;
        expected.push_back({std::to_string(c.db), std::to_string(c.oid), state, reason});
    }
    Rows rows = sqlite_rows(db(),
                            "SELECT db_oid,rel_oid,state,reason,proof_kind,visibility_kind,"
                            "transaction_visibility_proven FROM "
                            "table_recovery_availability ORDER BY db_oid,rel_oid");
    // Must be an ASSERT, since the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), expected.size());
    // The numbers may vary, but the name may not: shapes is the one table of this cluster that may
    // be quarantined for a missing value.
    const std::regex missing(
        "db=[0-9]+ rel=[0-9]+ name=shapes attnum=[0-9]+ "
        "reason=attribute_missing_value_unproven");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i][0] + "/" + rows[i][1]);
        EXPECT_EQ(rows[i][0], expected[i][0]);
        EXPECT_EQ(rows[i][1], expected[i][1]);
        EXPECT_EQ(rows[i][2], expected[i][2]);
        if (expected[i][3] == "missing") {
            EXPECT_TRUE(std::regex_match(rows[i][3], missing)) << rows[i][3];
        } else {
            EXPECT_EQ(rows[i][3], expected[i][3]);
        }
        // Proof and visibility are the same for quarantined rows as for recoverable ones.
        // Quarantine here comes from the table's structure, not from doubt about the source files
        // or the transaction status.
        EXPECT_EQ(rows[i][4], "verified_direct");
        EXPECT_EQ(rows[i][5], "clean_mvcc");
        EXPECT_EQ(rows[i][6], "1");
    }
    EXPECT_GT(quarantined, 2);  // two partitioned parents and the ADD COLUMN table
    // Recoverable and quarantined tables exist side by side, hence partial readiness. The direct
    // road proves visibility, so no table falls into the degraded class between them.
    EXPECT_EQ(sqlite_value(db(), "SELECT value FROM task_metadata WHERE key='recovery_readiness'"),
              "partial_ready");
    EXPECT_EQ(sqlite_value(db(),
                           "SELECT value FROM task_metadata WHERE "
                           "key='recoverable_table_count'"),
              std::to_string(recoverable));
    EXPECT_EQ(
        sqlite_value(db(), "SELECT value FROM task_metadata WHERE key='degraded_table_count'"),
        "0");
    EXPECT_EQ(sqlite_value(db(),
                           "SELECT value FROM task_metadata WHERE "
                           "key='quarantined_table_count'"),
              std::to_string(quarantined));
    EXPECT_EQ(
        sqlite_value(db(), "SELECT value FROM task_metadata WHERE key='filenode_index_state'"),
        "partial_ready");

    // Other progress texts may come in between and are left out, so that the check fixes the order
    // and the percentages of the four milestones alone. The text "catalog" is expected twice, at
    // 78 and again at 100.
    std::vector<std::pair<double, std::string>> reported;
    for (const auto& p : built->progress)
        if (p.second == "enriching catalog" || p.second == "catalog" || p.second == "binding pages")
            reported.push_back(p);
    EXPECT_EQ(reported, (std::vector<std::pair<double, std::string>>{{5.0, "enriching catalog"},
                                                                     {78.0, "catalog"},
                                                                     {88.0, "binding pages"},
                                                                     {100.0, "catalog"}}));
    for (const auto& p : built->progress) {
        EXPECT_GE(p.first, 0.0);
        EXPECT_LE(p.first, 100.0);
    }
}

TEST_F(DirectRebuild, TheTreeListsEveryTableAsTheServerNamesIt) {
    ASSERT_TRUE(built->ok);
    const std::vector<CatalogDatabaseEntry> tree = load_catalog_tree(*built->cluster->task.store);
    // Holds pointers into tree, which must stay alive and unchanged for as long as loaded is used.
    std::map<std::pair<std::uint32_t, std::uint32_t>, const TableDescriptor*> loaded;
    for (const auto& entry : tree)
        for (const auto& t : entry.tables) loaded[{t.database_oid, t.rel_oid}] = &t;
    const Rows availability =
        sqlite_rows(db(), "SELECT db_oid,rel_oid,state,reason FROM table_recovery_availability");
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::string, std::string>> states;
    for (const auto& r : availability) states[{u32(r[0]), u32(r[1])}] = {r[2], r[3]};
    std::size_t written = 0;
    for (const auto& [key, c] : server->classes) {
        if (!server->written(c)) continue;
        ++written;
        SCOPED_TRACE(c.relname);
        // ASSERT ends the test here, because loaded.at(key) on the next line would throw for a
        // table that is not in the tree.
        ASSERT_TRUE(loaded.count(key));
        const TableDescriptor& t = *loaded.at(key);
        EXPECT_EQ(t.relation_name, c.relname);
        EXPECT_EQ(t.schema_name, server->namespaces.at({c.db, c.relnamespace}));
        // The tree must repeat the stored verdict. It is compared with the availability rows and
        // not with the oracle, whose agreement with those rows is the business of
        // JudgesEveryTableAndTheReadiness.
        EXPECT_EQ(t.recovery_state, states.at(key).first);
        EXPECT_EQ(t.recovery_reason, states.at(key).second);
        // A materialized view is listed too, but without the direct proof that an ordinary table
        // carries.
        EXPECT_EQ(t.direct_proof, c.relkind == 'r');
    }
    // Each written table was found above, so equal sizes mean that the tree holds nothing else;
    // partitioned parents, which have no cat_class row, do not appear in it.
    EXPECT_EQ(loaded.size(), written);

    std::set<std::string> shown;
    for (const auto& entry : filter_catalog_tree_for_display(tree))
        for (const auto& t : entry.tables) shown.insert(entry.display_name + "/" + t.relation_name);
    // The names cover quotes, a space, upper case, partitions, a materialized view and a table in
    // template1, cases where a display filter or a name check could wrongly hide something.
    for (const char* name :
         {"db1/toasted", "db1/empty_table", "db1/rewritten", "db1/unlogged_rows", "db1/fk_parent",
          "db1/fk_child", "db1/orders_default", "db1/orders_2025_low", "db1/shapes_summary",
          "o'brien \"x\"/quoted_db_rows", "Sales/upper_db_rows", "template1/template_slip",
          "db1/USERS"})
        EXPECT_TRUE(shown.count(name)) << name;
}

// Replays a CREATE TABLE of every recoverable table's loaded columns on a fresh server.
TEST_F(DirectRebuild, RecoverableTablesReplayWithTheOriginalTypes) {
    ASSERT_TRUE(built->ok);
    // The original cluster runs beside a fresh one, so both sides of the comparison come from
    // PostgreSQL itself and format_type spells the types the same way on each.
    Pg16Server original(kCluster);
    Pg16Server fresh("fresh");
    ASSERT_TRUE(original.running()) << original.start_error();
    ASSERT_TRUE(fresh.running()) << fresh.start_error();
    // Tables of all databases and schemas are created in one database of the fresh server, so they
    // get numbered names that cannot clash. The number advances at the end of a full round and
    // thus also counts the replays.
    std::size_t replayed = 0;
    for (const auto& entry : load_catalog_tree(*built->cluster->task.store)) {
        for (const TableDescriptor& t : entry.tables) {
            if (t.recovery_state != "recoverable") continue;
            SCOPED_TRACE(entry.datname + "/" + t.relation_name);
            std::string ddl = "create table replayed_" + std::to_string(replayed) + " (";
            bool first = true, named = true;
            for (const ColumnDescriptor& column : t.columns) {
                // A dropped column keeps its attnum on the original but has no counterpart in the
                // replayed table, so attnums can differ: columns 1, 3 there become 1, 2 here. The
                // queries below therefore order by attnum without selecting it.
                if (column.type == "dropped") continue;
                const std::string type = sql_type_for_column(column);
                // The one built-in type the DDL writer has no name for.
                if (type.empty()) {
                    // 1186 is the oid of interval in pg_type. A table with such a column is
                    // skipped after the loop, since its CREATE TABLE would lack a type; any other
                    // type without a name fails here.
                    EXPECT_EQ(column.type_oid, 1186u) << column.name;
                    named = false;
                }
                // Quoting keeps upper case and reserved words intact, which PostgreSQL would
                // otherwise fold or refuse.
                ddl += std::string(first ? "" : ", ") + "\"" + column.name + "\" " + type;
                first = false;
            }
            ddl += ");";
            if (!named) continue;
            const std::string columns_sql = " and attnum > 0 and not attisdropped order by attnum";
            const CommandResult made = fresh.query("postgres", ddl);
            ASSERT_EQ(made.exit_code, 0) << ddl;
            // format_type with atttypmod includes length and precision, so varchar(10) and plain
            // varchar count as different although their type oid is the same.
            const CommandResult theirs =
                original.query(entry.datname,
                               "select attname, format_type(atttypid, atttypmod) from "
                               "pg_attribute where attrelid = " +
                                   std::to_string(t.rel_oid) + columns_sql);
            const CommandResult ours =
                fresh.query("postgres",
                            "select attname, format_type(atttypid, atttypmod) from pg_attribute "
                            "where attrelid = 'replayed_" +
                                std::to_string(replayed) + "'::regclass" + columns_sql);
            ASSERT_EQ(theirs.exit_code, 0);
            EXPECT_EQ(ours.output, theirs.output) << ddl;
            ++replayed;
        }
    }
    // Without a lower bound the test would also pass if the loop had skipped all tables.
    EXPECT_GT(replayed, 25u);
}

// Rebuilds into the store that already holds a published catalog, so rows that were added again
// instead of replaced, or a count that kept growing, would show as a difference.
TEST_F(DirectRebuild, ASecondRebuildGivesIdenticalRows) {
    ASSERT_TRUE(built->ok);
    const std::string before = published_state(db());
    ASSERT_TRUE(build_catalog_from_scan(*built->cluster->task.store, 16, {}));
    EXPECT_EQ(published_state(db()), before);
}

TEST(FragmentRebuild, TablesAreDegradedAndObservationsSettled) {
    auto cluster = ingest_fragments(kCluster);
    ASSERT_GT(cluster->ingest_result, 0);
    const std::string input_before = tree_snapshot(cluster->pgdata);
    // Read before the rebuild, since the rebuild removes or rewrites these rows; they are the list
    // against which the end state is checked further down.
    const Rows pending = sqlite_rows(cluster->db(),
                                     "SELECT database_oid,relation_number,reason "
                                     "FROM fragment_ingest_observation WHERE "
                                     "category='unreferenced_relation'");
    ASSERT_FALSE(pending.empty());
    clear_last_catalog_load_texts();
    ASSERT_TRUE(build_catalog_from_scan(*cluster->task.store, 16, {}))
        << last_catalog_load_error_text();
    EXPECT_EQ(tree_snapshot(cluster->pgdata), input_before);
    const ServerCatalog server = server_catalog(kCluster);

    // Every written table with a complete descriptor is degraded for its visibility alone.
    const Rows judged =
        sqlite_rows(cluster->db(),
                    "SELECT a.state,a.reason,a.proof_kind,a.visibility_kind,"
                    "a.transaction_visibility_proven,c.relname FROM "
                    "table_recovery_availability a JOIN cat_class c ON c.db_oid=a.db_oid AND "
                    "c.oid=a.rel_oid WHERE c.descriptor_complete=1");
    // An empty result would let the loop below pass without checking a single table.
    ASSERT_GT(judged.size(), 10u);
    for (const auto& r : judged) {
        SCOPED_TRACE(r[5]);
        EXPECT_EQ(r[0], "degraded");
        // rfind with position 0 is a prefix test: the reason must begin with this text but may
        // carry details after it.
        EXPECT_EQ(r[1].rfind("transaction_visibility_unproven", 0), 0u) << r[1];
        EXPECT_EQ(r[2], "verified_fragment");
        EXPECT_EQ(r[3], "fragment_hint");
        EXPECT_EQ(r[4], "0");
    }
    EXPECT_EQ(sqlite_value(cluster->db(),
                           "SELECT count(*) FROM table_recovery_availability "
                           "WHERE state='recoverable'"),
              "0");
    EXPECT_EQ(sqlite_value(cluster->db(),
                           "SELECT value FROM task_metadata WHERE key='recovery_readiness'"),
              "partial_ready");

    // The visibility report: keys in order, counts equal to a recount of the catalog pages.
    const std::string report = sqlite_value(
        cluster->db(),
        "SELECT value FROM task_metadata WHERE key='fragment_catalog_visibility_report'");
    // The match refers to positions inside report, so report has to be a named string that
    // outlives m.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        report, m,
        std::regex("\\{\"mode\":\"base_fragment\",\"transaction_visibility_proven\":false,"
                   "\"visible\":([0-9]+),\"invisible\":([0-9]+),\"unproven\":([0-9]+),"
                   "\"decode_unproven\":([0-9]+),\"catalog_pages\":([0-9]+),"
                   "\"reasons\":\\{(.*)\\}\\}")))
        << report;
    // Visible, invisible and unproven tuples make up the judged total. The decode_unproven count
    // is left out of the sum, and the comparison with the item count further down holds without
    // it.
    const std::int64_t judged_tuples = std::stoll(m[1]) + std::stoll(m[2]) + std::stoll(m[3]);
    std::int64_t reason_sum = 0;
    std::string last_reason;
    // A named copy, because the regex iterator keeps referring to the string; a temporary would be
    // gone while the loop still runs.
    const std::string reasons = m[6];
    const std::regex member("\"([a-z_]+)\":([0-9]+)");
    for (auto it = std::sregex_iterator(reasons.begin(), reasons.end(), member);
         it != std::sregex_iterator(); ++it) {
        // last_reason starts empty, so the first key passes. The strict comparison refuses a
        // repeated key as well as one out of order.
        EXPECT_LT(last_reason, (*it)[1].str());
        last_reason = (*it)[1];
        reason_sum += std::stoll((*it)[2]);
    }
    // Equality means that a judged tuple is booked under one reason, neither under none nor under
    // two.
    EXPECT_EQ(reason_sum, judged_tuples);
    std::int64_t items = 0;
    std::set<std::pair<std::string, std::string>> blocks;
    for (const auto& [db, name] : server.databases) {
        // 1259, 1249 and 2615 are pg_class, pg_attribute and pg_namespace, the catalogs the report
        // covers. The seventh column of relations.tsv is the key that heap_items.tsv repeats in
        // its first column.
        std::set<std::string> catalog_files;
        for (const TsvRow& r :
             read_tsv(oracle_dir(kCluster) / std::to_string(db) / "relations.tsv"))
            if (*r[0] == "1259" || *r[0] == "1249" || *r[0] == "2615") catalog_files.insert(*r[6]);
        for (const TsvRow& r :
             read_tsv(oracle_dir(kCluster) / std::to_string(db) / "heap_items.tsv")) {
            if (!catalog_files.count(*r[0])) continue;
            // A block has one line per item, so the set reduces them to one entry per page. It is
            // filled before the test on the fifth column, so a page counts even if none of its
            // items does.
            blocks.emplace(*r[0], *r[1]);
            if (*r[4] == "1") ++items;
        }
    }
    EXPECT_EQ(judged_tuples, items);
    EXPECT_EQ(std::stoll(m[5]), static_cast<std::int64_t>(blocks.size()));

    // Observations of relations the rebuilt catalog names (every published table and TOAST
    // relation) are gone, those of relations no pg_class row names stay, and none is left
    // pending.
    std::set<std::pair<std::string, std::string>> published;
    // Kept as text, in the form in which the pending rows were read, so the pairs can be looked up
    // without conversion.
    for (const auto& r : sqlite_rows(cluster->db(),
                                     "SELECT db_oid,relfilenode FROM cat_class "
                                     "UNION SELECT database_oid,relfilenode FROM "
                                     "cat_relation_internal"))
        published.emplace(r[0], r[1]);
    std::set<std::pair<std::uint32_t, std::uint32_t>> named;
    // A relfilenode of 0 names no file and is skipped, so mapped catalogs and partitioned parents
    // do not count as named.
    for (const auto& [key, c] : server.classes)
        if (c.relfilenode != 0) named.emplace(c.db, c.relfilenode);
    std::size_t gone = 0, kept = 0;
    for (const auto& row : pending) {
        SCOPED_TRACE(row[0] + "/" + row[1]);
        const std::string after =
            sqlite_value(cluster->db(),
                         "SELECT reason FROM fragment_ingest_observation WHERE "
                         "category='unreferenced_relation' AND database_oid=" +
                             row[0] + " AND relation_number=" + row[1]);
        // Three cases arise. A published file must have lost its observation, a file no pg_class
        // row names must keep one with a settled reason, and a file that is named but not
        // published is held only to the final check that nothing stays pending.
        if (published.count({row[0], row[1]})) {
            EXPECT_EQ(after, "");
            ++gone;
        } else if (!named.count({u32(row[0]), u32(row[1])})) {
            EXPECT_EQ(after, "no_catalog_relation_reference");
            ++kept;
        }
    }
    // Both outcomes must really occur, or one of the branches above would have proved nothing.
    EXPECT_GT(gone, 10u);
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(sqlite_value(cluster->db(),
                           "SELECT count(*) FROM fragment_ingest_observation WHERE "
                           "reason='catalog_reference_pending'"),
              "0");

    // Database names: the default names are known, the others are not plausible.
    Rows expected_names;
    for (const auto& [oid, name] : server.databases) {
        const bool known = is_plausible_database_name(name);
        // An implausible name is not published: the row keeps the oid, with an empty datname and
        // name_known 0, so a reader can tell an unknown name from a real one.
        expected_names.push_back({std::to_string(oid), known ? name : "", known ? "1" : "0"});
        EXPECT_EQ(known, is_default_database_name(name)) << name;
    }
    EXPECT_EQ(
        sqlite_rows(cluster->db(), "SELECT oid,datname,name_known FROM cat_database ORDER BY oid"),
        expected_names);
}

// The oid of a database of a cluster's oracle.
std::uint32_t database_oid(const std::string& cluster, const std::string& name) {
    // In databases.tsv the oid is the first column and the name the second, unlike
    // catalog_database.tsv, where server_catalog() reads them from the second and third.
    for (const TsvRow& r : read_tsv(oracle_dir(cluster) / "databases.tsv"))
        if (*r[1] == name) return u32(*r[0]);
    // The failure is recorded and 0 returned, an oid no database has, so the queries of the
    // calling test then find no rows.
    ADD_FAILURE() << name;
    return 0;
}

TEST(CrashRebuild, TheCrashedTransactionLeavesNoTraceAndTheTempTableIsQuarantined) {
    auto r = rebuild("crash_recovery", true);
    ASSERT_TRUE(r->ok) << last_catalog_load_error_text();
    EXPECT_EQ(tree_snapshot(r->cluster->pgdata), r->input_before);
    const std::string db = std::to_string(database_oid("crash_recovery", "fixture"));
    const auto path = r->cluster->db();
    // A pg_class row written by a transaction that never committed can still lie on the page;
    // publishing it would show a table that never existed for anyone else.
    EXPECT_EQ(sqlite_value(path, "SELECT count(*) FROM cat_class WHERE db_oid=" + db +
                                     " AND relname='crashed_new'"),
              "0");
    // The exact list matters: a column from an uncommitted ALTER TABLE would appear as a third
    // row.
    EXPECT_EQ(sqlite_rows(path,
                          "SELECT a.attnum,a.attname FROM cat_attribute a JOIN cat_class c "
                          "ON c.db_oid=a.db_oid AND c.oid=a.attrelid WHERE c.db_oid=" +
                              db + " AND c.relname='altered' ORDER BY a.attnum"),
              (Rows{{"1", "id"}, {"2", "v"}}));
    // The TEMP table committed before the crash: its catalog rows stand, its file is gone.
    EXPECT_EQ(sqlite_rows(path,
                          "SELECT state,reason FROM table_recovery_availability WHERE "
                          "db_oid=" +
                              db +
                              " AND rel_oid NOT IN (SELECT oid FROM "
                              "cat_class WHERE db_oid=" +
                              db + ")"),
              (Rows{{"quarantined", "main_manifest_missing"}}));
    // The crash must not cost the surrounding tables their verdict; altered stays recoverable with
    // its committed columns.
    EXPECT_EQ(sqlite_value(path,
                           "SELECT state FROM table_recovery_availability a JOIN cat_class c "
                           "ON c.db_oid=a.db_oid AND c.oid=a.rel_oid WHERE c.db_oid=" +
                               db + " AND c.relname='altered'"),
              "recoverable");
}

// A rewrite moves a catalog into a new file. For a mapped catalog such as pg_class the new number
// stands in pg_filenode.map and not in its own pg_class row, so the rebuild cannot rely on the
// usual number 1259.
TEST(VacuumFullRebuild, RewrittenCatalogsRebuild) {
    auto r = rebuild("vacuum_full_pg_class", true);
    ASSERT_TRUE(r->ok) << last_catalog_load_error_text();
    EXPECT_EQ(tree_snapshot(r->cluster->pgdata), r->input_before);
    const std::string db = std::to_string(database_oid("vacuum_full_pg_class", "fixture"));
    // The query names no order because a single row is expected; a second table in this database
    // would fail the comparison.
    EXPECT_EQ(sqlite_rows(r->cluster->db(),
                          "SELECT c.relname,a.state FROM cat_class c JOIN "
                          "table_recovery_availability a ON a.db_oid=c.db_oid "
                          "AND a.rel_oid=c.oid WHERE c.db_oid=" +
                              db),
              (Rows{{"t", "recoverable"}}));
}

// Three refusals, with the published state read again after the first two: a refused rebuild must
// leave the store as it found it, not half replaced.
TEST(RebuildRefusals, AnotherMajorVersionOrNoPages) {
    auto cluster = ingest_direct("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    const std::string input_before = tree_snapshot(cluster->pgdata);
    const std::string before = published_state(cluster->db());
    clear_last_catalog_load_texts();
    // The cluster is of version 16, so asking for 15 must fail on the version before anything is
    // published.
    EXPECT_FALSE(build_catalog_from_scan(*cluster->task.store, 15, {}));
    EXPECT_NE(last_catalog_load_error_text().find("pg_version_not_16"), std::string::npos)
        << last_catalog_load_error_text();
    EXPECT_EQ(published_state(cluster->db()), before);
    // A cluster without a single user table has nothing safe to publish.
    clear_last_catalog_load_texts();
    // The version is right this time, so the run gets past that check and stops for lack of
    // tables. The exact text shows that it failed for this reason and not for an earlier one.
    EXPECT_FALSE(build_catalog_from_scan(*cluster->task.store, 16, {}));
    EXPECT_EQ(last_catalog_load_error_text(), "no table has safe recovery availability");
    EXPECT_EQ(published_state(cluster->db()), before);
    EXPECT_EQ(tree_snapshot(cluster->pgdata), input_before);

    // Declared before the store, so the directory is removed after the store has been closed.
    TempDir dir;
    TaskStore empty = open_task_store(dir.path());
    clear_last_catalog_load_texts();
    EXPECT_FALSE(build_catalog_from_scan(*empty.store, 16, {}));
    // A store without pages reports through the warning text, not through the error text used by
    // the two refusals above.
    EXPECT_EQ(last_catalog_load_warning_text(), "build_catalog_from_scan no pages in task db");
}

}  // namespace
}  // namespace zediz::internal

/*
 * Sets up a work store for row-recovery tests by ingesting a temporary copy of a PostgreSQL data
 * folder and then filling in catalog rows from the server's oracle TSV files. DirectCluster runs
 * the steps in the order they depend on: edit the copy, snapshot it, ingest, publish the catalog,
 * load the tree. Publishing reads the snapshot proof from the store and stamps its source identity
 * and generation on the relation records. The availability rows follow, with page counts taken
 * from the store's page bindings.
 */
#include "support/direct_rows_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "catalog/catalog_tree.h"
#include "manifest/catalog_snapshot_proof.h"
#include "manifest/datadir_ingest.h"
#include "manifest/relation_pages.h"
#include "support/fragment_rows_fixtures.h"
#include "support/pg16_fixtures.h"
#include "workstore/cat_attribute_row.h"
#include "workstore/relation_internal_row.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::testing {

namespace {

using namespace zediz::internal;
using Fields = std::vector<std::string>;

// The fields after the ctid of every row of a catalog_*.tsv oracle, in ctid order.
std::vector<Fields> catalog_rows(const std::filesystem::path& file) {
    // The map sorts by the text of the ctid, so (0,10) comes before (0,2), and a caller that needs
    // column order has to sort again by attnum. A repeated ctid keeps the last row read.
    std::map<std::string, Fields> by_ctid;
    for (const TsvRow& row : read_tsv(file)) {
        Fields fields;
        for (std::size_t i = 1; i < row.size(); ++i) fields.push_back(row[i].value_or(""));
        by_ctid[*row.at(0)] = std::move(fields);
    }
    std::vector<Fields> out;
    for (auto& [ctid, fields] : by_ctid) out.push_back(std::move(fields));
    return out;
}

// std::stoul throws on empty text, so a NULL field from catalog_rows raises an exception instead
// of passing as oid 0.
std::uint32_t oid_of(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(text));
}

// Doubling the quote keeps it inside the SQL literal: it's becomes 'it''s'.
std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

struct Published {
    std::vector<RelationInternalRow> internals;
    std::vector<std::pair<std::uint32_t, RelationInternalRow>> tables;  // (relnatts, row)
};

void publish_database(WorkStore& store, const std::string& cluster, std::uint32_t db,
                      const CatalogSnapshotProof& proof, Published& out) {
    for (const TsvRow& d : read_tsv(pg16_cluster(cluster) / "oracle" / "catalog_database.tsv")) {
        // These rows come straight from read_tsv and still start with the ctid, so the oid is at
        // index 1 here but at index 0 in rows from catalog_rows.
        if (oid_of(*d[1]) != db) continue;
        EXPECT_TRUE(
            store.upsert_cat_database(db, *d[2], true, "pg_database", std::stoi(*d[4]), true));
    }
    const std::filesystem::path dir = pg16_cluster(cluster) / "oracle" / std::to_string(db);
    for (const Fields& n : catalog_rows(dir / "catalog_namespace.tsv")) {
        EXPECT_TRUE(store.upsert_cat_namespace(db, oid_of(n[0]), n[1], true));
    }
    std::map<std::uint32_t, std::vector<Fields>> columns;
    for (const Fields& a : catalog_rows(dir / "catalog_attribute.tsv")) {
        // PostgreSQL gives system columns such as xmin a negative attnum; they are left out here.
        if (std::stoi(a[4]) > 0) columns[oid_of(a[0])].push_back(a);
    }
    for (const Fields& c : catalog_rows(dir / "catalog_class.tsv")) {
        const std::uint32_t oid = oid_of(c[0]);
        const std::string kind = c[16];
        // PostgreSQL assigns oids from 16384 up to objects created after initdb, so this leaves
        // out the system catalogs. Indexes, views and other kinds are dropped too.
        if (oid < 16384 || (kind != "r" && kind != "t")) continue;
        RelationInternalRow r;
        r.proof_kind = "direct_file";
        r.proof_verified = true;
        r.source_identity = proof.source_identity;
        r.source_generation = proof.generation;
        r.materialization_generation = proof.generation;
        r.database_oid = db;
        r.oid = oid;
        r.relnamespace = oid_of(c[2]);
        r.reltablespace = oid_of(c[8]);
        // A reltablespace of 0 means the database's default tablespace, taken here to be
        // pg_default, oid 1663. The raw 0 stays in reltablespace, while page binding uses the
        // effective value.
        r.effective_tablespace_oid = r.reltablespace == 0 ? 1663 : r.reltablespace;
        r.relfilenode = oid_of(c[7]);
        r.reltoastrelid = oid_of(c[12]);
        r.relkind = kind[0];
        out.internals.push_back(r);
        if (kind != "r") continue;
        auto& cols = columns[oid];
        // Rows arrive in ctid text order, so this sort by number is what puts attnum 2 before
        // attnum 10.
        std::sort(cols.begin(), cols.end(), [](const Fields& x, const Fields& y) {
            return std::stoi(x[4]) < std::stoi(y[4]);
        });
        for (const Fields& a : cols) {
            CatAttributeRow row = oracle_cat_attribute_row(db, a);
            // The proven-page road reads a column's missing value from the catalog.
            row.missing_value_proven = row.atthasmissing;
            // Replaces the false that oracle_cat_attribute_row sets for a column with
            // atthasmissing.
            row.metadata_verified = true;
            EXPECT_TRUE(store.upsert_cat_attribute(row));
        }
        EXPECT_TRUE(store.upsert_cat_class(db, oid, r.relnamespace, c[1], r.relfilenode,
                                           std::stoi(c[17]), true, true, ""));
        out.tables.emplace_back(static_cast<std::uint32_t>(std::stoi(c[17])), r);
    }
}

}  // namespace

std::unique_ptr<IngestedCluster> ingest_direct_edited(
    const std::string& cluster, const std::function<void(const std::filesystem::path&)>& edit) {
    auto out = std::make_unique<IngestedCluster>();
    out->pgdata = out->tmp.path() / "pgdata";
    copy_tree(pg16_data(cluster), out->pgdata);
    // An empty std::function would throw when called. The edit has to come before the ingest to be
    // seen by it.
    if (edit) edit(out->pgdata);
    out->task = open_task_store(out->tmp.path());
    out->ingest_result = load_base_global_into_db(*out->task.store, {out->pgdata.string()}, {}, {});
    return out;
}

std::uint32_t oracle_database_oid(const std::string& cluster, const std::string& datname) {
    for (const TsvRow& row : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv")) {
        if (row.size() >= 2 && row[1] == datname) return oid_of(*row[0]);
    }
    return 0;
}

// Needs a store that already holds a catalog snapshot proof. A failed ASSERT returns from this
// function alone, so the caller goes on, with the test marked as failed.
void publish_direct_catalog(WorkStore& store, const std::string& cluster,
                            const std::vector<std::uint32_t>& database_oids) {
    CatalogSnapshotProof proof;
    std::string error;
    ASSERT_TRUE(store.load_catalog_snapshot_proof(proof, &error)) << error;
    Published published;
    for (const std::uint32_t db : database_oids)
        publish_database(store, cluster, db, proof, published);
    ASSERT_TRUE(store.replace_relation_internals(published.internals));
    for (const auto& [natts, r] : published.tables) {
        const RelationPageBinding b =
            store.bind_relation_pages(r.database_oid, r.relfilenode, 0, r.effective_tablespace_oid);
        std::ostringstream sql;
        // The INSERT names no columns, so the values must match the table's columns in number and
        // order.
        sql << "INSERT INTO table_recovery_availability VALUES(" << r.database_oid << "," << r.oid
            << ",'recoverable','','verified_direct','clean_mvcc'," << sql_text(r.source_identity)
            << "," << sql_text(r.source_generation) << "," << sql_text(r.materialization_generation)
            << "," << r.effective_tablespace_oid << "," << r.relfilenode << "," << b.expected_pages
            << "," << b.bound_pages << ",1,1);";
        ASSERT_TRUE(exec_sql(store.connection(), sql.str().c_str())) << sql.str();
    }
}

TableDescriptor tree_table(const std::vector<CatalogDatabaseEntry>& tree,
                           std::uint32_t database_oid, const std::string& schema,
                           const std::string& name) {
    for (const CatalogDatabaseEntry& entry : tree) {
        if (entry.oid != database_oid) continue;
        for (const TableDescriptor& t : entry.tables) {
            if (t.schema_name == schema && t.relation_name == name) return t;
        }
    }
    // ADD_FAILURE does not stop the test, so the caller goes on with an empty descriptor.
    ADD_FAILURE() << "no table " << schema << "." << name << " in database " << database_oid;
    return {};
}

// The drops and the edit go to sqlite3 as one script, drops first, so the triggers are gone when
// the edit runs. They are not created again, so later edits of the same database run without them
// too.
std::string edit_page_rows(const std::filesystem::path& db, const std::string& sql,
                           std::uint32_t relation_number) {
    std::string drop;
    std::istringstream triggers(sqlite_exec(
        db,
        "SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='cat_filenode_page';"));
    for (std::string name; std::getline(triggers, name);) drop += "DROP TRIGGER " + name + ";";
    std::string edit;
    for (const char c : sql) edit += c == '@' ? std::to_string(relation_number) : std::string(1, c);
    return sqlite_exec(db, drop + edit);
}

DirectCluster::DirectCluster(std::string name, const std::vector<std::string>& datnames,
                             const std::function<void(const std::filesystem::path&)>& edit)
    : cluster(std::move(name)) {
    // This wrapper is never empty, so the snapshot is taken even without an edit. Taking it after
    // the edit lets a test compare the input before and after the ingest without seeing the edit
    // as a change.
    ingested = ingest_direct_edited(cluster, [&](const std::filesystem::path& pgdata) {
        if (edit) edit(pgdata);
        input_before = tree_snapshot(pgdata);
    });
    // GoogleTest's fatal ASSERT macros cannot be used in a constructor, so failures here are
    // recorded and set-up goes on.
    EXPECT_GT(ingested->ingest_result, 0) << cluster;
    for (const std::string& datname : datnames) {
        databases.push_back(oracle_database_oid(cluster, datname));
        EXPECT_NE(databases.back(), 0u) << datname;
    }
    publish_direct_catalog(store(), cluster, databases);
    tree = load_catalog_tree(store());
}

TableDescriptor DirectCluster::table(std::size_t database, const std::string& schema,
                                     const std::string& name) const {
    return tree_table(tree, databases.at(database), schema, name);
}

TableDescriptor DirectCluster::table_by_oid(std::uint32_t database_oid,
                                            std::uint32_t rel_oid) const {
    // PostgreSQL relation oids are unique within one database, so both oids have to match.
    for (const CatalogDatabaseEntry& e : tree)
        for (const TableDescriptor& t : e.tables)
            if (e.oid == database_oid && t.rel_oid == rel_oid) return t;
    ADD_FAILURE() << "no table " << rel_oid << " in database " << database_oid;
    return {};
}

}  // namespace zediz::testing

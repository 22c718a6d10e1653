// The catalog tree of task folders made by the real ingests of the catalog_shapes cluster
// (data-directory and fragment roads), with the cat_* rows written through the work store's
// writers from the server's own catalog rows, as the rebuild writes them.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "catalog/catalog_tree.h"
#include "catalog/table_id.h"
#include "catalog_cluster_items.h"
#include "manifest/catalog_snapshot_proof.h"
#include "manifest/fragment_catalog_generation.h"
#include "support/fragment_rows_fixtures.h"
#include "support/proven_pages_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Names both the ingested cluster and the folder of server answers, so the two must stay the same
// cluster.
const std::string kCluster = "catalog_shapes";

// What the server said about one table, kept as the expected side of the comparison with the tree.
struct ServerTable {
    std::uint32_t database = 0, oid = 0;
    std::string schema, name;
    std::vector<std::vector<std::string>> columns;  // catalog_attribute fields, attnum order
};

// Writes the server's catalog as the rebuild would publish it; answers the tables written.
std::vector<ServerTable> publish_server_catalog(WorkStore& store, bool direct) {
    // Both values are read from the ingested store, so the relation records written below name the
    // same source and generation as its own proof. The ingest must therefore have finished before
    // this function is called.
    std::string source_identity, generation;
    if (direct) {
        CatalogSnapshotProof proof;
        // EXPECT is used throughout because ASSERT returns without a value and so does not compile
        // in a function that returns a vector. A failed write is recorded and the function goes
        // on.
        EXPECT_TRUE(store.load_catalog_snapshot_proof(proof, nullptr));
        source_identity = proof.source_identity;
        generation = proof.generation;
    } else {
        FragmentCatalogGeneration fragments;
        EXPECT_TRUE(store.load_fragment_catalog_generation(fragments, nullptr));
        source_identity = fragments.source_identity;
        generation = fragments.generation;
    }
    std::vector<ServerTable> tables;
    std::vector<RelationInternalRow> internals;
    for (const TsvRow& d : read_tsv(oracle_dir(kCluster) / "catalog_database.tsv")) {
        const std::uint32_t db = static_cast<std::uint32_t>(std::stoul(*d[1]));
        EXPECT_TRUE(
            store.upsert_cat_database(db, *d[2], true, "pg_database", std::stoi(*d[4]), true));
        const auto dir = oracle_dir(kCluster) / std::to_string(db);
        std::map<std::uint32_t, std::string> schemas;
        for (const TsvRow& n : read_tsv(dir / "catalog_namespace.tsv")) {
            const std::uint32_t oid = static_cast<std::uint32_t>(std::stoul(*n[1]));
            schemas[oid] = *n[2];
            EXPECT_TRUE(store.upsert_cat_namespace(db, oid, *n[2], direct));
        }
        std::map<std::uint32_t, std::vector<std::vector<std::string>>> columns;
        for (const auto& [ctid, a] : rows_by_ctid(dir / "catalog_attribute.tsv")) {
            // System columns have negative numbers and are left out. Dropped columns keep their
            // positive number and stay in, as the tree is expected to show them.
            if (std::stoi(a[4]) > 0)
                columns[static_cast<std::uint32_t>(std::stoul(a[0]))].push_back(a);
        }
        for (const auto& [ctid, c] : rows_by_ctid(dir / "catalog_class.tsv")) {
            const std::uint32_t oid = static_cast<std::uint32_t>(std::stoul(c[0]));
            // Only ordinary tables with user oids are published, so other relations of the cluster
            // are not in the returned list either.
            if (oid < 16384 || c[16] != "r") continue;
            auto& cols = columns[oid];
            // The rows come by ctid, not by column number, and the test later compares columns by
            // position. The fields are text, so they are compared as numbers; as text, "10" would
            // sort before "2".
            std::sort(cols.begin(), cols.end(), [](const auto& x, const auto& y) {
                return std::stoi(x[4]) < std::stoi(y[4]);
            });
            // One unverified column makes the whole table incomplete, but the column and the table
            // are still written, so the tree has to show the table with descriptor_complete false.
            bool all_verified = true;
            for (const auto& a : cols) {
                const CatAttributeRow row = oracle_cat_attribute_row(db, a);
                all_verified = all_verified && row.metadata_verified;
                EXPECT_TRUE(store.upsert_cat_attribute(row));
            }
            const std::uint32_t nsp = static_cast<std::uint32_t>(std::stoul(c[2]));
            const std::int32_t natts = std::stoi(c[17]);
            EXPECT_TRUE(store.upsert_cat_class(
                db, oid, nsp, c[1], static_cast<std::uint32_t>(std::stoul(c[7])), natts, true,
                all_verified, all_verified ? "" : "missing_value_unproven"));
            RelationInternalRow r;
            r.proof_kind = direct ? "direct_file" : "verified_fragment";
            // proof_verified below follows the road: a fragment record names its proof kind but is
            // not marked verified, like the rows the rebuild gets from fragments.
            r.source_identity = source_identity;
            r.source_generation = generation;
            r.materialization_generation = generation;
            r.database_oid = db;
            r.oid = oid;
            r.relnamespace = nsp;
            r.effective_tablespace_oid = 1663;
            r.relfilenode = static_cast<std::uint32_t>(std::stoul(c[7]));
            r.reltoastrelid = static_cast<std::uint32_t>(std::stoul(c[12]));
            r.relkind = 'r';
            r.proof_verified = direct;
            internals.push_back(r);
            tables.push_back({db, oid, schemas[nsp], c[1], cols});
        }
    }
    // A table whose catalog promises columns the rebuild did not find, and is not complete.
    EXPECT_TRUE(store.upsert_cat_class(16385, 999999, 2200, "no_columns_left", 0, 2, true, false,
                                       "columns_missing"));
    // The records of all databases go in with one call. The table without columns has none, as
    // records are gathered only from the server's rows.
    EXPECT_TRUE(store.replace_relation_internals(internals));
    return tables;
}

// The pointer refers into the given tree, so the tree must outlive it and stay unchanged. Null
// means no table has that id.
const TableDescriptor* find_table(const std::vector<CatalogDatabaseEntry>& tree,
                                  const std::string& table_id) {
    for (const auto& entry : tree)
        for (const auto& t : entry.tables)
            if (t.table_id == table_id) return &t;
    return nullptr;
}

// Schemas are left out of the key, so two tables of the same name in different schemas of one
// database give one entry.
std::set<std::string> names_in(const std::vector<CatalogDatabaseEntry>& tree) {
    std::set<std::string> out;
    for (const auto& entry : tree)
        for (const auto& t : entry.tables) out.insert(entry.datname + "/" + t.relation_name);
    return out;
}

// The parameter is the road: true for the data directory, false for fragments.
class CatalogTreeOfIngest : public ::testing::TestWithParam<bool> {};

TEST_P(CatalogTreeOfIngest, EveryWrittenTableAppearsWithTheServersColumns) {
    const bool direct = GetParam();
    auto ingested = direct ? ingest_direct(kCluster) : ingest_fragments(kCluster);
    ASSERT_GT(ingested->ingest_result, 0);
    // The store belongs to the ingested task, so ingested has to stay alive for as long as this
    // reference is used.
    WorkStore& store = *ingested->task.store;
    const std::vector<ServerTable> written = publish_server_catalog(store, direct);
    // Guards the loop below, which would pass without checking anything if the server files gave
    // no tables.
    ASSERT_GT(written.size(), 20u);

    const std::vector<CatalogDatabaseEntry> tree = load_catalog_tree(store);
    ASSERT_EQ(tree.size(), 6u);
    for (const ServerTable& s : written) {
        // The id joins database and relation oid, for example db_16385__rel_999999, so tables with
        // equal names in different databases stay apart.
        const std::string id =
            "db_" + std::to_string(s.database) + "__rel_" + std::to_string(s.oid);
        SCOPED_TRACE(id + " " + s.name);
        const TableDescriptor* t = find_table(tree, id);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->schema_name, s.schema);
        EXPECT_EQ(t->relation_name, s.name);
        EXPECT_EQ(t->direct_proof, direct);
        EXPECT_EQ(t->fragment_proof, !direct);
        EXPECT_EQ(t->proof_kind, direct ? "verified_direct" : "verified_fragment");
        EXPECT_EQ(t->visibility_kind, direct ? "clean_mvcc" : "fragment_hint");
        EXPECT_EQ(t->byte_order, "little");
        // Both roads report little-endian order, but only the direct road counts it as proven.
        EXPECT_EQ(t->byte_order_proven, direct);
        EXPECT_TRUE(t->has_catalog_schema);
        // Fatal on a mismatch, because the loop below indexes both lists with the same position.
        ASSERT_EQ(t->columns.size(), s.columns.size());
        bool verified = true;
        for (std::size_t i = 0; i < s.columns.size(); ++i) {
            const auto& server = s.columns[i];
            EXPECT_EQ(t->columns[i].name, server[1]);
            EXPECT_EQ(std::to_string(t->columns[i].type_oid), server[2]);
            EXPECT_EQ(std::to_string(t->columns[i].attnum), server[4]);
            // A dropped column keeps its place and number, with "dropped" standing in for its type
            // name. Leaving it out would shift the columns after it.
            EXPECT_EQ(t->columns[i].type == "dropped", server[17] == "true");
            // Completeness is worked out again from the server's own field, independently of the
            // flag written to the store: one column with "true" here is enough to expect an
            // incomplete descriptor.
            verified = verified && server[14] != "true";
        }
        EXPECT_EQ(t->descriptor_complete, verified);
    }
    EXPECT_EQ(find_table(tree, "db_16385__rel_999999"), nullptr) << "no columns, not complete";

    // Names never hide a table, and template1's table keeps its database in the display tree.
    const auto shown = filter_catalog_tree_for_display(tree);
    const std::set<std::string> names = names_in(shown);
    for (const char* name :
         {"db1/api_keys", "db1/user_keys", "db1/USERS", "db1/sql_jobs", "db1/idx_terms",
          "db1/_staging", "db1/orders_pkey_backup", "db1/price_check", "template1/template_slip",
          "Sales 2024/ledger", "数据库/客户", "db1/表格_données", "db1/odd \"quoted\" name"}) {
        EXPECT_TRUE(names.count(name)) << name;
    }
    // The full tree has six databases and the display tree four, so two are expected to be
    // filtered out. The order is also checked: it is byte order, with the capital S before
    // lower-case names and the non-ASCII name last.
    std::vector<std::string> databases;
    for (const auto& entry : shown) databases.push_back(entry.display_name);
    EXPECT_EQ(databases, (std::vector<std::string>{"Sales 2024", "db1", "template1", "数据库"}));
}

// Runs the test once per road and names the runs, so a failure shows which road broke.
INSTANTIATE_TEST_SUITE_P(Roads, CatalogTreeOfIngest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "direct" : "fragments"; });

}  // namespace
}  // namespace zediz::internal

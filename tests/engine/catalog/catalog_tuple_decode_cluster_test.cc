// The exact catalog decoders and row builders on every catalog tuple of real PostgreSQL 16
// clusters (every database, template0 included), against the server's own rows at the same
// ctid; and refusal of everything that is not a tuple of the decoder's relation.

#include <gtest/gtest.h>

#include <set>

#include "catalog/catalog_row_layout.h"
#include "catalog/catalog_rows.h"
#include "catalog/catalog_tuple_decode.h"
#include "catalog_cluster_items.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Fixed oids of the system catalogs. They serve as keys into relation_paths and not as file names,
// because a rewrite such as VACUUM FULL gives a catalog a new file while its oid stays.
constexpr std::uint32_t kPgClass = 1259, kPgAttribute = 1249, kPgNamespace = 2615,
                        kPgDatabase = 1262, kPgAm = 2601;

// Compares the decoded fixed columns with the server's texts, in layout order.
void expect_columns_equal(const DecodedCatalogTuple& decoded, const CatalogRowLayout& layout,
                          const std::vector<std::string>& server, const std::string& where) {
    // Must hold before the loop, which uses one index for the server's row and for the layout's
    // names and types. A failed ASSERT returns from this helper only, so the caller goes on to its
    // next checks.
    ASSERT_EQ(decoded.values.size(), server.size()) << where;
    for (std::size_t i = 0; i < server.size(); ++i) {
        const std::string& column = layout.column_names[i];
        const std::string* ours = decoded.find(column);
        ASSERT_NE(ours, nullptr) << where << " " << column;
        // One float4 can be written in several ways, such as 1e+06 and 1000000, so the numbers are
        // compared and not the texts.
        if (layout.type_labels[i] == "float4") {
            EXPECT_EQ(std::stof(*ours), std::stof(server[i])) << where << " " << column;
        } else {
            EXPECT_EQ(*ours, server[i]) << where << " " << column;
        }
    }
}

class CatalogTuplesOfCluster : public ::testing::TestWithParam<std::string> {};

// Goes through every stored item of every relation file and lets the file's path decide which
// decoder must accept it. The server's row at the same ctid then gives the expected values. Items
// are not picked by their content, so a decoder that accepts too much fails as surely as one that
// accepts too little.
TEST_P(CatalogTuplesOfCluster, EveryCatalogItemDecodesAndEqualsTheServersRow) {
    const std::string cluster = GetParam();
    const CatalogRowLayout class_layout = pg_class_layout();
    const CatalogRowLayout attribute_layout = pg_attribute_layout();
    // pg_database is shared by the whole cluster, so its rows are read once here and not for each
    // database.
    const auto databases = rows_by_ctid(oracle_dir(cluster) / "catalog_database.tsv");
    ASSERT_FALSE(databases.empty());
    std::size_t compared_classes = 0, compared_attributes = 0, old_versions = 0, refused = 0;
    std::set<char> relkinds;
    bool saw_hoff_24_class = false, saw_missing_value = false, saw_dropped = false;
    for (std::uint32_t database : cluster_databases(cluster)) {
        const auto dir = oracle_dir(cluster) / std::to_string(database);
        const auto paths = relation_paths(cluster, database);
        const auto items = stored_items(cluster, database);
        const auto classes = rows_by_ctid(dir / "catalog_class.tsv");
        const auto attributes = rows_by_ctid(dir / "catalog_attribute.tsv");
        const auto namespaces = rows_by_ctid(dir / "catalog_namespace.tsv");
        // Made anew for each database, because the same ctid occurs in many of them. Only ctids
        // that the server also lists go in, so equal sizes at the end mean that no server row was
        // missed.
        std::set<std::string> seen_classes, seen_attributes;
        for (const auto& [path, list] : items) {
            for (const StoredItem& item : list) {
                const std::string where =
                    cluster + " db " + std::to_string(database) + " " + path + " " + item.ctid();
                ASSERT_FALSE(item.bytes.empty()) << where;
                // All four decoders run on every item before the path is looked at, so each branch
                // can check one acceptance and the refusals together. 16 is the PostgreSQL major
                // version, on which the column layout depends.
                const auto as_class = decode_pg_class_tuple(item.data(), item.bytes.size(), 16);
                const auto as_attribute =
                    decode_pg_attribute_tuple(item.data(), item.bytes.size(), 16);
                const auto as_database =
                    decode_pg_database_tuple(item.data(), item.bytes.size(), 16);
                const auto as_namespace = decode_pg_namespace_tuple(item.data(), item.bytes.size());
                if (path == paths.at(kPgClass)) {
                    ASSERT_TRUE(as_class) << where;
                    EXPECT_FALSE(as_attribute || as_database || as_namespace) << where;
                    const auto row =
                        catalog_class_row_from_tuple(database, item.data(), item.bytes.size());
                    ASSERT_TRUE(row) << where;
                    EXPECT_TRUE(row->exact_decode && row->tuple_accepted && row->catalog_decoded);
                    relkinds.insert(row->relkind);
                    // Byte 22 of a heap tuple header is the header's length. 24 means the 23 fixed
                    // bytes padded to 8 with no null bitmap. pg_class has 33 columns, so a bitmap
                    // takes 5 bytes and the header becomes 28, padded to 32. A length of 24
                    // therefore needs every nullable column to be filled.
                    saw_hoff_24_class = saw_hoff_24_class || item.bytes[22] == 24;
                    const auto server = classes.find(item.ctid());
                    // Tuples that the server no longer shows remain in the file until they are
                    // cleaned up. They must decode like the others, but there is no row to compare
                    // them with.
                    if (server == classes.end()) {
                        ++old_versions;
                        continue;
                    }
                    seen_classes.insert(item.ctid());
                    expect_columns_equal(*as_class, class_layout, server->second, where);
                    EXPECT_EQ(std::to_string(row->oid), server->second[0]);
                    EXPECT_EQ(row->relname, server->second[1]);
                    ++compared_classes;
                } else if (path == paths.at(kPgAttribute)) {
                    ASSERT_TRUE(as_attribute) << where;
                    EXPECT_FALSE(as_class || as_database || as_namespace) << where;
                    // Built from the decoded tuple, whereas the pg_class builder takes the raw
                    // bytes. The result is asserted only after the server's row is found, so an
                    // old version may give no row here without failing the test.
                    const auto row = catalog_attribute_row_from_tuple(database, *as_attribute);
                    const auto server = attributes.find(item.ctid());
                    if (server == attributes.end()) {
                        ++old_versions;
                        continue;
                    }
                    seen_attributes.insert(item.ctid());
                    expect_columns_equal(*as_attribute, attribute_layout, server->second, where);
                    ASSERT_TRUE(row) << where;
                    EXPECT_EQ(row->database_oid, database);
                    EXPECT_EQ(row->attname, server->second[1]);
                    // atthasmissing marks a column added with a default that older rows do not
                    // store themselves. Such a column must not count as verified.
                    EXPECT_EQ(row->metadata_verified, !row->atthasmissing);
                    saw_missing_value = saw_missing_value || row->atthasmissing;
                    saw_dropped = saw_dropped || row->attisdropped;
                    ++compared_attributes;
                } else if (path == paths.at(kPgNamespace)) {
                    ASSERT_TRUE(as_namespace) << where;
                    EXPECT_FALSE(as_class || as_attribute || as_database) << where;
                    const auto server = namespaces.find(item.ctid());
                    // Old versions of pg_namespace and pg_database are skipped without being
                    // counted, so old_versions speaks for pg_class and pg_attribute only.
                    if (server == namespaces.end()) continue;
                    EXPECT_EQ(std::to_string(as_namespace->oid), server->second[0]) << where;
                    EXPECT_EQ(as_namespace->nspname, server->second[1]) << where;
                } else if (path == paths.at(kPgDatabase)) {
                    ASSERT_TRUE(as_database) << where;
                    EXPECT_FALSE(as_class || as_attribute || as_namespace) << where;
                    const auto server = databases.find(item.ctid());
                    if (server == databases.end()) continue;
                    EXPECT_EQ(std::to_string(as_database->oid), server->second[0]) << where;
                    EXPECT_EQ(as_database->datname, server->second[1]) << where;
                    // Positions 3 and 10 are those of encoding and dattablespace in the column
                    // order of pg_database.
                    EXPECT_EQ(std::to_string(as_database->encoding), server->second[3]) << where;
                    EXPECT_EQ(std::to_string(as_database->dattablespace), server->second[10]);
                } else {
                    EXPECT_FALSE(as_class) << where;
                    EXPECT_FALSE(as_attribute) << where;
                    EXPECT_FALSE(as_database) << where;
                    // pg_am (oid, name, regproc, "char") has pg_namespace's very shape.
                    if (path != paths.at(kPgAm)) {
                        EXPECT_FALSE(as_namespace) << where;
                    }
                    // Items of pg_am count as well, although one of the four refusals is not
                    // demanded of them.
                    ++refused;
                }
            }
        }
        // Every row the server shows was found at its ctid in the stored bytes.
        EXPECT_EQ(seen_classes.size(), classes.size()) << cluster << " db " << database;
        EXPECT_EQ(seen_attributes.size(), attributes.size()) << cluster << " db " << database;
    }
    // Floors against an empty success: if no files or items were found, the loops would check
    // nothing and the test would still pass.
    EXPECT_GT(compared_classes, 1500u);
    EXPECT_GT(compared_attributes, 12000u);
    EXPECT_GT(refused, 1000u);
    // The rare shapes are demanded of this cluster alone; the other two need only meet the floors
    // above.
    if (cluster == "catalog_shapes") {
        EXPECT_GT(old_versions, 0u) << "ALTER TABLE, GRANT and TRUNCATE leave old versions";
        EXPECT_TRUE(saw_hoff_24_class) << "a granted partition with storage parameters";
        EXPECT_TRUE(saw_missing_value);
        EXPECT_TRUE(saw_dropped);
        // Tables, indexes, TOAST tables, views, materialized views, sequences, composite types and
        // partitioned tables. The set is filled before the server lookup, so an old version can
        // supply a kind too.
        for (char kind : {'r', 'i', 't', 'v', 'm', 'S', 'c', 'p'}) {
            EXPECT_TRUE(relkinds.count(kind)) << kind;
        }
    }
}

// Each name is a separate run with its own counters, so a cluster added here must reach the three
// floors by itself.
INSTANTIATE_TEST_SUITE_P(Clusters, CatalogTuplesOfCluster,
                         ::testing::Values("catalog_shapes", "vacuum_full_pg_class", "heap_types"));

// Compares row by row at the same index, so the table must have the file's order as well as its
// content.
TEST(BuiltinTypeTable, EqualsTheServersPgType) {
    std::size_t count = 0;
    const BuiltinTypeStorage* table = builtin_type_storage(count);
    const auto rows = read_tsv(oracle_dir("catalog_shapes") / "builtin_types.tsv");
    // Stops the test on a different length, since the loop would otherwise read past the end of
    // the shorter side.
    ASSERT_EQ(rows.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(*rows[i][0]);
        EXPECT_EQ(std::to_string(table[i].type_oid), *rows[i][0]);
        EXPECT_EQ(std::to_string(table[i].attlen), *rows[i][1]);
        // The server writes booleans as t and f, so the flag is turned into that text first.
        EXPECT_EQ(table[i].attbyval ? "t" : "f", *rows[i][2]);
        EXPECT_EQ(std::string(1, table[i].attalign), *rows[i][3]);
    }
}

}  // namespace
}  // namespace zediz::internal

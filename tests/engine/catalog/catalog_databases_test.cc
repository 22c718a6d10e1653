// Databases of a rebuilt catalog on hand-made rows: the name rules, the collector's conflict
// rule, the published set and the cat_database values of both roads; and the fragment road's
// read of pg_database from real server files (whole, cut short, behind an empty block).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/catalog_databases.h"
#include "catalog_cluster_items.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Decoded rows go one at a time into a CatalogDatabaseCollector, build_catalog_database_set joins
// its names with the databases known from locators, and catalog_database_values turns that set
// into output values for either road. The name rules are tested first on their own, and their
// effect shows later, where the fragment road leaves "Sales" unnamed. The last test fills the
// collector from files in a temporary folder, so the result can be held against the server's own
// list. The set has to be built after the last row is added, since a later conflicting row takes a
// name away.
TEST(DatabaseNames, PlausibilityFollowsTheFirstRuleThatApplies) {
    struct Case {
        const char* name;
        bool database;
        bool relation;
    };
    // The two verdicts are independent columns because the rules differ: "db" and "dbx" pass as
    // database names while "db1" and "db42" do not, yet all four pass as relation names. Case
    // matters in the same way: "Sales" and "AB" fail only as database names, but "AB1" fails as
    // both. The empty name fails both.
    const Case cases[] = {
        {"postgres", true, true},     {"template0", true, true}, {"template1", true, true},
        {"db42", false, true},        {"db1", false, true},      {"db", true, true},
        {"dbx", true, true},          {"Sales", false, true},    {"ab", true, true},
        {"AB", false, true},          {"AB1", false, false},     {"sales", true, true},
        {"Sales 2024", false, false}, {"数据库", false, false},  {"o'brien \"x\"", false, false},
        {"int4", false, true},        {"tableoid", false, true}, {"pg_x", false, false},
        {"pg", true, true},           {"_x", false, false},      {"user_keys", false, false},
        {"ledger", true, true},       {"", false, false},        {"MY_DB", false, false},
        {"x9", true, true},           {"99", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_plausible_database_name(c.name), c.database);
        EXPECT_EQ(is_plausible_relation_name(c.name), c.relation);
    }
    // The match is exact, so a capital letter is enough to make it a different name.
    EXPECT_TRUE(is_default_database_name("postgres"));
    EXPECT_FALSE(is_default_database_name("Postgres"));
}

// The defaults let a case spell out only the field it varies, so a conflict can be put down to
// that field alone.
DecodedDatabaseRow row(std::uint32_t oid, const char* name, std::int32_t encoding = 6,
                       std::uint32_t tablespace = 1663) {
    return {oid, name, encoding, tablespace};
}

TEST(CatalogDatabaseCollector, ConflictingRowsDropTheDatabaseForGood) {
    struct Case {
        const char* what;
        std::vector<DecodedDatabaseRow> rows;
        std::map<std::uint32_t, std::string> names;
        std::set<std::uint32_t> conflicting;
    };
    // A repeated identical row is harmless, while a difference in name, encoding or tablespace is
    // a conflict. The order a, b, a matters: the third row agrees with the first, but oid 5 must
    // stay conflicting instead of being added again as new.
    const Case cases[] = {
        {"one row", {row(5, "a")}, {{5, "a"}}, {}},
        {"identical twice", {row(5, "a"), row(5, "a")}, {{5, "a"}}, {}},
        {"other name", {row(5, "a"), row(5, "b")}, {}, {5}},
        {"other encoding", {row(5, "a", 6), row(5, "a", 8)}, {}, {5}},
        {"other tablespace", {row(5, "a", 6, 1663), row(5, "a", 6, 1700)}, {}, {5}},
        {"back to the first after a conflict", {row(5, "a"), row(5, "b"), row(5, "a")}, {}, {5}},
        {"others untouched", {row(5, "a"), row(7, "c"), row(5, "b")}, {{7, "c"}}, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogDatabaseCollector collector;
        for (const auto& r : c.rows) collector.add(r);
        EXPECT_EQ(collector.names(), c.names);
        EXPECT_EQ(collector.conflicting(), c.conflicting);
        // The side maps have to lose a conflicting oid together with its name. For rows a, c, b on
        // oids 5, 7, 5 only oid 7 is left, so both sizes must be 1.
        EXPECT_EQ(collector.tablespaces().size(), c.names.size());
        EXPECT_EQ(collector.encodings().size(), c.names.size());
    }
}

TEST(CatalogDatabaseSet, NamedAndLocatedDatabasesWithTheirRowValues) {
    CatalogDatabaseCollector collector;
    collector.add(row(5, "postgres", 6));
    collector.add(row(16384, "Sales", 6));
    collector.add(row(16385, "sales", 8));
    // Oid 0 also gets a locator below, so this shows that neither source can bring it into the
    // set.
    collector.add(row(0, "zero"));
    // PostgreSQL names hold at most 63 bytes, so a 64-byte name cannot come from a real row and
    // the database is left out.
    collector.add(row(16390, std::string(64, 'n').c_str()));
    collector.add(row(16391, "x"));
    collector.add(row(16391, "y"));
    CatalogLocatorMap locators;
    locators[16400] = {};  // known only from its catalog files
    locators[16384] = {};
    locators[0] = {};

    // Oid 16384 has both a row and a locator and appears once. Oid 16391 is missing because its
    // two rows conflict and no locator vouches for it.
    const std::set<std::uint32_t> set = build_catalog_database_set(collector, locators);
    EXPECT_EQ(set, (std::set<std::uint32_t>{5, 16384, 16385, 16400}));
    EXPECT_TRUE(build_catalog_database_set(CatalogDatabaseCollector{}, {}).empty());

    struct Expected {
        std::uint32_t oid;
        const char* datname;
        bool known;
        std::int32_t encoding;
    };
    const std::vector<Expected> direct = {{5, "postgres", true, 6},
                                          {16384, "Sales", true, 6},
                                          {16385, "sales", true, 8},
                                          {16400, "", false, -1}};
    // The set is the same on both roads, but here no encoding is taken as proven, and "Sales"
    // fails the database name rule, so 16384 stays listed with an empty name and source "unknown".
    const std::vector<Expected> fragment = {{5, "postgres", true, -1},
                                            {16384, "", false, -1},
                                            {16385, "sales", true, -1},
                                            {16400, "", false, -1}};
    for (const bool fragment_mode : {false, true}) {
        SCOPED_TRACE(fragment_mode ? "fragment" : "direct");
        const auto values = catalog_database_values(set, collector, fragment_mode);
        const auto& expected = fragment_mode ? fragment : direct;
        ASSERT_EQ(values.size(), expected.size());
        // Values come in ascending oid order, like the set, which is why they can be compared by
        // position; the size check above keeps the index inside the expected list.
        for (std::size_t i = 0; i < values.size(); ++i) {
            SCOPED_TRACE(values[i].oid);
            EXPECT_EQ(values[i].oid, expected[i].oid);
            EXPECT_EQ(values[i].datname, expected[i].datname);
            EXPECT_EQ(values[i].name_known, expected[i].known);
            EXPECT_EQ(values[i].name_source, expected[i].known ? "pg_database" : "unknown");
            EXPECT_EQ(values[i].encoding, expected[i].encoding);
            EXPECT_EQ(values[i].encoding_proven, expected[i].encoding != -1);
        }
    }
}

// The server's pg_database rows (oid -> datname) of a cluster's oracle.
std::map<std::uint32_t, std::string> server_databases(const std::string& cluster) {
    std::map<std::uint32_t, std::string> out;
    for (const TsvRow& r : read_tsv(oracle_dir(cluster) / "catalog_database.tsv"))
        out[static_cast<std::uint32_t>(std::stoul(*r[1]))] = *r[2];
    return out;
}

TEST(FragmentPgDatabaseRead, ReadsWholeBlocksOfTheMainForkOnly) {
    const std::string cluster = "catalog_shapes";
    const std::filesystem::path source = pg16_data(cluster) / "global" / "1262";
    const std::string page = read_binary(source).substr(0, 8192);
    ASSERT_EQ(page.size(), 8192u);
    const std::string zeros(8192, '\0');
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, bytes
        bool finds_rows;
    };
    // The page cases expect the full server list from one page, so the fixture's rows must all fit
    // in its first block. With zeros in front, the file has 16384 bytes and the rows sit in block
    // 1, so an empty block 0 must not end the read. At 8191 bytes there is no whole block and
    // nothing is taken.
    const Case cases[] = {
        {"the server's file", {{"1262", read_binary(source)}}, true},
        {"8191 bytes", {{"1262", page.substr(0, 8191)}}, false},
        {"an empty block before the page", {{"1262", zeros + page}}, true},
        {"a later segment", {{"1262.1", page}}, true},
        {"another fork", {{"1262_fsm", page}, {"1262_vm", page}}, false},
        {"another file number", {{"1263", page}}, false},
        {"an empty file", {{"1262", ""}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto global = dir.path() / "global";
        std::filesystem::create_directories(global);
        for (const auto& [name, bytes] : c.files) {
            // The temporary stream closes at the end of the statement, so the bytes are on disk
            // before the read below.
            std::ofstream(global / name, std::ios::binary) << bytes;
        }
        CatalogDatabaseCollector collector;
        // The missing folder is listed first to show that it does not keep the folder after it
        // from being read.
        read_fragment_pg_database({(dir.path() / "missing").string(), global.string()}, 1262, 16,
                                  collector);
        if (c.finds_rows) {
            EXPECT_EQ(collector.names(), server_databases(cluster));
        } else {
            EXPECT_TRUE(collector.names().empty());
        }
    }
}

}  // namespace
}  // namespace zediz::internal

// Every file under base/ and global/ of the real clusters is classified, and the relation
// files are exactly those the server maps back to a relation (pg_relation_filepath).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pgformat/relation_file_name.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// (database oid, relfilenode) of every relation file the server names, per cluster.
std::set<std::pair<std::uint32_t, std::uint32_t>> oracle_files(const std::string& cluster,
                                                               bool global) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> files;
    for (const TsvRow& db : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv")) {
        for (const TsvRow& rel :
             read_tsv(pg16_cluster(cluster) / "oracle" / *db[0] / "relations.tsv")) {
            const std::string path = *rel.at(6);
            // The files of a database made in another tablespace are below pg_tblspc/.
            if (!path.starts_with(global ? "global/" : "base/")) continue;
            const std::uint32_t database = global ? 0 : std::stoul(*db[0]);
            files.emplace(database, std::stoul(path.substr(path.rfind('/') + 1)));
        }
    }
    return files;
}

class ClusterFileNames : public ::testing::TestWithParam<std::string> {};

TEST_P(ClusterFileNames, BaseFilesAreRelationsExactlyWhenTheServerMapsThem) {
    const std::string cluster = GetParam();
    // A crash leaves the file of a table whose creation never committed, and the catalog row
    // of a committed temporary table whose file recovery removed: no exact mapping there.
    if (pg16_meta(cluster).count("crash_restart") && pg16_meta(cluster).at("crash_restart") == "1")
        GTEST_SKIP() << "crashed once";
    const auto expected = oracle_files(cluster, false);
    ASSERT_FALSE(expected.empty());
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen_main;
    std::size_t non_relation = 0;
    for (const auto& dir : std::filesystem::directory_iterator(pg16_data(cluster) / "base")) {
        const std::string dir_name = dir.path().filename().string();
        if (dir_name == "pgsql_tmp") {
            EXPECT_TRUE(is_non_relation_file_name(dir_name));
            continue;
        }
        for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
            const std::string name = file.path().filename().string();
            const std::string relative = "base/" + dir_name + "/" + name;
            std::uint32_t database = 0;
            RelationFileName parsed;
            if (is_non_relation_file_name(name)) {
                ++non_relation;
                EXPECT_FALSE(parse_relation_file_path(relative, database, parsed)) << relative;
                continue;
            }
            ASSERT_TRUE(parse_relation_file_path(relative, database, parsed)) << relative;
            ASSERT_TRUE(parse_relation_file_path(file.path().string(), database, parsed));
            EXPECT_EQ(std::to_string(database), dir_name);
            EXPECT_TRUE(expected.count({database, parsed.relfilenode}))
                << relative << " is not a relation file of the server";
            if (parsed.fork == ForkNumber::main && parsed.segment == 0) {
                seen_main.emplace(database, parsed.relfilenode);
            }
        }
    }
    EXPECT_EQ(seen_main, expected) << "every mapped relation has its main fork file";
    EXPECT_GT(non_relation, 0u);  // PG_VERSION, pg_filenode.map in every database
}

TEST_P(ClusterFileNames, GlobalFilesParseByNameButNeverAsPath) {
    const std::string cluster = GetParam();
    const auto expected = oracle_files(cluster, true);
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (const auto& file : std::filesystem::directory_iterator(pg16_data(cluster) / "global")) {
        const std::string name = file.path().filename().string();
        std::uint32_t database = 0;
        RelationFileName parsed;
        EXPECT_FALSE(parse_relation_file_path(file.path().string(), database, parsed)) << name;
        if (is_non_relation_file_name(name)) {
            continue;
        }
        ASSERT_TRUE(parse_relation_file_name(name, parsed)) << name;
        EXPECT_TRUE(expected.count({0, parsed.relfilenode})) << name;
        seen.emplace(0, parsed.relfilenode);
    }
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(Clusters, ClusterFileNames,
                         ::testing::ValuesIn(pg16_cluster_names()),
                         [](const auto& info) { return info.param; });

TEST(ClusterFileNamesHandNamed, TemporaryFilesBesideRealRelationsAreNonRelation) {
    // Names the server gives temporary relations and spill files, placed in a copy of a real
    // database directory: they must never be taken for relation files.
    TempDir tmp;
    const auto db = tmp / "base" / "5";
    std::filesystem::create_directories(db);
    std::filesystem::copy(pg16_data("fresh") / "base" / "5", db);
    std::filesystem::create_directories(tmp / "base" / "pgsql_tmp");
    for (const char* name : {"t3_16384", "t3_16384_fsm", "t12_16390.1", "pgsql_tmp123.0"}) {
        write_file(db / name, std::string(8192, '\0'));
    }
    write_file(tmp / "base" / "pgsql_tmp" / "pgsql_tmp123.0", "spill");
    std::size_t relations = 0;
    for (const auto& dir : {db, tmp / "base" / "pgsql_tmp"}) {
        for (const auto& file : std::filesystem::directory_iterator(dir)) {
            const std::string name = file.path().filename().string();
            std::uint32_t database = 0;
            RelationFileName parsed;
            const bool relation = parse_relation_file_path(file.path().string(), database, parsed);
            EXPECT_NE(relation, is_non_relation_file_name(name)) << name;
            relations += relation ? 1 : 0;
        }
    }
    EXPECT_GT(relations, 100u);
}

}  // namespace
}  // namespace zediz::internal

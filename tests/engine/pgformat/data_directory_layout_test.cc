// Relation map scopes and the base/ and global/ directories behind selected paths, on a real
// folder tree shaped like a data directory.

#include "pgformat/data_directory_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zediz::internal {
namespace {

using zediz::testing::TempDir;
using zediz::testing::write_file;

TEST(RelmapScopeFromPath, GlobalAndDatabaseMapsOnly) {
    struct Case {
        const char* path;
        bool ok;
        std::uint32_t tablespace;
        std::uint32_t database;
    };
    // 1663 and 1664 are PostgreSQL's fixed OIDs for pg_default and pg_global, and a map under
    // global/ belongs to no database, hence 0. The refused paths each break one part of the shape:
    // an empty, zero, zero-padded or nested database folder, a leading slash, extra characters
    // after the file name, or backslashes as separators.
    const Case cases[] = {
        {"global/pg_filenode.map", true, 1664, 0},
        {"base/5/pg_filenode.map", true, 1663, 5},
        {"base/4294967295/pg_filenode.map", true, 1663, 4294967295u},
        {"base//pg_filenode.map", false, 0, 0},
        {"base/05/pg_filenode.map", false, 0, 0},
        {"base/5/6/pg_filenode.map", false, 0, 0},
        {"base/0/pg_filenode.map", false, 0, 0},
        {"/global/pg_filenode.map", false, 0, 0},
        {"global/pg_filenode.map2", false, 0, 0},
        {"base/5/pg_filenode.mapx", false, 0, 0},
        {"base/pg_filenode.map", false, 0, 0},
        {"base\\5\\pg_filenode.map", false, 0, 0},
    };
    for (const Case& c : cases) {
        // 7 occurs in no expected result, so finding it afterwards proves that a refused path
        // leaves both outputs unwritten.
        std::uint32_t tablespace = 7;
        std::uint32_t database = 7;
        ASSERT_EQ(relmap_scope_from_path(c.path, tablespace, database), c.ok) << c.path;
        EXPECT_EQ(tablespace, c.ok ? c.tablespace : 7u) << c.path;
        EXPECT_EQ(database, c.ok ? c.database : 7u) << c.path;
    }
}

class DirectoryListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(data / "base" / "16384");
        std::filesystem::create_directories(data / "global");
        write_file(data / "base" / "16384" / "1259", "x");
        write_file(data / "global" / "pg_control", "x");
        write_file(data / "PG_VERSION", "16\n");
        // This folder has a base/ but neither PG_VERSION nor global/, so it can show which lookups
        // depend on a full data directory.
        std::filesystem::create_directories(tmp.path() / "loose" / "base");
    }
    std::string at(const std::filesystem::path& p) const { return p.string(); }

    // Must stay declared before data, whose initializer calls tmp.path(); members are built in
    // declaration order.
    TempDir tmp;
    std::filesystem::path data = tmp.path() / "pgdata";
};

TEST_F(DirectoryListsTest, SameBaseFromEveryKindOfSelectionListedOnce) {
    const std::string base = at(data / "base");
    // The data directory given twice and its base/ given directly all lead to one folder, which is
    // listed once.
    EXPECT_EQ(list_base_directories({at(data), at(data), at(data / "base")}),
              std::vector<std::string>{base});
    // A database folder leads one level up to base/, and a relation file inside it, checked next,
    // leads two levels up.
    EXPECT_EQ(list_base_directories({at(data / "base" / "16384")}), std::vector<std::string>{base});
    EXPECT_EQ(list_base_directories({at(data / "base" / "16384" / "1259")}),
              std::vector<std::string>{base});
    // PG_VERSION lies beside base/, so a file at the top of the data directory leads to its
    // sibling folder.
    EXPECT_EQ(list_base_directories({at(data / "PG_VERSION")}), std::vector<std::string>{base});
    EXPECT_EQ(list_base_directories({at(data / "." / "base" / ".." / "base" / "")}),
              std::vector<std::string>{});  // a trailing separator leaves an empty last name
    // The empty path, the missing folder and global/ contribute nothing and do not stop the
    // others. The loose folder counts although it has no PG_VERSION.
    EXPECT_EQ(list_base_directories({"", at(tmp.path() / "missing"), at(tmp.path() / "loose"),
                                     at(data / "global")}),
              std::vector<std::string>{at(tmp.path() / "loose" / "base")});
}

TEST_F(DirectoryListsTest, GlobalFromDataDirectoryRelationFileAndControlFile) {
    const std::string global = at(data / "global");
    EXPECT_EQ(list_global_directories({at(data), at(data / "global")}),
              std::vector<std::string>{global});
    // A relation file under base/ reaches global/ as well, through the data directory the two
    // folders share.
    EXPECT_EQ(list_global_directories({at(data / "base" / "16384" / "1259")}),
              std::vector<std::string>{global});
    EXPECT_EQ(list_global_directories({at(data / "global" / "pg_control")}),
              std::vector<std::string>{global});
    EXPECT_TRUE(list_global_directories({at(tmp.path() / "loose"), ""}).empty());
}

TEST_F(DirectoryListsTest, OrderOfFirstOfferIsKept) {
    std::filesystem::create_directories(tmp.path() / "second" / "base");
    // The repeated "second" neither adds an entry nor moves the first one. Sorting would put
    // "pgdata" ahead of it, so the expected order also shows that the result is unsorted.
    EXPECT_EQ(list_base_directories({at(tmp.path() / "second"), at(data), at(tmp.path() / "second")}),
              (std::vector<std::string>{at(tmp.path() / "second" / "base"), at(data / "base")}));
}

}  // namespace
}  // namespace zediz::internal

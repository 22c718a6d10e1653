// Relation file names, paths and block offsets: the accepted and refused forms, including
// the names a data directory holds beside its relation files.

#include "pgformat/relation_file_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zediz::internal {
namespace {

// One name and the whole parse result it must give. The three values of an expected result are the
// file number, the segment and the fork, so "16384_fsm.3" stands for 16384, segment 3, fork fsm.
struct NameCase {
    const char* name;
    std::optional<RelationFileName> expected;  // nullopt: refused
};

class RelationFileNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(RelationFileNameTest, ParsesOrRefuses) {
    const NameCase& c = GetParam();
    // Filled with values that no case in the table expects, so a refusal that writes even part of
    // the result shows up in the comparison below.
    RelationFileName parsed{7, 7, ForkNumber::init};
    const bool ok = parse_relation_file_name(c.name, parsed);
    // This must be an ASSERT: if a name meant to be refused were accepted, going on would
    // dereference an empty optional.
    ASSERT_EQ(ok, c.expected.has_value()) << c.name;
    if (ok) {
        EXPECT_EQ(parsed, *c.expected) << c.name;
    } else {
        EXPECT_EQ(parsed, (RelationFileName{7, 7, ForkNumber::init})) << "output touched on refusal";
    }
}

// The suffix order is fixed: number, then fork, then segment. Both numbers may reach 4294967295,
// the largest 32-bit value, and 4294967296 is refused instead of wrapping to 0. Leading zeros and
// an explicit segment 0 are refused, so "16384" is the one accepted spelling of that main file
// among "16384", "016384" and "16384.0". Fork names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Names, RelationFileNameTest,
    ::testing::Values(NameCase{"16384", RelationFileName{16384, 0, ForkNumber::main}},
                      NameCase{"16384.1", RelationFileName{16384, 1, ForkNumber::main}},
                      NameCase{"16384_vm", RelationFileName{16384, 0, ForkNumber::vm}},
                      NameCase{"16384_fsm.3", RelationFileName{16384, 3, ForkNumber::fsm}},
                      NameCase{"16384_init", RelationFileName{16384, 0, ForkNumber::init}},
                      NameCase{"4294967295", RelationFileName{4294967295u, 0, ForkNumber::main}},
                      NameCase{"1.4294967295", RelationFileName{1, 4294967295u, ForkNumber::main}},
                      NameCase{"16384.0", std::nullopt}, NameCase{"016384", std::nullopt},
                      NameCase{"0", std::nullopt}, NameCase{"16384.", std::nullopt},
                      NameCase{".1", std::nullopt}, NameCase{"16384.1.2", std::nullopt},
                      NameCase{"16384_foo", std::nullopt}, NameCase{"_vm", std::nullopt},
                      NameCase{"16384_vm_fsm", std::nullopt}, NameCase{"4294967296", std::nullopt},
                      NameCase{"1234567890123456789012345", std::nullopt},
                      NameCase{"", std::nullopt}, NameCase{"+5", std::nullopt},
                      NameCase{" 5", std::nullopt}, NameCase{"16384.01", std::nullopt},
                      NameCase{"16384_VM", std::nullopt}, NameCase{"pgsql_tmp123.0", std::nullopt},
                      NameCase{"t3_16384", std::nullopt}),
    [](const auto& info) { return std::to_string(info.index); });

// The database and name fields are compared just for accepted paths; in refused rows they are
// fillers.
struct PathCase {
    const char* path;
    bool ok;
    std::uint32_t database;
    RelationFileName name;
};

class RelationFilePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelationFilePathTest, ParsesOrRefuses) {
    const PathCase& c = GetParam();
    // No row expects database 99, so finding it unchanged after a refusal shows that the output
    // was left alone.
    std::uint32_t database = 99;
    RelationFileName parsed;
    ASSERT_EQ(parse_relation_file_path(c.path, database, parsed), c.ok) << c.path;
    if (c.ok) {
        EXPECT_EQ(database, c.database);
        EXPECT_EQ(parsed, c.name);
    } else {
        EXPECT_EQ(database, 99u);
    }
}

// Any leading folders may precede base/, and dot segments are resolved first:
// "/pgdata/base/5/./x/../2619_fsm" reads as base/5/2619_fsm. After that the path must end in base,
// a database number without leading zeros, and a relation file name. A trailing slash, a different
// case of "base" or a missing database folder is enough for refusal.
INSTANTIATE_TEST_SUITE_P(
    Paths, RelationFilePathTest,
    ::testing::Values(PathCase{"base/16384/1259", true, 16384, {1259, 0, ForkNumber::main}},
                      PathCase{"/pgdata/base/16384/1259.2", true, 16384, {1259, 2, ForkNumber::main}},
                      PathCase{"/pgdata/base/5/./x/../2619_fsm", true, 5, {2619, 0, ForkNumber::fsm}},
                      PathCase{"Base/16384/1259", false, 0, {}},
                      PathCase{"global/1262", false, 0, {}},
                      PathCase{"base/1262", false, 0, {}}, PathCase{"16384/1259", false, 0, {}},
                      PathCase{"base/016384/1259", false, 0, {}},
                      PathCase{"base/16384/1259/", false, 0, {}},
                      PathCase{"base/pgsql_tmp/pgsql_tmp123.0", false, 0, {}},
                      PathCase{"", false, 0, {}}),
    [](const auto& info) { return std::to_string(info.index); });

// The fork and the segment are parsed but not returned: "16390_vm.7" still yields database 5 and
// file number 16390. A file under global/ has no database folder to take a number from, so it
// fails.
TEST(RelationIdsFromPath, KeepsDatabaseAndFilenodeOfAnyForkAndSegment) {
    std::uint32_t database = 0;
    std::uint32_t relfilenode = 0;
    ASSERT_TRUE(relation_ids_from_path("base/5/16390_vm.7", database, relfilenode));
    EXPECT_EQ(database, 5u);
    EXPECT_EQ(relfilenode, 16390u);
    EXPECT_FALSE(relation_ids_from_path("global/1262", database, relfilenode));
}

// The offset counts bytes within the one segment file named by the path, while the block counts
// from the start of the whole relation.
struct OffsetCase {
    const char* path;
    std::int64_t offset;
    std::optional<std::uint32_t> block;
};

class RelationBlockAtOffsetTest : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(RelationBlockAtOffsetTest, ComputesAbsoluteBlock) {
    const OffsetCase& c = GetParam();
    // Distinct starting values, none of them a right answer for an accepted row. On success the
    // ids are compared with constants, so a new accepted row must also use database 16384 and file
    // number 1259.
    std::uint32_t database = 1;
    std::uint32_t relfilenode = 2;
    std::uint32_t block = 3;
    const bool ok = relation_block_at_offset(c.path, c.offset, database, relfilenode, block);
    ASSERT_EQ(ok, c.block.has_value()) << c.path << " @" << c.offset;
    if (ok) {
        EXPECT_EQ(database, 16384u);
        EXPECT_EQ(relfilenode, 1259u);
        EXPECT_EQ(block, *c.block);
    } else {
        EXPECT_EQ(block, 3u);
    }
}

// A segment holds 1073741824 / 8192 = 131072 blocks, so the block is segment * 131072 + offset /
// 8192: segment 2 at offset 8192 gives 262144 + 1 = 262145. Offsets must be block-aligned and
// inside the segment. The last block of segment 32767 would be 4294967295, which PostgreSQL
// reserves as the invalid block number, so the highest accepted block is 4294967294; segment 32768
// would start at 2^32, beyond 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Offsets, RelationBlockAtOffsetTest,
    ::testing::Values(OffsetCase{"base/16384/1259.2", 8192, 262145u},
                      OffsetCase{"base/16384/1259", 0, 0u},
                      OffsetCase{"base/16384/1259", 1073741824 - 8192, 131071u},
                      OffsetCase{"base/16384/1259", 1073741824, std::nullopt},
                      OffsetCase{"base/16384/1259", -8192, std::nullopt},
                      OffsetCase{"base/16384/1259", 100, std::nullopt},
                      OffsetCase{"base/16384/1259_fsm", 0, std::nullopt},
                      OffsetCase{"base/16384/1259_init", 0, std::nullopt},
                      OffsetCase{"base/16384/1259.32768", 0, std::nullopt},
                      OffsetCase{"base/16384/1259.32767", 1073741824 - 8192, std::nullopt},
                      OffsetCase{"base/16384/1259.32767", 1073741824 - 16384, 4294967294u},
                      OffsetCase{"global/1259", 0, std::nullopt}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(NonRelationFileName, NamesTheFilesBesideRelations) {
    // Some names match whole, while zediz_tmp and pgsql_tmp also match with more text after them.
    // For temporary relations it is enough that "t" and digits are followed by something more, as
    // "t0x" shows.
    for (const char* name : {"PG_VERSION", "pg_filenode.map", "pg_internal.init", "pg_control",
                             "zediz_tmp", "zediz_tmp123", "t3_16384", "t12_16384_fsm", "t0x",
                             "pgsql_tmp", "pgsql_tmp123.0", "pgsql_tmp4711.12.fileset"}) {
        EXPECT_TRUE(is_non_relation_file_name(name)) << name;
    }
    // Near misses: one character short, another case, or "t3" with nothing after its digits. False
    // does not mean that the name is a relation file: the empty name is refused here and by
    // parse_relation_file_name too.
    for (const char* name : {"t", "tx_1", "t3", "pg_version", "zediz_tm", "pgsql_tm", "PGSQL_TMP1",
                             "16384", "16384_vm", "", "PG_VERSIO", "Zediz_tmp1"}) {
        EXPECT_FALSE(is_non_relation_file_name(name)) << name;
    }
}

}  // namespace
}  // namespace zediz::internal

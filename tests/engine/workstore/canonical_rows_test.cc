// Canonical serialisation of query rows, the base of every work-store fingerprint.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::TempDir;

// Pins the byte format of append_query_rows_canonical against hand-built strings: a
// length-prefixed label, then for each row a column count and tagged cells, and last the row
// count. The fixture supplies an open store for its connection, and be64 builds the expected
// numbers without using append_u64_be.
class CanonicalRows : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.open()); }
    TempDir dir_;
    WorkStore store_{(dir_ / "task.db").string()};
};

// Most significant byte first whatever the host's byte order: be64(5) is seven zero bytes, then
// 0x05.
std::string be64(uint64_t v) {
    std::string s;
    for (int i = 7; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}

TEST_F(CanonicalRows, NullIntegerAndTextRowIs49Bytes) {
    std::string out;
    ASSERT_TRUE(append_query_rows_canonical(store_.connection(), "", "abcd",
                                            "SELECT NULL, 5, 'ab'", out));
    // 8+4 bytes of label, 8 of column count, 1 for NULL, 1+8 for the integer, 1+8+2 for the text
    // and 8 of row count make 49. The NULL tag is built with an explicit length because a "\0"
    // literal would append nothing.
    const std::string expected = be64(4) + "abcd" + be64(3) + std::string(1, '\0') + "\x01" +
                                 be64(5) + "\x02" + be64(2) + "ab" + be64(1);
    EXPECT_EQ(out.size(), 49u);
    EXPECT_EQ(out, expected);
}

TEST_F(CanonicalRows, NoRowsGiveLabelAndZeroCount) {
    std::string out = "keep";
    ASSERT_TRUE(append_query_rows_canonical(store_.connection(), "g", "lbl",
                                            "SELECT key FROM task_metadata WHERE key=?", out));
    EXPECT_EQ(out, "keep" + be64(3) + "lbl" + be64(0));
}

TEST_F(CanonicalRows, EveryParameterGetsTheBindValue) {
    std::string out;
    ASSERT_TRUE(append_query_rows_canonical(store_.connection(), "x", "", "SELECT ?1 || ?2", out));
    EXPECT_EQ(out, be64(0) + be64(1) + "\x02" + be64(2) + "xx" + be64(1));
}

TEST_F(CanonicalRows, RealBlobAndBadSqlFail) {
    std::string out;
    EXPECT_FALSE(append_query_rows_canonical(store_.connection(), "", "l", "SELECT 1.5", out));
    EXPECT_FALSE(append_query_rows_canonical(store_.connection(), "", "l", "SELECT x'00'", out));
    // A fresh string, since nothing is checked about what the refused values left in out.
    std::string untouched;
    EXPECT_FALSE(append_query_rows_canonical(store_.connection(), "", "l", "SELEC 1", untouched));
    EXPECT_TRUE(untouched.empty());
    EXPECT_FALSE(append_query_rows_canonical(nullptr, "", "l", "SELECT 1", untouched));
}

TEST(CanonicalBytes, NegativeNumbersAreTwosComplement) {
    std::string out;
    append_u64_be(out, static_cast<uint64_t>(int64_t{-1}));
    append_length_prefixed_text(out, "");
    EXPECT_EQ(out, std::string(8, '\xff') + std::string(8, '\0'));
}

}  // namespace
}  // namespace zediz::internal

// The work store relies on the vendored SQLite being built serialized and recent enough for
// the features it uses (partial indexes, upserts, RENAME TO, wal_checkpoint(TRUNCATE)).
#include <gtest/gtest.h>
#include <sqlite3.h>

TEST(VendoredSqlite, IsSerializedAndRecent) {
    EXPECT_EQ(sqlite3_threadsafe(), 1);
    EXPECT_GE(sqlite3_libversion_number(), 3046000);
    EXPECT_EQ(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"), 1);
    EXPECT_EQ(sqlite3_compileoption_used("DQS=0"), 1);
}

// Task identity: the single locked row, its triggers, its fingerprint and the version records
// of scan generations.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "support/work_store_fixtures.h"
#include "workstore/task_pg_identity.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::sha256sum_of_bytes;
using zediz::testing::sqlite_cli;
using zediz::testing::TempDir;

// Locks a task identity through WorkStore and then looks at the result from outside, through the
// sqlite3 command line on the same task.db. Each fixture test starts with a new folder and an
// opened store that holds no identity row yet, so a test that needs one must lock it first. The
// store's return values and error tokens are checked against the rows the command line reports,
// which shows that the change reached the file and not just the open connection. Scan generation
// records depend on the locked identity, so their test walks from no identity, through the lock,
// to matching and conflicting records.
class TaskIdentity : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store_.open()); }
    std::string path() const { return (dir_ / "task.db").string(); }
    std::string query(const std::string& sql) const { return sqlite_cli(path(), sql); }

    // Must stay declared before store_: the store's initializer reads dir_, and members are
    // destroyed in reverse order, so the store goes before its folder object.
    TempDir dir_;
    WorkStore store_{(dir_ / "task.db").string()};
};

// Domain text, major 16 as eight big-endian bytes, origin as length + bytes: written out here
// byte by byte and hashed by sha256sum.
TEST(TaskIdentityFingerprint, EqualsIndependentDigestOfCanonicalBytes) {
    const std::string origin = "native_create";
    std::string bytes = "ZeDIZ.task.pg_identity.v1";
    // The explicit length 8 is needed because the literal starts with a zero byte; built from the
    // pointer alone, the string would be empty. The last byte 0x10 is 16, and 0x0d below is 13,
    // the length of "native_create".
    bytes += std::string("\0\0\0\0\0\0\0\x10", 8);
    bytes += std::string("\0\0\0\0\0\0\0\x0d", 8);
    bytes += origin;
    // 25 bytes of domain text, 8 for the major, 8 for the length and 13 for the origin give 54,
    // which catches a miscounted literal before the digests are compared.
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_EQ(compute_task_identity_fingerprint(16, origin), sha256sum_of_bytes(bytes));
}

TEST_F(TaskIdentity, LockTwiceGivesOneRow) {
    std::string error;
    ASSERT_TRUE(store_.lock_task_pg_identity(16, "native_create", &error)) << error;
    // Repeating the lock with equal arguments must succeed and leave the row alone, so a caller
    // need not check first whether the task is already locked.
    ASSERT_TRUE(store_.lock_task_pg_identity(16, "native_create", &error)) << error;
    EXPECT_EQ(query("SELECT singleton,pg_major_version,selection_origin,locked,"
                    "identity_fingerprint FROM task_pg_identity;"),
              "1|16|native_create|1|" + compute_task_identity_fingerprint(16, "native_create") +
                  "\n");
    TaskPgIdentity identity;
    ASSERT_TRUE(store_.read_task_pg_identity(identity, &error));
    EXPECT_TRUE(identity.present);
    EXPECT_EQ(identity.pg_major_version, 16);
    EXPECT_EQ(identity.selection_origin, "native_create");
    EXPECT_TRUE(identity.locked);
}

// One refused call and the error token it must report. The name becomes part of the generated test
// name, so it must be unique and use only letters, digits and underscores.
struct RefusedLock {
    const char* name;
    int major;
    const char* origin;
    const char* token;
};

class TaskIdentityRefusal : public TaskIdentity, public ::testing::WithParamInterface<RefusedLock> {};

TEST_P(TaskIdentityRefusal, LeavesStoredIdentityAsItWas) {
    std::string error;
    ASSERT_TRUE(store_.lock_task_pg_identity(16, "native_create", &error));
    const std::string before = query("SELECT * FROM task_pg_identity;");
    EXPECT_FALSE(store_.lock_task_pg_identity(GetParam().major, GetParam().origin, &error));
    EXPECT_EQ(error, GetParam().token);
    EXPECT_EQ(query("SELECT * FROM task_pg_identity;"), before);
    // The error pointer is optional: with null the refusal must still come back as false.
    EXPECT_FALSE(store_.lock_task_pg_identity(GetParam().major, GetParam().origin, nullptr));
}

// Each case changes just one argument of the lock already held, (16, "native_create"), so the
// token can be traced to that argument.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskIdentityRefusal,
    ::testing::Values(RefusedLock{"other_origin", 16, "native_pair", "task_version_mismatch"},
                      RefusedLock{"major_15", 15, "native_create", "unsupported_pg_major"},
                      RefusedLock{"empty_origin", 16, "", "task_version_selection_origin_missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskIdentity, Major15WritesNoRow) {
    std::string error;
    EXPECT_FALSE(store_.lock_task_pg_identity(15, "native_create", &error));
    EXPECT_EQ(error, "unsupported_pg_major");
    EXPECT_EQ(query("SELECT count(*) FROM task_pg_identity;"), "0\n");
    TaskPgIdentity identity;
    // A missing row is not a read error: the read returns true and reports the absence through
    // present.
    EXPECT_TRUE(store_.read_task_pg_identity(identity, &error));
    EXPECT_FALSE(identity.present);
}

TEST_F(TaskIdentity, DirectUpdateOrDeleteAbortsWithImmutableToken) {
    ASSERT_TRUE(store_.lock_task_pg_identity(16, "native_scan_v2", nullptr));
    // The query helper hands back what the command line printed, so the trigger's abort message is
    // searched for inside that text instead of being compared whole.
    EXPECT_NE(query("UPDATE task_pg_identity SET selection_origin='x';").find("task_identity_immutable"),
              std::string::npos);
    EXPECT_NE(query("DELETE FROM task_pg_identity;").find("task_identity_immutable"),
              std::string::npos);
    EXPECT_EQ(query("SELECT selection_origin FROM task_pg_identity;"), "native_scan_v2\n");
}

TEST_F(TaskIdentity, RowWhoseFingerprintWasComputedOverAnotherOriginIsInvalid) {
    // Inserted behind the store's back: the triggers guard only updates and deletes.
    ASSERT_EQ(query("INSERT INTO task_pg_identity VALUES(1,16,'native_pair',1,'" +
                    compute_task_identity_fingerprint(16, "native_create") + "');"),
              "");
    TaskPgIdentity identity;
    std::string error;
    EXPECT_FALSE(store_.read_task_pg_identity(identity, &error));
    EXPECT_EQ(error, "task_identity_invalid");
    // The read fails, yet the stored origin has been copied out, so a caller must go by the return
    // value and not by whether the fields are filled.
    EXPECT_EQ(identity.selection_origin, "native_pair");
    // The requested origin equals the stored one, so only the wrong fingerprint can cause this
    // refusal. Locking reports it as a mismatch, where reading says invalid.
    EXPECT_FALSE(store_.lock_task_pg_identity(16, "native_pair", &error));
    EXPECT_EQ(error, "task_version_mismatch");
}

TEST_F(TaskIdentity, ScanGenerationVersionRecords) {
    std::string error;
    // Has to run before the lock below: without an identity row there is nothing to compare the
    // fingerprint with, and that state has its own token.
    EXPECT_FALSE(store_.record_scan_generation_version("g1", std::string(64, 'a'), &error));
    EXPECT_EQ(error, "legacy_task_version_missing");

    ASSERT_TRUE(store_.lock_task_pg_identity(16, "native_scan_v2", &error));
    const std::string fingerprint = compute_task_identity_fingerprint(16, "native_scan_v2");
    EXPECT_TRUE(store_.record_scan_generation_version("g1", fingerprint, &error)) << error;
    // Recording the same generation with the same fingerprint again succeeds without adding a
    // second row.
    EXPECT_TRUE(store_.record_scan_generation_version("g1", fingerprint, &error)) << error;
    EXPECT_EQ(query("SELECT count(*) FROM scan_generation_version;"), "1\n");

    // A new generation is refused too when its fingerprint differs from that of the locked
    // identity.
    EXPECT_FALSE(store_.record_scan_generation_version("g2", std::string(64, 'b'), &error));
    EXPECT_EQ(error, "task_version_mismatch");

    std::string recorded;
    EXPECT_TRUE(store_.check_scan_generation_version("g1", recorded, &error));
    EXPECT_EQ(recorded, fingerprint);
    // The variable still holds the fingerprint from the successful check, so the empty string
    // expected below shows that a failed lookup clears it.
    EXPECT_FALSE(store_.check_scan_generation_version("never", recorded, &error));
    EXPECT_EQ(error, "scan_generation_version_missing");
    EXPECT_EQ(recorded, "");

    // A version record made under another identity can never be recorded again.
    ASSERT_EQ(query("INSERT INTO scan_generation_version VALUES('g3',16,'" +
                    std::string(64, 'c') + "');"),
              "");
    // The fingerprint passed here is the right one, so the refusal comes from the differing value
    // already stored for g3, which is not overwritten.
    EXPECT_FALSE(store_.record_scan_generation_version("g3", fingerprint, &error));
    EXPECT_EQ(error, "task_version_mismatch");
    EXPECT_FALSE(store_.check_scan_generation_version("g3", recorded, &error));
    EXPECT_EQ(error, "task_version_mismatch");
}

// The folder exists but open() is never called, so each failure stems from the closed store alone,
// and each operation reports its own token.
TEST(TaskIdentityClosed, ClosedStoreRefusesWithItsTokens) {
    TempDir dir;
    WorkStore store((dir / "task.db").string());
    std::string error;
    EXPECT_FALSE(store.lock_task_pg_identity(16, "native_create", &error));
    EXPECT_EQ(error, "task_identity_transaction_failed");
    TaskPgIdentity identity;
    EXPECT_FALSE(store.read_task_pg_identity(identity, &error));
    EXPECT_EQ(error, "task_identity_query_failed");
    std::string fingerprint;
    EXPECT_FALSE(store.check_scan_generation_version("g", fingerprint, &error));
    EXPECT_EQ(error, "scan_generation_version_query_failed");
}

}  // namespace
}  // namespace zediz::internal

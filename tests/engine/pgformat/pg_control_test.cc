// The control-file reader on the real clusters (accepted when cleanly stopped, refused after
// an immediate stop, refused from PostgreSQL 15, refused for any flipped covered byte) and on
// real control files with single fields changed and the CRC made right again.

#include "pgformat/pg_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "pg16_bytes_test_util.h"
#include "pgformat/crc32c.h"
#include "support/pg16_fixtures.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
using test::store_u32;
using test::to_bytes;

// Each call reads the file again and returns its own copy, so a test's edits never reach the
// fixture or another test.
std::vector<std::uint8_t> control_bytes(const std::string& cluster) {
    return to_bytes(read_binary(pg16_data(cluster) / "global" / "pg_control"));
}

// The CRC covers bytes 0 to 287 and is stored in 288 to 291. Call this after the last edit to the
// covered bytes; otherwise the reader refuses the file for its CRC and the rule under test is
// never shown.
void fix_crc(std::vector<std::uint8_t>& b) { store_u32(b, 288, crc32c(b.data(), 288)); }

// The strict reader: besides a valid CRC it demands a cleanly stopped version 16 cluster.
bool read(const std::vector<std::uint8_t>& b, PgControlRecord& r) {
    return read_pg16_control_file(b.data(), b.size(), r);
}

// The named column of the one-row CSV that pg_control_system() and pg_control_checkpoint()
// gave (no field in it holds a comma or quote).
std::string control_oracle(const std::string& cluster, const std::string& column) {
    std::ifstream in(pg16_cluster(cluster) / "oracle" / "control.csv");
    std::string header, values;
    std::getline(in, header);
    std::getline(in, values);
    std::stringstream hs(header), vs(values);
    std::string h, v;
    // Header and values advance in lockstep, so the n-th name pairs with the n-th value. A missing
    // file or column ends the loop and records a test failure, and the empty string returned then
    // fails the caller's comparison too.
    while (std::getline(hs, h, ',') && std::getline(vs, v, ',')) {
        if (h == column) return v;
    }
    ADD_FAILURE() << "no column " << column;
    return {};
}

class ControlFileOfCluster : public ::testing::TestWithParam<std::string> {};

TEST_P(ControlFileOfCluster, AcceptedExactlyWhenVersion16AndCleanlyStopped) {
    const std::string cluster = GetParam();
    const auto meta = pg16_meta(cluster);
    // The expectation comes from how the cluster was made, not from the control file, so the
    // reader is checked against an independent source.
    const bool expect_ok = meta.at("server") == "16" && meta.at("stop") == "fast";
    const auto bytes = control_bytes(cluster);
    PgControlRecord r;
    ASSERT_EQ(read(bytes, r), expect_ok) << cluster;
    if (!expect_ok) {
        return;
    }
    EXPECT_EQ(std::to_string(r.system_identifier), control_oracle(cluster, "system_identifier"));
    EXPECT_EQ(std::to_string(r.timeline), control_oracle(cluster, "timeline_id"));
    EXPECT_EQ(r.checkpoint_redo, parse_lsn(control_oracle(cluster, "redo_lsn")));
    EXPECT_EQ(r.checkpoint_lsn, parse_lsn(control_oracle(cluster, "checkpoint_lsn")));
    // next_xid is shown as "epoch:xid".
    const std::string next_xid = control_oracle(cluster, "next_xid");
    const auto colon = next_xid.find(':');
    ASSERT_NE(colon, std::string::npos) << next_xid;
    // The epoch is the high half of the 64-bit value: "1:5" would be 2^32 + 5, which splits back
    // into 1 and 5.
    EXPECT_EQ(r.next_full_xid >> 32, std::stoull(next_xid.substr(0, colon)));
    EXPECT_EQ(r.next_full_xid & 0xFFFFFFFFu, std::stoull(next_xid.substr(colon + 1)));
    EXPECT_EQ(std::to_string(r.next_multi), control_oracle(cluster, "next_multixact_id"));
    EXPECT_EQ(std::to_string(r.next_multi_offset), control_oracle(cluster, "next_multi_offset"));
    EXPECT_EQ(std::to_string(r.oldest_xid), control_oracle(cluster, "oldest_xid"));
    EXPECT_EQ(std::to_string(r.oldest_multi), control_oracle(cluster, "oldest_multi_xid"));
    EXPECT_EQ(r.catalog_version_no, 202307071u);
    EXPECT_EQ(r.state, 1u);
    EXPECT_EQ(r.xlog_block_size, 8192u);
    EXPECT_EQ(r.xlog_segment_size, 16777216u);
    // Checksums are expected exactly when the recorded initdb options mention them.
    EXPECT_EQ(r.data_checksum_version, meta.at("initdb").find("checksums") != std::string::npos ? 1u : 0u);
    EXPECT_TRUE(r.abi_verified);
    EXPECT_EQ(r.byte_order, "little");
    EXPECT_TRUE(r.float8_by_value);
}

TEST_P(ControlFileOfCluster, EveryFlippedCoveredByteOrCrcByteIsRefused) {
    const std::string cluster = GetParam();
    PgControlRecord r;
    auto bytes = control_bytes(cluster);
    if (!read(bytes, r)) {
        GTEST_SKIP() << "control file refused as it is";
    }
    // The range is the 288 covered bytes plus the 4 CRC bytes. A CRC-32 catches any change
    // confined to one byte, so none of the masks can slip through.
    for (std::size_t at = 0; at < 292; ++at) {
        for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
            bytes[at] ^= mask;
            EXPECT_FALSE(read(bytes, r)) << "byte " << at << " mask " << int(mask);
            // A second XOR with the same mask restores the byte, so each round tests a single
            // change and the buffer is intact again for the check after the loops.
            bytes[at] ^= mask;
        }
    }
    // Bytes after the CRC are not covered: a change there is not noticed.
    bytes[400] ^= 0xFF;
    EXPECT_TRUE(read(bytes, r));
}

INSTANTIATE_TEST_SUITE_P(Clusters, ControlFileOfCluster, ::testing::ValuesIn(pg16_cluster_names()),
                         [](const auto& info) { return info.param; });

TEST(ControlFileEdits, ImmediateStopIsInProductionAndPg15HasAnotherVersion) {
    auto immediate = control_bytes("immediate_stop");
    EXPECT_EQ(immediate.at(16), 6);  // DB_IN_PRODUCTION
    // The stored CRC is right, so the strict reader's refusal of this cluster comes from its state
    // and not from damage.
    EXPECT_EQ(crc32c(immediate.data(), 288),
              static_cast<std::uint32_t>(immediate[288] | immediate[289] << 8 |
                                         immediate[290] << 16 | immediate[291] << 24));
    auto pg15 = control_bytes("pg15_lz4");
    PgControlRecord r;
    EXPECT_FALSE(read(pg15, r));
    // Read whatever the state, the killed cluster's control file still gives its facts.
    PgControlRecord any;
    ASSERT_TRUE(read_pg16_control_file_any_state(immediate.data(), immediate.size(), any));
    EXPECT_EQ(any.state, 6u);
    EXPECT_EQ(any.data_checksum_version, 0u);
    // Ignoring the state does not relax the version rule.
    EXPECT_FALSE(read_pg16_control_file_any_state(pg15.data(), pg15.size(), any));
    // Offset 16 holds the state, and 1 means shut down. This is the sole field changed, which
    // shows that the state alone kept the file from being accepted.
    store_u32(immediate, 16, 1);
    fix_crc(immediate);
    EXPECT_TRUE(read(immediate, r)) << "the same file marked shut down is accepted";
    immediate[100] ^= 0x01;
    EXPECT_FALSE(read_pg16_control_file_any_state(immediate.data(), immediate.size(), any))
        << "a byte under the CRC changed";
}

struct FieldEdit {
    const char* what;
    // Byte offset from the start of the file, where value replaces four bytes, low byte first.
    std::size_t offset;
    std::uint32_t value;
    bool accepted;
};

class ControlFileFieldEdit : public ::testing::TestWithParam<FieldEdit> {};

TEST_P(ControlFileFieldEdit, FieldRules) {
    const FieldEdit& e = GetParam();
    // The starting file is one the strict reader accepts, so with the CRC made right again a
    // refusal can be put down to the edited field.
    auto bytes = control_bytes("fresh");
    store_u32(bytes, e.offset, e.value);
    fix_crc(bytes);
    PgControlRecord r;
    EXPECT_EQ(read(bytes, r), e.accepted) << e.what;
}

// The segment size must be a power of two from 1 MiB to 1 GiB: both limits pass, 512 KiB and 2 GiB
// lie outside, and 3 MiB is in range but not a power of two. The "float8 by ref" edit clears bytes
// 248 to 251 and so stops just before the checksum version at 252.
INSTANTIATE_TEST_SUITE_P(
    Fields, ControlFileFieldEdit,
    ::testing::Values(FieldEdit{"state in production", 16, 6, false},
                      FieldEdit{"state shut down in recovery", 16, 2, false},
                      FieldEdit{"control version 1201", 8, 1201, false},
                      FieldEdit{"catalog version of 15", 12, 202209061, false},
                      FieldEdit{"checksum version 1", 252, 1, true},
                      FieldEdit{"checksum version 2", 252, 2, false},
                      FieldEdit{"checksum version all ones", 252, 0xFFFFFFFFu, false},
                      FieldEdit{"segment 1 MiB", 228, 1048576, true},
                      FieldEdit{"segment 1 GiB", 228, 1073741824, true},
                      FieldEdit{"segment 512 KiB", 228, 524288, false},
                      FieldEdit{"segment 2 GiB", 228, 2147483648u, false},
                      FieldEdit{"segment 3 MiB", 228, 3145728, false},
                      FieldEdit{"xlog block 16384", 224, 16384, false},
                      FieldEdit{"xlog block 0", 224, 0, false},
                      FieldEdit{"block size 16384", 216, 16384, false},
                      FieldEdit{"segment blocks", 220, 262144, false},
                      FieldEdit{"timeline 0", 48, 0, false},
                      FieldEdit{"max align 4", 204, 4, false},
                      FieldEdit{"name length 128", 232, 128, false},
                      FieldEdit{"index keys 64", 236, 64, false},
                      FieldEdit{"toast chunk 1000", 240, 1000, false},
                      FieldEdit{"lo block 4096", 244, 4096, false},
                      FieldEdit{"float8 by ref", 248, 0, false}),
    [](const auto& info) {
        // Test names may hold letters, digits and underscores, so the spaces of the description
        // are replaced.
        std::string n = info.param.what;
        for (char& c : n) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(ControlFileEdits, ZeroSystemIdentifierRefused) {
    auto bytes = control_bytes("fresh");
    // The identifier takes the first 8 bytes of the file, hence the 64-bit store.
    test::store_u64(bytes, 0, 0);
    fix_crc(bytes);
    PgControlRecord r;
    EXPECT_FALSE(read(bytes, r));
}

TEST(ControlFileEdits, FloatFormatOffByHalfGivesUnverifiedAbiAndRefusal) {
    auto bytes = control_bytes("fresh");
    // The expected constant is 1234567.0. NaN is tried as well because it compares unequal to
    // every number and false in any ordering test, so a check made of range comparisons could miss
    // it.
    for (double f : {1234567.5, std::numeric_limits<double>::quiet_NaN()}) {
        std::uint64_t bits;
        // Copying the bytes gives the double's exact bit pattern, which a numeric conversion to an
        // integer would not.
        std::memcpy(&bits, &f, 8);
        test::store_u64(bytes, 208, bits);
        fix_crc(bytes);
        // A new record each round keeps the first round's verdict from standing in for the
        // second's.
        PgControlRecord r;
        EXPECT_FALSE(read(bytes, r));
        EXPECT_FALSE(r.abi_verified);
    }
}

TEST(ControlFileEdits, LengthRules) {
    auto bytes = control_bytes("fresh");
    ASSERT_EQ(bytes.size(), 8192u);
    PgControlRecord r;
    // The buffer really has 8192 bytes and the CRC ends at 292, so it is the stated length alone
    // that causes the refusal.
    EXPECT_FALSE(read_pg16_control_file(bytes.data(), 8191, r));
    EXPECT_FALSE(read_pg16_control_file(nullptr, 8192, r));
    // The added bytes are 0xAB rather than zero, so they would disturb any check that took them
    // in.
    bytes.resize(16384, 0xAB);
    EXPECT_TRUE(read(bytes, r)) << "only the first 8192 bytes count";
}

TEST(ControlFileByPath, ReadsThroughThePathReader) {
    PgControlRecord r;
    EXPECT_TRUE(read_pg16_control_file(pg16_data("fresh") / "global" / "pg_control", r));
    EXPECT_FALSE(read_pg16_control_file(pg16_data("immediate_stop") / "global" / "pg_control", r));
    EXPECT_FALSE(read_pg16_control_file(pg16_data("fresh") / "global" / "missing", r));
    EXPECT_FALSE(read_pg16_control_file(pg16_data("fresh") / "PG_VERSION", r)) << "3 bytes";
    zediz::testing::TempDir tmp;
    auto bytes = control_bytes("fresh");
    bytes.resize(16384, 0);
    zediz::testing::write_file(tmp / "pg_control", std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(read_pg16_control_file(tmp / "pg_control", r)) << "a longer file";
    // Shrinking from 16384 leaves the first 8191 bytes as they were, CRC included, so the file is
    // refused for being one byte short.
    bytes.resize(8191);
    zediz::testing::write_file(tmp / "short", std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(read_pg16_control_file(tmp / "short", r));
}

// Starts from two clusters that agree, then changes one field at a time in a copy. The copy is
// taken afresh before each change, so every mismatch is due to a single field.
TEST(ControlFileSameAbi, ComparesEveryAbiFieldAndTheVerdict) {
    PgControlRecord a;
    ASSERT_TRUE(read(control_bytes("fresh"), a));
    PgControlRecord b;
    ASSERT_TRUE(read(control_bytes("checksums"), b));
    EXPECT_TRUE(a.same_abi(b)) << "identity differs, ABI does not";
    PgControlRecord c = a;
    // All the layout fields still agree here; a record whose ABI was not verified must not match
    // on that ground.
    c.abi_verified = false;
    EXPECT_FALSE(a.same_abi(c));
    c = a;
    c.byte_order = "big";
    EXPECT_FALSE(a.same_abi(c));
    c = a;
    c.float_format = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(c.same_abi(c)) << "a NaN never agrees, not even with itself";
    // The loop walks pointers to members, which must share one type for the braced list to
    // compile. A new ABI field of that type can be added here.
    for (auto field : {&PgControlRecord::max_align, &PgControlRecord::name_data_len,
                       &PgControlRecord::index_max_keys, &PgControlRecord::toast_max_chunk_size,
                       &PgControlRecord::large_object_block_size}) {
        c = a;
        c.*field += 1;
        EXPECT_FALSE(a.same_abi(c));
    }
    c = a;
    c.float8_by_value = false;
    EXPECT_FALSE(a.same_abi(c));
}

}  // namespace
}  // namespace zediz::internal

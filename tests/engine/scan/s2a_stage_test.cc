// Stage S2a after stage S1 over a raw image of random bytes holding the fresh cluster's WAL
// segment and its global catalog files at odd sectors: evidence held against the server's WAL
// oracles, reuse of a published generation without reading an artifact, cancel, a changed
// artifact, and the report helpers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "foundation/test_hooks.h"
#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "scan/s2a_wal_windows.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Builds a disk image, runs stage S1 on it, and leaves the store and the S1 result for the tests
// to pass to run_scan_stage_s2a. The tests then compare result counters, stored rows, report text
// and fingerprint with the server's record list or with an earlier run. S2a needs the generation
// S1 returned, so build must succeed before anything else. Tests that need a damaged segment
// derive a local struct and call build themselves. The decode piece size and the test hook
// counters are set through free functions and outlive a fixture, so tests restore or reset them
// around a run.
class S2aStage : public ::testing::Test {
  public:
    // Local fixtures made inside a test body do not pass through SetUp, so their image is built
    // once, with the damage they ask for.
    void SetUp() override { build(""); }
    // `damage`: "" none, "crc" one flipped byte inside page kBroken's records, "zero" the
    // page zeroed after its header (a zero tail, the records then continue on the next page).
    void build(const std::string& damage) {
        const auto data = pg16_data("fresh");
        // A fixed seed gives the same filler bytes on each run.
        std::mt19937_64 generator(5);
        std::string image(40ULL << 20, '\0');
        for (size_t i = 0; i < image.size(); i += 8) {
            const uint64_t v = generator();
            std::memcpy(&image[i], &v, 8);
        }
        // Sector 3 is byte 1536, off any 8192-byte boundary, so pages can be found only by looking
        // at sector steps.
        uint64_t sector = 3;
        std::string segment = read_binary(data / "pg_wal" / "000000010000000000000001");
        const size_t at = kBroken * 8192;
        // The flipped bit lies well past the page header, so the page still looks like a WAL page
        // and the damage shows in a record.
        if (damage == "crc") segment[at + 4000] ^= 0x01;
        if (damage == "zero")
            std::fill(segment.begin() + at + 24, segment.begin() + at + 8192, '\0');
        // The replaced length must equal the segment's 16 MiB, otherwise everything behind it in
        // the image would shift.
        image.replace(sector * 512, 16 << 20, segment);
        // The segment fills 32768 sectors, so the first catalog file starts at sector 3 + 32768 +
        // 5 = 32776.
        sector += (16 << 20) / 512 + 5;
        for (const auto& e : std::filesystem::directory_iterator(data / "global")) {
            const std::string name = e.path().filename().string();
            // Keeps names made of digits alone, such as 1262, and passes over forks like 1262_fsm
            // and other files of the folder.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string bytes = read_binary(e.path());
            // A file that does not fit is skipped, not cut, and a smaller one after it may still
            // be placed.
            if (bytes.empty() || (sector * 512 + bytes.size()) > image.size()) continue;
            image.replace(sector * 512, bytes.size(), bytes);
            // One 8 KiB page moves the sector on by 16 + 7 = 23; the odd gap changes the alignment
            // from file to file.
            sector += bytes.size() / 512 + 7;
        }
        write_file(dir / "disk.img", image);
        s1 = run_scan_stage_s1_on_paths(task.store(), {(dir / "disk.img").string()}, {}, {});
        // A failed ASSERT returns from build only, which is why callers outside SetUp ask
        // HasFatalFailure afterwards.
        ASSERT_TRUE(s1.ok) << s1.error;
    }
    static constexpr size_t kBroken = 20;
    TempDir dir;
    ScanTask task;
    S1ScanResult s1;
};

TEST(S2aStageBreaks, RecordsAfterABrokenPageAreEvidence) {
    for (const char* damage : {"crc", "zero"}) {
        SCOPED_TRACE(damage);
        // The empty TestBody makes the fixture a concrete class. A new object per damage also
        // gives each run its own folder and store.
        struct Fixture : S2aStage {
            void TestBody() override {}
        } f;
        f.build(damage);
        if (::testing::Test::HasFatalFailure()) return;
        const S2aEvidenceResult r = run_scan_stage_s2a(f.task.store(), f.s1.generation, {}, {});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_GE(r.isolated_wal_chains, 1);
        // A CRC failure is required only for the flipped bit; for the zeroed page the test makes
        // no claim about that counter.
        if (std::string(damage) == "crc") {
            EXPECT_GE(r.wal_crc_failures, 1);
        }
        std::set<uint64_t> published;
        // The start is stored as two 32-bit halves, joined here as high * 2^32 + low.
        std::istringstream rows(
            f.task.cli("SELECT start_hi*4294967296+start_lo FROM scan_wal_record"));
        for (std::string line; std::getline(rows, line);) published.insert(std::stoull(line));
        // Page 20 starts at 0x1000000 + 0x28000 = 0x1028000.
        const uint64_t broken = 0x1000000 + S2aStage::kBroken * 8192;
        size_t after = 0;
        for (const TsvRow& row : read_tsv(pg16_cluster("fresh") / "oracle" / "wal_records.tsv")) {
            const uint64_t start = parse_lsn(*row[0]), end = parse_lsn(*row[1]);
            // Records wholly before or wholly after the page must be published. Those touching it
            // are not judged, since the damage may or may not reach them. A record ending exactly
            // at 0x1028000 counts as before, because the end is exclusive.
            if (start >= broken + 8192 || end <= broken) {
                EXPECT_EQ(published.count(start), 1u) << std::hex << start;
                after += start >= broken + 8192;
            }
        }
        // Proves that the loop did meet records beyond the broken page.
        EXPECT_GT(after, 0u);
    }
}

TEST(S2aStagePieces, EvidenceFingerprintAndReportDoNotDependOnThePieceSize) {
    for (const char* damage : {"", "crc", "zero"}) {
        SCOPED_TRACE(damage);
        struct Fixture : S2aStage {
            void TestBody() override {}
        } f;
        f.build(damage);
        if (::testing::Test::HasFatalFailure()) return;
        std::string fingerprint, report;
        // The first size sets the fingerprint and report that the other two must reproduce.
        for (size_t piece : {size_t{1}, size_t{16}, size_t{0}}) {
            SCOPED_TRACE(piece);
            set_s2a_decode_piece_pages(piece);
            // With the version left alone, the next run would reuse the published evidence and
            // never decode with the new piece size.
            if (!fingerprint.empty()) {
                // Another algorithm's row is replaced by a new build.
                f.task.cli("UPDATE scan_s2_generation SET algorithm_version='older';");
            }
            reset_test_hooks();
            const S2aEvidenceResult r = run_scan_stage_s2a(f.task.store(), f.s1.generation, {}, {});
            // Restored before the ASSERT, which could leave the test and let the size leak into
            // later tests.
            set_s2a_decode_piece_pages(kS2aDecodePiecePages);
            ASSERT_TRUE(r.ok) << r.error;
            // At least one read per WAL artifact shows that this run built its evidence; a reused
            // generation reads none.
            EXPECT_GE(test_hook_visits("s2a.artifact_read"), r.wal_artifacts);
            std::string now, error;
            ASSERT_TRUE(
                f.task.store().compute_s2a_evidence_fingerprint(f.s1.generation, now, &error))
                << error;
            if (fingerprint.empty()) {
                fingerprint = now;
                report = r.report_json;
                // Keeps the comparison from passing on evidence that is empty for all sizes.
                EXPECT_GT(r.wal_records, 0);
            } else {
                EXPECT_EQ(now, fingerprint);
                EXPECT_EQ(r.report_json, report);
            }
        }
    }
}

TEST_F(S2aStage, EvidenceMatchesTheServerAndASecondRunIsReused) {
    std::vector<std::string> texts;
    const ProgressCallback progress = [&](double, const char* text) { texts.push_back(text); };
    const S2aEvidenceResult r = run_scan_stage_s2a(task.store(), s1.generation, progress, {});
    ASSERT_TRUE(r.ok) << r.error;
    // S2a must take up exactly the candidates S1 counted, and the sums below show that each page
    // ends as accepted or rejected, and each relation candidate as matched or unmatched.
    EXPECT_EQ(r.wal_artifacts, s1.wal_candidates);
    EXPECT_EQ(r.relation_candidates, s1.relation_candidates);
    EXPECT_EQ(r.wal_pages_accepted + r.wal_pages_rejected, r.wal_artifacts);
    EXPECT_EQ(r.matched_relation_candidates + r.unmatched_relation_candidates,
              r.relation_candidates);
    EXPECT_EQ(texts.front(), "organizing recovery evidence");
    EXPECT_EQ(texts.back(), "scan evidence ready");

    std::map<uint64_t, TsvRow> oracle;
    for (const TsvRow& row : read_tsv(pg16_cluster("fresh") / "oracle" / "wal_records.tsv")) {
        oracle[parse_lsn(*row[0])] = row;
    }
    EXPECT_EQ(r.wal_records, static_cast<int32_t>(oracle.size()));
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_wal_record"),
              static_cast<int64_t>(oracle.size()));
    // The segment is undamaged here, so neither a broken chain nor a failed record is acceptable.
    EXPECT_EQ(r.isolated_wal_chains, 0);
    EXPECT_EQ(r.wal_crc_failures + r.wal_continuation_failures + r.wal_decode_failures, 0);

    // Reused: no artifact read, nothing written.
    const int64_t changes = sqlite3_total_changes(task.store().connection());
    const std::string data_version = task.cli("PRAGMA data_version;");
    reset_test_hooks();
    const S2aEvidenceResult again = run_scan_stage_s2a(task.store(), s1.generation, {}, {});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(test_hook_visits("s2a.artifact_read"), 0);
    // The connection's running total of changed rows stands still only if the second run inserted,
    // updated and deleted nothing.
    EXPECT_EQ(sqlite3_total_changes(task.store().connection()), changes);
    EXPECT_EQ(again.report_json, r.report_json);

    // One artifact changed: the stage-1 proof refuses first.
    const auto folder = task.folder() / "scan_inventory" / s1.generation / "artifacts";
    // Directory order is unspecified, so this can be any artifact of the generation; the check
    // must catch whichever it is.
    const auto first = *std::filesystem::directory_iterator(folder);
    std::string bytes = read_binary(first.path());
    bytes[5000] ^= 1;
    // The owner's write bit is added first, as a read-only file could not be rewritten.
    std::filesystem::permissions(first.path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    write_file(first.path(), bytes);
    // Evidence for this generation is already published, yet the run must fail instead of reusing
    // it.
    const S2aEvidenceResult changed = run_scan_stage_s2a(task.store(), s1.generation, {}, {});
    EXPECT_FALSE(changed.ok);
    EXPECT_EQ(changed.error, "scan_inventory_artifact_hash_mismatch");
    (void)data_version;
}

TEST_F(S2aStage, CancelPublishesNothing) {
    // The callback answers false `polls` times and then true: 0 cancels at the first poll, 1 at
    // the second, and the last value only after more polls than there are WAL artifacts.
    for (int polls : {0, 1, s1.wal_candidates + 1}) {
        SCOPED_TRACE(polls);
        int seen = 0;
        const S2aEvidenceResult r =
            run_scan_stage_s2a(task.store(), s1.generation, {}, [&] { return ++seen > polls; });
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.cancelled);
        EXPECT_EQ(r.error, "s2a_cancelled");
        EXPECT_NE(
            r.report_json.find(
                "\"state\":\"cancelled\",\"inventory_built\":true,\"wal_evidence_built\":false"),
            std::string::npos);
        // Even the late cancel must leave no rows, which also lets the next round start from the
        // same store.
        EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_wal_record"), 0);
    }
    const S2aEvidenceResult other = run_scan_stage_s2a(task.store(), "s1_other", {}, {});
    EXPECT_EQ(other.error, "s2a_inventory_not_complete");
}

TEST(S2aReport, BuildValidateAndIntegerFields) {
    S2aEvidenceResult r;
    r.ok = true;
    r.wal_artifacts = 5;
    r.wal_pages_accepted = 4;
    r.wal_pages_rejected = 1;
    r.wal_previous_chain_failures = 9;
    const std::string report = build_s2a_report_json(r, "complete");
    // The whole text is compared, so key order and spacing are fixed. Both wal_artifacts and
    // wal_candidates come out as 5 although only the first was set.
    EXPECT_EQ(report,
              "{\"mode\":\"scan_v2_s2a\",\"state\":\"complete\",\"inventory_built\":true,\"wal_"
              "evidence_built\":true,"
              "\"attribution_state\":\"candidates_only\",\"wal_artifacts\":5,\"wal_candidates\":5,"
              "\"wal_pages_accepted\":4,\"wal_pages_rejected\":1,\"wal_record_islands\":0,\"wal_"
              "records\":0,"
              "\"wal_block_refs\":0,\"relation_candidates\":0,\"matched_relation_candidates\":0,"
              "\"unmatched_relation_candidates\":0,\"multiple_ref_candidates\":0,\"isolated_wal_"
              "chains\":0,"
              "\"wal_crc_failures\":0,\"wal_continuation_failures\":0,\"wal_decode_failures\":0,"
              "\"wal_previous_chain_failures\":9,\"catalog_built\":false,\"base_built\":false,"
              "\"recovery_run\":false}");
    S2aEvidenceResult back;
    ASSERT_TRUE(validate_s2a_report_json(report, back));
    EXPECT_EQ(back.wal_previous_chain_failures, 9);
    EXPECT_EQ(back.report_json, report);
    struct Case {
        const char* json;
        bool ok;
        int32_t value;
    };
    // The largest int32 passes and one more is refused, as are a sign and a space before the
    // digits. Reading stops at the first non-digit, so 12x gives 12, and the key must match in
    // full, so kk does not answer for k.
    const Case cases[] = {
        {"{\"k\":2147483647}", true, 2147483647},
        {"{\"k\":2147483648}", false, 0},
        {"{\"k\":-1}", false, 0},
        {"{\"k\": 1}", false, 0},
        {"{\"k\":12x}", true, 12},
        {"{\"kk\":1}", false, 0},
    };
    for (const Case& c : cases) {
        int32_t v = 0;
        EXPECT_EQ(json_integer_field(c.json, "k", v), c.ok) << c.json;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    // The same counters under another state are refused: only a complete report validates.
    std::string cancelled = build_s2a_report_json(r, "cancelled");
    EXPECT_FALSE(validate_s2a_report_json(cancelled, back));
}

}  // namespace
}  // namespace zediz::internal

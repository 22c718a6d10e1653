// Reading sealed stage-1 artifacts back for stage S2a: the artifacts are carved by S1 from a
// raw image holding a real heap page, then their records or files are damaged one way each.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "scan/s1_stage.h"
#include "scan/s2a_artifact_read.h"
#include "support/pg16_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// Carves one artifact from a small disk image and feeds its sealed record to
// read_verified_scan_artifact, first intact, then with one thing wrong at a time. Record damage is
// made on copies of the good record while the file stays whole; file damage comes last because it
// overwrites the artifact the earlier cases rely on. A separate test counts WAL page evidence
// built in memory, without a store.
TEST(S2aArtifactRead, ProvesEachArtifactOrRefusesWithItsToken) {
    const std::string page = read_binary(pg16_data("fresh") / "global" / "1262").substr(0, 8192);
    TempDir dir;
    // The page starts at byte 1536, which is sector 3 but no multiple of 8192, so the scan must
    // find it at a sector boundary. The 3 returns below as virtual_sector.
    write_file(dir / "disk.img", std::string(3 * 512, 'x') + page + std::string(40 * 512, '\0'));
    ScanTask task;
    const S1ScanResult s1 =
        run_scan_stage_s1_on_paths(task.store(), {(dir / "disk.img").string()}, {}, {});
    ASSERT_TRUE(s1.ok) << s1.error;
    std::vector<ScanArtifactRecord> records;
    std::string error;
    ASSERT_TRUE(task.store().list_sealed_scan_artifacts(s1.generation, "relation", records, &error))
        << error;
    ASSERT_EQ(records.size(), 1u);
    const ScanArtifactRecord good = records[0];
    EXPECT_EQ(good.virtual_sector, 3);

    VerifiedScanArtifact artifact;
    ASSERT_TRUE(read_verified_scan_artifact(task.store(), good, artifact, &error)) << error;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(artifact.bytes.data()), 8192), page);
    EXPECT_EQ(artifact.record.sha256, sha256sum_bytes(page));

    // The same path written with forward slashes reads too.
    ScanArtifactRecord slashes = good;
    for (char& c : slashes.relative_path) c = c == '\\' ? '/' : c;
    EXPECT_TRUE(read_verified_scan_artifact(task.store(), slashes, artifact, &error)) << error;

    const auto file =
        task.folder() / "scan_inventory" / s1.generation / "artifacts" / "ZeDIZ_p_0_3_r.page";
    struct Case {
        const char* name;
        void (*change)(ScanArtifactRecord&);
        const char* token;
    };
    // Each case changes one field, so its token can be traced to that change. The digest cases
    // show the split: 63 characters fail as metadata, while 64 zeros have a valid length and fail
    // only against the file's bytes.
    const Case cases[] = {
        {"artifact id 0", [](ScanArtifactRecord& r) { r.artifact_id = 0; },
         "s2a_artifact_metadata_invalid"},
        {"candidate id 0", [](ScanArtifactRecord& r) { r.candidate_id = 0; },
         "s2a_artifact_metadata_invalid"},
        {"size 8191", [](ScanArtifactRecord& r) { r.byte_size = 8191; },
         "s2a_artifact_metadata_invalid"},
        {"short digest", [](ScanArtifactRecord& r) { r.sha256.pop_back(); },
         "s2a_artifact_metadata_invalid"},
        {"rooted path", [](ScanArtifactRecord& r) { r.relative_path = "/" + r.relative_path; },
         "s2a_artifact_path_invalid"},
        {"drive letter", [](ScanArtifactRecord& r) { r.relative_path = "C:\\" + r.relative_path; },
         "s2a_artifact_path_invalid"},
        {"five components", [](ScanArtifactRecord& r) { r.relative_path += "\\x"; },
         "s2a_artifact_containment_failed"},
        {"third not artifacts",
         [](ScanArtifactRecord& r) {
             // Nine characters replace nine and the path keeps its four components, so only the
             // third name is wrong.
             r.relative_path.replace(r.relative_path.find("artifacts"), 9, "artifact_");
         },
         "s2a_artifact_containment_failed"},
        {"parent element",
         [](ScanArtifactRecord& r) {
             // Still four components with artifacts in third place, so the parent element is what
             // gets refused.
             r.relative_path = "scan_inventory\\..\\artifacts\\ZeDIZ_p_0_3_r.page";
         },
         "s2a_artifact_containment_failed"},
        {"missing file",
         [](ScanArtifactRecord& r) {
             r.relative_path.replace(r.relative_path.find("_3_r"), 4, "_4_r");
         },
         "s2a_artifact_read_failed"},
        {"other digest", [](ScanArtifactRecord& r) { r.sha256 = std::string(64, '0'); },
         "s2a_artifact_integrity_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanArtifactRecord changed = good;
        c.change(changed);
        // A fresh output for each case lets the artifact_id check show that a refusal leaves it
        // unfilled.
        VerifiedScanArtifact untouched;
        EXPECT_FALSE(read_verified_scan_artifact(task.store(), changed, untouched, &error));
        EXPECT_EQ(error, c.token);
        EXPECT_EQ(untouched.record.artifact_id, 0);
    }

    // The file changed in place, then shortened, then replaced by a link to a good copy.
    std::string changed = page;
    // One flipped bit leaves the size at 8192, so the digest has to catch it.
    changed[100] ^= 1;
    std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    write_file(file, changed);
    EXPECT_FALSE(read_verified_scan_artifact(task.store(), good, artifact, &error));
    EXPECT_EQ(error, "s2a_artifact_integrity_failed");
    // Cut from the good page, not the changed one, so the missing 192 bytes are the only damage;
    // this counts as a failed read, not a digest mismatch.
    write_file(file, page.substr(0, 8000));
    EXPECT_FALSE(read_verified_scan_artifact(task.store(), good, artifact, &error));
    EXPECT_EQ(error, "s2a_artifact_read_failed");
    write_file(dir / "copy.page", page);
    std::filesystem::remove(file);
    // The target holds the exact good bytes, so only the link itself can be the reason to refuse.
    // The old file has to go first because create_symlink fails on an existing path.
    std::filesystem::create_symlink(dir / "copy.page", file);
    EXPECT_FALSE(read_verified_scan_artifact(task.store(), good, artifact, &error));
    EXPECT_EQ(error, "s2a_artifact_containment_failed");
}

TEST(S2aArtifactRead, CountsAcceptedAndDuplicatePages) {
    std::vector<WalPageEvidence> evidence(4);
    evidence[0].validation_state = "accepted";
    evidence[1].validation_state = "duplicate";
    evidence[2].validation_state = "rejected";
    evidence[3].validation_state = "duplicate";
    // One accepted plus two duplicates make 3; the rejected page does not count.
    EXPECT_EQ(count_accepted_wal_pages(evidence), 3);
    EXPECT_EQ(count_accepted_wal_pages({}), 0);
}

}  // namespace
}  // namespace zediz::internal

// The input side of the rescue stage on hand-built inputs: the records' defaults, candidate
// queries and artifact reads against real files in a task folder, and the packs with their
// content map.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/platform/platform.h"
#include "foundation/sha256.h"
#include "foundation/test_hooks.h"
#include "scan/s2b_artifact_read.h"
#include "scan/s2b_packs.h"
#include "support/s2b_fixtures.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
namespace fs = std::filesystem;

// Both 32-bit halves are nonzero, so losing or swapping one changes the value.
constexpr uint64_t kLsn = (1ULL << 32) | 0x01000028ULL;

// ---- Records --------------------------------------------------------------------------

TEST(S2bRecords, DefaultsAndCounterCopyKeepLow32Bits) {
    // These defaults are what a caller gets when it fills in only some fields.
    const RescuedPage page;
    EXPECT_EQ(page.page_length, 8192);
    EXPECT_EQ(page.validation_state, "pg16_relation_page");
    EXPECT_EQ(page.id, 0);
    EXPECT_TRUE(page.sha256.empty());
    EXPECT_EQ(S2bBlockVariantRow{}.txn_state, "not_evaluated");
    EXPECT_EQ(S2bBranchRow{}.final_confirmation, "pending");
    const S2bGenerationRow empty;
    EXPECT_FALSE(empty.present);
    EXPECT_TRUE(empty.state.empty() && empty.report_json.empty() &&
                empty.materialization_generation.empty());
    EXPECT_EQ(empty.version_mismatch_suspected, 0);

    S2bGenerationRow row;
    // Lies above 32 bits on purpose: 2^32 + 7 must arrive in the result as 7, its low half.
    row.valid_page_occurrences = (1LL << 32) + 7;
    row.assignment_count = 3;
    row.multiple_assignment_sources = 1;
    row.conflict_variants = 2;
    row.unattributed_sources = (1LL << 32) + 4;
    row.relation_sets = 9;
    row.pack_count = 1;
    row.unique_contents = 5;
    row.materialization_generation = "ZeDIZ_v2_1_2";
    row.report_json = "{}";
    // The three fields set here must survive the copy, which may overwrite only what it takes from
    // the row.
    S2bRescueResult result;
    result.zero_lsn_sources = 11;
    result.error = "kept";
    result.s2a_evidence_fingerprint = "f";
    copy_s2b_counters_to_result(row, result);
    // Both this counter and the next come from the row's valid_page_occurrences.
    EXPECT_EQ(result.candidate_count, 7u);
    EXPECT_EQ(result.valid_page_occurrences, 7u);
    EXPECT_EQ(result.unattributed_sources, 4u);
    // Sum of multiple assignments, conflicting variants and unattributed sources, again cut to 32
    // bits: 1 + 2 + (2^32 + 4) leaves 7.
    EXPECT_EQ(result.unsettled_count, 1u + 2u + 4u);
    EXPECT_EQ(result.relation_sets, 9u);
    EXPECT_EQ(result.generation, "ZeDIZ_v2_1_2");
    EXPECT_EQ(result.zero_lsn_sources, 11u);
    EXPECT_EQ(result.error, "kept");
    EXPECT_EQ(result.s2a_evidence_fingerprint, "f");
    // Copying counters does not declare success; ok keeps its default.
    EXPECT_FALSE(result.ok);
}

// ---- Candidate input ------------------------------------------------------------------

TEST(S2bCandidates, LinksCompletenessAndOrder) {
    ScanTask task;
    // Four references that differ in one field each: database 0 and fork 3 must still count as
    // complete, fork 4 and tablespace 0 must not.
    S2bRefSpec shared;
    shared.db = 0;
    S2bRefSpec fork4;
    fork4.fork = 4;
    S2bRefSpec no_spc;
    no_spc.spc = 0;
    S2bRefSpec fork3;
    fork3.fork = 3;
    // The pages cover a candidate without links, one with all four, and one with LSN 0.
    const S2bWorld w =
        build_s2b_world(task, {{s2b_page(kLsn, 1), {}},
                               {s2b_page(kLsn + 8, 2), {shared, fork4, no_spc, fork3}},
                               {s2b_page(0, 3), {}}});
    // A stored fork beyond 8 bits reads as its low 8 bits.
    task.cli("UPDATE scan_wal_block_ref SET fork=259 WHERE fork=3;");
    std::vector<S2bCandidate> candidates;
    std::string error;
    ASSERT_TRUE(task.store().query_s2b_candidates(w.generation, candidates, &error)) << error;
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0].candidate_id, w.candidate_ids[0]);
    EXPECT_TRUE(candidates[0].links.empty());
    EXPECT_EQ(candidates[0].page_lsn, kLsn);
    EXPECT_EQ(candidates[0].relative_path, w.relative_paths[0]);
    EXPECT_EQ(candidates[0].artifact_sha256, w.sha256[0]);
    EXPECT_EQ(candidates[0].virtual_sector, 16);
    // A page with LSN 0 is still returned as a candidate, not filtered out by the query.
    EXPECT_EQ(candidates[2].page_lsn, 0u);
    const std::vector<S2bCandidateLink>& links = candidates[1].links;
    ASSERT_EQ(links.size(), 4u);
    // Strictly rising ids show both the order and that no link is repeated. The checks by index
    // below rely on this order matching that of the specs above.
    for (size_t i = 1; i < links.size(); ++i)
        EXPECT_LT(links[i - 1].block_ref_id, links[i].block_ref_id);
    EXPECT_TRUE(links[0].complete);  // database 0 is not tested
    EXPECT_EQ(links[0].db, 0u);
    EXPECT_FALSE(links[1].complete);  // fork 4
    EXPECT_FALSE(links[2].complete);  // tablespace 0
    EXPECT_TRUE(links[3].complete);
    // The stored 259 is 256 + 3, so its low 8 bits give fork 3 and the link stays complete.
    EXPECT_EQ(links[3].fork, 3);
    EXPECT_EQ(links[0].system_id, S2bRefSpec{}.system_id);
}

TEST(S2bCandidates, RefusalsLeaveTheListEmpty) {
    ScanTask task;
    const S2bWorld w = build_s2b_world(task, {{s2b_page(kLsn, 1), {S2bRefSpec{}}}});
    // Starts with three entries so that an empty list afterwards proves the refusal cleared it.
    std::vector<S2bCandidate> candidates(3);
    std::string error;
    EXPECT_FALSE(task.store().query_s2b_candidates("", candidates, &error));
    EXPECT_EQ(error, "s2b_parent_s2a_invalid");
    EXPECT_TRUE(candidates.empty());
    // A generation that does not exist gets the same token as an empty name.
    EXPECT_FALSE(task.store().query_s2b_candidates("G9", candidates, &error));
    EXPECT_EQ(error, "s2b_parent_s2a_invalid");
    // The linked page turned into a WAL candidate (and the WAL one into a relation one, so the
    // counts stay valid): its link names a candidate the candidate query does not return.
    task.cli(
        "UPDATE scan_candidate SET candidate_kind=CASE candidate_kind WHEN 'wal' THEN 'relation' "
        "ELSE 'wal' END;");
    // Filled again, because the earlier refusals had already emptied the list.
    candidates.resize(2);
    EXPECT_FALSE(task.store().query_s2b_candidates(w.generation, candidates, &error));
    EXPECT_EQ(error, "s2b_candidate_link_orphan");
    EXPECT_TRUE(candidates.empty());
}

// One stored path with the file written for it and the expected outcome. The path is what the
// candidate claims; the file always goes to the same place.
struct ArtifactCase {
    const char* name;
    std::string path;  // stored relative path
    size_t file_size;  // bytes written at scan_inventory/g/artifacts/p.page
    bool upper_case_hash;
    const char* token;  // empty: accepted
};

// Separates three refusals: a path of the wrong shape, a well-formed path that yields no full page
// from an artifacts folder, and a page whose digest differs. Both kinds of slash are accepted as
// separators.
TEST(S2bArtifactRead, PathShapesSizesAndDigests) {
    const ArtifactCase cases[] = {
        {"backslashes", "scan_inventory\\g\\artifacts\\p.page", 8192, false, ""},
        {"slashes", "scan_inventory/g/artifacts/p.page", 8192, false, ""},
        {"longer file reads its first page", "scan_inventory/g/artifacts/p.page", 8193, false, ""},
        {"trailing separator", "scan_inventory\\g\\artifacts\\", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"drive rooted", "C:\\scan_inventory\\g\\artifacts\\p.page", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"drive relative", "C:scan_inventory\\g\\artifacts\\p.page", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"rooted", "/scan_inventory/g/artifacts/p.page", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"network", "\\\\host\\share\\scan_inventory\\g\\artifacts\\p.page", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"parent element", "scan_inventory/g/../g/artifacts/p.page", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"dot element", "scan_inventory/./g/artifacts/p.page", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"doubled separator", "scan_inventory//g/artifacts/p.page", 8192, false,
         "s2b_v2_artifact_path_invalid"},
        {"empty", "", 8192, false, "s2b_v2_artifact_path_invalid"},
        {"other folder", "scan_inventory\\g\\other\\p.page", 8192, false,
         "s2b_v2_artifact_read_failed"},
        {"three elements", "scan_inventory/g/p.page", 8192, false, "s2b_v2_artifact_read_failed"},
        {"missing file", "scan_inventory/g/artifacts/q.page", 8192, false,
         "s2b_v2_artifact_read_failed"},
        {"short file", "scan_inventory/g/artifacts/p.page", 8191, false,
         "s2b_v2_artifact_read_failed"},
        {"upper-case digest", "scan_inventory/g/artifacts/p.page", 8192, true,
         "s2b_v2_artifact_hash_mismatch"},
    };
    // One byte longer than a page, so that the cases can cut files of 8191, 8192 and 8193 bytes
    // from it.
    const std::string page = s2b_page(kLsn, 9) + "X";
    for (const ArtifactCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new task folder for each case keeps files of one case from satisfying the next.
        ScanTask task;
        const fs::path folder = task.folder() / "scan_inventory" / "g" / "artifacts";
        fs::create_directories(folder);
        fs::create_directories(task.folder() / "scan_inventory" / "g" / "other");
        write_file(folder / "p.page", page.substr(0, c.file_size));
        // A complete, correct page lies in the other folder, so that case is refused for its
        // location and not because the file is missing.
        write_file(task.folder() / "scan_inventory" / "g" / "other" / "p.page",
                   page.substr(0, 8192));
        S2bCandidate candidate;
        candidate.relative_path = c.path;
        // The digest covers the first 8192 bytes whatever the file's size. The 8193-byte file can
        // therefore pass only if the extra byte is left out of the hash.
        candidate.artifact_sha256 = sha256sum_bytes(page.substr(0, 8192));
        // The comparison of digests is case-sensitive, so the same digest in capitals must be
        // refused.
        if (c.upper_case_hash)
            for (char& ch : candidate.artifact_sha256) ch = static_cast<char>(std::toupper(ch));
        // Holds old bytes at first, to show that a refused read does not leave them behind.
        std::vector<uint8_t> bytes(5, 1);
        std::string error;
        const bool ok = read_s2b_artifact(task.store(), candidate, bytes, error);
        EXPECT_EQ(ok, std::string(c.token).empty()) << error;
        if (ok) {
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), page.substr(0, 8192));
        } else {
            EXPECT_EQ(error, c.token);
            EXPECT_TRUE(bytes.empty());
        }
    }
}

// The link's target holds the right page with the right digest, so a reader that followed it would
// succeed; the refusal can only come from the link. One round links the file itself, the other the
// artifacts folder above it.
TEST(S2bArtifactRead, LinksBelowTheTaskFolderAreNotFollowed) {
    for (const char* linked : {"file", "folder"}) {
        SCOPED_TRACE(linked);
        ScanTask task;
        TempDir outside;
        const std::string page = s2b_page(kLsn, 4);
        write_file(outside / "p.page", page);
        const fs::path generation = task.folder() / "scan_inventory" / "g";
        fs::create_directories(generation);
        if (std::string(linked) == "file") {
            fs::create_directories(generation / "artifacts");
            fs::create_symlink(outside / "p.page", generation / "artifacts" / "p.page");
        } else {
            fs::create_directory_symlink(outside.path(), generation / "artifacts");
        }
        S2bCandidate candidate;
        candidate.relative_path = "scan_inventory/g/artifacts/p.page";
        candidate.artifact_sha256 = sha256sum_bytes(page);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(read_s2b_artifact(task.store(), candidate, bytes, error));
        EXPECT_EQ(error, "s2b_v2_artifact_read_failed");
    }
}

// ---- Packs and the content map ----------------------------------------------------------

struct PackBench {
    // Declared before the descriptor, whose initializer uses its path. Destruction runs in
    // reverse, so the descriptor is closed before the folder object goes away.
    TempDir stage;
    platform::UniqueFd stage_fd = platform::open_at(platform::kNoHandle, stage.path(),
                                                    platform::kOpenRead | platform::kOpenDirectory);
    // The writer adds its rows here through a pointer, so a bench must stay where it was built and
    // not be copied.
    std::vector<S2bPackRow> packs;
    S2bPackWriter writer;
    PackBench() {
        // Borrowed, not handed over: stage_fd keeps ownership and must stay open as long as the
        // writer is used.
        writer.stage_folder = stage_fd.get();
        writer.scan_generation = "G";
        writer.pack_folder_name = "F";
        writer.packs = &packs;
    }
};

// Finishing a writer that never received a page succeeds and leaves neither a row nor an empty
// file.
TEST(S2bPacks, NoContentWritesNoPack) {
    PackBench b;
    EXPECT_TRUE(finish_s2b_pack(b.writer));
    EXPECT_TRUE(b.packs.empty());
    EXPECT_TRUE(fs::is_empty(b.stage.path()));
    EXPECT_EQ(s2b_pack_file_name(0), "ZeDIZ_pages_000000.pack");
    // Six digits are a minimum width; a longer ordinal is written in full.
    EXPECT_EQ(s2b_pack_file_name(1234567), "ZeDIZ_pages_1234567.pack");
}

// Stores one page more than a pack holds, which makes the last one open a second pack.
TEST(S2bPacks, AFullPackRollsOverToTheNextAtOffsetZero) {
    ScanTask task;
    PackBench b;
    S2bContentMap map;
    std::vector<RescuedPage> contents;
    const size_t total = kS2bPagesPerPack + 1;
    std::vector<S2bCandidate> candidates(total);
    std::vector<uint8_t> bytes(8192);
    std::string error;
    for (size_t i = 0; i < total; ++i) {
        // Repeats the index over the whole page, so that every page differs and none is folded
        // into an earlier content.
        for (size_t j = 0; j < 8192; j += 8) std::memcpy(&bytes[j], &i, sizeof i);
        candidates[i].page_lsn = i;
        candidates[i].artifact_sha256 =
            sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // Content ids count from 1, leaving 0 free to signal failure.
        ASSERT_EQ(
            store_s2b_content(task.store(), b.writer, map, contents, candidates, i, bytes, error),
            static_cast<int64_t>(i + 1))
            << error;
    }
    // The second pack holds a single page and is far from full, so it has to be finished
    // explicitly.
    ASSERT_TRUE(finish_s2b_pack(b.writer));
    ASSERT_EQ(b.packs.size(), 2u);
    EXPECT_EQ(b.packs[0].page_count, 32768);
    // 32768 pages of 8192 bytes are 268435456 bytes.
    EXPECT_EQ(b.packs[0].byte_size, 268435456);
    EXPECT_EQ(b.packs[0].relative_path, "scan_s2b_v2/G/F/ZeDIZ_pages_000000.pack");
    // Hashes the finished file separately, to check the digest the writer recorded.
    EXPECT_EQ(b.packs[0].sha256, sha256sum_of(b.stage / "ZeDIZ_pages_000000.pack"));
    // Pack ids start at 1 while ordinals, which also number the files, start at 0.
    EXPECT_EQ(b.packs[1].id, 2);
    EXPECT_EQ(b.packs[1].ordinal, 1);
    EXPECT_EQ(b.packs[1].page_count, 1);
    EXPECT_EQ(b.packs[1].relative_path, "scan_s2b_v2/G/F/ZeDIZ_pages_000001.pack");
    EXPECT_EQ(fs::file_size(b.stage / "ZeDIZ_pages_000001.pack"), 8192u);
    EXPECT_EQ(contents.back().pack_id, 2);
    // Offsets are relative to the pack: page 32767 sits at 32767 * 8192 in the first, and the next
    // page begins again at 0 in the second.
    EXPECT_EQ(contents.back().pack_offset, 0);
    EXPECT_EQ(contents[32767].pack_offset, 32767LL * 8192);
    // The value comes from the candidate's page_lsn, which was set to the index.
    EXPECT_EQ(contents.back().pd_lsn, 32768u);
}

// An equal digest alone does not make two pages one content. The bytes are compared as well, and a
// difference is reported as a collision.
TEST(S2bPacks, RepeatedDigestsAreComparedByteForByte) {
    ScanTask task;
    const fs::path folder = task.folder() / "scan_inventory" / "g" / "artifacts";
    fs::create_directories(folder);
    const std::string first = s2b_page(kLsn, 1);
    const std::string other = s2b_page(kLsn, 2);
    write_file(folder / "a.page", first);
    write_file(folder / "b.page", first);
    write_file(folder / "c.page", other);
    const std::string digest = sha256sum_bytes(first);
    std::vector<S2bCandidate> candidates(3);
    const char* names[3] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        candidates[i].relative_path =
            std::string("scan_inventory/g/artifacts/") + names[i] + ".page";
        candidates[i].artifact_sha256 = digest;  // the third claims the first's digest
    }
    PackBench b;
    S2bContentMap map;
    std::vector<RescuedPage> contents;
    std::string error;
    const std::vector<uint8_t> a(first.begin(), first.end());
    const std::vector<uint8_t> c(other.begin(), other.end());
    EXPECT_EQ(store_s2b_content(task.store(), b.writer, map, contents, candidates, 0, a, error), 1);
    // Same digest and same bytes give back the first content's id and add no new entry.
    EXPECT_EQ(store_s2b_content(task.store(), b.writer, map, contents, candidates, 1, a, error), 1);
    EXPECT_EQ(contents.size(), 1u);
    // The page differs from the stored one although its digest claims otherwise, so nothing is
    // stored and 0 comes back.
    EXPECT_EQ(store_s2b_content(task.store(), b.writer, map, contents, candidates, 2, c, error), 0);
    EXPECT_EQ(error, "s2b_v2_sha_collision");
    // The first candidate's artifact changed since its read: also a collision.
    write_file(folder / "a.page", other);
    // Cleared so that the token checked next must come from this call and not from the one before.
    // The bytes passed in are still the original ones, which shows that the comparison reads the
    // first candidate's file again.
    error.clear();
    EXPECT_EQ(store_s2b_content(task.store(), b.writer, map, contents, candidates, 1, a, error), 0);
    EXPECT_EQ(error, "s2b_v2_sha_collision");
    ASSERT_TRUE(finish_s2b_pack(b.writer));
    // The refused pages did not reach the pack.
    EXPECT_EQ(b.packs.at(0).page_count, 1);
    // The fingerprint covers only the first 24 bytes, the fixed part of a PostgreSQL page header.
    EXPECT_EQ(contents[0].header_fingerprint, sha256sum_bytes(first.substr(0, 24)));
}

// Each block uses its own bench and content map, so one failed writer cannot influence the next.
TEST(S2bPacks, OpenAndWriteFailures) {
    ScanTask task;
    std::vector<S2bCandidate> candidates(1);
    const std::vector<uint8_t> bytes(8192, 7);
    candidates[0].artifact_sha256 = sha256_hex(std::string(8192, 7));
    {
        PackBench b;
        // A file that already has the pack's name must make the open fail and keep its content,
        // not be truncated or appended to.
        write_file(b.stage / "ZeDIZ_pages_000000.pack", "planted");
        S2bContentMap map;
        std::vector<RescuedPage> contents;
        std::string error;
        EXPECT_EQ(
            store_s2b_content(task.store(), b.writer, map, contents, candidates, 0, bytes, error),
            0);
        EXPECT_EQ(error, "s2b_v2_pack_open_failed");
        EXPECT_EQ(read_file(b.stage / "ZeDIZ_pages_000000.pack"), "planted");
    }
    {
        PackBench b;
        TempDir outside;
        // The link points to a file that does not exist. Creating the pack through it would make
        // that file outside the stage folder, which the check below rules out.
        fs::create_symlink(outside / "target", b.stage / "ZeDIZ_pages_000000.pack");
        S2bContentMap map;
        std::vector<RescuedPage> contents;
        std::string error;
        EXPECT_EQ(
            store_s2b_content(task.store(), b.writer, map, contents, candidates, 0, bytes, error),
            0);
        EXPECT_EQ(error, "s2b_v2_pack_open_failed");
        EXPECT_FALSE(fs::exists(outside / "target"));
    }
    // Builds without the hooks cannot force a write error, so this part is left out there.
    if (kTestHooksCompiledIn) {
        PackBench b;
        S2bContentMap map;
        std::vector<RescuedPage> contents;
        std::string error;
        arm_test_hook_failure("s2b_pack.write");
        EXPECT_EQ(
            store_s2b_content(task.store(), b.writer, map, contents, candidates, 0, bytes, error),
            0);
        EXPECT_EQ(error, "s2b_v2_pack_write_failed");
        // A failed write must not leave a content entry that refers to bytes the pack does not
        // hold.
        EXPECT_TRUE(contents.empty());
        // Clears the hook state so that later tests in the same process start without it.
        reset_test_hooks();
    }
}

}  // namespace
}  // namespace zediz::internal

// Stage-2a WAL evidence store: publication, validation and re-use without a write; the
// integrity counts against altered rows; the S2a evidence fingerprint against bytes rebuilt
// here from the bundle.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/scan_store_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using zediz::testing::be64;
using zediz::testing::build_published_scan_world;
using zediz::testing::build_scan_world;
using zediz::testing::cint;
using zediz::testing::ctext;
using zediz::testing::ltext;
using zediz::testing::ScanTask;
using zediz::testing::ScanWorld;
using zediz::testing::sha256sum_bytes;

// Publishes stage-2a evidence for a prepared scan world and checks what the store writes, refuses
// and hands back. A world holds a finished stage-1 generation, its inventory fingerprint and an
// evidence bundle; publish() passes these to the store, and validation and the evidence
// fingerprint then work from the stored rows. The generation and its inventory fingerprint must
// exist before evidence can be published for them. Publishing again under the same algorithm name
// reuses the stored result, while another name replaces it, so most tests share this one constant.
constexpr char kAlgorithm[] = "zediz16.s2a.wal_evidence.v2";

// PRAGMA data_version seen by a second connection changes whenever another connection commits.
int64_t data_version(const std::string& path) {
    sqlite3* db = nullptr;
    int64_t version = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &s, nullptr);
        if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int64(s, 0);
        // The statement has to be finalized before the close below, because sqlite3_close refuses
        // a connection that still has statements. A null statement, left by a failed prepare, is
        // accepted here.
        sqlite3_finalize(s);
    }
    // Runs after a failed open as well, since SQLite normally hands out a handle even then and it
    // has to be released.
    sqlite3_close(db);
    return version;
}

// Takes generation and inventory fingerprint from the world, so a test varies only bundle, report
// and algorithm. The report goes both ways: it is stored on a fresh publication and overwritten
// with the stored one on re-use.
bool publish(ScanTask& task, const ScanWorld& w, const S2aEvidenceBundle& bundle, std::string& report, bool* reused,
             std::string* error, const std::string& algorithm = kAlgorithm) {
    return task.store().publish_s2a_generation(w.generation, algorithm, w.inventory_fingerprint, bundle, report,
                                               reused, error);
}

TEST(S2aEvidenceStore, PublishesValidatesAndReusesWithoutWriting) {
    ScanTask task;
    ScanWorld w = build_scan_world(task);
    std::string report = "{\"stage\":\"s2a\"}";
    // Starts as true so that the false expected below shows that publishing sets it.
    bool reused = true;
    std::string error;
    ASSERT_TRUE(publish(task, w, w.bundle, report, &reused, &error)) << error;
    EXPECT_FALSE(reused);
    // The counts are those of the world's bundle: one WAL page, one island, two records, four
    // block refs, four links and five rescue rows. Many later expectations rest on these numbers.
    EXPECT_EQ(task.cli("SELECT state,active,wal_page_count,island_count,record_count,block_ref_count,"
                       "relation_link_count,rescue_count FROM scan_s2_generation"),
              "complete|1|1|1|2|4|4|5\n");
    EXPECT_EQ(task.store().get_task_metadata("scan_s2_generation"), "G1");
    EXPECT_EQ(task.store().get_task_metadata("scan_s2_inventory_fingerprint"), w.inventory_fingerprint);
    // 64-bit values are split into halves.
    EXPECT_EQ(task.cli("SELECT system_id_hi,system_id_lo,end_hi,end_lo FROM scan_wal_record WHERE local_id=1"),
              std::to_string(ScanWorld::kSystemId >> 32) + "|" + std::to_string(ScanWorld::kSystemId & 0xffffffff) +
                  "|1|" + std::to_string(ScanWorld::kLsn1 & 0xffffffff) + "\n");

    std::string validated;
    ASSERT_TRUE(task.store().validate_s2a_generation("G1", validated, &error)) << error;
    EXPECT_EQ(validated, "{\"stage\":\"s2a\"}");

    // Counts the rows changed on the store's own connection since it was opened, so it also
    // reveals a write that was later rolled back.
    const int64_t changes = sqlite3_total_changes(task.store().connection());
    const int64_t version = data_version(task.db_path());
    S2aEvidenceBundle other = w.bundle;
    // With one rescue row fewer this bundle differs from the stored one, yet the call succeeds: on
    // re-use the given bundle is neither stored nor compared.
    other.rescue_evidence.pop_back();
    std::string second_report = "{\"stage\":\"other\"}";
    ASSERT_TRUE(publish(task, w, other, second_report, &reused, &error)) << error;
    EXPECT_TRUE(reused);
    // The caller's text is replaced by the stored report, so both calls end with the same answer.
    EXPECT_EQ(second_report, "{\"stage\":\"s2a\"}");
    EXPECT_EQ(sqlite3_total_changes(task.store().connection()), changes);
    EXPECT_EQ(data_version(task.db_path()), version);
}

TEST(S2aEvidenceStore, OneCountChangedByTheCliFailsValidation) {
    // Each statement makes one stored fact disagree with the others: a header count against its
    // rows (2 islands claimed, 1 stored), a candidate's count against its links, a record without
    // a page, or an LSN half that no longer matches its counterpart.
    const char* updates[] = {"UPDATE scan_s2_generation SET island_count=2;",
                             "UPDATE scan_s2_generation SET rescue_count=4;",
                             "UPDATE scan_wal_island SET record_count=3;",
                             "UPDATE scan_rescue_evidence SET candidate_count=2 WHERE candidate_id=2;",
                             "DELETE FROM scan_wal_record_page WHERE record_id=(SELECT id FROM scan_wal_record "
                             "WHERE local_id=2);",
                             "UPDATE scan_wal_block_ref SET end_lo=end_lo+1 WHERE local_id=1;",
                             "UPDATE scan_relation_wal_candidate SET page_lsn_lo=page_lsn_lo+1 WHERE candidate_id=3;"};
    for (const char* update : updates) {
        // A new world for every update, so no failure can come from the damage done before it.
        ScanTask task;
        build_published_scan_world(task);
        task.cli(update);
        std::string report = "x";
        std::string error;
        EXPECT_FALSE(task.store().validate_s2a_generation("G1", report, &error)) << update;
        EXPECT_EQ(error, "s2a_evidence_integrity_failed") << update;
        // The report started as "x" and has to be cleared, so a caller that misses the false does
        // not go on with old text.
        EXPECT_TRUE(report.empty());
    }
}

TEST(S2aEvidenceStore, RefusedBundlesLeaveEveryTableAsItWas) {
    struct Case {
        const char* name;
        void (*spoil)(S2aEvidenceBundle&);
        const char* token;
    };
    // Faults visible in one list get that list's own token. The integrity token is for lists that
    // do not fit together or do not fit the candidates, as when a second link is added while the
    // rescue count stays at 1. State words are case-sensitive: "Accepted" is refused.
    const Case cases[] = {
        {"empty lists with candidates", [](S2aEvidenceBundle& b) { b = S2aEvidenceBundle{}; },
         "s2a_evidence_integrity_failed"},
        {"repeated island", [](S2aEvidenceBundle& b) { b.islands.push_back(b.islands[0]); }, "s2a_island_invalid"},
        {"repeated record", [](S2aEvidenceBundle& b) { b.records[1].local_id = 1; }, "s2a_record_invalid"},
        {"repeated block ref", [](S2aEvidenceBundle& b) { b.block_refs[3].local_id = 1; }, "s2a_block_ref_invalid"},
        {"record without pages", [](S2aEvidenceBundle& b) { b.records[0].artifact_ids.clear(); },
         "s2a_record_invalid"},
        {"unknown block ref", [](S2aEvidenceBundle& b) { b.relation_links[0].block_ref_id = 9; },
         "s2a_relation_candidate_invalid"},
        {"page state", [](S2aEvidenceBundle& b) { b.page_evidence[0].validation_state = "Accepted"; },
         "s2a_page_evidence_invalid"},
        {"rescue token", [](S2aEvidenceBundle& b) { b.rescue_evidence[0].reason_token.clear(); },
         "s2a_rescue_invalid"},
        {"second link without count", [](S2aEvidenceBundle& b) { b.relation_links.push_back({2, 2, ScanWorld::kLsn1}); },
         "s2a_evidence_integrity_failed"},
    };
    for (const Case& c : cases) {
        ScanTask task;
        ScanWorld w = build_scan_world(task);
        // Dumped after the world is built and before publishing, so any row or metadata left by a
        // refused publication shows up as a difference.
        const std::string before = task.dump();
        S2aEvidenceBundle bundle = w.bundle;
        c.spoil(bundle);
        std::string report = "{}";
        std::string error;
        EXPECT_FALSE(publish(task, w, bundle, report, nullptr, &error)) << c.name;
        EXPECT_EQ(error, c.token) << c.name;
        // Comparing inside EXPECT_TRUE makes a failure print the case name and not two whole
        // database dumps.
        EXPECT_TRUE(task.dump() == before) << c.name;
    }
}

TEST(S2aEvidenceStore, TwoLinksOfOneCandidateNeedCountTwoAndPagesAreStoredOnce) {
    ScanTask task;
    ScanWorld w = build_scan_world(task);
    w.bundle.relation_links.push_back({w.relation_candidates[0], 2, ScanWorld::kLsn1});
    // Counterpart of the refused "second link without count" case: the new link is accepted
    // because the rescue row now says 2.
    w.bundle.rescue_evidence[0].candidate_count = 2;
    // The same artifact is listed twice for the first record but stored once: one page row for
    // each of the two records gives the 2 expected below.
    w.bundle.records[0].artifact_ids = {w.wal_candidate, w.wal_candidate};
    std::string report = "{}";
    std::string error;
    ASSERT_TRUE(publish(task, w, w.bundle, report, nullptr, &error)) << error;
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_wal_record_page"), 2);
}

TEST(S2aEvidenceStore, EmptyBundleCommitsOnlyWithoutCandidates) {
    ScanTask task;
    task.begin("G0");
    // G0 is finished without a single artifact, so no candidate is waiting for a rescue row and a
    // bundle of empty lists is in agreement with it.
    task.finish("G0");
    std::string fingerprint;
    ASSERT_TRUE(task.store().compute_s1_inventory_fingerprint("G0", fingerprint, nullptr));
    std::string report = "{}";
    std::string error;
    EXPECT_TRUE(task.store().publish_s2a_generation("G0", kAlgorithm, fingerprint, S2aEvidenceBundle{}, report,
                                                    nullptr, &error))
        << error;
}

TEST(S2aEvidenceStore, AnotherAlgorithmReplacesAndOtherGenerationsGoInactive) {
    ScanTask task;
    ScanWorld w = build_published_scan_world(task);
    std::string report = "{\"v\":3}";
    std::string error;
    S2aEvidenceBundle bundle = w.bundle;
    // The changed transaction id marks the new rows: 999 in place of the old value shows that the
    // records were replaced and not kept.
    bundle.records[1].transaction_id = 999;
    ASSERT_TRUE(publish(task, w, bundle, report, nullptr, &error, "zediz16.s2a.wal_evidence.v3")) << error;
    // The query has no WHERE, so one line of output also proves that v3 took the place of v2
    // instead of standing beside it.
    EXPECT_EQ(task.cli("SELECT algorithm_version,report_json FROM scan_s2_generation"),
              "zediz16.s2a.wal_evidence.v3|{\"v\":3}\n");
    EXPECT_EQ(task.cli("SELECT transaction_id FROM scan_wal_record ORDER BY local_id"), "740\n999\n");
    // Four and not eight: the child rows of the replaced publication have to go with it.
    EXPECT_EQ(task.count("SELECT COUNT(*) FROM scan_wal_block_ref"), 4);

    // A later stage-1 generation's evidence leaves G1's rows but takes the active flag.
    task.begin("G9");
    task.finish("G9");
    std::string fingerprint;
    ASSERT_TRUE(task.store().compute_s1_inventory_fingerprint("G9", fingerprint, nullptr));
    // The bundle may be empty here because G9 has no artifacts.
    ASSERT_TRUE(task.store().publish_s2a_generation("G9", kAlgorithm, fingerprint, S2aEvidenceBundle{}, report,
                                                    nullptr, &error));
    EXPECT_EQ(task.cli("SELECT scan_generation,active FROM scan_s2_generation ORDER BY 1"), "G1|0\nG9|1\n");
}

TEST(S2aEvidenceStore, EntryChecksAndListing) {
    ScanTask task;
    ScanWorld w = build_scan_world(task);
    std::string report = "{}";
    std::string error;
    // The fingerprint has the right length, so it passes the argument check and fails against the
    // generation's real inventory. "short" is stopped by the argument check and gets a different
    // token.
    EXPECT_FALSE(task.store().publish_s2a_generation("G1", kAlgorithm, std::string(64, '0'), w.bundle, report,
                                                     nullptr, &error));
    EXPECT_EQ(error, "s2a_inventory_changed");
    EXPECT_FALSE(task.store().publish_s2a_generation("G1", kAlgorithm, "short", w.bundle, report, nullptr, &error));
    EXPECT_EQ(error, "s2a_publish_invalid");

    std::vector<ScanArtifactRecord> artifacts;
    // Kinds are matched exactly, so the upper-case word is an invalid query and not an empty
    // result.
    EXPECT_FALSE(task.store().list_sealed_scan_artifacts("G1", "WAL", artifacts, &error));
    EXPECT_EQ(error, "s2a_artifact_query_invalid");
    ASSERT_TRUE(task.store().list_sealed_scan_artifacts("G1", "relation", artifacts, &error));
    ASSERT_EQ(artifacts.size(), 5u);
    EXPECT_EQ(artifacts[0].artifact_id, 2);
    EXPECT_EQ(artifacts[0].sha256, w.relation_sha256[0]);
    EXPECT_EQ(artifacts[4].relative_path, "scan_inventory/G1/artifacts/ZeDIZ_p_0_80_r.page");
    // An empty kind stands for both: the five relation pages plus the one WAL page.
    ASSERT_TRUE(task.store().list_sealed_scan_artifacts("G1", "", artifacts, &error));
    EXPECT_EQ(artifacts.size(), 6u);

    S2aGenerationRow row;
    // A generation without evidence is an answer and not an error: the read succeeds with exists
    // false. It also confirms that the two refused publications above left no header row.
    ASSERT_TRUE(task.store().read_s2a_generation("G1", row, &error));
    EXPECT_FALSE(row.exists);
}

// The evidence fingerprint's nine sections, rebuilt from the bundle the world published.
std::string expected_evidence_bytes(const ScanTask& task, const ScanWorld& w) {
    // Puts the number of cells before the cells, so a rescue row starts with be64(5). A column
    // added to the store's query changes that number as well as the contents.
    const auto row = [](std::initializer_list<std::string> values) {
        std::string out = be64(values.size());
        for (const std::string& v : values) out += v;
        return out;
    };
    // Halves are encoded as two separate integer cells because the tables store them in two
    // columns.
    const auto hi = [](uint64_t v) { return cint(static_cast<int64_t>(v >> 32)); };
    const auto lo = [](uint64_t v) { return cint(static_cast<int64_t>(v & 0xffffffff)); };
    std::string b = "ZeDIZ.scan.s2a.evidence.v1";
    // Sections follow one pattern: name, rows, then the row count. The count stands after the
    // rows, and sections with a single row end in be64(1).
    b += ltext("task_pg_identity") + row({cint(16), ctext(task.identity_fingerprint())}) + be64(1);
    b += ltext("generation") + row({ctext(kAlgorithm), ctext(w.inventory_fingerprint)}) + be64(1);
    const WalPageEvidence& p = w.bundle.page_evidence[0];
    b += ltext("wal_page") +
         row({cint(p.artifact_id), cint(1), hi(p.system_id), lo(p.system_id), cint(1), hi(p.page_addr),
              lo(p.page_addr), cint(0), cint(0), ctext("accepted"), ctext("wal_page_valid")}) +
         be64(1);
    const WalIslandEvidence& i = w.bundle.islands[0];
    b += ltext("island") +
         row({cint(1), hi(i.system_id), lo(i.system_id), cint(1), hi(i.start), lo(i.start), hi(i.end), lo(i.end),
              cint(2), ctext("verified")}) +
         be64(1);
    b += ltext("record");
    // Rows are appended in bundle order, which matches the store only as long as the bundle lists
    // its records by ascending local_id.
    for (const WalRecordEvidence& r : w.bundle.records) {
        // Cells written as literals are fixed by the scan world and not read from the bundle; if
        // the fixture changes them, they have to change here too.
        b += row({cint(r.local_id), cint(1), hi(r.system_id), lo(r.system_id), cint(1), hi(r.start), lo(r.start),
                  hi(r.end), lo(r.end), hi(r.prev), lo(r.prev), cint(r.total_length), cint(r.transaction_id),
                  cint(r.resource_manager), cint(r.info), cint(r.stored_crc), cint(0)});
    }
    b += be64(2);
    // Both records lie on the same WAL page, so the pairs differ only in the record id.
    b += ltext("record_page") + row({cint(1), cint(w.wal_candidate)}) + row({cint(2), cint(w.wal_candidate)}) +
         be64(2);
    b += ltext("block_ref");
    for (const WalBlockRefEvidence& r : w.bundle.block_refs) {
        b += row({cint(r.local_id), cint(r.record_id), hi(r.system_id), lo(r.system_id), cint(1), hi(r.end),
                  lo(r.end), cint(r.block_id), cint(1663), cint(5), cint(16384), cint(0), cint(r.block_number),
                  cint(0), cint(0), cint(1), cint(0), cint(0), cint(0), cint(0), cint(0), cint(0)});
    }
    b += be64(4);
    b += ltext("relation_link");
    for (const RelationWalLinkEvidence& l : w.bundle.relation_links) {
        // The closing text is not read from the bundle's link; it is the match type that is
        // expected on every stored link.
        b += row({cint(l.candidate_id), cint(l.block_ref_id), hi(l.page_lsn), lo(l.page_lsn),
                  ctext("endrecptr_match")});
    }
    b += be64(4);
    b += ltext("rescue");
    for (const RescueEvidence& r : w.bundle.rescue_evidence) {
        b += row({cint(r.candidate_id), hi(r.page_lsn), lo(r.page_lsn), cint(r.candidate_count),
                  ctext(r.reason_token)});
    }
    b += be64(5);
    return b;
}

TEST(S2aEvidenceFingerprint, MatchesTheSectionsRebuiltFromTheBundle) {
    ScanTask task;
    ScanWorld w = build_published_scan_world(task);
    std::string fingerprint;
    std::string error;
    ASSERT_TRUE(task.store().compute_s2a_evidence_fingerprint("G1", fingerprint, &error)) << error;
    EXPECT_EQ(fingerprint, sha256sum_bytes(expected_evidence_bytes(task, w)));
    std::string again;
    ASSERT_TRUE(task.store().compute_s2a_evidence_fingerprint("G1", again, &error));
    // A second run over unchanged rows has to give the same digest, otherwise the difference
    // tested below would prove nothing.
    EXPECT_EQ(again, fingerprint);
    // This column takes no part in the integrity check, so the computation still succeeds and the
    // digest alone reveals the edit.
    task.cli("UPDATE scan_wal_block_ref SET image_info=1 WHERE local_id=4;");
    ASSERT_TRUE(task.store().compute_s2a_evidence_fingerprint("G1", again, &error));
    EXPECT_NE(again, fingerprint);
}

TEST(S2aEvidenceFingerprint, FailuresEmptyTheOutput) {
    ScanTask task;
    build_published_scan_world(task);
    std::string fingerprint = "stale";
    std::string error;
    EXPECT_FALSE(task.store().compute_s2a_evidence_fingerprint("", fingerprint, &error));
    EXPECT_EQ(error, "s2b_parent_s2a_invalid");
    EXPECT_TRUE(fingerprint.empty());
    // SQLite keeps 1.5 as a real even in an integer column. The counts still agree, so the failure
    // comes later, when the row's cells are read for hashing.
    task.cli("UPDATE scan_wal_page_evidence SET remaining_bytes=1.5;");
    EXPECT_FALSE(task.store().compute_s2a_evidence_fingerprint("G1", fingerprint, &error));
    EXPECT_EQ(error, "s2b_parent_fingerprint_query_failed");
    // The 1.5 is still in place, yet the token is now the integrity one: the counts are checked
    // before any row is hashed.
    task.cli("UPDATE scan_s2_generation SET record_count=7;");
    EXPECT_FALSE(task.store().compute_s2a_evidence_fingerprint("G1", fingerprint, &error));
    EXPECT_EQ(error, "s2a_evidence_integrity_failed");
    EXPECT_TRUE(fingerprint.empty());
}

}  // namespace
}  // namespace zediz::internal

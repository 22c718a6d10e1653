// Record islands and page-LSN matching over the records the WAL decoder reads from the fresh
// cluster's first segment, held against the server's pg_get_wal_records_info and
// pg_get_wal_block_info oracles; hand-made records for the cases one cluster cannot show.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "pgformat/wal_record.h"
#include "scan/s2a_record_islands.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

// The two tests run build_wal_record_islands and match_relation_page on one WalIslandBuilder,
// which writes into an S2aEvidenceBundle that the test owns. The builder's provenance map, from
// system identifier, timeline and page address to artifact ids, must be filled before records are
// built, and the records must be built before a page is matched against them. The bundle keeps
// growing from call to call, so later expectations count what earlier calls added. The first test
// takes its expected values from the server's rows, the second from tables worked out by hand.
constexpr uint64_t kSegment = 0x1000000;

VerifiedScanArtifact relation_artifact(int64_t candidate, uint64_t lsn) {
    VerifiedScanArtifact a;
    a.record.artifact_id = candidate;
    a.record.candidate_id = candidate;
    // The high half of the LSN comes first and each half is little-endian: for 0x2000100 these
    // four bytes are 0 and the next loop writes 00 01 00 02.
    for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<uint8_t>(lsn >> (32 + 8 * i));
    for (int i = 0; i < 4; ++i) a.bytes[4 + i] = static_cast<uint8_t>(lsn >> (8 * i));
    return a;
}

TEST(S2aRecordIslands, RealRecordsMatchTheServerAndTraceToTheirPages) {
    const std::string segment =
        read_binary(pg16_data("fresh") / "pg_wal" / "000000010000000000000001");
    const WalDecodeResult decoded =
        decode_wal_buffer(std::vector<uint8_t>(segment.begin(), segment.end()));
    // Stops here on an empty decode, because records[0] is used at the end of the test.
    ASSERT_FALSE(decoded.records.empty());
    S2aEvidenceBundle bundle;
    WalIslandBuilder builder;
    builder.bundle = &bundle;
    for (const WalPageEntry& page : decoded.pages) {
        // Ids are page indexes plus one: 0x1000000 gives 1 and 0x1002000 gives 2. Each page gets
        // two ids, as if two identical copies had been found; the 10000 keeps the two ranges
        // apart, since the segment has 2048 pages.
        const int64_t id = static_cast<int64_t>((page.page_address - kSegment) / 8192) + 1;
        builder.provenance[{page.system_identifier, page.timeline, page.page_address}] = {
            id, id + 10000};
    }
    ASSERT_TRUE(build_wal_record_islands(builder, decoded.records));
    ASSERT_TRUE(
        build_wal_record_islands(builder, decoded.records));  // a second window: nothing new
    // The second call passed the same records, so the count must still be that of a single pass.
    ASSERT_EQ(bundle.records.size(), decoded.records.size());
    EXPECT_EQ(bundle.islands.size(), 1u);
    EXPECT_EQ(bundle.islands[0].record_count, static_cast<int32_t>(decoded.records.size()));

    std::map<uint64_t, TsvRow> oracle;  // by start
    for (const TsvRow& r : read_tsv(pg16_cluster("fresh") / "oracle" / "wal_records.tsv"))
        oracle[parse_lsn(*r[0])] = r;
    std::multimap<uint64_t, TsvRow> oracle_blocks;  // by record start
    for (const TsvRow& r : read_tsv(pg16_cluster("fresh") / "oracle" / "wal_blocks.tsv")) {
        oracle_blocks.emplace(parse_lsn(*r[0]), r);
    }
    size_t crossing = 0;
    // Looks up each built record in the server's list by its start; columns 1, 2, 3 and 6 hold the
    // end, previous record, transaction id and total length.
    for (const WalRecordEvidence& e : bundle.records) {
        SCOPED_TRACE(e.start);
        ASSERT_EQ(oracle.count(e.start), 1u);
        const TsvRow& o = oracle[e.start];
        EXPECT_EQ(e.end, parse_lsn(*o[1]));
        EXPECT_EQ(e.prev, parse_lsn(*o[2]));
        EXPECT_EQ(e.transaction_id, std::stoul(*o[3]));
        EXPECT_EQ(e.total_length, std::stoul(*o[6]));
        // The end is exclusive, hence end - 1: a record from 0x1001FF0 to 0x1002010 touches two
        // pages and carries four artifact ids, while one ending exactly at 0x1002000 stays on one
        // page.
        const uint64_t pages = ((e.end - 1) / 8192) - (e.start / 8192) + 1;
        ASSERT_EQ(e.artifact_ids.size(), 2 * pages);
        EXPECT_EQ(e.artifact_ids[0], static_cast<int64_t>((e.start - kSegment) / 8192) + 1);
        if (pages > 1) ++crossing;
        EXPECT_EQ(e.crossed_page, pages > 1);
    }
    // Without a crossing record the checks above would never see the multi-page case.
    EXPECT_GT(crossing, 0u);
    // Block references: one per oracle block row, joined on the record start.
    std::map<int64_t, uint64_t> start_of_record;
    // Block references name their record by local id, while the oracle knows only record starts,
    // so this map joins the two.
    for (const WalRecordEvidence& e : bundle.records) start_of_record[e.local_id] = e.start;
    std::set<uint64_t> decoded_starts;
    for (const WalRecordEvidence& e : bundle.records) decoded_starts.insert(e.start);
    size_t expected_refs = 0;
    // The count is 0 or 1, so the sum is the number of oracle block rows whose record was decoded.
    for (const auto& entry : oracle_blocks) expected_refs += decoded_starts.count(entry.first);
    EXPECT_EQ(bundle.block_refs.size(), expected_refs);
    for (const WalBlockRefEvidence& b : bundle.block_refs) {
        const uint64_t start = start_of_record[b.record_id];
        bool seen = false;
        // One record can reference several blocks, so any oracle row with the same start may be
        // the match.
        for (auto [it, end] = oracle_blocks.equal_range(start); it != end; ++it) {
            const TsvRow& r = it->second;
            seen |= std::stoul(*r[1]) == b.block_id && std::stoul(*r[4]) == b.relation_number &&
                    std::stoul(*r[5]) == b.fork && std::stoul(*r[6]) == b.block_number;
        }
        EXPECT_TRUE(seen) << start;
    }

    // Matching a real catalog page: its links are the block references of the records that end
    // at its pd_lsn, counted independently from the oracle.
    const std::string page = read_binary(pg16_data("fresh") / "global" / "1262").substr(0, 8192);
    VerifiedScanArtifact artifact;
    artifact.record.artifact_id = artifact.record.candidate_id = 77;
    std::copy(page.begin(), page.end(), artifact.bytes.begin());
    // Reads the LSN back in the byte order relation_artifact writes. The uint8_t casts stop sign
    // extension of char, and the top byte is widened before its shift so that it cannot reach a
    // sign bit.
    const uint64_t lsn =
        (uint64_t(uint32_t(uint8_t(page[0]) | uint8_t(page[1]) << 8 | uint8_t(page[2]) << 16 |
                           uint32_t(uint8_t(page[3])) << 24))
         << 32) |
        uint32_t(uint8_t(page[4]) | uint8_t(page[5]) << 8 | uint8_t(page[6]) << 16 |
                 uint32_t(uint8_t(page[7])) << 24);
    // A page LSN is the end of a record, not its start, so the end column is compared and the
    // start then finds the block rows.
    int32_t recount = 0;
    for (const auto& [start, row] : oracle) {
        if (parse_lsn(*row[1]) == lsn) recount += static_cast<int32_t>(oracle_blocks.count(start));
    }
    S2aEvidenceResult result;
    match_relation_page(builder, artifact, result);
    ASSERT_EQ(bundle.rescue_evidence.size(), 1u);
    EXPECT_EQ(bundle.rescue_evidence[0].candidate_count, recount);
    EXPECT_EQ(bundle.relation_links.size(), static_cast<size_t>(recount));
    EXPECT_EQ(bundle.rescue_evidence[0].reason_token, recount == 0 ? "endrecptr_not_found"
                                                      : recount == 1
                                                          ? "endrecptr_single_ref_pending"
                                                          : "endrecptr_multiple_refs");

    // A page of a record that has no accepted artifact fails provenance.
    WalIslandBuilder missing;
    S2aEvidenceBundle other;
    missing.bundle = &other;
    EXPECT_FALSE(build_wal_record_islands(missing, {decoded.records[0]}));
}

TEST(S2aRecordIslands, IslandsAndMatchingReasons) {
    // Makes a record on timeline 1 with block ids from 0 and block numbers from 100; the last
    // argument marks its back-link as unverified.
    const auto record = [](uint64_t sysid, uint64_t start, uint64_t end, int refs,
                           bool unverified) {
        WalRecord r;
        r.system_identifier = sysid;
        r.timeline = 1;
        r.start_position = start;
        r.next_position = end;
        r.prev_link_unverified = unverified;
        for (int i = 0; i < refs; ++i) {
            WalBlockRef b;
            b.block_id = static_cast<uint8_t>(i);
            b.block_number = static_cast<uint32_t>(100 + i);
            r.block_refs.push_back(b);
        }
        return r;
    };
    S2aEvidenceBundle bundle;
    WalIslandBuilder builder;
    builder.bundle = &bundle;
    for (uint64_t sysid : {1ULL, 2ULL}) {
        for (uint64_t page = 0x2000000; page < 0x2006000; page += 8192)
            builder.provenance[{sysid, 1, page}] = {7};
    }
    // The three records adjoin, each starting where the one before ends, so only the flag on the
    // third can split them.
    ASSERT_TRUE(build_wal_record_islands(builder, {record(1, 0x2000028, 0x2000100, 3, false),
                                                   record(1, 0x2000100, 0x2000200, 1, false),
                                                   record(1, 0x2000200, 0x2000300, 1, true)}));
    // This record ends at 0x2000200, as the second record of system 1 does, which makes that LSN
    // ambiguous between clusters.
    ASSERT_TRUE(build_wal_record_islands(builder, {record(2, 0x2000100, 0x2000200, 1, false)}));
    ASSERT_EQ(bundle.islands.size(),
              3u);  // the unverified back-link and the new window open islands
    EXPECT_EQ(bundle.islands[0].record_count, 2);
    EXPECT_EQ(bundle.islands[0].end, 0x2000200u);
    EXPECT_EQ(bundle.islands[1].start, 0x2000200u);
    // Island ids count from 1, so the fourth record, alone in the last island, has id 3.
    EXPECT_EQ(bundle.records[3].island_id, 3);

    struct Case {
        uint64_t lsn;
        int32_t count;
        const char* reason;
    };
    // 0x2000050 lies inside the first record but ends none. 0x2000100 ends a record with three
    // references. 0x2000200 ends one record in each system, with one reference each, and the
    // cluster reason wins over the plain multiple one.
    const Case cases[] = {
        {0, 0, "page_lsn_zero"},
        {0x2000050, 0, "endrecptr_not_found"},
        {0x2000300, 1, "endrecptr_single_ref_pending"},
        {0x2000100, 3, "endrecptr_multiple_refs"},
        {0x2000200, 2, "endrecptr_multiple_clusters"},
    };
    S2aEvidenceResult result;
    int64_t candidate = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        match_relation_page(builder, relation_artifact(candidate++, c.lsn), result);
        EXPECT_EQ(bundle.rescue_evidence.back().page_lsn, c.lsn);
        EXPECT_EQ(bundle.rescue_evidence.back().candidate_count, c.count);
        EXPECT_EQ(bundle.rescue_evidence.back().reason_token, c.reason);
    }
    // Zero and not-found pages both count as unmatched; the multiple-reference counter takes in
    // the two-cluster case too.
    EXPECT_EQ(result.unmatched_relation_candidates, 2);
    EXPECT_EQ(result.matched_relation_candidates, 3);
    EXPECT_EQ(result.multiple_ref_candidates, 2);
    // Links add up over the cases: 1 + 3 + 2.
    EXPECT_EQ(bundle.relation_links.size(), 6u);
}

}  // namespace
}  // namespace zediz::internal

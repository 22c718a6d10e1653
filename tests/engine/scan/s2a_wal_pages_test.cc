// WAL page validation and deduplication on real pages of the fresh cluster's first segment,
// with changed copies for the conflicts: older copies (the page cut after one of its
// records, as the server had written it then), torn copies (half of another page, or bytes
// after the chain's end), and a second self-consistent history (a record changed, its CRC
// made again). Record boundaries come from the server's own record list (wal_records.tsv).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/sha256.h"
#include "pgformat/crc32c.h"
#include "scan/s2a_wal_pages.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

constexpr uint64_t kSegment = 0x1000000;

struct Segment {
    std::string bytes = read_binary(pg16_data("fresh") / "pg_wal" / "000000010000000000000001");
    std::string page(size_t i) const { return bytes.substr(i * 8192, 8192); }
    // The first page after page 0 that does (or does not) begin with a continued record.
    size_t page_where(bool continued) const {
        for (size_t i = 1; (i + 1) * 8192 <= bytes.size(); ++i) {
            if (static_cast<uint8_t>(bytes[i * 8192]) == 0x13 &&
                ((static_cast<uint8_t>(bytes[i * 8192 + 2]) & 1) != 0) == continued) {
                return i;
            }
        }
        return 0;
    }
};

VerifiedScanArtifact artifact(int64_t id, const std::string& bytes) {
    VerifiedScanArtifact a;
    a.record.artifact_id = id;
    a.record.candidate_id = id;
    a.record.sha256 = sha256_hex(bytes);  // as the stage finds it sealed
    std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
    return a;
}

uint64_t system_id_of(const std::string& page0) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(page0[24 + i]);
    return v;
}

TEST(S2aWalPages, EvidenceAndAcceptedPagesPerCase) {
    const Segment segment;
    ASSERT_EQ(segment.bytes.size(), 16u << 20);
    const size_t plain = segment.page_where(false);
    const size_t cont = segment.page_where(true);
    ASSERT_GT(plain, 0u) << "every page of the segment begins with a continued record";
    ASSERT_GT(cont, 0u) << "no page of the segment begins with a continued record";
    const std::string p0 = segment.page(0), p1 = segment.page(plain);
    const std::string pc = segment.page(cont);
    std::string p1_changed = p1;
    p1_changed[4000] ^= 0x20;
    std::string p0_other_size = p0;
    p0_other_size[32 + 2] = 0x80;  // xlp_seg_size 0x800000: 8 MiB
    p0_other_size[32 + 3] = 0x00;
    const uint64_t sysid = system_id_of(p0);

    struct Expect {
        const char* state;
        const char* reason;
        bool resolved;
    };
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        std::vector<Expect> evidence;
        std::vector<std::vector<int64_t>> accepted_ids;  // per accepted page, in sorted order
    };
    const std::vector<Case> cases = {
        {"long and short header",
         {p1, p0},
         {{"accepted", "wal_page_valid", true}, {"accepted", "wal_page_valid", true}},
         {{2}, {1}}},
        {"short header alone", {p1}, {{"rejected", "wal_page_identity_ambiguous", false}}, {}},
        {"identical copies",
         {p0, p1, p1},
         {{"accepted", "wal_page_valid", true},
          {"duplicate", "wal_page_identical_duplicate", true},
          {"duplicate", "wal_page_identical_duplicate", true}},
         {{1}, {2, 3}}},
        {"a damaged copy beside the page",
         {p1_changed, p0, p1},
         {{"rejected", "wal_page_torn_copy", true},
          {"accepted", "wal_page_valid", true},
          {"accepted", "wal_page_valid", true}},
         {{2}, {3}}},
        {"two segment sizes",
         {p0, p0_other_size, p1},
         {{"rejected", "wal_segment_size_conflict", true},
          {"rejected", "wal_segment_size_conflict", true},
          {"rejected", "wal_page_identity_ambiguous", false}},
         {}},
        {"zero page",
         {std::string(8192, '\0')},
         {{"rejected", "wal_page_header_invalid", false}},
         {}},
        {"continued record first",
         {p0, pc, pc},
         {{"accepted", "wal_page_valid", true},
          {"duplicate", "wal_page_identical_duplicate_initial_continuation_discarded", true},
          {"duplicate", "wal_page_identical_duplicate_initial_continuation_discarded", true}},
         {{1}, {2, 3}}},
        {"continued record first, alone in its group",
         {pc, p0},
         {{"accepted", "wal_page_valid_initial_continuation_discarded", true},
          {"accepted", "wal_page_valid", true}},
         {{2}, {1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<VerifiedScanArtifact> artifacts;
        for (size_t i = 0; i < c.pages.size(); ++i)
            artifacts.push_back(artifact(static_cast<int64_t>(i + 1), c.pages[i]));
        const WalPageValidation v = validate_wal_pages(artifacts);
        ASSERT_EQ(v.page_evidence.size(), c.evidence.size());
        for (size_t i = 0; i < c.evidence.size(); ++i) {
            SCOPED_TRACE(i);
            const WalPageEvidence& e = v.page_evidence[i];
            EXPECT_EQ(e.artifact_id, static_cast<int64_t>(i + 1));
            EXPECT_EQ(e.validation_state, c.evidence[i].state);
            EXPECT_EQ(e.reason_token, c.evidence[i].reason);
            EXPECT_EQ(e.identity_resolved, c.evidence[i].resolved);
            if (c.evidence[i].resolved) {
                EXPECT_EQ(e.system_id, sysid);
            }
            if (std::string(c.evidence[i].reason) == "wal_page_header_invalid") {
                EXPECT_EQ(e.page_addr, 0u);
                EXPECT_EQ(e.timeline, 0u);
            } else {
                EXPECT_EQ(e.timeline, 1u);
                EXPECT_EQ(e.page_addr % 8192, 0u);
                EXPECT_GE(e.page_addr, kSegment);
            }
        }
        ASSERT_EQ(v.accepted.size(), c.accepted_ids.size());
        for (size_t i = 0; i < v.accepted.size(); ++i) {
            EXPECT_EQ(v.accepted[i].artifact_ids, c.accepted_ids[i]);
            EXPECT_EQ(v.accepted[i].entry.system_identifier, sysid);
            if (i > 0) {
                EXPECT_LT(v.accepted[i - 1].entry.page_address, v.accepted[i].entry.page_address);
            }
        }
        EXPECT_EQ(count_accepted_wal_pages(v.page_evidence) + 0,
                  static_cast<int32_t>(std::count_if(
                      c.evidence.begin(), c.evidence.end(),
                      [](const Expect& e) { return std::string(e.state) != "rejected"; })));
    }
}

// A page of the segment holding at least three records wholly, the third or a later one
// across its middle, with those records (offsets in the page) from the server's record list.
struct PageWithRecords {
    size_t index = 0;
    std::vector<std::pair<size_t, size_t>> records;  // (offset, xl_tot_len) lying wholly in it
    size_t across_middle = 0;                        // position in `records`
};

PageWithRecords page_with_records() {
    std::map<size_t, PageWithRecords> pages;
    for (const TsvRow& r : read_tsv(pg16_cluster("fresh") / "oracle" / "wal_records.tsv")) {
        const uint64_t start = parse_lsn(*r[0]);
        const uint64_t length = std::stoull(*r[6]);
        if (start < kSegment || start >= 2 * kSegment) continue;
        const size_t index = (start - kSegment) / 8192;
        const size_t at = (start - kSegment) % 8192;
        if (index == 0 || at + length > 8192) continue;
        PageWithRecords& page = pages[index];
        page.index = index;
        if (at < 4096 && at + length > 4096) page.across_middle = page.records.size();
        page.records.emplace_back(at, length);
    }
    for (const auto& [index, page] : pages) {
        if (page.records.size() >= 3 && page.across_middle > 1) return page;
    }
    return {};
}

std::string cut_after(const std::string& page, size_t offset) {
    return page.substr(0, offset) + std::string(8192 - offset, '\0');
}

// Each case in every order of its copies, after the segment's first page (their identity's
// anchor, always accepted alone).
TEST(S2aWalPages, CopiesOfOnePositionAreSortedOutInEveryOrder) {
    const Segment segment;
    const PageWithRecords chosen = page_with_records();
    ASSERT_GT(chosen.index, 0u) << "no page of the segment holds three whole records";
    const std::string full = segment.page(chosen.index);
    const size_t first_cut = chosen.records[1].first;
    const size_t second_cut = chosen.records[2].first;
    const std::string prefix = cut_after(full, first_cut);
    const std::string longer_prefix = cut_after(full, second_cut);
    // Half of the next page over the second half: the record across the middle breaks.
    const std::string torn = full.substr(0, 4096) + segment.page(chosen.index + 1).substr(4096);
    const std::string torn_alike =
        full.substr(0, 4096) + segment.page(chosen.index + 2).substr(4096);
    std::string tail = prefix;
    tail[8191] = 0x01;
    // The first whole record with one byte of its data changed and its CRC made again.
    std::string other = full;
    {
        const auto [at, length] = chosen.records[1];
        ASSERT_GT(length, 24u);
        other[at + length - 1] ^= 0x5A;
        const auto* h = reinterpret_cast<const uint8_t*>(other.data() + at);
        uint32_t crc = crc32c_update(0xFFFFFFFFu, h + 24, length - 24);
        crc = ~crc32c_update(crc, h, 20);
        for (int i = 0; i < 4; ++i) other[at + 20 + i] = static_cast<char>(crc >> (8 * i));
    }
    const std::string other_torn =
        other.substr(0, 4096) + segment.page(chosen.index + 1).substr(4096);
    const bool continued = (static_cast<uint8_t>(full[2]) & 1) != 0;
    const std::string valid =
        continued ? "wal_page_valid_initial_continuation_discarded" : "wal_page_valid";
    const std::string duplicate =
        continued ? "wal_page_identical_duplicate_initial_continuation_discarded"
                  : "wal_page_identical_duplicate";

    // "" marks the copies that are the accepted page; "first torn" the one of equally torn
    // copies that is the page when it comes first in the order, the others being torn.
    struct Copy {
        std::string bytes;
        std::string reason;
    };
    struct Case {
        const char* name;
        std::vector<Copy> copies;
    };
    const Case cases[] = {
        {"prefix and full", {{prefix, "wal_page_superseded_prefix"}, {full, ""}}},
        {"torn and good", {{torn, "wal_page_torn_copy"}, {full, ""}}},
        {"non-zero tail", {{tail, "wal_page_torn_copy"}, {full, ""}}},
        {"torn, prefix and full",
         {{torn, "wal_page_torn_copy"}, {prefix, "wal_page_superseded_prefix"}, {full, ""}}},
        {"two prefixes and full",
         {{prefix, "wal_page_superseded_prefix"},
          {longer_prefix, "wal_page_superseded_prefix"},
          {full, ""}}},
        {"prefix and two identical full copies",
         {{prefix, "wal_page_superseded_prefix"}, {full, ""}, {full, ""}}},
        {"two self-consistent histories",
         {{full, "wal_page_address_conflict"}, {other, "wal_page_address_conflict"}}},
        {"a prefix of each of two histories",
         {{prefix, "wal_page_superseded_prefix"},
          {full, "wal_page_address_conflict"},
          {other, "wal_page_address_conflict"}}},
        // Where no copy is whole, the one proving most is the page: the decoding takes its
        // records up to the damage, as it would from a single torn copy.
        {"two copies torn alike", {{torn, "first torn"}, {torn_alike, "first torn"}}},
        {"a torn copy proving more than an older prefix",
         {{prefix, "wal_page_superseded_prefix"}, {torn, ""}}},
        {"a torn copy of another history",
         {{full, "wal_page_address_conflict"}, {other_torn, "wal_page_address_conflict"}}},
    };
    for (const Case& c : cases) {
        std::vector<size_t> order(c.copies.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        do {
            std::string trace = c.name;
            for (size_t i : order) trace += " " + std::to_string(i);
            SCOPED_TRACE(trace);
            std::vector<VerifiedScanArtifact> artifacts{artifact(1, segment.page(0))};
            for (size_t i : order)
                artifacts.push_back(
                    artifact(static_cast<int64_t>(artifacts.size() + 1), c.copies[i].bytes));
            const WalPageValidation v = validate_wal_pages(artifacts);
            ASSERT_EQ(v.page_evidence.size(), artifacts.size());
            EXPECT_EQ(v.page_evidence[0].reason_token, "wal_page_valid");
            std::vector<std::string> reasons;
            bool first_torn_seen = false;
            for (size_t i : order) {
                std::string reason = c.copies[i].reason;
                if (reason == "first torn") {
                    reason = first_torn_seen ? "wal_page_torn_copy" : "";
                    first_torn_seen = true;
                }
                reasons.push_back(reason);
            }
            std::vector<int64_t> page_ids;
            const size_t pages =
                static_cast<size_t>(std::count(reasons.begin(), reasons.end(), std::string()));
            for (size_t k = 0; k < order.size(); ++k) {
                const Copy copy{c.copies[order[k]].bytes, reasons[k]};
                const WalPageEvidence& e = v.page_evidence[k + 1];
                EXPECT_TRUE(e.identity_resolved);
                if (!copy.reason.empty()) {
                    EXPECT_EQ(e.validation_state, "rejected") << k;
                    EXPECT_EQ(e.reason_token, copy.reason) << k;
                } else {
                    EXPECT_EQ(e.validation_state, pages == 1 ? "accepted" : "duplicate") << k;
                    EXPECT_EQ(e.reason_token, pages == 1 ? valid : duplicate) << k;
                    page_ids.push_back(static_cast<int64_t>(k + 2));
                }
            }
            ASSERT_EQ(v.accepted.size(), page_ids.empty() ? 1u : 2u);
            if (!page_ids.empty()) {
                EXPECT_EQ(v.accepted[1].artifact_ids, page_ids);
                EXPECT_EQ(v.accepted[1].entry.page_address, kSegment + chosen.index * 8192);
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

}  // namespace
}  // namespace zediz::internal

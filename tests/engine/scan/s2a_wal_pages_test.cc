// WAL page validation and deduplication on real pages of the fresh cluster's first segment,
// with changed copies for the conflicts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
        {"different pages at one address",
         {p1_changed, p0, p1},
         {{"rejected", "wal_page_address_conflict", true},
          {"accepted", "wal_page_valid", true},
          {"rejected", "wal_page_address_conflict", true}},
         {{2}}},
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

}  // namespace
}  // namespace zediz::internal

// Stage S2a over the walcopy cluster's disk images (tools/pg16/build_scan_images.sh): the data
// folder with an older copy of its WAL segment removed into free space (walcopy.img), and the
// same folder without the copy (walcopy_nocopy.img). The copy's pages are older versions of
// the final pages or carved torn across file-system blocks; none of them may cancel a page the
// server wrote last, so the evidence is that of the image without the copy.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "scan/s1_stage.h"
#include "scan/s2a_stage.h"
#include "support/scan_store_fixtures.h"
#include "support/test_support.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;

struct Evidence {
    S2aEvidenceResult result;
    std::map<std::string, int64_t> reasons;  // rejected WAL pages by reason
};

Evidence evidence_of(const char* image) {
    const auto path = fixture_root() / "scan" / image;
    const std::string before = sha256sum_of(path);
    ScanTask task;
    Evidence out;
    const S1ScanResult s1 = run_scan_stage_s1_on_paths(task.store(), {path.string()}, {}, {});
    EXPECT_TRUE(s1.ok) << s1.error;
    out.result = run_scan_stage_s2a(task.store(), s1.generation, {}, {});
    EXPECT_TRUE(out.result.ok) << out.result.error;
    std::istringstream rows(
        task.cli("SELECT reason_token,COUNT(*) FROM scan_wal_page_evidence WHERE "
                 "validation_state='rejected' GROUP BY reason_token"));
    for (std::string line; std::getline(rows, line);) {
        const size_t bar = line.find('|');
        out.reasons[line.substr(0, bar)] = std::stoll(line.substr(bar + 1));
    }
    EXPECT_EQ(sha256sum_of(path), before);
    return out;
}

TEST(WalCopyImages, AnOlderOrTornCopyOfTheSegmentCancelsNoPage) {
    Evidence with_copy = evidence_of("walcopy.img");
    const Evidence without = evidence_of("walcopy_nocopy.img");
    RecordProperty("wal_records", with_copy.result.wal_records);
    RecordProperty("superseded", static_cast<int>(with_copy.reasons["wal_page_superseded_prefix"]));
    RecordProperty("torn", static_cast<int>(with_copy.reasons["wal_page_torn_copy"]));
    EXPECT_EQ(with_copy.reasons.count("wal_page_address_conflict"), 0u);
    EXPECT_GT(with_copy.reasons["wal_page_superseded_prefix"], 0);
    EXPECT_GT(with_copy.result.wal_artifacts, without.result.wal_artifacts);
    const struct {
        const char* name;
        int32_t S2aEvidenceResult::*member;
    } same[] = {
        {"wal_record_islands", &S2aEvidenceResult::wal_record_islands},
        {"wal_records", &S2aEvidenceResult::wal_records},
        {"wal_block_refs", &S2aEvidenceResult::wal_block_refs},
        {"relation_candidates", &S2aEvidenceResult::relation_candidates},
        {"matched_relation_candidates", &S2aEvidenceResult::matched_relation_candidates},
        {"wal_crc_failures", &S2aEvidenceResult::wal_crc_failures},
    };
    for (const auto& counter : same) {
        EXPECT_EQ(with_copy.result.*counter.member, without.result.*counter.member) << counter.name;
    }
}

}  // namespace
}  // namespace zediz::internal

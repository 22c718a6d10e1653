#pragma once
// Validation, cluster identity and deduplication of the WAL pages that stage S1 carved:
// every WAL artifact gets one page-evidence entry; the same page carved from several places
// becomes one accepted page that names all of its artifacts; two different pages claiming
// one WAL position are both refused. Pure: reads only the bytes it is given.

#include <cstdint>
#include <vector>

#include "pgformat/wal_page.h"
#include "scan/s2a_artifact_read.h"
#include "workstore/s2a_evidence_records.h"

namespace zediz::internal {

struct AcceptedWalPage {
    WalPageEntry entry;
    std::vector<int64_t> artifact_ids;  // every artifact holding this page, in artifact order
};

struct WalPageValidation {
    std::vector<WalPageEvidence> page_evidence;  // one per artifact, in artifact order
    std::vector<AcceptedWalPage> accepted;       // by system identifier, timeline, address
};

// `artifacts` are the verified WAL artifacts in list order.
WalPageValidation validate_wal_pages(const std::vector<VerifiedScanArtifact>& artifacts);

}  // namespace zediz::internal
